"""Debian's own U-Boot, in an emulated arm64 machine, asks the daemon for its
address with both of its commands, `dhcp` and `bootp` (each of which speaks
DHCP), and keeps what it was told.

The machine's e1000 card sits on a tap device in the server's namespace; the
console is driven over standard input and output. One boot does it all, so
the test stays short on a small machine.
"""

import os
import select
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from world import SLOW, World, run_tests  # noqa: E402

QEMU = shutil.which("qemu-system-aarch64")
FIRMWARE = "/usr/lib/u-boot/qemu_arm64/u-boot.bin"
MAC = "52:54:00:12:34:56"
PROMPT = b"=> "
# TCG on a busy two-core machine: the boot takes a few seconds, each
# command about one.
BOOT_SECONDS = 60 * SLOW
COMMAND_SECONDS = 30 * SLOW


class Console:
    """U-Boot's serial console on a QEMU process's standard streams."""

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

    def command(self, line, seconds=COMMAND_SECONDS):
        """Types line and returns what it printed up to the next prompt."""
        start = len(self.seen)
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()
        if not self.wait_for(PROMPT, seconds, start + len(line)):
            raise AssertionError("no prompt after %r:\n%s" % (line, self.text()))
        return self.seen[start:].decode(errors="replace")

    def text(self):
        return self.seen.decode(errors="replace")

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)
        self.proc.stdin.close()
        self.proc.stdout.close()


def environment(printed):
    """name=value lines of printenv output as a dict."""
    found = {}
    for line in printed.splitlines():
        name, sep, value = line.strip().partition("=")
        if sep and name.isidentifier():
            found[name] = value
    return found


@unittest.skipUnless(QEMU and os.path.exists(FIRMWARE),
                     "needs qemu-system-aarch64 and Debian's U-Boot (packages qemu-system-arm, "
                     "u-boot-qemu)")
class UBoot(unittest.TestCase):
    def test_dhcp_and_bootp_commands_complete(self):
        w = World()
        self.addCleanup(w.close)
        try:
            tap, net = w.add_tap("tap")
        except RuntimeError as e:
            self.skipTest("no tap device for the machine: %s" % e)
        address = net + ".50"
        w.write_config("vm:ha=%s:ip=%s:sm=255.255.255.0:gw=%s.1:hn:bf=vmlinuz-arm64:\n"
                       % (MAC.replace(":", ""), address, net))
        daemon = w.start(mode="inetd", debug=3)
        daemon.wait_stderr(r"read 1 entries")

        console = Console(["ip", "netns", "exec", w.server_ns, QEMU, "-M", "virt",
                           "-cpu", "cortex-a57", "-accel", "tcg", "-m", "128",
                           "-bios", FIRMWARE, "-nographic", "-nodefaults", "-no-user-config",
                           "-serial", "stdio", "-monitor", "none",
                           "-netdev", "tap,id=net0,ifname=%s,script=no,downscript=no" % tap,
                           "-device", "e1000,netdev=net0,mac=%s,romfile=" % MAC])
        self.addCleanup(console.close)
        if not console.wait_for(b"Hit any key to stop autoboot", BOOT_SECONDS):
            if console.proc.poll() is not None and b"U-Boot" not in console.seen:
                self.skipTest("QEMU cannot run here: " + console.text()[-400:])
            self.fail("U-Boot did not offer to stop its boot:\n" + console.text())
        console.proc.stdin.write(b"\n")
        console.proc.stdin.flush()
        self.assertTrue(console.wait_for(PROMPT, COMMAND_SECONDS), console.text())

        wanted = dict(ipaddr=address, netmask="255.255.255.0", gatewayip=net + ".1",
                      serverip=net + ".1", bootfile="vmlinuz-arm64")
        names = " ".join(wanted)
        # No loading of the boot file: only the address is asked for.
        console.command("setenv autoload no")
        for command in ("dhcp", "bootp"):
            with self.subTest(command):
                console.command("setenv ipaddr; setenv netmask; setenv gatewayip; "
                                "setenv serverip; setenv bootfile")
                printed = console.command(command)
                self.assertIn("DHCP client bound to address %s" % address, printed)
                got = environment(console.command("printenv " + names))
                self.assertEqual(got, wanted)
        daemon.barrier()
        lines = [r.text for r in daemon.syslog]
        self.assertEqual(lines.count("DHCPACK %s to %s" % (address, MAC)), 2, lines)


if __name__ == "__main__":
    run_tests()
