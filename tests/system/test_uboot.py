"""Debian's own U-Boot, in an emulated arm64 machine, asks the daemon for its
address with both of its commands, `dhcp` and `bootp` (each of which speaks
DHCP), and keeps what it was told.

The machine's e1000 card sits on a tap device in the server's namespace; the
console is driven over standard input and output. One boot does it all, so
the test stays short on a small machine.
"""

import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from netboot import machine_world, start_machine  # noqa: E402
from world import SLOW, run_tests  # noqa: E402

QEMU = shutil.which("qemu-system-aarch64")
FIRMWARE = "/usr/lib/u-boot/qemu_arm64/u-boot.bin"
MAC = "52:54:00:12:34:56"
PROMPT = b"=> "
# TCG on a busy two-core machine: the boot takes a few seconds, each
# command about one.
BOOT_SECONDS = 60 * SLOW
COMMAND_SECONDS = 30 * SLOW


def run_command(console, line, seconds=COMMAND_SECONDS):
    """Types line on U-Boot's console and returns what it printed up to the
    next prompt."""
    start = len(console.seen)
    console.type(line)
    if not console.wait_for(PROMPT, seconds, start + len(line)):
        raise AssertionError("no prompt after %r:\n%s" % (line, console.text()))
    return console.seen[start:].decode(errors="replace")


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
        w, tap, net = machine_world(self, "tap")
        address = net + ".50"
        w.write_config("vm:ha=%s:ip=%s:sm=255.255.255.0:gw=%s.1:hn:bf=vmlinuz-arm64:\n"
                       % (MAC.replace(":", ""), address, net))
        daemon = w.start(mode="inetd", debug=3)
        daemon.wait_stderr(r"read 1 entries")

        console = start_machine(self, w, tap, [
            QEMU, "-M", "virt", "-cpu", "cortex-a57", "-m", "128", "-bios", FIRMWARE,
            "-device", "e1000,netdev=net0,mac=%s,romfile=" % MAC])
        if not console.wait_for(b"Hit any key to stop autoboot", BOOT_SECONDS):
            if console.proc.poll() is not None and b"U-Boot" not in console.seen:
                self.skipTest("QEMU cannot run here: " + console.text()[-400:])
            self.fail("U-Boot did not offer to stop its boot:\n" + console.text())
        console.type("")
        self.assertTrue(console.wait_for(PROMPT, COMMAND_SECONDS), console.text())

        wanted = dict(ipaddr=address, netmask="255.255.255.0", gatewayip=net + ".1",
                      serverip=net + ".1", bootfile="vmlinuz-arm64")
        names = " ".join(wanted)
        # No loading of the boot file: only the address is asked for.
        run_command(console, "setenv autoload no")
        for command in ("dhcp", "bootp"):
            with self.subTest(command):
                run_command(console, "setenv ipaddr; setenv netmask; setenv gatewayip; "
                            "setenv serverip; setenv bootfile")
                printed = run_command(console, command)
                self.assertIn("DHCP client bound to address %s" % address, printed)
                got = environment(run_command(console, "printenv " + names))
                self.assertEqual(got, wanted)
        daemon.barrier()
        lines = [r.text for r in daemon.syslog]
        self.assertEqual(lines.count("DHCPACK %s to %s" % (address, MAC)), 2, lines)


if __name__ == "__main__":
    run_tests()
