"""UEFI arm64: AAVMF's own PXE (virtio-net) says architecture 11 and gets
grubaa64.efi, Debian's signed netboot GRUB, which reads its grub.cfg by TFTP
below its prefix /debian-installer/arm64/grub and prints the marker. (No
Debian package ships an arm64 iPXE.)"""

import os
import shutil
import sys
import unittest
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from netboot import (DNSMASQ, MARKER, Chain, missing,  # noqa: E402
                     uefi_machine)
from world import run_tests  # noqa: E402

QEMU = shutil.which("qemu-system-aarch64")
CODE, VARS = "/usr/share/AAVMF/AAVMF_CODE.fd", "/usr/share/AAVMF/AAVMF_VARS.fd"
GRUB = "/usr/lib/debian-installer/images/12/arm64/text/debian-installer/arm64/grubaa64.efi"
MAC = "52:54:00:12:34:58"
LACKING = missing(QEMU, DNSMASQ, CODE, VARS, GRUB)
GRUB_CFG = 'echo "%s reached by $net_default_mac at $net_default_ip"\nsleep 30\n' % MARKER


@unittest.skipIf(LACKING, "needs %s (packages qemu-system-arm, qemu-efi-aarch64, "
                 "debian-installer-12-netboot-arm64, dnsmasq-base)" % LACKING)
class Aavmf(Chain):
    GIVE_UP = Chain.GIVE_UP + (b"grub> ",)

    def test_pxe_then_grub_config(self):
        machine = ["-machine", "virt", "-cpu", "cortex-a57", "-m", "512"]
        self.boot({"grubaa64.efi": Path(GRUB),
                   "debian-installer/arm64/grub/grub.cfg": GRUB_CFG},
                  uefi_machine(QEMU, machine, CODE, VARS, MAC), MAC)
        self.assertEqual(self.sent_files()[0], "grubaa64.efi")
        self.assertIn("debian-installer/arm64/grub/grub.cfg", self.sent_files())


if __name__ == "__main__":
    run_tests()
