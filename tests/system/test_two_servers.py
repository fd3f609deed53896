"""Two servers with the same table behind one relay agent.

Each server has a namespace of its own; ISC dhcrelay, between them and the
client's network, forwards each request to both, and ISC dhclient, a black
box, boots from the first offer.  The server it did not choose sees the
REQUEST name the other server and stays silent.
"""

import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from world import World, add_veth, run_tests, wait_output  # noqa: E402
import test_dhcp  # noqa: E402

DHCRELAY = shutil.which("dhcrelay")
DHCLIENT = shutil.which("dhclient")


@unittest.skipUnless(DHCRELAY, "dhcrelay is not installed (Debian package isc-dhcp-relay)")
@unittest.skipUnless(DHCLIENT, "dhclient is not installed (Debian package isc-dhcp-client)")
class TwoServersOneRelay(unittest.TestCase):
    def setUp(self):
        # World one: server one, the relay agent's namespace (its client) and
        # the client's network behind the relay agent.
        self.world = w = World()
        self.addCleanup(w.close)
        self.relay = w.client
        self.far = w.add_client_behind(self.relay)
        # World two lends its server namespace, joined to the relay agent's
        # namespace by a link of its own.
        self.other = o = World()
        self.addCleanup(o.close)
        link, net = o.new_link()
        self.relay_if2 = "vq%dx%d" % (o.number, link)
        server_if2 = "vp%dx%d" % (o.number, link)
        add_veth(self.relay.ns, self.relay_if2, o.server_ns, server_if2)
        self.relay_addr2, self.server2 = net + ".2", net + ".1"
        subprocess.run(["ip", "-n", self.relay.ns, "addr", "add", self.relay_addr2 + "/24",
                        "dev", self.relay_if2], check=True)
        subprocess.run(["ip", "-n", o.server_ns, "addr", "add", self.server2 + "/24",
                        "dev", server_if2], check=True)
        far_net = self.far.addr.rsplit(".", 1)[0]
        subprocess.run(["ip", "-n", o.server_ns, "route", "add", far_net + ".0/24",
                        "via", self.relay_addr2], check=True)

        self.address = far_net + ".50"
        table = ("far:ha=%s:ip=%s:sm=255.255.255.0:gw=%s:bf=boot.img:\n"
                 % (self.far.ha, self.address, self.far.peer))
        self.daemons = []
        for world in (w, o):
            world.write_config(table)
            d = world.start(mode="inetd", debug=3)
            d.wait_stderr(r"read 1 entries")
            self.daemons.append(d)

        self.agent = subprocess.Popen(
            ["ip", "netns", "exec", self.relay.ns, DHCRELAY, "-4", "-d", "-id", self.far.peer_if,
             "-iu", self.relay.ifname, "-iu", self.relay_if2, w.server.addr, self.server2],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.addCleanup(self.stop_agent)
        self.wait_for_agent()

    def wait_for_agent(self):
        # The fallback socket is the last it opens, after every interface.
        wait_output(self.agent,
                    lambda seen: "Socket/fallback" in seen and seen.count("Listening on") >= 3,
                    "dhcrelay did not start")

    def stop_agent(self):
        self.agent.terminate()
        self.agent.wait(5)
        self.agent.stdout.close()

    def test_the_client_boots_from_the_first_reply(self):
        # dhclient as test_dhcp runs it, with a script that only records.
        runner = test_dhcp.Clients("dhclient")
        runner.world = self.world
        lease, bound = runner.dhclient(self.far)
        self.assertEqual(bound.get("new_ip_address"), self.address)
        self.assertIn('filename "boot.img";', lease)
        chosen = bound.get("new_dhcp_server_identifier")
        owners = [n for n, ns in enumerate((self.world.server_ns, self.other.server_ns))
                  if chosen in self.addresses(ns)]
        self.assertEqual(len(owners), 1, "server identifier %s" % chosen)

        # Both offered; only the chosen one acknowledged.
        for d in self.daemons:
            d.wait_syslog(r"^DHCPOFFER %s to " % self.address)
        for d in self.daemons:
            d.barrier()
        acked = [n for n, d in enumerate(self.daemons)
                 if any(r.text.startswith("DHCPACK %s to " % self.address) for r in d.syslog)]
        self.assertEqual(acked, owners)

    @staticmethod
    def addresses(ns):
        out = subprocess.run(["ip", "-n", ns, "-4", "-o", "addr", "show"], check=True,
                             capture_output=True, text=True).stdout
        return {field.split("/")[0] for line in out.splitlines()
                for field in line.split()[3:4]}


if __name__ == "__main__":
    run_tests()
