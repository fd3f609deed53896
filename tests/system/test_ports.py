"""Hosts by switch port: the shipped examples/ports.bootptab behind ISC's
relay agent with -a, which names the interface a request came by as the
circuit id of option 82.  Two client namespaces on the relay's two
segments, portA and portB, each run busybox's udhcpc with a random MAC and
get their port's address; with the MACs swapped the addresses stay with the
ports.  A client's own option 82 names no port, and is counted.
"""

import os
import random
import shutil
import signal
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from world import World, _run, add_veth, bootp_message, run_tests, wait_output  # noqa: E402
from test_dhcp import DISCOVER, dhcp_request  # noqa: E402

EXAMPLE = Path(os.environ.get("CORVANE_SOURCE_DIR", Path(__file__).resolve().parents[2])) \
    / "examples" / "ports.bootptab"
DHCRELAY = shutil.which("dhcrelay")
UDHCPC = ["busybox", "udhcpc"] if shutil.which("busybox") else None
SERVER, RELAY = "192.168.79.1", "192.168.79.5"
# The relay agent's client segments: interface, subnet, the port's address.
SEGMENTS = [("portA", "192.168.80", "192.168.80.50"), ("portB", "192.168.81", "192.168.81.50")]
# A port the file binds no entry to.
SPARE = ("portC", "192.168.82", None)


def random_mac():
    return bytes([0x02] + [random.randrange(256) for _ in range(5)])


def mac_text(mac):
    return ":".join("%02x" % b for b in mac)


@unittest.skipUnless(DHCRELAY and UDHCPC, "dhcrelay or busybox is not installed (Debian "
                     "packages isc-dhcp-relay and busybox)")
class RackByPorts(unittest.TestCase):
    def setUp(self):
        self.world = w = World()
        self.addCleanup(w.close)
        # The example's network: the server and the relay agent on
        # 192.168.79.0/24, the relay's segments behind it.
        self.relay_ns = w._add_namespace("r")
        add_veth(w.server_ns, "rack0", self.relay_ns, "up0")
        _run(["ip", "-n", w.server_ns, "addr", "add", SERVER + "/24", "dev", "rack0"])
        _run(["ip", "-n", self.relay_ns, "addr", "add", RELAY + "/24", "dev", "up0"])
        self.clients = {}
        for port, net, _ in SEGMENTS + [SPARE]:
            ns = w._add_namespace("c")
            add_veth(self.relay_ns, port, ns, "eth0")
            _run(["ip", "-n", self.relay_ns, "addr", "add", net + ".1/24", "dev", port])
            _run(["ip", "-n", ns, "route", "add", "255.255.255.255/32", "dev", "eth0"])
            _run(["ip", "-n", w.server_ns, "route", "add", net + ".0/24", "via", RELAY])
            self.clients[port] = ns
        w.write_config(EXAMPLE.read_text())
        self.daemon = w.start(mode="inetd", debug=3)
        self.daemon.wait_stderr(r"read 3 entries \(2 hosts\)")
        self.relay = subprocess.Popen(
            ["ip", "netns", "exec", self.relay_ns, DHCRELAY, "-4", "-d", "-a", "--no-pid",
             "-iu", "up0", "-id", "portA", "-id", "portB", "-id", "portC", SERVER],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.addCleanup(self.stop_relay)
        wait_output(self.relay, lambda seen: "Socket/fallback" in seen and
                    seen.count("Listening on") >= 4, "dhcrelay did not start")

    def stop_relay(self):
        self.relay.terminate()
        self.relay.communicate(timeout=10)

    def lease(self, port, mac, tries=5):
        """The address udhcpc gets on the port's segment with the MAC, or
        None."""
        ns = self.clients[port]
        for argv in (["down"], ["address", mac_text(mac)], ["up"]):
            _run(["ip", "-n", ns, "link", "set", "eth0"] + argv)
        run = self.world.run_in(ns, UDHCPC + ["-i", "eth0", "-f", "-q", "-n", "-t", str(tries),
                                              "-T", "1", "-s", "/bin/true"], check=False)
        out = run.stdout + run.stderr
        if run.returncode != 0 and tries < 5:
            return None
        self.assertEqual(run.returncode, 0, out)
        for line in out.splitlines():
            if "lease of " in line:
                return line.split("lease of ")[1].split()[0]
        self.fail("no lease on %s:\n%s" % (port, out))

    def test_each_port_gets_its_address_whatever_the_mac(self):
        macs = {port: random_mac() for port, _, _ in SEGMENTS}
        for port, _, address in SEGMENTS:
            with self.subTest(port=port):
                self.assertEqual(self.lease(port, macs[port]), address)
        # The machines trade places: each gets the address of the port it
        # is on now.
        swapped = {"portA": macs["portB"], "portB": macs["portA"]}
        for port, _, address in SEGMENTS:
            with self.subTest(port=port, swapped=True):
                self.assertEqual(self.lease(port, swapped[port]), address)
        log = "\n".join(r.text for r in self.daemon.syslog)
        for port, _, _ in SEGMENTS:
            self.assertIn('req from port ci="%s"' % port, log)

    def test_a_client_on_a_port_of_no_entry_is_recorded_with_its_port(self):
        w, d = self.world, self.daemon
        mac = random_mac()
        self.assertIsNone(self.lease(SPARE[0], mac, tries=2))
        unknown = w.tmp / "corvane.dump.unknown"
        d.signal(signal.SIGUSR1)
        d.wait_stderr(r"dumped 1 unknown clients to")
        text = unknown.read_text()
        self.assertIn("# %s (type 1)" % mac_text(mac).upper(), text)
        self.assertIn("through relay 192.168.82.1\n", text)
        self.assertIn('\n#\tport ci="portC" (ci= and ri= in place of ha= bind an entry to it)\n',
                      text)

    def test_a_clients_own_option_82_names_no_port_and_is_counted(self):
        w, d = self.world, self.daemon
        s = w.client_socket(port=68)
        mac = random_mac()
        circuit = bytes([1, 5]) + b"portA"
        # Straight from the client, and with a relay address but from the
        # client port: neither is a relay agent's.
        w.send(s, dhcp_request(DISCOVER, mac, (82, circuit)), to="broadcast")
        self.assertIsNone(w.receive(s, timeout=1))
        w.send(s, bootp_message(chaddr=mac, giaddr=w.client.addr,
                                vend=bytes([82, len(circuit)]) + circuit + b"\xff"),
               to=w.server.addr)
        self.assertIsNone(w.receive(s, timeout=1))
        s.close()
        d.signal(signal.SIGUSR1)
        line = d.wait_syslog(r"^counters: ")
        self.assertIn(" 2 unknown,", line.text)
        self.assertTrue(line.text.endswith(", 2 option 82 from unrelayed clients"), line.text)
        # What the client said is kept, but it names no port.
        d.wait_stderr(r"dumped 1 unknown clients to")
        text = (w.tmp / "corvane.dump.unknown").read_text()
        self.assertIn('#\tcircuit id "portA"\n', text)
        self.assertNotIn("#\tport ", text)


if __name__ == "__main__":
    run_tests()
