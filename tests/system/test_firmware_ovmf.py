"""UEFI x86-64: OVMF's own PXE (virtio-net, OVMF's driver) gets ipxe.efi;
the iPXE it loads asks again, says it is iPXE, and gets boot.ipxe, whose
script prints the marker. Without the ipxe rule iPXE would load itself for
ever."""

import os
import shutil
import sys
import unittest
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from netboot import (DNSMASQ, IPXE_SCRIPT, Chain, missing,  # noqa: E402
                     uefi_machine)
from world import run_tests  # noqa: E402

QEMU = shutil.which("qemu-system-x86_64")
CODE, VARS = "/usr/share/OVMF/OVMF_CODE_4M.fd", "/usr/share/OVMF/OVMF_VARS_4M.fd"
IPXE_EFI = "/usr/lib/ipxe/ipxe.efi"
MACHINE = ["-machine", "q35", "-m", "256"]
MAC = "52:54:00:12:34:56"
LACKING = missing(QEMU, DNSMASQ, CODE, VARS, IPXE_EFI)


@unittest.skipIf(LACKING, "needs %s (packages qemu-system-x86, ovmf, ipxe, dnsmasq-base)"
                 % LACKING)
class Ovmf(Chain):
    def test_pxe_then_ipxe_script(self):
        self.boot({"ipxe.efi": Path(IPXE_EFI), "boot.ipxe": IPXE_SCRIPT},
                  uefi_machine(QEMU, MACHINE, CODE, VARS, MAC), MAC)
        self.assertEqual(self.sent_files(), ["ipxe.efi", "boot.ipxe"])


if __name__ == "__main__":
    run_tests()
