"""Real firmware netboots from the shipped examples/netboot.bootptab (and,
as a proxy beside an address server, from examples/proxy.bootptab).

A machine in QEMU (TCG) sits on a tap device in the server's namespace,
which carries the example's network 192.168.79.0/24; the daemon answers its
DHCP and dnsmasq, as a TFTP server alone (--port=0), hands out the boot
files. A chain passes when its last stage prints the marker on the serial
console. Each chain is one test file (label firmware), so that CTest can
run them side by side, and each is bounded in time.

Console, machine_world, start_machine and uefi_machine serve any test that
runs a virtual machine on a tap device of its world.
"""

import os
import re
import select
import shutil
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from world import SLOW, World, add_veth, parse_message  # noqa: E402

EXAMPLE = Path(os.environ.get("CORVANE_SOURCE_DIR", Path(__file__).resolve().parents[2])) \
    / "examples" / "netboot.bootptab"
PROXY_EXAMPLE = EXAMPLE.with_name("proxy.bootptab")
# The address server beside the daemon on a proxy network, and its pool.
ADDRESS_SERVER = "192.168.79.2"
POOL = (100, 150)
SERVER = "192.168.79.1"
PREFIX = SERVER.rsplit(".", 1)[0]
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


class Console:
    """A machine's serial console on a QEMU process's standard streams."""

    def __init__(self, argv):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self.seen = b""

    def wait_for(self, text, seconds, start=0):
        """True once text appears after offset start of the output."""
        deadline = time.monotonic() + seconds
        while text not in self.seen[start:]:
            left = deadline - time.monotonic()
            if left <= 0 or self.proc.poll() is not None:
                return False
            readable, _, _ = select.select([self.proc.stdout], [], [], min(left, 0.5))
            if readable:
                chunk = os.read(self.proc.stdout.fileno(), 65536)
                if not chunk:
                    return False
                self.seen += chunk
        return True

    def type(self, line):
        """Types line and a newline on the console."""
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()

    def text(self):
        return self.seen.decode(errors="replace")

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)
        self.proc.stdin.close()
        self.proc.stdout.close()


def machine_world(test, name):
    """A World for one virtual machine, closed when test ends: returns it
    with the tap device the machine's card will sit on and the tap's subnet
    prefix; test is skipped where no tap device can be made."""
    w = World()
    test.addCleanup(w.close)
    try:
        tap, net = w.add_tap(name)
    except RuntimeError as e:
        test.skipTest("no tap device for the machine: %s" % e)
    return w, tap, net


def start_machine(test, w, tap, argv):
    """Starts QEMU under TCG in w's server namespace: argv is its command
    line without the console and the network, which are the serial port on
    standard input and output and a card netdev net0 on tap. Returns the
    Console, closed when test ends."""
    console = Console(["ip", "netns", "exec", w.server_ns] + list(argv) + [
        "-accel", "tcg", "-nographic", "-nodefaults", "-no-user-config",
        "-serial", "stdio", "-monitor", "none",
        "-netdev", "tap,id=net0,ifname=%s,script=no,downscript=no" % tap])
    test.addCleanup(console.close)
    return console


def uefi_machine(qemu, machine, code, variables, mac, extra=()):
    """QEMU's command line for a UEFI machine, as a function of the world's
    directory: machine (its -machine, -cpu and -m words), the firmware's
    code and a copy of its variables (it writes its boot variables there),
    the extra words, and a virtio-net card with mac and no ROM of its own,
    so that the firmware's own network driver boots."""
    def argv(tmp):
        shutil.copyfile(variables, tmp / "vars.fd")
        return [qemu] + list(machine) + [
            "-drive", "if=pflash,format=raw,readonly=on,file=" + code,
            "-drive", "if=pflash,format=raw,file=%s" % (tmp / "vars.fd")] + list(extra) + [
            "-device", "virtio-net-pci,netdev=net0,mac=%s,romfile=" % mac]
    return argv


def beside_address_server(add_cleanup, w, ports, prefix, server=1, other=2, pool=(100, 150)):
    """Joins the server namespace's interfaces ports on one bridge with the
    namespace of another DHCP server, which gives the addresses: dnsmasq with
    DHCP alone (no TFTP, no DNS, no boot options) at prefix.other, handing
    out prefix.pool[0] to prefix.pool[1]. The server's address prefix.server
    moves to the bridge. Returns the bridge and the address server's log;
    add_cleanup (a test's addCleanup) is given its stop."""
    bridge = "pb%d" % w.number
    w.run_in(w.server_ns, ["ip", "link", "add", bridge, "type", "bridge", "stp_state", "0",
                           "forward_delay", "0"])
    ns = w._add_namespace("a")
    add_veth(w.server_ns, "pa%d" % w.number, ns, "pv%d" % w.number)
    for port in list(ports) + ["pa%d" % w.number]:
        w.run_in(w.server_ns, ["ip", "addr", "flush", "dev", port])
        w.run_in(w.server_ns, ["ip", "link", "set", port, "master", bridge])
    w.run_in(w.server_ns, ["ip", "addr", "add", "%s.%d/24" % (prefix, server), "dev", bridge])
    w.run_in(w.server_ns, ["ip", "link", "set", bridge, "up"])
    dev = "pv%d" % w.number
    w.run_in(ns, ["ip", "addr", "add", "%s.%d/24" % (prefix, other), "dev", dev])
    w.run_in(ns, ["ip", "route", "add", "255.255.255.255/32", "dev", dev])
    log = w.tmp / "address-server.log"
    server = subprocess.Popen(
        ["ip", "netns", "exec", ns, DNSMASQ, "--keep-in-foreground", "--port=0",
         "--conf-file=/dev/null", "--pid-file=", "--user=root", "--interface=" + dev,
         "--bind-interfaces", "--no-ping", "--log-dhcp", "--log-facility=%s" % log,
         "--dhcp-leasefile=%s" % (w.tmp / "address-server.leases"),
         "--dhcp-range=%s.%d,%s.%d,255.255.255.0,1h" % (prefix, pool[0], prefix, pool[1])],
        stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    add_cleanup(lambda: (server.kill(), server.wait(10)))
    return bridge, log


class Chain(unittest.TestCase):
    """Starts the world, TFTP server and daemon, then one machine."""

    # Each chain's whole run, from the machine's start to the marker.
    SECONDS = 240 * SLOW
    # What a console shows once the chain has gone wrong for good.
    GIVE_UP = (b"No bootable device", b"No bootable option or device")

    def boot(self, files, argv, mac, config=None, http=False, proxy=False, marker=None,
             options=(), meanwhile=None):
        """files: TFTP-root path -> source path or text. argv: QEMU's command
        line without the network, or a function of the world's directory
        that gives it. Returns the console once the marker is seen; the test
        fails at the bound. config: the host file (default: the example);
        http: an HTTP server on the same root as well. proxy: the proxy
        example instead, the daemon standalone (ports 67 and 4011) and an
        address server at ADDRESS_SERVER on the machine's wire (the wire's
        capture is self.wire). marker: what the console shows at the end
        (default: the marker line with the host's address). options: the
        daemon's further arguments, or a function of the world's directory
        that gives them. meanwhile: called with the world once the machine
        runs, before the wait for the marker (within its bound)."""
        w, tap, _ = machine_world(self, "nb")
        # The tap carries the example's network alone.
        w.run_in(w.server_ns, ["ip", "addr", "flush", "dev", tap])
        wire = tap
        if proxy:
            wire, self.address_log = beside_address_server(
                self.addCleanup, w, [tap], SERVER.rsplit(".", 1)[0], pool=POOL,
                other=int(ADDRESS_SERVER.rsplit(".", 1)[1]))
            self.wire = w.capture(w.server_ns, tap)
        else:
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
             "--interface=" + wire, "--bind-interfaces", "--enable-tftp",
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

        w.write_config(config or (PROXY_EXAMPLE if proxy else EXAMPLE).read_text())
        daemon = w.start(mode="standalone" if proxy else "inetd", debug=3,
                         options=options(w.tmp) if callable(options) else options)
        if not config:
            daemon.wait_stderr(r"read 1 entries" if proxy else r"read 4 entries \(3 hosts\)")

        if callable(argv):
            argv = argv(w.tmp)
        console = start_machine(self, w, tap, argv)
        self.console, self.daemon, self.tftp_log = console, daemon, tftp_log
        started = time.monotonic()
        if meanwhile:
            meanwhile(w)
        marker = marker or ("%s reached by %s at %s" % (MARKER, mac, HOSTS[mac])).encode()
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


class ProxyChain(Chain):
    """A chain beside an address server: the proxy example, the daemon
    standalone (ports 67 and 4011), the address from the address server's
    pool, every boot file from the daemon."""

    def boot_beside(self, files, argv, mac, marker=None):
        """Boots as Chain.boot does, as a proxy; returns the console."""
        marker = marker or ("%s reached by %s at %s." % (MARKER, mac, PREFIX)).encode()
        return self.boot(files, argv, mac, proxy=True, marker=marker)

    def assert_address_in_pool(self, console, mac):
        """The marker line names an address of the address server's pool."""
        # The chain stopped at the marker's start: the rest of its line.
        console.wait_for(b"\n", 10, start=console.seen.find(MARKER.encode()))
        found = re.search(r"%s reached by %s at (\d+\.\d+\.\d+\.\d+)" % (MARKER, mac),
                          console.text())
        self.assertTrue(found, console.text()[-2000:])
        last = int(found.group(1).rsplit(".", 1)[1])
        self.assertTrue(POOL[0] <= last <= POOL[1], found.group(1))

    def replies(self):
        """The DHCP replies that went to the machine: (sender, source port,
        message), in order."""
        found = []
        for d in self.wire.datagrams():
            if d.outgoing and d.sport in (67, 4011) and len(d.payload) >= 300:
                found.append((d.src, d.sport, parse_message(d.payload)))
        return found

    def asked_boot_server_port(self):
        """The requests the machine sent to port 4011, as (source port,
        message)."""
        return [(d.sport, parse_message(d.payload)) for d in self.wire.datagrams()
                if not d.outgoing and d.dport == 4011 and len(d.payload) >= 300]

    def assert_wire(self, files):
        """The address came from the address server, every boot file from
        the daemon, and the daemon gave no address; a request the machine
        sent to port 4011 was answered there, with no address."""
        replies = self.replies()
        ours = [m for src, _, m in replies if src == SERVER]
        theirs = [m for src, _, m in replies if src == ADDRESS_SERVER]
        self.assertTrue(ours and theirs, replies)
        self.assertEqual({m.yiaddr for m in ours}, {"0.0.0.0"})
        self.assertTrue(all(m.file == "" for m in theirs), theirs)
        self.assertTrue(any(m.yiaddr.startswith(PREFIX + ".") for m in theirs), theirs)
        self.assertTrue(set(files) <= {m.file for m in ours}, ours)
        asked = self.asked_boot_server_port()
        answered_there = [m for src, port, m in replies if src == SERVER and port == 4011]
        print("%s: %d requests to port 4011 (from ports %s), %d answers" % (
            self.id(), len(asked), sorted({port for port, _ in asked}), len(answered_there)),
            file=sys.stderr)
        self.assertEqual({m.xid for _, m in asked} - {m.xid for m in answered_there}, set(),
                         replies)
        self.assertTrue(all(m.yiaddr == "0.0.0.0" and m.file in files
                            for m in answered_there), answered_there)
