"""Plain BOOTP replies, octet for octet, against replies recorded before the
server learnt DHCP: answering DHCP clients must change nothing for the others.

The world gets fixed addresses (192.0.2.0/24 on both ends of its link) so that
every reply is the same from run to run. Most requests come as from a relay
agent at 192.0.2.2, one from a client that knows its address.

CORVANE_GOLDEN_WRITE=1 records the replies anew into tests/data/golden/.
"""

import json
import os
import sys
import unittest
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from world import World, bootp_message, run_tests  # noqa: E402
from test_serving import catch, listener  # noqa: E402

GOLDEN = Path(__file__).resolve().parents[1] / "data" / "golden" / "bootp-replies.json"
NET = "192.0.2"


def mac(last):
    return bytes([0x02, 0x00, 0x5e, 0x20, 0x00, last])


def ha(last):
    return mac(last).hex().upper()


CONFIG = "".join([
    ".full:sm=255.255.255.0:gw=%(n)s.1 %(n)s.254:bs=auto:bf=boot.img:to=-3600:sw=%(n)s.9:\\\n"
    "\t:rp=/export/root:df=/var/dump:ds=%(n)s.53 %(n)s.54:dn=lab.example.test:\\\n"
    "\t:ns=%(n)s.55:rl=%(n)s.56:ts=%(n)s.57:lp=%(n)s.58:hn:cs=%(n)s.59:lg=%(n)s.60:\\\n"
    "\t:T200=01.02.03:\n",
    "full:tc=.full:ha=%(h1)s:ip=%(n)s.81:\n",
    "bare:ha=%(h2)s:ip=%(n)s.82:\n",
    "small:ha=%(h3)s:ip=%(n)s.83:sm=255.255.255.0:ds=%(n)s.53:hn:T201=\"hello\":\n",
    "zor:ha=%(h4)s:ip=%(n)s.84:sm=255.255.255.0:gw=%(n)s.1:vm=zor:ds=%(n)s.53 %(n)s.54 "
    "%(n)s.55:ns=%(n)s.55:ts=%(n)s.57:\n",
    "rfc:ha=%(h5)s:ip=%(n)s.85:sm=255.255.255.0:vm=rfc1048:\n",
    "exten:ha=%(h6)s:ip=%(n)s.86:sm=255.255.255.0:bs=7:ef=x:ds=%(n)s.53:hn:\n",
    "gateways:ha=%(h7)s:ip=%(n)s.87:sm=255.255.255.0:bs=70000:gw=" +
    " ".join("%(n)s." + str(i) for i in range(101, 113)) + ":\n",
    "known:ha=%(h8)s:ip=%(n)s.2:sm=255.255.255.0:hd=/home/known:bf=vmunix:hn:\n",
])

# (case, request fields); every request but the last is relayed.
CASES = [
    ("rfc1048 area, options cut at 64 octets", dict(chaddr=mac(1))),
    ("entry without values", dict(chaddr=mac(2))),
    ("small entry with a generic option", dict(chaddr=mac(3))),
    ("zor area forced by the entry", dict(chaddr=mac(4))),
    ("zor area asked by the client", dict(chaddr=mac(3), magic="zor")),
    ("rfc1048 forced over a zor request", dict(chaddr=mac(5), magic="zor")),
    ("no magic: vendor area kept", dict(chaddr=mac(3), magic=None,
                                        vend=bytes(range(1, 65)))),
    ("other magic: vendor area kept", dict(chaddr=mac(3), magic=b"ABCD", vend=b"\x01\x02")),
    ("extension file", dict(chaddr=mac(6))),
    ("mask, twelve gateways and boot size", dict(chaddr=mac(7))),
    ("client names its boot file", dict(chaddr=mac(1), file="other.img")),
    ("long request keeps its tail", dict(chaddr=mac(2), length=548,
                                         vend=b"\xff" + bytes(range(59)))),
    ("dhcp options without a message type",
     dict(chaddr=mac(3), vend=bytes([55, 3, 1, 3, 6, 57, 2, 2, 64, 255]))),
    ("broadcast flag set", dict(chaddr=mac(3), unused=0x8000)),
    ("client that knows its address", dict(chaddr=mac(8), ciaddr=NET + ".2")),
]


class GoldenReplies(unittest.TestCase):
    def test_plain_bootp_replies_are_unchanged(self):
        w = World()
        self.addCleanup(w.close)
        w.add_address(w.server_ns, NET + ".1")
        w.add_address(w.client.ns, NET + ".2")
        (w.tmp / "boot.img").write_bytes(bytes(1025))
        (w.tmp / "boot.img").chmod(0o644)
        values = {"n": NET}
        values.update({"h%d" % i: ha(i) for i in range(1, 9)})
        w.write_config(CONFIG % values)
        d = w.start(mode="inetd", debug=3, options=["-c", str(w.tmp)])
        d.wait_stderr(r"read \d+ entries")
        relay = listener(w, 67, addr=NET + ".2")
        client = listener(w, 68)

        replies = {}
        for case, fields in CASES:
            fields = dict(fields)
            if "ciaddr" in fields:
                sock = client
            else:
                sock = relay
                fields["giaddr"] = NET + ".2"
            w.send(sock, bootp_message(xid=0x60DE1, **fields), to=NET + ".1")
            got = catch(sock)
            self.assertIsNotNone(got, "no reply: " + case)
            replies[case] = got.octets.hex()

        if os.environ.get("CORVANE_GOLDEN_WRITE"):
            GOLDEN.parent.mkdir(parents=True, exist_ok=True)
            GOLDEN.write_text(json.dumps(replies, indent=1) + "\n")
            return
        golden = json.loads(GOLDEN.read_text())
        self.assertEqual(sorted(golden), sorted(replies))
        for case, _ in CASES:
            with self.subTest(case):
                self.assertEqual(replies[case], golden[case])


if __name__ == "__main__":
    run_tests()
