"""UEFI x86-64 beside a DHCP server the daemon does not own: OVMF's own PXE
takes its address from the address server (dnsmasq, DHCP alone, no boot
options) and ipxe.efi from the proxy offer of the daemon (the shipped
examples/proxy.bootptab); the iPXE it loads takes boot.ipxe the same way,
and the script prints the marker with the address from the pool.

Told by the offer's PXE discovery control to take its boot file, OVMF asks
nothing on port 4011 (seen here; an offer without option 43 sends it there,
from port 4011). A request that does come there is answered: the exchange
is driven by a scripted client in test_proxy.py and the unit tests."""

import os
import sys
import unittest
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from netboot import IPXE_SCRIPT, ProxyChain, uefi_machine  # noqa: E402
from test_firmware_ovmf import CODE, IPXE_EFI, LACKING, MAC, MACHINE, QEMU, VARS  # noqa: E402
from world import run_tests  # noqa: E402


@unittest.skipIf(LACKING, "needs %s (packages qemu-system-x86, ovmf, ipxe, dnsmasq-base)"
                 % LACKING)
class OvmfBesideAddressServer(ProxyChain):
    def test_pxe_then_ipxe_script_from_the_proxy(self):
        console = self.boot_beside({"ipxe.efi": Path(IPXE_EFI), "boot.ipxe": IPXE_SCRIPT},
                                   uefi_machine(QEMU, MACHINE, CODE, VARS, MAC), MAC)
        self.assert_address_in_pool(console, MAC)
        self.assertEqual(self.sent_files(), ["ipxe.efi", "boot.ipxe"])
        self.assert_wire(["ipxe.efi", "boot.ipxe"])


if __name__ == "__main__":
    run_tests()
