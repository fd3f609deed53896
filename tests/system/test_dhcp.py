"""DHCP clients answered from the host table, in a private world.

Real clients run as black boxes: busybox's udhcpc and ISC dhclient, each with
a script of the test's own that only records what it was told, so nothing
outside the world changes.  They ask by broadcast on the server's own link,
and from a network behind a relay agent (dnsmasq, relaying only).  The
handshake's other turns are driven with messages of the test's own.
"""

import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import time
import unittest
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from world import (SLOW, SharedWorld, World, bootp_message, run_tests,  # noqa: E402
                   wait_output)
from test_serving import catch, listener, raw_ip_pcap  # noqa: E402
from test_tools import query  # noqa: E402

BROADCAST = "255.255.255.255"
BROADCAST_FLAG = 0x8000
DISCOVER, OFFER, REQUEST, DECLINE, ACK, NAK, RELEASE, INFORM = range(1, 9)
LOG_WARNING, LOG_INFO = 4, 6

UDHCPC = ["busybox", "udhcpc"] if shutil.which("busybox") else None
DHCLIENT = shutil.which("dhclient")
DNSMASQ = shutil.which("dnsmasq")


def dhcp_options(octets):
    """The options of a whole reply, past the 64-octet area too, as a list of
    (tag, data); the end option closes it as (255, b"")."""
    found, i = [], 240
    while i < len(octets):
        tag = octets[i]
        if tag == 0:
            i += 1
            continue
        if tag == 255:
            found.append((255, b""))
            break
        size = octets[i + 1]
        found.append((tag, octets[i + 2:i + 2 + size]))
        i += 2 + size
    return found


def dhcp_request(msg_type, chaddr, *more, **fields):
    """A DHCP message of the given type: options 53 and then more (tag, data)."""
    vend = bytes([53, 1, msg_type])
    for tag, data in more:
        vend += bytes([tag, len(data)]) + data
    return bootp_message(chaddr=chaddr, vend=vend + b"\xff", **fields)


def ip(text):
    return socket.inet_aton(text)


class Clients(SharedWorld, unittest.TestCase):
    """One world for the real clients: the server's own link, a relay agent
    with a network behind it, and a stranger the table does not know."""

    relay_agent = None

    @classmethod
    def make_world(cls, w):
        cls.relay = w.add_client()
        cls.far = w.add_client_behind(cls.relay)
        cls.stranger = w.add_client()
        cls.entries = {}
        lines = []
        for name, link, router in (("near", w.client, w.server.addr),
                                   ("far", cls.far, cls.far.peer)):
            address = link.addr.rsplit(".", 1)[0] + ".50"
            cls.entries[name] = dict(ip=address, subnet="255.255.255.0", router=router,
                                     dns=w.server.addr, hostname=name)
            lines.append("%s:ha=%s:ip=%s:sm=255.255.255.0:gw=%s:ds=%s:hn:dn=example.test:"
                         "bf=boot.img:\n" % (name, link.ha, address, router, w.server.addr))
        return "".join(lines), 2

    @classmethod
    def started(cls, w):
        if DNSMASQ:
            cls.relay_agent = subprocess.Popen(
                ["ip", "netns", "exec", cls.relay.ns, DNSMASQ, "--no-daemon",
                 "--conf-file=/dev/null", "--port=0", "--no-resolv", "--no-hosts",
                 "--pid-file=", "--user=root", "--log-facility=-",
                 "--interface=" + cls.far.peer_if,
                 "--dhcp-relay=%s,%s" % (cls.far.peer, cls.relay.peer)],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT)
            cls.wait_for_relay()

    @classmethod
    def wait_for_relay(cls):
        """Returns once dnsmasq says it relays; fails after ten seconds."""
        wait_output(cls.relay_agent, lambda seen: "DHCP relay from" in seen,
                    "dnsmasq did not start relaying")

    @classmethod
    def tearDownClass(cls):
        if cls.relay_agent:
            cls.relay_agent.terminate()
            cls.relay_agent.wait(5)
            cls.relay_agent.stdout.close()
        super().tearDownClass()

    def links(self):
        yield "broadcast", self.world.client, self.entries["near"]
        if DNSMASQ:
            yield "relay agent", self.far, self.entries["far"]
        else:
            print("relay agent cases skipped: dnsmasq is not installed (Debian package "
                  "dnsmasq-base)", file=sys.stderr)

    def script(self, name, text):
        path = self.world.tmp / name
        path.write_text("#!/bin/sh\n" + text)
        path.chmod(0o755)
        return path

    def udhcpc(self, link, tries=3):
        """Runs udhcpc once; returns (exit status, output, {variable: value} of
        the bound event)."""
        record = self.world.tmp / ("udhcpc-%s.env" % link.ifname)
        if record.exists():
            record.unlink()
        script = self.script("udhcpc.sh", '[ "$1" = bound ] && env > "%s"\nexit 0\n' % record)
        result = self.world.run_in(link.ns, UDHCPC + [
            "-i", link.ifname, "-f", "-q", "-n", "-t", str(tries), "-T", "1",
            "-s", str(script)], check=False)
        told = {}
        if record.exists():
            for line in record.read_text().splitlines():
                key, _, value = line.partition("=")
                told[key] = value
        return result.returncode, result.stdout + result.stderr, told

    @unittest.skipUnless(UDHCPC, "busybox is not installed (Debian package busybox)")
    def test_udhcpc_is_bound_to_its_entry(self):
        for case, link, entry in self.links():
            with self.subTest(case):
                status, output, told = self.udhcpc(link)
                self.assertEqual(status, 0, output)
                self.assertEqual({k: told.get(k) for k in ("ip", "subnet", "router", "dns",
                                                           "hostname", "domain", "opt53")},
                                 dict(ip=entry["ip"], subnet=entry["subnet"],
                                      router=entry["router"], dns=entry["dns"],
                                      hostname=entry["hostname"], domain="example.test",
                                      opt53="05"))
                self.assertEqual(told.get("lease"), "4294967295")
                # The server names itself by the address siaddr carries: on
                # the client's own link the address there; toward a relay
                # agent one of its addresses (the nearest by prefix).
                self.assertEqual(told.get("serverid"), told.get("siaddr"))
                if link is self.world.client:
                    self.assertEqual(told.get("serverid"), self.world.server.addr)
                else:
                    self.assertIn(told.get("serverid"), [c.peer for c in self.world.clients
                                                         if c is not self.far])
                self.assertEqual(told.get("boot_file"), "boot.img")

    @unittest.skipUnless(DHCLIENT, "dhclient is not installed (Debian package isc-dhcp-client)")
    def test_dhclient_leases_its_entry_by_dhcp(self):
        for case, link, entry in self.links():
            with self.subTest(case):
                lease, bound = self.dhclient(link)
                self.assertIn("option dhcp-message-type 5;", lease)
                self.assertNotIn("bootp;", lease)
                for line in ("fixed-address %s;" % entry["ip"],
                             "option subnet-mask %s;" % entry["subnet"],
                             "option routers %s;" % entry["router"],
                             "option domain-name-servers %s;" % entry["dns"],
                             'option host-name "%s";' % entry["hostname"],
                             'option domain-name "example.test";',
                             "option dhcp-lease-time 4294967295;",
                             'filename "boot.img";'):
                    self.assertIn(line, lease)
                self.assertEqual(bound.get("new_ip_address"), entry["ip"])

    def dhclient(self, link):
        """Runs dhclient until its script hears BOUND; returns the lease file's
        text and the variables of the BOUND event."""
        w = self.world
        record = w.tmp / ("dhclient-%s.env" % link.ifname)
        lease = w.tmp / ("dhclient-%s.leases" % link.ifname)
        for path in (record, lease):
            if path.exists():
                path.unlink()
        script = self.script("dhclient.sh",
                             '[ "$reason" = BOUND ] && env > "%s.new" && mv "%s.new" "%s"\n'
                             "exit 0\n" % (record, record, record))
        conf = w.tmp / "dhclient.conf"
        conf.write_text("timeout 40;\nrequest subnet-mask, routers, domain-name-servers, "
                        "host-name, domain-name;\n")
        proc = subprocess.Popen(
            ["ip", "netns", "exec", link.ns, DHCLIENT, "-4", "-d", "-1", "-cf", str(conf),
             "-sf", str(script), "-lf", str(lease), "-pf", str(w.tmp / "dhclient.pid"),
             link.ifname],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        def leased():
            # The script may hear BOUND before the lease is written out whole.
            text = lease.read_text() if lease.exists() else ""
            return record.exists() and "lease {" in text and text.rstrip().endswith("}")

        try:
            deadline = time.monotonic() + 40 * SLOW
            while not leased() and proc.poll() is None and time.monotonic() < deadline:
                time.sleep(0.05)
        finally:
            proc.terminate()
            output = proc.communicate(timeout=10)[0].decode(errors="replace")
        self.assertTrue(record.exists(), "dhclient was not bound:\n" + output)
        bound = dict(line.partition("=")[::2] for line in record.read_text().splitlines())
        return lease.read_text(), bound

    @unittest.skipUnless(UDHCPC, "busybox is not installed (Debian package busybox)")
    def test_client_not_in_the_table_gets_nothing(self):
        before = len(self.daemon.syslog)
        status, output, told = self.udhcpc(self.stranger, tries=2)
        self.assertNotEqual(status, 0, output)
        self.assertIn("no lease", output)
        self.daemon.barrier()
        lines = [r.text for r in self.daemon.syslog[before:]]
        self.assertIn("unknown hw addr %s gw 0.0.0.0" % ".".join("%02X" % b for b in
                                                                self.stranger.mac), lines)
        self.assertFalse([t for t in lines if t.startswith("DHCP")], lines)


class Handshake(unittest.TestCase):
    """The handshake's turns, with messages of the test's own."""

    def setUp(self):
        self.world = w = World()
        self.addCleanup(w.close)
        self.net = w.client.addr.rsplit(".", 1)[0]
        self.mac = bytes([0x52, 0x54, 0x00, 0x12, 0x34, 0x56])
        self.known = self.net + ".50"
        # The client's own address is an entry too, for the turns of a client
        # that knows it.
        w.write_config(
            "vm:ha=525400123456:ip=%s:sm=255.255.255.0:gw=%s:hn:bf=vmlinuz:\\\n"
            "\t:ds=%s.61 %s.62 %s.63 %s.64 %s.65 %s.66:dn=lab.example.test:\\\n"
            "\t:rp=/export/root/vm:T200=\"a generic option\":\n"
            % (self.known, w.server.addr, *([self.net] * 6)) +
            "self:ha=%s:ip=%s:sm=255.255.255.0:\n" % (w.client.ha, w.client.addr))
        self.daemon = w.start(mode="inetd", debug=3)
        self.daemon.wait_stderr(r"read 2 entries")
        self.client = listener(w, 68)

    def send(self, message, sock=None, to="broadcast"):
        self.world.send(sock or self.client, message, to=to)

    def nothing_arrives(self, sock=None):
        self.daemon.barrier()
        self.assertIsNone(catch(sock or self.client, timeout=0.3), "unexpected reply")

    def test_discover_and_request_from_a_client_that_needs_a_broadcast(self):
        w = self.world
        self.send(dhcp_request(DISCOVER, self.mac, (55, bytes([1, 3, 6, 12, 15, 17])),
                               (57, struct.pack("!H", 1500)), unused=BROADCAST_FLAG))
        offer = catch(self.client)
        self.assertIsNotNone(offer, "no offer")
        self.assertEqual(offer.destination, BROADCAST)
        self.assertEqual((offer.reply.yiaddr, offer.reply.ciaddr, offer.reply.siaddr,
                          offer.reply.file, offer.reply.unused),
                         (self.known, "0.0.0.0", w.server.addr, "vmlinuz", BROADCAST_FLAG))
        options = dhcp_options(offer.octets)
        self.assertEqual(options[:3], [(53, bytes([OFFER])), (54, ip(w.server.addr)),
                                       (51, b"\xff\xff\xff\xff")])
        # All the entry's options, past the 64-octet area: those asked for
        # in option 55 in its order, then the others.
        self.assertEqual([tag for tag, _ in options[3:]], [1, 3, 6, 12, 15, 17, 200, 255])
        self.assertGreater(len(offer.octets), 300)
        self.assertLessEqual(len(offer.octets), 548)

        self.send(dhcp_request(REQUEST, self.mac, (50, ip(self.known)), (54, ip(w.server.addr)),
                               unused=BROADCAST_FLAG))
        ack = catch(self.client)
        self.assertIsNotNone(ack, "no ack")
        self.assertEqual((ack.destination, ack.reply.yiaddr), (BROADCAST, self.known))
        self.assertEqual(dhcp_options(ack.octets)[0], (53, bytes([ACK])))
        self.daemon.barrier()
        lines = [r.text for r in self.daemon.syslog]
        self.assertIn("DHCPOFFER %s to 52:54:00:12:34:56" % self.known, lines)
        self.assertIn("DHCPACK %s to 52:54:00:12:34:56" % self.known, lines)
        self.ack = ack

    def test_requests_that_get_a_nak_or_nothing(self):
        w = self.world
        wrong = self.net + ".99"
        # Another server's offer taken: silence, whatever the address.
        for address in (self.known, wrong):
            self.send(dhcp_request(REQUEST, self.mac, (50, ip(address)), (54, ip("192.0.2.9"))))
            self.nothing_arrives()
        # A client back from elsewhere asking for an address not its own; the
        # NAK is broadcast although the flag is clear.
        self.send(dhcp_request(REQUEST, self.mac, (50, ip(wrong)),
                               (61, b"\x01" + self.mac)))
        nak = catch(self.client)
        self.assertIsNotNone(nak, "no nak")
        self.assertEqual(nak.destination, BROADCAST)
        self.assertEqual((nak.reply.yiaddr, nak.reply.ciaddr, nak.reply.siaddr, nak.reply.sname,
                          nak.reply.file), ("0.0.0.0", "0.0.0.0", "0.0.0.0", "", ""))
        self.assertEqual(dhcp_options(nak.octets),
                         [(53, bytes([NAK])), (54, ip(w.server.addr)), (61, b"\x01" + self.mac),
                          (255, b"")])
        self.daemon.barrier()
        self.assertIn("DHCPNAK %s to 52:54:00:12:34:56" % wrong,
                      [r.text for r in self.daemon.syslog])

    def test_client_that_knows_its_address(self):
        w = self.world
        own = w.client.mac
        # INFORM: options only, to ciaddr, no address and no lease.
        self.send(dhcp_request(INFORM, own, ciaddr=w.client.addr), to=w.server.addr)
        ack = catch(self.client)
        self.assertIsNotNone(ack, "no ack")
        self.assertEqual((ack.destination, ack.reply.ciaddr, ack.reply.yiaddr),
                         (w.client.addr, w.client.addr, "0.0.0.0"))
        self.assertEqual([tag for tag, _ in dhcp_options(ack.octets)], [53, 54, 1, 255])
        # Renewing: the ACK names its address again.
        self.send(dhcp_request(REQUEST, own, ciaddr=w.client.addr), to=w.server.addr)
        ack = catch(self.client)
        self.assertIsNotNone(ack, "no ack")
        self.assertEqual((ack.destination, ack.reply.yiaddr), (w.client.addr, w.client.addr))
        self.assertEqual(dhcp_options(ack.octets)[:3][2], (51, b"\xff\xff\xff\xff"))
        # Rebinding through a relay agent: the relay gets it, not ciaddr.
        relay = listener(w, 67, addr=w.client.addr)
        self.send(dhcp_request(REQUEST, own, ciaddr=w.client.addr, giaddr=w.client.addr),
                  sock=relay, to=w.server.addr)
        got = catch(relay)
        self.assertIsNotNone(got, "nothing for the relay agent")
        self.assertEqual(got.reply.yiaddr, w.client.addr)
        self.assertIsNone(catch(self.client, timeout=0.3))

    def test_inform_without_its_address_is_broadcast(self):
        # A client that breaks the rule and sends no ciaddr: the ACK names no
        # address, so only a broadcast can reach it.
        self.send(dhcp_request(INFORM, self.mac))
        ack = catch(self.client)
        self.assertIsNotNone(ack, "no ack")
        self.assertEqual((ack.destination, ack.reply.yiaddr, ack.reply.ciaddr),
                         (BROADCAST, "0.0.0.0", "0.0.0.0"))
        self.assertEqual(dhcp_options(ack.octets)[0], (53, bytes([ACK])))

    def test_decline_and_release_are_logged_and_not_answered(self):
        w = self.world
        # A client declines the address it was just acknowledged.
        self.send(dhcp_request(REQUEST, self.mac, (50, ip(self.known)), (54, ip(w.server.addr)),
                               unused=BROADCAST_FLAG))
        ack = catch(self.client)
        self.assertIsNotNone(ack, "no ack")
        self.assertEqual(dhcp_options(ack.octets)[0], (53, bytes([ACK])))
        self.send(dhcp_request(DECLINE, self.mac, (50, ip(self.known)), (54, ip(w.server.addr))))
        self.send(dhcp_request(RELEASE, self.mac, (54, ip(w.server.addr)), ciaddr=self.known),
                  to=w.server.addr)
        self.nothing_arrives()
        lines = [(r.priority & 7, r.text) for r in self.daemon.syslog]
        self.assertIn((LOG_WARNING, "DHCPDECLINE %s from 52:54:00:12:34:56 (vm): the address is "
                       "in use by another host, check the configuration; not offered for 10 "
                       "minutes" % self.known), lines)
        self.assertIn((LOG_INFO, "DHCPRELEASE %s from 52:54:00:12:34:56" % self.known), lines)

    def test_plain_bootp_client_that_sets_the_broadcast_flag(self):
        w = self.world
        for flag, destination in ((BROADCAST_FLAG, BROADCAST), (0, w.client.addr)):
            with self.subTest(flag=flag):
                self.send(bootp_message(chaddr=w.client.mac, unused=flag))
                got = catch(self.client)
                self.assertIsNotNone(got, "no reply")
                self.assertEqual((got.destination, got.reply.yiaddr),
                                 (destination, w.client.addr))
                self.assertEqual(len(got.octets), 300)
                self.assertNotIn(53, [tag for tag, _ in got.reply.options()])

    def test_query_tool_goes_through_the_handshake(self):
        w = self.world
        self.client.close()  # the tool takes port 68 itself
        run = query(w, "--dhcp", "--json", "-i", w.client.ifname, "-a", self.mac.hex())
        self.assertEqual(run.returncode, 0, run.stderr)
        replies = [json.loads(line) for line in run.stdout.splitlines()]
        self.assertEqual([r["yiaddr"] for r in replies], [self.known, self.known])
        kinds = [{o["name"]: o["value"] for o in r["options"]} for r in replies]
        self.assertEqual([k["dhcp-message-type"] for k in kinds], [OFFER, ACK])
        self.assertEqual([k["server-identifier"] for k in kinds], [w.server.addr] * 2)
        self.assertEqual(kinds[1]["lease-time"], 0xffffffff)
        self.assertEqual(len(kinds[1]["domain-name-servers"]), 6)

    @unittest.skipUnless(shutil.which("tshark"), "tshark is not installed (Debian package tshark)")
    def test_an_independent_decoder_reads_a_dhcp_reply_without_a_warning(self):
        w = self.world
        self.send(dhcp_request(DISCOVER, self.mac, unused=BROADCAST_FLAG))
        offer = catch(self.client)
        self.assertIsNotNone(offer, "no offer")
        pcap = w.tmp / "offer.pcap"
        pcap.write_bytes(raw_ip_pcap([offer.octets]))
        result = subprocess.run(["tshark", "-n", "-r", str(pcap), "-T", "pdml"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60,
                                env=dict(os.environ, HOME=str(w.tmp)))
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        packet = next(ElementTree.fromstring(result.stdout).iter("packet"))
        names = [f.get("name") for f in packet.iter("field")]
        self.assertFalse([n for n in names if n and (n.startswith("_ws.expert") or
                                                     n.startswith("_ws.malformed"))],
                         result.stdout.decode(errors="replace"))
        shown = {}
        for f in packet.iter("field"):
            shown.setdefault(f.get("name"), []).append(f.get("show"))
        self.assertEqual(shown["dhcp.option.dhcp"], ["2"])
        self.assertEqual(shown["dhcp.option.dhcp_server_id"], [w.server.addr])
        self.assertEqual(shown["dhcp.option.ip_address_lease_time"], ["4294967295"])
        self.assertEqual(shown["dhcp.option.domain_name_server"],
                         ["%s.%d" % (self.net, n) for n in range(61, 67)])
        self.assertEqual(shown["dhcp.option.root_path"], ["/export/root/vm"])


if __name__ == "__main__":
    run_tests()
