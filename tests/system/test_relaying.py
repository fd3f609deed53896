"""Broadcast replies and relayed BOOTREPLYs on a server with two networks.

Each reply to the limited broadcast address must leave by the interface that
faces its own client, whatever reply was broadcast before it.
"""

import os
import sys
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
        near_relay = listener(w, 67, addr=near.addr)
        far_client = listener(w, 68, ns=far.ns)

        # A BOOTREPLY relayed onto the near network is broadcast there ...
        w.send(near_relay, bootp_message(op=2, chaddr=mac(0x52), yiaddr=near.addr,
                                         giaddr=near.peer), to=near.peer)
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


if __name__ == "__main__":
    run_tests()
