"""A new machine in the rack: OVMF's PXE with a MAC the example does not
list asks and gets nothing, shows up among the unknown clients with its
architecture and vendor class, and the line the record suggests, given a
name, an address and the rack's template and put through the control
socket, makes the same machine boot on its next try, through the example's
chain (ipxe.efi, then the script that prints the marker)."""

import json
import os
import re
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from netboot import DNSMASQ, IPXE_SCRIPT, MARKER, Chain, missing, uefi_machine  # noqa: E402
from test_control import ctl_binary  # noqa: E402
from test_firmware_ovmf import CODE, IPXE_EFI, MACHINE, QEMU, VARS  # noqa: E402
from world import SLOW, run_tests, wait_for  # noqa: E402

MAC = "52:54:00:12:34:5a"
ADDRESS = "192.168.79.70"
LACKING = missing(QEMU, DNSMASQ, CODE, VARS, IPXE_EFI)


@unittest.skipIf(LACKING, "needs %s (packages qemu-system-x86, ovmf, ipxe, dnsmasq-base)"
                 % LACKING)
class OvmfUnknown(Chain):
    def ctl(self, *args):
        done = subprocess.run([ctl_binary(), "-s", self.control] + list(args),
                              capture_output=True, text=True, timeout=30 * SLOW)
        return done.returncode, done.stdout, done.stderr

    def add_the_machine(self, w):
        hw = MAC.upper()

        def heard():
            code, out, _ = self.ctl("--json", "unknown")
            clients = json.loads(out)["clients"] if code == 0 else []
            return next((c for c in clients if c["hw"] == hw), None)

        # Its first requests find no entry: it is recorded, with what it said.
        client = wait_for(heard, timeout=120)
        self.assertEqual((client["htype"], client["protocol"], client["arch"]), (1, "dhcp", 7))
        vendor = client["said"]["vendor class"]
        self.assertRegex(vendor, r"^PXEClient:Arch:00007:UNDI:\d{6}$")
        code, shown, _ = self.ctl("unknown")
        self.assertEqual(code, 0)
        self.assertIn("#\tarchitecture 7\n", shown)
        self.assertIn('#\tvendor class "%s"\n' % vendor, shown)
        # The line it suggests, made a host as the README says: without the
        # "#", with a name, its address and the template it boots by.
        suggested = re.search(r"(?m)^#(unknown-[0-9A-F]{12}):(.*:ip=)\?:$", shown)
        self.assertTrue(suggested, shown)
        self.assertEqual(suggested.group(2), "ht=1:ha=%s:ip=" % hw.replace(":", ""))
        entry = "node70:%s%s:tc=.rack:" % (suggested.group(2), ADDRESS)
        code, out, err = self.ctl("host-put", entry)
        self.assertEqual(code, 0, out + err)
        print("%s: put after %d requests" % (self.id(), client["requests"]), file=sys.stderr)

    def test_an_unknown_machine_is_put_and_boots(self):
        def options(tmp):
            self.control = str(tmp / "control")
            return ["-C", self.control]

        self.boot({"ipxe.efi": Path(IPXE_EFI), "boot.ipxe": IPXE_SCRIPT},
                  uefi_machine(QEMU, MACHINE, CODE, VARS, MAC), MAC, options=options,
                  meanwhile=self.add_the_machine,
                  marker=("%s reached by %s at %s" % (MARKER, MAC, ADDRESS)).encode())
        self.assertEqual(self.sent_files(), ["ipxe.efi", "boot.ipxe"])
        code, out, _ = self.ctl("--json", "host-get", MAC)
        self.assertEqual(code, 0)
        self.assertEqual(json.loads(out)["host"]["name"], "node70")
        self.assertIn("DHCPACK %s to %s" % (ADDRESS, MAC),
                      [r.text for r in self.daemon.syslog])


if __name__ == "__main__":
    run_tests()
