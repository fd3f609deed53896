"""BIOS: SeaBIOS boots QEMU's own iPXE ROM for virtio-net (ipxe-qemu). That
ROM already says it is iPXE, so its first DHCP gets boot.ipxe, whose script
prints the marker. (A classic PXE ROM that is not iPXE cannot be run here:
every network ROM Debian ships for QEMU is iPXE; the unit table covers that
rule.)"""

import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from netboot import DNSMASQ, IPXE_SCRIPT, Chain, missing  # noqa: E402
from world import run_tests  # noqa: E402

QEMU = shutil.which("qemu-system-x86_64")
# QEMU's own choice of ROM for the card, from ipxe-qemu.
ROM = "/usr/lib/ipxe/qemu/efi-virtio.rom"
MAC = "52:54:00:12:34:57"
LACKING = missing(QEMU, DNSMASQ, ROM)


@unittest.skipIf(LACKING, "needs %s (packages qemu-system-x86, ipxe-qemu, dnsmasq-base)"
                 % LACKING)
class SeaBios(Chain):
    def test_ipxe_rom_gets_script_directly(self):
        self.boot({"boot.ipxe": IPXE_SCRIPT, "undionly.kpxe": "not to be sent\n"},
                  [QEMU, "-machine", "pc", "-m", "128",
                   "-device", "virtio-net-pci,netdev=net0,mac=%s,bootindex=1" % MAC], MAC)
        self.assertEqual(self.sent_files(), ["boot.ipxe"])


if __name__ == "__main__":
    run_tests()
