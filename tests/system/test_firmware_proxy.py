"""Real firmware beside a DHCP server the daemon does not own: the shipped
examples/proxy.bootptab, the daemon standalone as a proxy (ports 67 and
4011), and an address server (dnsmasq with DHCP alone and no boot options)
on the machine's wire giving the address from its pool. On the wire the
address comes from the address server and the boot file from the daemon.

Which firmware asks on port 4011: OVMF and AAVMF take the address server's
offer and the proxy's boot information only from a DHCPACK they ask for on
port 4011 (from port 4011): each test checks that exchange. iPXE takes the
file from the proxy's offer, which carries it, and asks nothing there; the
exchange of iPXE's own kind (from port 68) is driven by a scripted client in
test_proxy.py and the unit tests."""

import os
import re
import shutil
import sys
import unittest
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from netboot import (ADDRESS_SERVER, DNSMASQ, IPXE_SCRIPT, MARKER, POOL,  # noqa: E402
                     SERVER, Chain, missing, uefi_machine)
from world import parse_message, run_tests  # noqa: E402

QEMU_X86 = shutil.which("qemu-system-x86_64")
QEMU_ARM = shutil.which("qemu-system-aarch64")
OVMF = "/usr/share/OVMF/OVMF_CODE_4M.fd", "/usr/share/OVMF/OVMF_VARS_4M.fd"
AAVMF = "/usr/share/AAVMF/AAVMF_CODE.fd", "/usr/share/AAVMF/AAVMF_VARS.fd"
IPXE_EFI = "/usr/lib/ipxe/ipxe.efi"
ROM = "/usr/lib/ipxe/qemu/efi-virtio.rom"
GRUB = "/usr/lib/debian-installer/images/12/arm64/text/debian-installer/arm64/grubaa64.efi"
PREFIX = SERVER.rsplit(".", 1)[0]


class ProxyChain(Chain):
    def boot_beside(self, files, argv, mac, marker=None):
        """Boots as Chain.boot does, as a proxy; returns the console."""
        marker = marker or ("%s reached by %s at %s." % (MARKER, mac, PREFIX)).encode()
        return self.boot(files, argv, mac, proxy=True, marker=marker)

    def assert_address_in_pool(self, console, mac):
        """The marker line names an address of the address server's pool."""
        found = re.search(r"%s reached by %s at (\S+)" % (MARKER, mac), console.text())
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

    def assert_wire(self, files, boot_server_port):
        """The address came from the address server, every boot file from
        the daemon, and the daemon gave no address; boot_server_port: the
        daemon answered on port 4011 too."""
        replies = self.replies()
        ours = [m for src, _, m in replies if src == SERVER]
        theirs = [m for src, _, m in replies if src == ADDRESS_SERVER]
        self.assertTrue(ours and theirs, replies)
        self.assertEqual({m.yiaddr for m in ours}, {"0.0.0.0"})
        self.assertTrue(all(m.file == "" for m in theirs), theirs)
        self.assertTrue(any(m.yiaddr.startswith(PREFIX + ".") for m in theirs), theirs)
        self.assertTrue(set(files) <= {m.file for m in ours}, ours)
        answered_there = [m for src, port, m in replies if src == SERVER and port == 4011]
        self.assertEqual(bool(answered_there), boot_server_port, replies)


@unittest.skipIf(missing(QEMU_X86, DNSMASQ, *OVMF, IPXE_EFI),
                 "needs qemu-system-x86, ovmf, ipxe and dnsmasq-base")
class OvmfBesideAddressServer(ProxyChain):
    def test_pxe_then_ipxe_script_from_the_proxy(self):
        mac = "52:54:00:12:34:56"
        console = self.boot_beside({"ipxe.efi": Path(IPXE_EFI), "boot.ipxe": IPXE_SCRIPT},
                                   uefi_machine(QEMU_X86, ["-machine", "q35", "-m", "256"],
                                                *OVMF, mac), mac)
        self.assert_address_in_pool(console, mac)
        self.assertEqual(self.sent_files(), ["ipxe.efi", "boot.ipxe"])
        # OVMF asks on port 4011; iPXE takes its script from the offer.
        self.assert_wire(["ipxe.efi", "boot.ipxe"], boot_server_port=True)


@unittest.skipIf(missing(QEMU_X86, DNSMASQ, ROM),
                 "needs qemu-system-x86, ipxe-qemu and dnsmasq-base")
class SeaBiosBesideAddressServer(ProxyChain):
    def test_ipxe_rom_gets_script_from_the_proxy(self):
        mac = "52:54:00:12:34:57"
        console = self.boot_beside(
            {"boot.ipxe": IPXE_SCRIPT, "undionly.kpxe": "not to be sent\n"},
            [QEMU_X86, "-machine", "pc", "-m", "128",
             "-device", "virtio-net-pci,netdev=net0,mac=%s,bootindex=1" % mac], mac)
        self.assert_address_in_pool(console, mac)
        self.assertEqual(self.sent_files(), ["boot.ipxe"])
        self.assert_wire(["boot.ipxe"], boot_server_port=False)


@unittest.skipIf(missing(QEMU_ARM, DNSMASQ, *AAVMF, GRUB),
                 "needs qemu-system-arm, qemu-efi-aarch64, debian-installer-12-netboot-arm64 "
                 "and dnsmasq-base")
class AavmfBesideAddressServer(ProxyChain):
    def test_pxe_then_grub_starts(self):
        # Debian 12's GRUB 2.06 takes its network settings from the
        # firmware's cached DHCPACK, which beside a proxy is the address
        # server's (no boot server, no file): it asks for no grub.cfg and
        # stops at its prompt. That is a limit of this GRUB, not of the
        # server, so the chain passes once GRUB has started.
        mac = "52:54:00:12:34:58"
        self.boot_beside({"grubaa64.efi": Path(GRUB)},
                         uefi_machine(QEMU_ARM, ["-machine", "virt", "-cpu", "cortex-a57",
                                                 "-m", "512"], *AAVMF, mac),
                         mac, marker=b"grub> ")
        self.assertEqual(self.sent_files()[:1], ["grubaa64.efi"])
        self.assert_wire(["grubaa64.efi"], boot_server_port=True)


if __name__ == "__main__":
    run_tests()
