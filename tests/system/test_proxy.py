"""proxyDHCP beside another DHCP server: on a network marked px another
server (dnsmasq, DHCP alone) gives the addresses, and the daemon, standalone
on ports 67 and 4011, answers PXE clients alone with their boot file. The
clients here are scripted: no firmware of the tests asks on port 4011 when
the proxy offer carries the file and tells it to take it (OVMF, AAVMF and
iPXE all boot from the offer; see test_firmware_proxy_*.py), so the exchange
there is driven here, as EDK2 sends it (from port 4011) and as iPXE does
(from port 68), and a script can also send what no firmware does.
The safety rows: a plain DHCP client (dhcpcd) gets its lease from the
address server alone and nothing from the daemon; a PXE client on a network
without px gets nothing; a PXE DHCPREQUEST for an address gets no NAK."""

import os
import shutil
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from netboot import DNSMASQ, beside_address_server  # noqa: E402
import world  # noqa: E402
from world import MAGICS, SLOW, World, bootp_message, run_tests  # noqa: E402

DHCPCD = shutil.which("dhcpcd")
SOCKET_ACTIVATE = shutil.which("systemd-socket-activate")
PXE_X64 = bytes([60, 32]) + b"PXEClient:Arch:00007:UNDI:003016" + bytes([93, 2, 0, 7])
MACHINE_ID = bytes([97, 17, 0]) + bytes(range(1, 17))
IPXE = bytes([77, 4]) + b"iPXE"
RULES = "bc=ipxe=boot.ipxe, bios=undionly.kpxe, efi-x64=ipxe.efi, efi-arm64=grubaa64.efi"


def dhcp(type_, options=b"", **fields):
    """A DHCP message of type_ with options, past the 64-octet vendor field
    where they need it. The chaddr is not the socket's: it asks for
    broadcast replies."""
    fields.setdefault("unused", 0x8000)
    head = bootp_message(magic=None, vend=b"", length=236, **fields)
    message = head + MAGICS["rfc1048"] + bytes([53, 1, type_]) + options + b"\xff"
    return message.ljust(300, b"\0")


def replies(w, sock, xid, seconds=2.0):
    """Every reply to xid that reaches sock within seconds, with its options
    by tag (.found) and its sender."""
    found = []
    deadline = time.monotonic() + seconds * SLOW
    while time.monotonic() < deadline:
        m = w.receive(sock, timeout=max(0.05, deadline - time.monotonic()) / SLOW)
        if m is None or isinstance(m, tuple):
            continue
        if m.xid == xid:
            m.found = dict(m.options())
            found.append(m)
    return found


def proxy_table(prefix):
    return "..netproxy:ip={p}.0:sm=255.255.255.0:px:sa={p}.1:{rules}:\n".format(p=prefix,
                                                                              rules=RULES)


@unittest.skipUnless(DNSMASQ, "needs dnsmasq (package dnsmasq-base)")
class Proxy(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.world = w = World()
        try:
            cls.prefix = w.client.peer.rsplit(".", 1)[0]
            cls.other = w.add_client()  # a network without px
            other_prefix = cls.other.peer.rsplit(".", 1)[0]
            beside_address_server(cls.addClassCleanup, w, [w.server.ifname], cls.prefix,
                                  other=3)
            w.write_config(proxy_table(cls.prefix) +
                           "..netplain:ip={o}.0:sm=255.255.255.0:sa={o}.1:{rules}:\n"
                           .format(o=other_prefix, rules=RULES))
            cls.daemon = w.start(mode="standalone", debug=3)
            cls.daemon.wait_stderr(r"read 2 entries")
            cls.sock = w.client_socket(port=68)
            cls.xid = 0x50000000
        except BaseException:
            w.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.world.close()

    def next_xid(self):
        Proxy.xid += 1
        return Proxy.xid

    def replies(self, sock, xid, seconds=2.0):
        return replies(self.world, sock, xid, seconds)

    def from_us(self, replies):
        us = socket.inet_aton(self.world.server.addr)
        return [m for m in replies if m.found.get(54) == us]

    def test_pxe_discover_gets_a_boot_offer_without_an_address_beside_the_address_offer(self):
        w = self.world
        xid = self.next_xid()
        w.send(self.sock, dhcp(1, PXE_X64 + MACHINE_ID, xid=xid, chaddr="52:54:00:aa:00:01"),
               to="broadcast")
        got = self.replies(self.sock, xid)
        ours = self.from_us(got)
        self.assertEqual(len(ours), 1, got)
        offer = ours[0]
        self.assertEqual(offer.yiaddr, "0.0.0.0")
        self.assertEqual(offer.siaddr, w.server.addr)
        self.assertEqual(offer.file, "ipxe.efi")
        self.assertEqual(offer.found[53], b"\x02")
        self.assertEqual(offer.found[60], b"PXEClient")
        self.assertEqual(offer.found[97], MACHINE_ID[2:])
        self.assertEqual(offer.found[43], b"\x06\x01\x08\xff")
        self.assertNotIn(51, offer.found)
        # The address is the other server's, from its pool.
        theirs = [m for m in got if m not in ours]
        self.assertEqual(len(theirs), 1, got)
        last = int(theirs[0].yiaddr.rsplit(".", 1)[1])
        self.assertTrue(theirs[0].yiaddr.startswith(self.prefix + ".") and 100 <= last <= 150,
                        theirs[0].yiaddr)

    def test_boot_server_port_acknowledges_to_where_the_request_came_from(self):
        w = self.world
        client = w.client.addr
        edk2 = w.client_socket(port=4011, addr=client)
        # OVMF and AAVMF ask from port 4011, iPXE from 68.
        for sock, extra, port, file in [(edk2, b"", 4011, "ipxe.efi"),
                                        (self.sock, IPXE, 68, "boot.ipxe")]:
            xid = self.next_xid()
            w.send(sock, dhcp(3, PXE_X64 + MACHINE_ID + extra, xid=xid, ciaddr=client,
                              chaddr="52:54:00:aa:00:02"), port=4011)
            got = self.replies(sock, xid, seconds=1.5)
            self.assertEqual(len(got), 1, port)
            ack = got[0]
            self.assertEqual(ack.sender, (w.server.addr, 4011))
            self.assertEqual(ack.found[53], b"\x05")
            self.assertEqual((ack.yiaddr, ack.ciaddr, ack.file), ("0.0.0.0", client, file))
            self.assertEqual(ack.found[60], b"PXEClient")
            self.assertEqual(ack.found[97], MACHINE_ID[2:])

    def test_nothing_but_boot_answers_and_nothing_on_a_network_without_px(self):
        w = self.world
        us = w.server.addr
        asking = lambda last: bytes([50, 4]) + socket.inet_aton("%s.%d" % (self.prefix, last))
        naming = lambda server: bytes([54, 4]) + socket.inet_aton(server)
        # (what, message type, options, replies of the address server or None)
        rows = [
            ("a plain DHCP client", 1, b"", 1),
            ("a PXE DHCPREQUEST for an address, naming the address server", 3,
             PXE_X64 + asking(120) + naming(self.prefix + ".3"), None),
            ("a PXE DHCPREQUEST for an address, naming this server", 3,
             PXE_X64 + asking(121) + naming(us), 0),
            ("a PXE DHCPREQUEST for an address it was never given", 3, PXE_X64 + asking(99),
             None),
        ]
        for what, type_, options, address_server_replies in rows:
            xid = self.next_xid()
            w.send(self.sock, dhcp(type_, options, xid=xid, chaddr="52:54:00:aa:00:03"),
                   to="broadcast")
            got = self.replies(self.sock, xid, seconds=1.5)
            self.assertEqual(self.from_us(got), [], what)
            self.assertFalse([m for m in got if m.found.get(53) == b"\x06" and
                              m.found.get(54) == socket.inet_aton(us)], what)
            if address_server_replies is not None:
                self.assertEqual(len(got), address_server_replies, (what, got))
        # A PXE client on a network without px, on both ports.
        other = self.other
        plain = w.client_socket(port=68, ns=other.ns)
        xid = self.next_xid()
        w.send(plain, dhcp(1, PXE_X64, xid=xid, chaddr="52:54:00:aa:00:04"), to="broadcast")
        self.assertEqual(self.replies(plain, xid, seconds=1.5), [])
        edk2 = w.client_socket(port=4011, addr=other.addr, ns=other.ns)
        xid = self.next_xid()
        w.send(edk2, dhcp(3, PXE_X64, xid=xid, ciaddr=other.addr, chaddr="52:54:00:aa:00:04"),
               to=other.peer, port=4011)
        self.assertEqual(self.replies(edk2, xid, seconds=1.5), [])
        self.daemon.barrier()
        self.assertFalse(self.daemon.count_stderr(r"DHCPNAK"))

    @unittest.skipUnless(DHCPCD, "dhcpcd is not installed (Debian package dhcpcd-base)")
    def test_dhcpcd_gets_its_lease_from_the_address_server_alone(self):
        w, link = self.world, self.world.client
        capture = w.capture(w.server_ns, w.server.ifname)
        record = w.tmp / "dhcpcd.env"
        hook = w.tmp / "dhcpcd-hook.sh"
        hook.write_text('#!/bin/sh\n[ "$reason" = BOUND ] && env > "%s"\nexit 0\n' % record)
        hook.chmod(0o755)
        script = w.tmp / "dhcpcd.sh"
        script.write_text(
            "set -e\nmount -t tmpfs tmpfs /run\nmkdir -p /var/lib/dhcpcd\n"
            "mount -t tmpfs tmpfs /var/lib/dhcpcd\n"
            "exec %s -4 -1 -B -t %d -f /dev/null -c %s %s\n"
            % (DHCPCD, int(30 * SLOW), hook, link.ifname))
        run = subprocess.run(["ip", "netns", "exec", link.ns, "unshare", "--mount", "--uts",
                              "--propagation", "private", "sh", str(script)],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                             timeout=60 * SLOW)
        self.assertTrue(record.exists(), "dhcpcd was not bound:\n" + run.stdout)
        told = dict(line.partition("=")[::2] for line in record.read_text().splitlines())
        self.assertEqual(told.get("new_dhcp_server_identifier"), self.prefix + ".3", told)
        last = int(told["new_ip_address"].rsplit(".", 1)[1])
        self.assertTrue(100 <= last <= 150, told["new_ip_address"])
        self.daemon.barrier()
        sent = [d for d in capture.datagrams()
                if d.outgoing and d.src == w.server.addr and d.sport in (67, 4011)]
        self.assertEqual(sent, [])


@unittest.skipUnless(SOCKET_ACTIVATE, "needs systemd-socket-activate (package systemd)")
class SocketActivated(unittest.TestCase):
    def test_both_ports_come_from_systemd(self):
        """Both sockets as corvane.socket's two ListenDatagram= pass them
        (LISTEN_FDS, descriptors 3 and 4): a proxy offer on port 67 and an
        acknowledgement on port 4011."""
        w = World()
        self.addCleanup(w.close)
        prefix = w.client.peer.rsplit(".", 1)[0]
        w.write_config(proxy_table(prefix))
        saved = world.WRAPPER
        world.WRAPPER = [SOCKET_ACTIVATE, "--datagram", "-l", "0.0.0.0:67",
                         "-l", "0.0.0.0:%d" % 4011] + saved
        try:
            # Started by the first datagram, which it then answers.
            daemon = w.start(mode=None, switch=False, options=["-i"], debug=3, wait=False)
        finally:
            world.WRAPPER = saved
        daemon.wait_stderr(r"Listening on 0\.0\.0\.0:4011")
        sock = w.client_socket(port=68)
        w.send(sock, dhcp(1, PXE_X64, xid=0x5a000001, chaddr="52:54:00:aa:00:05"),
               to="broadcast")
        daemon.wait_stderr(r"read 1 entries", timeout=10)
        # The datagram that started it was queued before the socket told
        # each datagram's interface, so its network is unknown and it gets
        # no proxy answer; the firmware's next try does.
        daemon.barrier()
        w.send(sock, dhcp(1, PXE_X64, xid=0x5a000003, chaddr="52:54:00:aa:00:05"),
               to="broadcast")
        offers = replies(w, sock, 0x5a000003)
        self.assertEqual([(m.yiaddr, m.file) for m in offers], [("0.0.0.0", "ipxe.efi")])
        edk2 = w.client_socket(port=4011, addr=w.client.addr)
        w.send(edk2, dhcp(3, PXE_X64, xid=0x5a000002, ciaddr=w.client.addr,
                          chaddr="52:54:00:aa:00:05"), port=4011)
        acks = replies(w, edk2, 0x5a000002)
        self.assertEqual([(m.found[53], m.sender) for m in acks],
                         [(b"\x05", (w.server.addr, 4011))])


if __name__ == "__main__":
    run_tests()
