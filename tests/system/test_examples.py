"""The shipped examples/bootptab answers every one of its hosts."""

import os
import socket
import sys
import unittest
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from world import World, bootp_message, run_tests  # noqa: E402

EXAMPLE = Path(os.environ.get("CORVANE_SOURCE_DIR", Path(__file__).resolve().parents[2])) \
    / "examples" / "bootptab"
RELAY, SERVER, NET60_CLIENT = "192.168.50.1", "192.168.50.254", "192.168.60.5"


def hw(text):
    return bytes.fromhex(text.replace(":", ""))


class ExampleHosts(unittest.TestCase):
    def test_every_host_is_answered(self):
        with World() as w:
            # The example's own networks, on the world's veth pair.
            w.add_address(w.server_ns, SERVER)
            w.add_address(w.server_ns, "192.168.60.254")
            w.add_address(w.client.ns, RELAY)
            w.add_address(w.client.ns, NET60_CLIENT)
            w.write_config(EXAMPLE.read_text())
            d = w.start(mode="inetd", debug=3)
            d.wait_stderr(r"read 7 entries \(5 hosts\)")
            self.assertEqual(d.count_stderr(r"error\(3\)|note\(5\)"), 0, d.stderr)
            relay = w.client_socket(port=67, addr=RELAY)
            client = w.client_socket(port=68)

            # name, htype, hardware address, magic sent, expected address,
            # socket the reply reaches, boot file, vendor form of the reply
            cases = [
                ("alpha", 1, "08:00:20:01:59:C3", "rfc1048", "192.168.50.10", relay,
                 "/tftpboot/vmunix", "rfc1048"),
                ("beta", 1, "08:00:20:0A:1B:2C", None, "192.168.50.11", relay,
                 "/tftpboot/vmunix", "rfc1048"),
                ("gamma", 1, "08:00:20:0B:4D:71", "rfc1048", "192.168.50.12", relay,
                 "/tftpboot/xterm.boot", "zor"),
                # delta's replies go to its reply address, port 68.
                ("delta", 6, "10:00:5A:C4:21:07", "rfc1048", "192.168.50.20", client,
                 "/tftpboot/vmunix", "rfc1048"),
            ]
            for xid, (name, htype, ha, magic, address, sock, boot, form) in enumerate(cases, 1):
                with self.subTest(host=name):
                    w.send(relay, bootp_message(htype=htype, xid=xid, chaddr=hw(ha),
                                                giaddr=RELAY, magic=magic), to=SERVER)
                    reply = w.receive(sock)
                    self.assertIsNotNone(reply, name)
                    self.assertEqual((reply.op, reply.xid, reply.yiaddr),
                                     (2, xid, address))
                    self.assertEqual(reply.file, boot)
                    self.assertEqual(reply.sname, "bootserv")
                    if form == "zor":
                        self.assertEqual(reply.magic, b"ZOR\0")
                    else:
                        options = dict(reply.options())
                        self.assertEqual(reply.magic, bytes([99, 130, 83, 99]))
                        self.assertEqual(options[1], socket.inet_aton("255.255.255.0"))
                        self.assertEqual(options[3], socket.inet_aton("192.168.50.1"))
                        if name != "delta":
                            self.assertEqual(options[12], name.encode() + b"\0")
                    if name == "beta":
                        self.assertEqual(reply.siaddr, "192.168.50.2")
                        self.assertEqual(dict(reply.options())[128], b"bench-2\0")

            # A client on 192.168.60.0/24 without an entry of its own is
            # answered from ..net60 at the address it already has.
            w.send(client, bootp_message(xid=99, chaddr=hw("02:00:00:00:60:05"),
                                         ciaddr=NET60_CLIENT), to=SERVER)
            reply = w.receive(client)
            self.assertIsNotNone(reply)
            self.assertEqual((reply.xid, reply.file), (99, "/tftpboot/vmunix"))
            self.assertEqual(dict(reply.options())[3], socket.inet_aton("192.168.60.1"))
            # Every reply of the example fits its vendor area whole.
            d.barrier()
            self.assertEqual(d.count_stderr(r"No room"), 0, d.stderr)


if __name__ == "__main__":
    run_tests()
