"""Least privilege: once its socket is bound the daemon holds CAP_NET_ADMIN
alone (for the ARP entries of its replies), it serves with no more than
CAP_NET_BIND_SERVICE and CAP_NET_ADMIN, and without CAP_NET_ADMIN it still
reaches a client at its new address, by broadcast.
"""

import os
import select
import shutil
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import world  # noqa: E402
from world import World, bootp_message, run_tests  # noqa: E402

IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)
CAP_NET_BIND_SERVICE = 1 << 10
CAP_NET_ADMIN = 1 << 12
LIMITED_BROADCAST = "255.255.255.255"


def capability_sets(pid):
    """The Cap* lines of /proc/PID/status as {name: bits}."""
    sets = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            name, _, value = line.partition(":")
            if name.startswith("Cap"):
                sets[name] = int(value, 16)
    return sets


def catch(sock, timeout=3.0):
    """(reply, destination address of its IP header), or (None, None)."""
    readable, _, _ = select.select([sock], [], [], timeout * world.SLOW)
    if not readable:
        return None, None
    data, ancillary, _, _ = sock.recvmsg(2048, socket.CMSG_SPACE(12))
    destination = None
    for level, kind, value in ancillary:
        if level == socket.IPPROTO_IP and kind == IP_PKTINFO:
            destination = socket.inet_ntoa(value[8:12])
    return world.parse_message(data), destination


class Privileges(unittest.TestCase):
    def start(self, w, mode, capabilities=None):
        """The daemon at debug level 3 serving the world's client at its own
        address; with capabilities, under setpriv with that bounding set, so
        it starts with those capabilities and no others."""
        # The client answers no ARP request: a unicast reply reaches it only
        # through the entry the daemon makes.
        w.run_in(w.client.ns, ["sysctl", "-qw", "net.ipv4.conf.all.arp_ignore=8"])
        w.write_config("client1:ha=%s:ip=%s:\n" % (w.client.ha, w.client.addr))
        saved = world.WRAPPER
        if capabilities is not None:
            world.WRAPPER = ["setpriv", "--bounding-set",
                             ",".join(["-all"] + ["+" + c for c in capabilities])] + saved
        try:
            d = w.start(mode=mode, debug=3)
        finally:
            world.WRAPPER = saved
        d.wait_stderr(r"read 1 entries")
        return d

    def ask(self, w):
        sock = w.client_socket(port=68)
        sock.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
        w.send(sock, bootp_message(chaddr=w.client.mac), to="broadcast")
        return catch(sock)

    def arp_entry(self, w):
        return [n.get("lladdr") for n in w.neigh() if n["dst"] == w.client.addr]

    def test_only_net_admin_is_left_after_start(self):
        for mode in ("standalone", "inetd"):
            with self.subTest(mode), World() as w:
                d = self.start(w, mode)
                self.assertEqual(capability_sets(d.daemon_pids()[0]),
                                 {"CapInh": 0, "CapPrm": CAP_NET_ADMIN, "CapEff": CAP_NET_ADMIN,
                                  "CapBnd": CAP_NET_ADMIN, "CapAmb": 0})
                reply, destination = self.ask(w)
                self.assertIsNotNone(reply, "no reply")
                self.assertEqual((destination, reply.yiaddr), (w.client.addr, w.client.addr))
                self.assertEqual(self.arp_entry(w), [w.client.mac_text])

    @unittest.skipUnless(shutil.which("setpriv"), "setpriv is not installed (util-linux)")
    def test_standalone_serves_with_the_two_capabilities(self):
        with World() as w:
            d = self.start(w, "standalone", ["net_bind_service", "net_admin"])
            self.assertIn(67, w.udp_ports())
            sets = capability_sets(d.daemon_pids()[0])
            self.assertEqual((sets["CapEff"], sets["CapPrm"]), (CAP_NET_ADMIN, CAP_NET_ADMIN))
            reply, destination = self.ask(w)
            self.assertIsNotNone(reply, "no reply")
            self.assertEqual(destination, w.client.addr)
            self.assertEqual(self.arp_entry(w), [w.client.mac_text])

    @unittest.skipUnless(shutil.which("setpriv"), "setpriv is not installed (util-linux)")
    def test_without_net_admin_the_reply_is_broadcast(self):
        with World() as w:
            d = self.start(w, "standalone", ["net_bind_service"])
            self.assertEqual(capability_sets(d.daemon_pids()[0])["CapEff"], 0)
            reply, destination = self.ask(w)
            self.assertIsNotNone(reply, "no reply")
            self.assertEqual((destination, reply.yiaddr, reply.siaddr),
                             (LIMITED_BROADCAST, w.client.addr, w.server.addr))
            d.wait_stderr(r"error\(3\):  ioctl\(SIOCSARP\): Operation not permitted$")
            self.assertEqual(self.arp_entry(w), [])


if __name__ == "__main__":
    run_tests()
