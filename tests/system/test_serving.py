"""Serving requests and delivering replies, on real sockets in a private world.

Requests go out the way clients send them (broadcast from port 68, or from a
relay agent's port 67), replies are caught where they land, and the header
destination of each caught datagram shows how it was addressed.
"""

import os
import select
import shutil
import socket
import struct
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ElementTree
from dataclasses import dataclass

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from world import (LOG_DAEMON, LOG_INFO, LOG_NOTICE, World, bootp_message,  # noqa: E402
                   parse_message, run_tests)

IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)
LIMITED_BROADCAST = "255.255.255.255"
BOOT_FILE_OCTETS = 1025  # three 512-octet blocks


@dataclass
class Caught:
    reply: object        # the parsed Message
    octets: bytes
    sender: tuple
    destination: str     # the IP header's destination address


def listener(w, port, addr="", ns=None):
    """A socket that also learns the destination address of what it receives."""
    s = w.client_socket(port=port, addr=addr, ns=ns)
    s.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
    return s


def catch(sock, timeout=3.0):
    """The next datagram on sock as Caught, or None after timeout seconds."""
    readable, _, _ = select.select([sock], [], [], timeout)
    if not readable:
        return None
    data, ancillary, _, sender = sock.recvmsg(2048, socket.CMSG_SPACE(12))
    destination = None
    for level, kind, value in ancillary:
        if level == socket.IPPROTO_IP and kind == IP_PKTINFO:
            destination = socket.inet_ntoa(value[8:12])  # in_pktinfo.ipi_addr
    return Caught(parse_message(data, sender), data, sender, destination)


def subnet(w):
    return w.client.addr.rsplit(".", 1)[0]


def mac(last):
    """A hardware address that no interface of the world has."""
    return bytes([0x02, 0x00, 0x5e, 0x10, 0x00, last])


def ha(octets):
    return octets.hex().upper()


def mac_text(octets):
    return ":".join("%02x" % b for b in octets)


def hw_text(octets):
    return ".".join("%02X" % b for b in octets)


def lladdrs(w):
    """The server namespace's neighbour table as {address: lladdr}."""
    return {n["dst"]: n.get("lladdr") for n in w.neigh()}


class ServingCase(unittest.TestCase):
    """One world per test; the daemon runs under inetd at debug level 3."""

    def setUp(self):
        self.world = World()
        self.addCleanup(self.world.close)
        self.net = subnet(self.world)

    def start(self, config, mode="inetd", **kwargs):
        self.world.write_config(config)
        self.daemon = self.world.start(mode=mode, debug=3, **kwargs)
        self.daemon.wait_stderr(r"read \d+ entries")
        return self.daemon

    def nothing_arrives(self, sock):
        self.daemon.barrier()
        self.assertIsNone(catch(sock, timeout=0.3), "unexpected reply")


class Delivery(ServingCase):
    def test_reply_goes_where_the_request_says(self):
        w, net = self.world, self.net
        other = w.add_client()
        w.add_address(w.client.ns, net + ".50")
        names = {name: mac(i) for i, name in enumerate(("known", "relayed", "override"), 1)}
        self.start(
            "known:ha=%s:ip=%s:\n" % (ha(names["known"]), w.client.addr) +
            "relayed:ha=%s:ip=%s.77:\n" % (ha(names["relayed"]), net) +
            "override:ha=%s:ip=%s.78:ra=%s:\n" % (ha(names["override"]), net, other.addr) +
            "..net1:ip=%s.0:sm=255.255.255.0:\n" % net)
        client = listener(w, 68)
        relay = listener(w, 67, addr=w.client.addr)
        far = listener(w, 68, ns=other.ns)
        cases = [
            # (case, request fields, sent from, caught by, destination, yiaddr, siaddr)
            ("ciaddr", dict(chaddr=names["known"], ciaddr=w.client.addr), client, client,
             w.client.addr, "0.0.0.0", w.server.addr),
            ("subnet entry", dict(chaddr=mac(9), ciaddr=net + ".50"), client, client,
             net + ".50", "0.0.0.0", w.server.addr),
            ("relay agent", dict(chaddr=names["relayed"], giaddr=w.client.addr), relay, relay,
             w.client.addr, net + ".77", w.server.addr),
            ("override", dict(chaddr=names["override"]), client, far,
             other.addr, net + ".78", other.peer),
        ]
        for case, fields, sender, catcher, destination, yiaddr, siaddr in cases:
            with self.subTest(case):
                to = "broadcast" if sender is client else None
                w.send(sender, bootp_message(**fields), to=to)
                got = catch(catcher)
                self.assertIsNotNone(got, "no reply")
                self.assertEqual(got.destination, destination)
                self.assertEqual(got.sender, (siaddr, 67))
                self.assertEqual((got.reply.op, got.reply.yiaddr, got.reply.siaddr),
                                 (2, yiaddr, siaddr))
        # None of these replies went to a new address, so no entry carries
        # one of the requests' hardware addresses.
        table = lladdrs(w)
        self.assertFalse(set(map(mac_text, names.values())) & set(table.values()), table)
        self.assertNotIn(net + ".78", table)

    def test_new_address_is_reached_through_the_arp_entry(self):
        for mode in ("inetd", "standalone"):
            with self.subTest(mode), World() as w:
                # The client answers no ARP request: the reply can only get
                # there through the entry the daemon makes.
                w.run_in(w.client.ns, ["sysctl", "-qw", "net.ipv4.conf.all.arp_ignore=8"])
                w.write_config("client1:ha=%s:ip=%s:\n" % (w.client.ha, w.client.addr))
                w.start(mode=mode, debug=3).wait_stderr(r"read 1 entries")
                sock = listener(w, 68)
                w.send(sock, bootp_message(chaddr=w.client.mac), to="broadcast")
                got = catch(sock)
                self.assertIsNotNone(got, "no reply")
                self.assertEqual((got.destination, got.sender),
                                 (w.client.addr, (w.server.addr, 67)))
                self.assertEqual((got.reply.yiaddr, got.reply.siaddr),
                                 (w.client.addr, w.server.addr))
                entry = [n for n in w.neigh() if n["dst"] == w.client.addr]
                self.assertEqual([n.get("lladdr") for n in entry], [w.client.mac_text])
                self.assertNotIn("PERMANENT", entry[0]["state"])


class Requests(ServingCase):
    def setUp(self):
        super().setUp()
        w = self.world
        self.start("client1:ha=%s:ip=%s:\n" % (w.client.ha, w.client.addr))
        self.sock = listener(w, 68)

    def ask(self, **fields):
        self.world.send(self.sock, bootp_message(chaddr=self.world.client.mac,
                                                 ciaddr=self.world.client.addr, **fields),
                        to="broadcast")

    def test_server_name(self):
        cases = [("", "bootserv"), ("bootserv", "bootserv"), ("otherserv", None),
                 ("BOOTSERV", None)]
        for sname, answered in cases:
            with self.subTest(sname=sname):
                self.ask(sname=sname)
                if answered is None:
                    self.nothing_arrives(self.sock)
                    continue
                got = catch(self.sock)
                self.assertIsNotNone(got, "no reply")
                self.assertEqual(got.reply.sname, answered)

    def test_long_request_is_answered_with_its_own_length_and_tail(self):
        request = bytearray(bootp_message(chaddr=self.world.client.mac,
                                          ciaddr=self.world.client.addr, length=548))
        request[300:] = bytes(range(1, 249))
        self.world.send(self.sock, request, to="broadcast")
        got = catch(self.sock)
        self.assertIsNotNone(got, "no reply")
        self.assertEqual(len(got.octets), 548)
        self.assertEqual(got.octets[300:], request[300:])
        self.assertEqual(got.reply.op, 2)


class Forwarding(ServingCase):
    def test_boot_replies_are_passed_on_only_for_our_own_gateway(self):
        w, net = self.world, self.net
        self.start("")
        client = listener(w, 68)
        # Servers send their replies from port 67, from another network than
        # the client's: one on the client's own would answer it itself.
        other = w.add_client()
        remote = w.client_socket(port=67, addr=other.addr, ns=other.ns)
        chaddr = mac(0x31)
        cases = [
            # (giaddr, siaddr, passed on)
            (w.server.addr, net + ".9", True),
            (w.server.addr, "0.0.0.0", True),
            (net + ".99", net + ".9", False),
            ("0.0.0.0", net + ".9", False),
        ]
        for giaddr, siaddr, passed in cases:
            with self.subTest(giaddr=giaddr, siaddr=siaddr):
                # The client asks; a reply is passed on only as the answer
                # to a request heard on the interface of its relay address.
                w.send(client, bootp_message(chaddr=chaddr), to="broadcast")
                self.daemon.barrier()
                w.send(remote, bootp_message(op=2, chaddr=chaddr, yiaddr=w.client.addr,
                                             siaddr=siaddr, giaddr=giaddr, sname="elsewhere",
                                             file="/boot/x"), to=other.peer)
                if not passed:
                    self.nothing_arrives(client)
                    continue
                got = catch(client)
                self.assertIsNotNone(got, "not passed on")
                # The database never vouched for this pair: no ARP entry, a broadcast.
                self.assertEqual((got.destination, got.sender[1]), (LIMITED_BROADCAST, 67))
                r = got.reply
                self.assertEqual((r.op, r.yiaddr, r.siaddr, r.giaddr, r.sname, r.file),
                                 (2, w.client.addr, siaddr, giaddr, "elsewhere", "/boot/x"))
        self.assertNotIn(mac_text(chaddr), lladdrs(w).values())

    def test_vendor_class_client_is_answered_by_broadcast(self):
        w, net = self.world, self.net
        w.hosts = {"norvo": net + ".79"}
        d = self.start("norvo:sm=255.255.255.0:\n")
        client = listener(w, 68)
        chaddr = mac(0x41)

        def vendor_area(klass):
            name = b"norvo\0"
            return bytes([0, 60, len(klass)]) + klass + bytes([len(name)]) + name + b"\xff"

        cases = [(b"Norvalix", True), (b"Norvaliz", False)]
        for klass, answered in cases:
            with self.subTest(klass=klass):
                start = len(d.syslog)
                w.send(client, bootp_message(chaddr=chaddr, vend=vendor_area(klass)),
                       to="broadcast")
                if not answered:
                    self.nothing_arrives(client)
                    self.assertEqual(d.syslog[start:][-1].text,
                                     "unknown hw addr %s gw 0.0.0.0" % hw_text(chaddr))
                    continue
                got = catch(client)
                self.assertIsNotNone(got, "no reply")
                self.assertEqual(got.destination, LIMITED_BROADCAST)
                self.assertEqual((got.reply.yiaddr, got.reply.siaddr), (net + ".79", w.server.addr))
                d.barrier()
                self.assertEqual(d.syslog[start:][-1].text, "found %s.79 (norvo)" % net)
        self.assertNotIn(net + ".79", lladdrs(w))


class SystemLog(ServingCase):
    def test_request_lines(self):
        w, net = self.world, self.net
        relay = listener(w, 67, addr=w.client.addr)
        known = ["08.00.20.12.34.56", "08.00.09.12.34.56", "00.00.C0.8D.BE.2C"]
        d = self.start("".join("h%d:ha=%s:ip=%s.%d:\n" % (i, a.replace(".", ""), net, 60 + i)
                               for i, a in enumerate(known)))
        gw = w.client.addr
        req = "req from hw addr %s, gw " + gw + "\n"
        cases = [
            ("08.00.20.12.34.56", [(LOG_INFO, req), (LOG_INFO, "found %s.60 (h0)" % net)]),
            ("08.00.20.65.43.21", [(LOG_INFO, req), (LOG_NOTICE, "unknown hw addr %s gw " + gw)]),
            ("08.00.09.12.34.56", []),
            ("08.00.09.65.43.21", []),
            ("00.00.C0.8D.BE.2C", []),
            ("00.00.C0.8D.BE.2D", [(LOG_INFO, req), (LOG_NOTICE, "unknown hw addr %s gw " + gw)]),
        ]
        for address, lines in cases:
            with self.subTest(address):
                start = len(d.syslog)
                chaddr = bytes(int(x, 16) for x in address.split("."))
                w.send(relay, bootp_message(chaddr=chaddr, giaddr=gw))
                answered = address in known
                if answered:
                    self.assertIsNotNone(catch(relay), "no reply")
                d.barrier()
                got = [(r.priority, r.ident, r.pid, r.text) for r in d.syslog[start:]]
                self.assertEqual(got, [(LOG_DAEMON | p, "corvane", d.pid,
                                        t % address if "%s" in t else t) for p, t in lines])


class VendorAreas(ServingCase):
    """Both vendor forms for entries of one small configuration."""

    def setUp(self):
        super().setUp()
        w, net = self.world, self.net
        boot = w.tmp / "boot.img"
        boot.write_bytes(bytes(BOOT_FILE_OCTETS))
        boot.chmod(0o644)
        self.a = {k: "%s.%d" % (net, v) for k, v in
                  dict(g1=1, g2=254, d1=53, d2=54, d3=55, n1=56, n2=57, t1=58).items()}
        a = self.a
        self.start(
            ".common:sm=255.255.255.0:gw=%(g1)s %(g2)s:hn:bs=auto:bf=boot.img:\\\n"
            "\t:T200=01.02.03:\n" % a +
            "rclient:tc=.common:ha=%s:ip=%s.81:ds=%s %s:hd=%s:T201=\"hello\":\n"
            % (ha(mac(0x81)), net, a["d1"], a["d2"], w.tmp) +
            "zclient:tc=.common:ha=%s:ip=%s.82:vm=zor:ds=%s %s %s:ns=%s %s:ts=%s:\n"
            % (ha(mac(0x82)), net, a["d1"], a["d2"], a["d3"], a["n1"], a["n2"], a["t1"]))
        self.relay = listener(w, 67, addr=w.client.addr)

    def reply_for(self, last, **fields):
        self.world.send(self.relay, bootp_message(chaddr=mac(last), giaddr=self.world.client.addr,
                                                  **fields))
        got = catch(self.relay)
        self.assertIsNotNone(got, "no reply")
        return got

    def expected_zor_area(self):
        a = self.a
        fields = [a["g1"], a["d1"], a["d2"], a["n1"], a["n2"], a["t1"]]
        return (b"ZOR\0" + struct.pack("=I", 1) + socket.inet_aton("255.255.255.0") +
                b"".join(socket.inet_aton(f) for f in fields)).ljust(64, b"\0")

    def test_rfc1048_area(self):
        a, ip = self.a, socket.inet_aton
        r = self.reply_for(0x81).reply
        self.assertEqual((r.yiaddr, r.file), (self.net + ".81", "%s/boot.img" % self.world.tmp))
        self.assertEqual(r.options(), [
            (1, ip("255.255.255.0")),
            (3, ip(a["g1"]) + ip(a["g2"])),
            (13, b"\x00\x03"),
            (6, ip(a["d1"]) + ip(a["d2"])),
            (12, b"rclient\0"),
            (200, b"\x01\x02\x03"),
            (201, b"hello\0"),
        ])
        end = 4 + sum(2 + len(data) for _, data in r.options())
        self.assertEqual(r.vend[end:], b"\xff".ljust(64 - end, b"\0"))

    def test_zor_area(self):
        # The entry forces the ZOR form whatever the client's magic.
        r = self.reply_for(0x82).reply
        self.assertEqual(r.vend, self.expected_zor_area())

    def test_client_named_boot_file_is_sized_only_below_the_directory(self):
        w = self.world
        self.daemon.stop()
        (w.tmp / "sub").mkdir()
        (w.tmp / "sub" / "small").write_bytes(bytes(512))
        (w.tmp / "sub" / "small").chmod(0o644)
        d = self.start(w.config_path.read_text(), options=["-c", str(w.tmp)])
        cases = [
            ("boot.img", 3),
            ("sub/small", 1),
            (str(w.tmp / "boot.img"), 0),
            ("sub/../boot.img", 0),
            ("../%s/boot.img" % w.tmp.name, 0),
        ]
        refused = "can not determine boot file size for rclient"
        for name, blocks in cases:
            with self.subTest(name):
                before = d.count_stderr(refused)
                r = self.reply_for(0x81, file=name).reply
                self.assertEqual(r.file, name)
                self.assertIn((13, bytes([0, blocks])), r.options())
                d.barrier()
                self.assertEqual(d.count_stderr(refused) - before, 0 if blocks else 1)

    @unittest.skipUnless(shutil.which("tshark"), "tshark is not installed (Debian package tshark)")
    def test_an_independent_decoder_reads_both_forms(self):
        rfc, zor = self.reply_for(0x81), self.reply_for(0x82)
        pcap = self.world.tmp / "replies.pcap"
        pcap.write_bytes(raw_ip_pcap([rfc.octets, zor.octets]))
        result = subprocess.run(["tshark", "-n", "-r", str(pcap), "-T", "pdml"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60,
                                env=dict(os.environ, HOME=str(self.world.tmp)))
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        first, second = [decoded(p) for p in ElementTree.fromstring(result.stdout).iter("packet")]

        a = self.a
        fields, options = first
        self.assertEqual((fields["dhcp.type"], fields["dhcp.cookie"], fields["dhcp.ip.your"],
                          fields["dhcp.server"], fields["dhcp.file"]),
                         ("2", "99.130.83.99", self.net + ".81", "bootserv",
                          "%s/boot.img" % self.world.tmp))
        self.assertEqual([tag for tag, _ in options], [1, 3, 13, 6, 12, 200, 201, 255])
        seen = dict(options)
        self.assertEqual(seen[1]["dhcp.option.subnet_mask"], ["255.255.255.0"])
        self.assertEqual(seen[3]["dhcp.option.router"], [a["g1"], a["g2"]])
        self.assertEqual(seen[13]["dhcp.option.boot_file_size"], ["3"])
        self.assertEqual(seen[6]["dhcp.option.domain_name_server"], [a["d1"], a["d2"]])
        self.assertEqual(seen[12]["dhcp.option.hostname"], ["rclient"])
        self.assertEqual(seen[200]["dhcp.option.value"], ["010203"])
        self.assertEqual(seen[201]["dhcp.option.value"], [b"hello\0".hex()])
        self.assertEqual(seen[255]["dhcp.option.end"], ["255"])

        fields, options = second
        self.assertNotIn("dhcp.cookie", fields)
        self.assertEqual(options, [])
        self.assertEqual(fields["dhcp.vendor_specific_options"], self.expected_zor_area().hex())


def raw_ip_pcap(payloads):
    """A capture file (link type 101, raw IPv4) of UDP datagrams from 67 to 68."""
    out = struct.pack("<IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 101)
    for payload in payloads:
        udp = struct.pack("!HHHH", 67, 68, 8 + len(payload), 0) + payload
        header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0,
                             socket.inet_aton("192.0.2.1"), socket.inet_aton("192.0.2.2"))
        packet = header + udp
        out += struct.pack("<IIII", 0, 0, len(packet), len(packet)) + packet
    return out


def decoded(packet):
    """The BOOTP layer of one PDML packet: ({field: shown value} of the top
    level, [(tag, {child field: [values]})] of the options in order).  Raw
    octets are given as hex, everything else as the decoder shows it."""
    proto = next(p for p in packet.iter("proto") if p.get("name") == "dhcp")
    fields, options = {}, []
    for field in proto:
        name = field.get("name")
        if name == "dhcp.option.type":
            children = {}
            for child in field.iter("field"):
                if child is field:
                    continue
                raw = child.get("name") in ("dhcp.option.value", "dhcp.vendor_specific_options")
                children.setdefault(child.get("name"), []).append(
                    child.get("value") if raw else child.get("show"))
            tag = 255 if "dhcp.option.end" in children else int(field.get("show"))
            options.append((tag, children))
        else:
            raw = name == "dhcp.vendor_specific_options"
            fields[name] = field.get("value") if raw else field.get("show")
    return fields, options


if __name__ == "__main__":
    run_tests()
