"""Real firmware netboots from the shipped examples/netboot.bootptab.

A machine in QEMU (TCG) sits on a tap device in the server's namespace,
which carries the example's network 192.168.79.0/24; the daemon answers its
DHCP and dnsmasq, as a TFTP server alone (--port=0), hands out the boot
files. A chain passes when its last stage prints the marker on the serial
console. Each chain is one test file (label firmware), so that CTest can
run them side by side, and each is bounded in time.
"""

import os
import shutil
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_uboot import Console  # noqa: E402
from world import SLOW, World  # noqa: E402

EXAMPLE = Path(os.environ.get("CORVANE_SOURCE_DIR", Path(__file__).resolve().parents[2])) \
    / "examples" / "netboot.bootptab"
SERVER = "192.168.79.1"
DNSMASQ = shutil.which("dnsmasq")
MARKER = "corvane-netboot-marker"
# The hosts of the example, by the address each gets, and the HTTP boot
# test's own.
HOSTS = {"52:54:00:12:34:56": "192.168.79.60", "52:54:00:12:34:57": "192.168.79.61",
         "52:54:00:12:34:58": "192.168.79.62", "52:54:00:12:34:59": "192.168.79.63"}
# The iPXE script: what iPXE, and only iPXE, is given.
IPXE_SCRIPT = "#!ipxe\necho %s reached by ${net0/mac} at ${net0/ip}\npoweroff\n" % MARKER


def missing(*paths):
    """The first of the tools or files that is not there, or None."""
    for path in paths:
        if not path or not os.path.exists(path):
            return path or "qemu"
    return None


class Chain(unittest.TestCase):
    """Starts the world, TFTP server and daemon, then one machine."""

    # Each chain's whole run, from the machine's start to the marker.
    SECONDS = 240 * SLOW
    # What a console shows once the chain has gone wrong for good.
    GIVE_UP = (b"No bootable device", b"No bootable option or device")

    def boot(self, files, argv, mac, config=None, http=False):
        """files: TFTP-root path -> source path or text. argv: QEMU's command
        line without the network, or a function of the world's directory
        that gives it. Returns the console once the marker is seen; the test
        fails at the bound. config: the host file (default: the example);
        http: an HTTP server on the same root as well."""
        w = World()
        self.addCleanup(w.close)
        try:
            tap, _ = w.add_tap("nb")
        except RuntimeError as e:
            self.skipTest("no tap device for the machine: %s" % e)
        # The tap carries the example's network alone.
        w.run_in(w.server_ns, ["ip", "addr", "flush", "dev", tap])
        w.add_address(w.server_ns, SERVER, dev=tap)

        root = self.tftp_root = w.tmp / "tftp"
        for name, source in files.items():
            target = root / name
            target.parent.mkdir(parents=True, exist_ok=True)
            if isinstance(source, Path):
                shutil.copyfile(source, target)
            else:
                target.write_text(source)
            target.chmod(0o644)
        for d in [root] + [p for p in root.rglob("*") if p.is_dir()]:
            d.chmod(0o755)

        tftp_log = w.tmp / "dnsmasq.log"
        dnsmasq = subprocess.Popen(
            ["ip", "netns", "exec", w.server_ns, DNSMASQ, "--keep-in-foreground",
             "--port=0", "--conf-file=/dev/null", "--pid-file=", "--user=root",
             "--interface=" + tap, "--bind-interfaces", "--enable-tftp",
             "--tftp-root=%s" % root, "--log-facility=%s" % tftp_log],
            stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        self.addCleanup(lambda: (dnsmasq.kill(), dnsmasq.wait(10)))

        self.http_log = w.tmp / "http.log"
        if http:
            with open(self.http_log, "w") as log:
                server = subprocess.Popen(
                    ["ip", "netns", "exec", w.server_ns, sys.executable, "-m", "http.server",
                     "--bind", SERVER, "--directory", str(root), "80"],
                    stdout=subprocess.DEVNULL, stderr=log)
            self.addCleanup(lambda: (server.kill(), server.wait(10)))

        w.write_config(config or EXAMPLE.read_text())
        daemon = w.start(mode="inetd", debug=3)
        if not config:
            daemon.wait_stderr(r"read 4 entries \(3 hosts\)")

        if callable(argv):
            argv = argv(w.tmp)
        console = Console(["ip", "netns", "exec", w.server_ns] + argv + [
            "-accel", "tcg", "-nographic", "-nodefaults", "-no-user-config",
            "-serial", "stdio", "-monitor", "none",
            "-netdev", "tap,id=net0,ifname=%s,script=no,downscript=no" % tap])
        self.addCleanup(console.close)
        self.console, self.daemon, self.tftp_log = console, daemon, tftp_log
        started = time.monotonic()
        marker = ("%s reached by %s at %s" % (MARKER, mac, HOSTS[mac])).encode()
        reached = False
        while not reached and time.monotonic() - started < self.SECONDS:
            reached = console.wait_for(marker, 2)
            if any(text in console.seen for text in self.GIVE_UP) or console.proc.poll() is not None:
                break
        if not reached:
            if console.proc.poll() is not None and time.monotonic() - started < 10:
                self.skipTest("QEMU cannot run here: " + console.text()[-400:])
            self.fail("no marker within %d s:\n%s\n-- TFTP:\n%s\n-- daemon:\n%s"
                      % (self.SECONDS, console.text()[-3000:], self.tftp_text(),
                         "\n".join(r.text for r in daemon.syslog)))
        print("%s: marker after %.0f s" % (self.id(), time.monotonic() - started),
              file=sys.stderr)
        return console

    def tftp_text(self):
        try:
            return self.tftp_log.read_text()
        except OSError:
            return ""

    def sent_files(self):
        """The files dnsmasq sent, by their names in the TFTP root, in order;
        a file asked for again at once (firmware often asks for its size
        first) counts once."""
        names = []
        for line in self.tftp_text().splitlines():
            if " sent " in line:
                path = line.split(" sent ", 1)[1].split(" to ", 1)[0]
                name = os.path.relpath(path, self.tftp_root)
                if not names or names[-1] != name:
                    names.append(name)
        return names
