"""BIOS beside a DHCP server the daemon does not own: SeaBIOS boots QEMU's
iPXE ROM, which takes its address from the address server (dnsmasq, DHCP
alone) and boot.ipxe from the daemon's proxy offer (the shipped
examples/proxy.bootptab), which carries the file, so it asks nothing on port
4011; the script prints the marker with the address from the pool. iPXE's
port-4011 exchange (from port 68, after an offer without a file) is driven
by a scripted client in test_proxy.py and the unit tests."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from netboot import IPXE_SCRIPT, ProxyChain  # noqa: E402
from test_firmware_bios import LACKING, MAC, QEMU  # noqa: E402
from world import run_tests  # noqa: E402


@unittest.skipIf(LACKING, "needs %s (packages qemu-system-x86, ipxe-qemu, dnsmasq-base)"
                 % LACKING)
class SeaBiosBesideAddressServer(ProxyChain):
    def test_ipxe_rom_gets_script_from_the_proxy(self):
        console = self.boot_beside(
            {"boot.ipxe": IPXE_SCRIPT, "undionly.kpxe": "not to be sent\n"},
            [QEMU, "-machine", "pc", "-m", "128",
             "-device", "virtio-net-pci,netdev=net0,mac=%s,bootindex=1" % MAC], MAC)
        self.assert_address_in_pool(console, MAC)
        self.assertEqual(self.sent_files(), ["boot.ipxe"])
        self.assert_wire(["boot.ipxe"])


if __name__ == "__main__":
    run_tests()
