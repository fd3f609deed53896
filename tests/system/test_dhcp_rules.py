"""The rules a DHCP server must keep, as a table of requests of the test's
own sent to the daemon in a private world: whose address a DHCPREQUEST is
acknowledged for, a declined address not offered, the reply's size against
option 57 and the interface's MTU (with the file and sname fields
overloaded), option 82 back to the relay agent only, a strict option 53,
and the order of option 55.
"""

import os
import re
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from world import SharedWorld, bootp_message, report_line, run_tests  # noqa: E402
from test_dhcp import (ACK, DECLINE, DISCOVER, NAK, OFFER, REQUEST,  # noqa: E402
                       dhcp_request, ip)
from test_serving import catch, listener  # noqa: E402

LOG_WARNING = 4
BROADCAST_FLAG = 0x8000
# The entry with many options: 20 generic options of 40 octets each.
GENERIC_TAGS = list(range(128, 148))


def mac(last):
    return bytes([0x52, 0x54, 0x00, 0x20, 0x00, last])


def asking(kind, chaddr, *options, **fields):
    """A DHCP message that asks for a broadcast reply: the client has no
    address yet, and the replies must reach the test's own socket."""
    fields.setdefault("unused", BROADCAST_FLAG)
    return dhcp_request(kind, chaddr, *options, **fields)


def client_options(octets):
    """The options as a client reads them: the options field, then the file
    and the sname fields when option 52 says so, as a list of (tag, data)."""
    found = []

    def area(at, end):
        while at < end and octets[at] != 255:
            if octets[at] == 0:
                at += 1
                continue
            found.append((octets[at], octets[at + 2:at + 2 + octets[at + 1]]))
            at += 2 + octets[at + 1]

    area(240, len(octets))
    overload = dict(found).get(52, b"\0")[0]
    if overload & 1:
        area(108, 236)
    if overload & 2:
        area(44, 108)
    return found


class Rules(SharedWorld, unittest.TestCase):
    @classmethod
    def make_world(cls, w):
        cls.net = net = w.client.addr.rsplit(".", 1)[0]
        cls.small = w.add_client()  # a link of MTU 1000
        w.set_mtu(cls.small, 1000)
        small_net = cls.small.addr.rsplit(".", 1)[0]
        generic = "".join(":T%d=\"%s\"" % (tag, chr(ord("a") + tag - 128) * 37)
                          for tag in GENERIC_TAGS)
        cls.addresses = {"ws": net + ".50", "other": net + ".52", "declining": net + ".53",
                         "big": net + ".51", "far": small_net + ".51"}
        cls.config = (
            "ws:ha=%s:ip=%s.50:sm=255.255.255.0:gw=%s:ds=%s:dn=example.test:hn:\n"
            % (mac(1).hex(), net, w.server.addr, w.server.addr) +
            "other:ha=%s:ip=%s.52:sm=255.255.255.0:\n" % (mac(2).hex(), net) +
            "declining:ha=%s:ip=%s.53:sm=255.255.255.0:\n" % (mac(3).hex(), net) +
            "big:ha=%s:ip=%s.51:sm=255.255.255.0%s:\n" % (mac(4).hex(), net, generic) +
            "far:ha=%s:ip=%s.51:sm=255.255.255.0%s:\n" % (mac(5).hex(), small_net, generic))
        # The client's link also answers for ws's address, so that a reply
        # unicast to ws (renewing) reaches the test.
        w.add_address(w.client.ns, cls.addresses["ws"])
        return cls.config, 5

    @classmethod
    def started(cls, w):
        cls.client = listener(w, 68)
        cls.small_client = listener(w, 68, ns=cls.small.ns)

    def answer(self, message, to="broadcast", sock=None, listen=None):
        """The reply to message (a Caught), or None once the daemon handled it
        without one."""
        sock = sock or self.client
        self.world.send(sock, message, to=to)
        got = catch(listen or sock, timeout=2)
        if got is None:
            self.daemon.barrier()
            got = catch(listen or sock, timeout=0.2)
        return got

    def serve_config(self, text, entries):
        """Writes text as the configuration and waits until the daemon serves
        from it: the request that sees the change is answered from the table
        it came to, so an unknown client's, which neither table answers,
        makes it look."""
        start = len(self.daemon.stderr)
        self.world.write_config(text)
        self.world.send(self.client, asking(DISCOVER, mac(0x7f)))
        self.daemon.wait_stderr(r"read %d entries" % entries, start=start)

    def kind(self, got):
        return dict(client_options(got.octets)).get(53, b"\0")[0] if got else None

    def test_request_is_acknowledged_only_for_its_own_entry(self):
        ws = self.addresses["ws"]
        server = ip(self.world.server.addr)
        cases = [
            ("its own address, init-reboot", REQUEST, mac(1), [(50, ip(ws))], {}, ACK),
            ("its own address, renewing", REQUEST, mac(1), [], dict(ciaddr=ws), ACK),
            ("renewing another host's address", REQUEST, mac(2), [], dict(ciaddr=ws), NAK),
            ("selecting another host's address", REQUEST, mac(2), [(50, ip(ws)), (54, server)],
             {}, NAK),
            ("naming no address", REQUEST, mac(1), [], {}, NAK),
            ("naming no address, our server id", REQUEST, mac(1), [(54, server)], {}, NAK),
        ]
        for what, kind, chaddr, options, fields, expected in cases:
            with self.subTest(what):
                got = self.answer(asking(kind, chaddr, *options, **fields))
                self.assertEqual(self.kind(got), expected)
                if expected == NAK:
                    self.assertEqual(got.reply.yiaddr, "0.0.0.0")

    def test_declined_address_is_not_offered_until_its_entry_changes(self):
        w, address = self.world, self.addresses["declining"]
        before = len(self.daemon.syslog)
        # Forged DECLINEs change nothing: one without a server identifier,
        # and one for an address not acknowledged to the client just before.
        for forged in (asking(DECLINE, mac(3), (50, ip(address))),
                       asking(DECLINE, mac(3), (50, ip(address)), (54, ip(w.server.addr)))):
            self.assertIsNone(self.answer(forged))
        self.assertEqual(self.kind(self.answer(asking(DISCOVER, mac(3)))), OFFER)
        # A client declines the address it was just acknowledged.
        self.assertEqual(self.kind(self.answer(asking(REQUEST, mac(3), (50, ip(address)),
                                                      (54, ip(w.server.addr))))), ACK)
        self.assertIsNone(self.answer(asking(DECLINE, mac(3), (50, ip(address)),
                                                   (54, ip(w.server.addr)))))
        warning = self.daemon.wait_syslog(r"^DHCPDECLINE %s " % re.escape(address), start=before)
        self.assertEqual(warning.priority & 7, LOG_WARNING)
        self.assertIn("52:54:00:20:00:03 (declining)", warning.text)
        self.assertIn("check the configuration", warning.text)
        self.assertIsNone(self.answer(asking(DISCOVER, mac(3))))
        self.assertEqual(self.kind(self.answer(asking(REQUEST, mac(3),
                                                            (50, ip(address))))), NAK)
        # A reload that leaves the entry alone keeps the hold; one that
        # changes it releases it.
        self.serve_config(self.config + "newcomer:ha=%s:ip=%s.60:\n" % (mac(9).hex(), self.net),
                          6)
        self.assertIsNone(self.answer(asking(DISCOVER, mac(3))))
        self.serve_config(self.config.replace(":ip=%s.53:sm=255.255.255.0:" % self.net,
                                              ":ip=%s.53:sm=255.255.255.128:" % self.net), 5)
        offer = self.answer(asking(DISCOVER, mac(3)))
        self.assertEqual((self.kind(offer), offer.reply.yiaddr), (OFFER, address))
        self.serve_config(self.config, 5)

    def test_reply_size_follows_option_57_and_the_mtu(self):
        asked = bytes([1] + GENERIC_TAGS)
        cases = [
            # what, chaddr, socket, option 57, largest reply, overloaded
            ("57 of 1500 on a 1500 link", mac(4), self.client, 1500, 1472, False),
            ("57 of 576", mac(4), self.client, 576, 548, True),
            ("57 of 300 counts as 576", mac(4), self.client, 300, 548, True),
            ("no 57", mac(4), self.client, None, 548, True),
            ("57 of 1500 on a 1000 link", mac(5), self.small_client, 1500, 972, True),
        ]
        tags_at = {}
        for what, chaddr, sock, size, largest, overloaded in cases:
            with self.subTest(what):
                options = [(55, asked)]
                if size is not None:
                    options.append((57, struct.pack("!H", size)))
                got = self.answer(asking(DISCOVER, chaddr, *options), sock=sock)
                self.assertEqual(self.kind(got), OFFER)
                self.assertGreaterEqual(len(got.octets), 300)
                self.assertLessEqual(len(got.octets), largest)
                options = client_options(got.octets)
                tags = [tag for tag, _ in options if tag not in (52, 53, 54, 51)]
                self.assertEqual(dict(options).get(52) is not None, overloaded)
                # What fits is what was asked for first, in its order.
                self.assertEqual(tags, list(asked[:len(tags)]))
                tags_at[what] = tags
        self.assertEqual(tags_at["57 of 1500 on a 1500 link"], list(asked))
        # 548 octets less the leading options, with the file field: 1, and
        # 10 of the 40-octet options.
        self.assertEqual(len(tags_at["57 of 576"]), 11)
        self.assertEqual(tags_at["57 of 300 counts as 576"], tags_at["57 of 576"])
        # 972 octets hold all but what the file field takes.
        self.assertEqual(tags_at["57 of 1500 on a 1000 link"], list(asked))

    def test_relay_agent_information_goes_back_to_the_relay_only(self):
        w = self.world
        info = b"\x01\x04eth7\x02\x02\xab\xcd"
        relay = listener(w, 67, addr=w.client.addr)
        cases = [
            ("relayed discover", DISCOVER, [], relay, True, OFFER),
            ("relayed request for another address", REQUEST,
             [(50, ip(self.net + ".99"))], relay, True, NAK),
            ("from the client itself", DISCOVER, [], self.client, False, OFFER),
        ]
        for what, kind, options, sock, relayed, expected in cases:
            with self.subTest(what):
                fields = dict(giaddr=w.client.addr) if relayed else {}
                got = self.answer(asking(kind, mac(1), *options, (82, info), **fields),
                                  sock=sock)
                self.assertEqual(self.kind(got), expected)
                options = client_options(got.octets)
                if relayed:
                    self.assertEqual(options[-1], (82, info))
                else:
                    self.assertNotIn(82, dict(options))

    def test_a_message_type_that_is_not_one_clear_type_gets_nothing(self):
        cases = [
            ("of length 2", b"\x35\x02\x01\x01", "message type option of length 2"),
            ("of value 0", b"\x35\x01\x00", "message type 0"),
            ("of value 9", b"\x35\x01\x09", "message type 9"),
            ("a discover, then a request", b"\x35\x01\x01\x35\x01\x03",
             "two message type options that disagree"),
        ]
        for what, vend, reason in cases:
            with self.subTest(what):
                start = len(self.daemon.stderr)
                self.assertIsNone(self.answer(bootp_message(chaddr=mac(1), vend=vend + b"\xff",
                                                            unused=BROADCAST_FLAG)))
                self.daemon.wait_stderr("^" + re.escape(report_line(
                    6, "ignoring request from Ethernet address 52.54.00.20.00.01: " + reason)),
                    start=start)

    def test_asked_for_options_come_first_in_their_order(self):
        got = self.answer(asking(DISCOVER, mac(1), (55, bytes([15, 6, 3, 1]))))
        tags = [tag for tag, _ in client_options(got.octets)]
        self.assertEqual(tags, [53, 54, 51, 15, 6, 3, 1, 12])

    def test_smallest_dhcp_message_is_answered(self):
        for length, answered in ((244, True), (243, False)):
            with self.subTest(length=length):
                got = self.answer(bootp_message(chaddr=mac(1), vend=b"\x35\x01\x01\xff",
                                                length=length, unused=BROADCAST_FLAG))
                self.assertEqual(self.kind(got), OFFER if answered else None)
                if got:
                    self.assertGreaterEqual(len(got.octets), 300)


if __name__ == "__main__":
    run_tests()
