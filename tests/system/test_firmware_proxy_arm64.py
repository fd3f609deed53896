"""UEFI arm64 beside a DHCP server the daemon does not own: AAVMF's own PXE
takes its address from the address server (dnsmasq, DHCP alone) and
grubaa64.efi from the proxy offer of the daemon (the shipped
examples/proxy.bootptab); like OVMF, it asks nothing on port 4011 when the
offer's PXE discovery control says to take its file.

Debian 12's GRUB 2.06 takes its network settings from the firmware's cached
DHCPACK, which beside a proxy is the address server's (no boot server, no
file): it asks for no grub.cfg and stops at its prompt. That is a limit of
this GRUB, not of the server, so the chain passes once GRUB has started (its
prompt on the console, after grubaa64.efi was sent)."""

import os
import sys
import unittest
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from netboot import ProxyChain, uefi_machine  # noqa: E402
from test_firmware_arm64 import CODE, GRUB, LACKING, MAC, QEMU, VARS  # noqa: E402
from world import run_tests  # noqa: E402


@unittest.skipIf(LACKING, "needs %s (packages qemu-system-arm, qemu-efi-aarch64, "
                 "debian-installer-12-netboot-arm64, dnsmasq-base)" % LACKING)
class AavmfBesideAddressServer(ProxyChain):
    def test_pxe_then_grub_starts(self):
        self.boot_beside({"grubaa64.efi": Path(GRUB)},
                         uefi_machine(QEMU, ["-machine", "virt", "-cpu", "cortex-a57",
                                             "-m", "512"], CODE, VARS, MAC),
                         MAC, marker=b"grub> ")
        self.assertEqual(self.sent_files(), ["grubaa64.efi"])
        self.assert_wire(["grubaa64.efi"])


if __name__ == "__main__":
    run_tests()
