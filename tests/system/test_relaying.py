"""Broadcast replies and relayed BOOTREPLYs on a server with two networks.

Each reply to the limited broadcast address must leave by the interface that
faces its own client, whatever reply was broadcast before it. A BOOTREPLY is
passed on only as the answer to a request the server heard on the interface
of its relay address, so each test's client asks first, and only when it
comes in by another interface (a server on the client's own network answers
the client itself), so the answering server sits on the other network.
"""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from world import World, bootp_message, run_tests  # noqa: E402
from test_serving import LIMITED_BROADCAST, catch, listener, mac  # noqa: E402


class TwoNetworks(unittest.TestCase):
    def setUp(self):
        self.world = World()
        self.addCleanup(self.world.close)
        self.near = self.world.client
        self.far = self.world.add_client()

    def heard(self, sock, chaddr):
        """The client on sock asks, unanswered here; the daemon has heard it
        once this returns."""
        self.world.send(sock, bootp_message(chaddr=chaddr), to="broadcast")
        self.daemon.barrier()

    def start(self, config):
        self.world.write_config(config)
        self.daemon = self.world.start(mode="inetd", debug=3)
        self.daemon.wait_stderr(r"read \d+ entries")
        return self.daemon

    def test_reply_address_broadcast_leaves_by_its_clients_interface(self):
        w, near, far = self.world, self.near, self.far
        chaddr = mac(0x51)
        self.start("farhost:ha=%s:ip=%s:ra=%s:\n" % (chaddr.hex().upper(), far.addr,
                                                     LIMITED_BROADCAST))
        near_client = listener(w, 68)
        far_server = listener(w, 67, addr=far.addr, ns=far.ns)
        far_client = listener(w, 68, ns=far.ns)

        # A BOOTREPLY relayed onto the near network is broadcast there ...
        self.heard(near_client, mac(0x52))
        w.send(far_server, bootp_message(op=2, chaddr=mac(0x52), yiaddr=near.addr,
                                         giaddr=near.peer), to=far.peer)
        got = catch(near_client)
        self.assertIsNotNone(got, "relayed reply not broadcast on its network")
        self.assertEqual(got.destination, LIMITED_BROADCAST)

        # ... and the next broadcast reply, for a client on the far network,
        # still goes out there.
        w.send(far_client, bootp_message(chaddr=chaddr), to="broadcast")
        got = catch(far_client)
        self.assertIsNotNone(got, "broadcast reply did not reach the far network")
        self.assertEqual((got.destination, got.reply.yiaddr, got.reply.xid),
                         (LIMITED_BROADCAST, far.addr, 0x1CE0CAFE))
        self.daemon.barrier()
        self.assertIsNone(catch(near_client, timeout=0.2), "far client's reply on the near network")
        self.assertEqual(self.daemon.count_stderr(r"sendto: "), 0)

    def test_relayed_replies_go_only_to_the_network_of_their_gateway(self):
        w, near, far = self.world, self.near, self.far
        d = self.start("")
        near_client = listener(w, 68)
        far_client = listener(w, 68, ns=far.ns)
        server_port = listener(w, 67, addr=near.addr)
        far_server = listener(w, 67, addr=far.addr, ns=far.ns)
        client_port = w.client_socket(port=0)
        cases = [
            # (case, sent from, reply fields, caught by, destination)
            ("broadcast on the gateway's network", server_port,
             dict(giaddr=far.peer, yiaddr=far.addr), far_client, LIMITED_BROADCAST),
            ("to the client's address on the gateway's network", far_server,
             dict(giaddr=near.peer, ciaddr=near.addr, yiaddr=far.addr), near_client, near.addr),
            ("not sent from a server's port", client_port,
             dict(giaddr=near.peer, yiaddr=near.addr), None, None),
            ("client address on another network", server_port,
             dict(giaddr=near.peer, ciaddr=far.addr), None, None),
            ("new address on another network", server_port,
             dict(giaddr=near.peer, yiaddr=far.addr), None, None),
        ]
        for case, sender, fields, catcher, destination in cases:
            with self.subTest(case):
                if catcher is not None:
                    self.heard(catcher, mac(0x53))
                w.send(sender, bootp_message(op=2, chaddr=mac(0x53), **fields),
                       to=far.peer if sender is far_server else near.peer)
                if catcher is None:
                    d.barrier()
                    for sock in (near_client, far_client):
                        got = catch(sock, timeout=0.2)
                        self.assertTrue(got is None, got and "forged reply relayed to %s"
                                        % got.destination)
                    continue
                got = catch(catcher)
                self.assertIsNotNone(got, "not relayed")
                self.assertEqual((got.destination, got.sender[1], got.reply.op),
                                 (destination, 67, 2))
        self.assertEqual(d.count_stderr(r"is not from a server$"), 1)
        self.assertEqual(d.count_stderr(r"is not for the network of gateway %s$" % near.peer), 2)

    def test_every_address_of_the_server_counts_also_one_added_later(self):
        w, near, far = self.world, self.near, self.far
        net = near.addr.rsplit(".", 1)[0]
        extra = ["%s.%d" % (net, 100 + i) for i in range(1, 13)]
        for addr in extra:
            w.add_address(w.server_ns, addr)
        d = self.start("")
        near_client = listener(w, 68)
        far_server = listener(w, 67, addr=far.addr, ns=far.ns)

        def relayed(giaddr, timeout):
            self.heard(near_client, mac(0x54))
            w.send(far_server, bootp_message(op=2, chaddr=mac(0x54), yiaddr=near.addr,
                                             giaddr=giaddr), to=far.peer)
            got = catch(near_client, timeout=timeout)
            return got is not None and got.reply.giaddr == giaddr

        # Fifteen addresses in all: the last is as much the server's as the first.
        self.assertTrue(relayed(extra[-1], 2), "reply for the last address not relayed")
        # An address added while the daemon runs is seen within a few seconds.
        added = "%s.200" % net
        w.add_address(w.server_ns, added)
        deadline = time.monotonic() + 8
        while not relayed(added, 0.5):
            self.assertLess(time.monotonic(), deadline, "added address never seen")
        self.assertEqual(d.count_stderr(r"getifaddrs"), 0)


if __name__ == "__main__":
    run_tests()
