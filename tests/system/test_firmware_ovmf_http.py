"""UEFI HTTP boot: OVMF with its PXE switched off asks as "HTTPClient" for
architecture 16, takes only a reply that says "HTTPClient" back, and loads
ipxe.efi from the URL the rule gives; iPXE then asks again and gets its
script by TFTP, which prints the marker."""

import os
import sys
import unittest
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from netboot import (DNSMASQ, IPXE_SCRIPT, SERVER, Chain, missing,  # noqa: E402
                     uefi_machine)
from test_firmware_ovmf import CODE, IPXE_EFI, MACHINE, QEMU, VARS  # noqa: E402
from world import run_tests  # noqa: E402

MAC = "52:54:00:12:34:59"
LACKING = missing(QEMU, DNSMASQ, CODE, VARS, IPXE_EFI)
CONFIG = """\
.http:\\
	:ht=ethernet:sm=255.255.255.0:gw=%(server)s:sa=%(server)s:\\
	:bc=ipxe=boot.ipxe, "http-x64+http=http://%(server)s/ipxe.efi":
web:tc=.http:ha=%(mac)s:ip=192.168.79.63:
""" % {"server": SERVER, "mac": MAC.replace(":", "")}


@unittest.skipIf(LACKING, "needs %s (packages qemu-system-x86, ovmf, ipxe, dnsmasq-base)"
                 % LACKING)
class OvmfHttp(Chain):
    def test_http_boot_then_ipxe_script(self):
        # PXE off, so that the firmware goes to HTTP boot at once.
        pxe_off = ["-fw_cfg", "name=opt/org.tianocore/IPv4PXESupport,string=n",
                   "-fw_cfg", "name=opt/org.tianocore/IPv6PXESupport,string=n"]
        self.boot({"ipxe.efi": Path(IPXE_EFI), "boot.ipxe": IPXE_SCRIPT},
                  uefi_machine(QEMU, MACHINE, CODE, VARS, MAC, pxe_off), MAC,
                  config=CONFIG, http=True)
        # ipxe.efi came by HTTP, the script by TFTP.
        self.assertIn('"GET /ipxe.efi HTTP/1.1" 200', self.http_log.read_text())
        self.assertEqual(self.sent_files(), ["boot.ipxe"])
        lines = [r.text for r in self.daemon.syslog]
        self.assertIn("DHCPACK 192.168.79.63 to %s" % MAC, lines)


if __name__ == "__main__":
    run_tests()
