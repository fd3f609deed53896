"""Today's DHCP clients, each run as a black box in a private world:
systemd-networkd, dhcpcd (also finding its address in use by another host
and declining it), Kea's perfdhcp, and busybox's udhcpc behind ISC's relay
agent, which puts a relay agent information option (82) into what it
forwards.  Each client has a veth pair and an entry of its own; every client
runs in mount namespaces of its own, so nothing outside the world changes.
"""

import os
import re
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from world import SLOW, SharedWorld, run_tests, wait_output  # noqa: E402
from test_dhcp import dhcp_options  # noqa: E402

NETWORKD = next((p for p in ("/lib/systemd/systemd-networkd", "/usr/lib/systemd/systemd-networkd")
                 if os.access(p, os.X_OK)), None)
DHCPCD = shutil.which("dhcpcd")
PERFDHCP = shutil.which("perfdhcp")
DHCRELAY = shutil.which("dhcrelay")
UDHCPC = ["busybox", "udhcpc"] if shutil.which("busybox") else None
LEASE_FOREVER = "4294967295"
# A client's own wait for its lease; each run stays well inside it.
CLIENT_SECONDS = 30 * SLOW


class RealClients(SharedWorld, unittest.TestCase):
    @classmethod
    def make_world(cls, w):
        cls.links = {name: w.add_client()
                     for name in ("networkd", "dhcpcd", "perfdhcp", "conflict")}
        cls.relay = w.add_client()
        cls.links["relayed"] = w.add_client_behind(cls.relay)
        cls.entries = {}
        lines = []
        for name, link in cls.links.items():
            net = link.addr.rsplit(".", 1)[0]
            cls.entries[name] = dict(ip=net + ".50", mask="255.255.255.0", router=link.peer,
                                     dns=[link.peer, "192.0.2.53"], domain="example.test")
            lines.append("%s:ha=%s:ip=%s.50:sm=255.255.255.0:gw=%s:ds=%s 192.0.2.53:hn:"
                         "dn=example.test:\n" % (name, link.ha, net, link.peer, link.peer))
        return "".join(lines), 5

    def private_mounts_argv(self, link, script):
        """The command that runs a shell script in link's namespace, in mount
        and UTS namespaces of its own."""
        path = self.world.tmp / ("%s.sh" % link.ifname)
        path.write_text("set -e\n" + script)
        return ["ip", "netns", "exec", link.ns, "unshare", "--mount", "--uts", "--propagation",
                "private", "sh", str(path)]

    def in_private_mounts(self, link, script, timeout=CLIENT_SECONDS + 10):
        """Runs the script as private_mounts_argv; returns the CompletedProcess."""
        return subprocess.run(self.private_mounts_argv(link, script), stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=timeout * SLOW)

    def requests_seen(self, capture):
        """The BOOTP/DHCP requests that reached the server through a capture."""
        return [d for d in capture.datagrams() if d.dport == 67 and not d.outgoing]

    @unittest.skipUnless(NETWORKD, "systemd-networkd is not installed (Debian package systemd)")
    def test_systemd_networkd_gets_its_entry(self):
        w, link, entry = self.world, self.links["networkd"], self.entries["networkd"]
        capture = w.capture(w.server_ns, link.peer_if)
        lease = w.tmp / "networkd.lease"
        # Without systemd as PID 1: a private /run with its state directory, a
        # read-only /sys (no udev to wait for), and the .network file.
        run = self.in_private_mounts(link, """
mount -t tmpfs tmpfs /run
mkdir -p /run/systemd/netif/links /run/systemd/netif/leases /run/systemd/netif/lldp \
    /run/systemd/network
chown -R systemd-network:systemd-network /run/systemd/netif
cat >/run/systemd/network/50-test.network <<EOF
[Match]
Name={ifname}
[Network]
DHCP=ipv4
LinkLocalAddressing=no
IPv6AcceptRA=no
EOF
mount -o remount,bind,ro /sys
{networkd} &
pid=$!
got=1
for i in $(seq {tries}); do
    if [ -s /run/systemd/netif/leases/{index} ]; then got=0; break; fi
    sleep 0.1
done
[ $got = 0 ] && cp /run/systemd/netif/leases/{index} {lease}
kill $pid
wait $pid || true
exit $got
""".format(ifname=link.ifname, networkd=NETWORKD, tries=int(CLIENT_SECONDS * 10),
           index=self.ifindex(link), lease=lease))
        self.assertEqual(run.returncode, 0, "no lease:\n" + run.stdout)
        told = dict(line.partition("=")[::2] for line in lease.read_text().splitlines()
                    if "=" in line)
        self.assertEqual({k: told.get(k) for k in ("ADDRESS", "NETMASK", "ROUTER", "DNS",
                                                   "DOMAINNAME", "HOSTNAME", "LIFETIME")},
                         dict(ADDRESS=entry["ip"], NETMASK=entry["mask"], ROUTER=entry["router"],
                              DNS=" ".join(entry["dns"]), DOMAINNAME=entry["domain"],
                              HOSTNAME="networkd", LIFETIME=LEASE_FOREVER))
        # Its messages are shorter than a BOOTP message.
        sizes = {len(d.payload) for d in self.requests_seen(capture)}
        self.assertTrue(sizes and max(sizes) < 300, sizes)

    def ifindex(self, link):
        return int(self.world.run_in(link.ns, ["cat", "/sys/class/net/%s/ifindex"
                                               % link.ifname]).stdout)

    @unittest.skipUnless(DHCPCD, "dhcpcd is not installed (Debian package dhcpcd-base)")
    def test_dhcpcd_gets_its_entry(self):
        w, link, entry = self.world, self.links["dhcpcd"], self.entries["dhcpcd"]
        record = w.tmp / "dhcpcd.env"
        run = self.in_private_mounts(link, self.dhcpcd_script(link, record,
                                                              int(CLIENT_SECONDS)))
        self.assertEqual(run.returncode, 0, run.stdout)
        self.assertTrue(record.exists(), "dhcpcd was not bound:\n" + run.stdout)
        told = dict(line.partition("=")[::2] for line in record.read_text().splitlines())
        self.assertEqual({k: told.get(k) for k in (
            "new_ip_address", "new_subnet_mask", "new_routers", "new_domain_name_servers",
            "new_domain_name", "new_host_name", "new_dhcp_lease_time",
            "new_dhcp_message_type")},
            dict(new_ip_address=entry["ip"], new_subnet_mask=entry["mask"],
                 new_routers=entry["router"], new_domain_name_servers=" ".join(entry["dns"]),
                 new_domain_name=entry["domain"], new_host_name="dhcpcd",
                 new_dhcp_lease_time=LEASE_FOREVER, new_dhcp_message_type="5"))

    def dhcpcd_script(self, link, record, seconds):
        """A script that runs dhcpcd once on link, IPv4 only, with a script
        of its own that writes the BOUND event's variables to record; its
        state stays in private mounts."""
        hook = self.world.tmp / ("dhcpcd-%s.sh" % link.ifname)
        hook.write_text('#!/bin/sh\n[ "$reason" = BOUND ] && env > "%s"\nexit 0\n' % record)
        hook.chmod(0o755)
        conf = self.world.tmp / "dhcpcd.conf"
        conf.write_text("option subnet_mask, routers, domain_name_servers, domain_name, "
                        "host_name\n")
        return """
mount -t tmpfs tmpfs /run
mkdir -p /var/lib/dhcpcd
mount -t tmpfs tmpfs /var/lib/dhcpcd
exec {dhcpcd} -4 -1 -B -t {seconds} -f {conf} -c {hook} {ifname}
""".format(dhcpcd=DHCPCD, seconds=seconds, conf=conf, hook=hook, ifname=link.ifname)

    @unittest.skipUnless(DHCPCD, "dhcpcd is not installed (Debian package dhcpcd-base)")
    def test_dhcpcd_declines_an_address_in_use_and_is_not_offered_it_again(self):
        w, link, entry = self.world, self.links["conflict"], self.entries["conflict"]
        # Another host (here the server's side of the link) has the address:
        # dhcpcd's ARP probe finds it and declines.
        w.add_address(w.server_ns, entry["ip"], dev=link.peer_if)
        before = len(self.daemon.syslog)
        record = w.tmp / "conflict.env"
        client = subprocess.Popen(
            self.private_mounts_argv(link, self.dhcpcd_script(link, record, 60)),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        found = "found %s (conflict)" % entry["ip"]
        try:
            # Its next DISCOVER comes a few seconds after the DECLINE.
            warning = self.daemon.wait_syslog(r"^DHCPDECLINE %s " % re.escape(entry["ip"]),
                                              timeout=CLIENT_SECONDS, start=before)
            start = self.daemon.syslog.index(warning)
            self.daemon.wait_syslog("^" + re.escape(found), timeout=CLIENT_SECONDS,
                                    start=start + 1)
            self.daemon.wait_idle()
        finally:
            client.terminate()
            output = client.communicate(timeout=10)[0].decode(errors="replace")
        self.assertFalse(record.exists(), "dhcpcd was bound:\n" + output)
        self.assertEqual(warning.priority & 7, 4, "a warning")
        after = [r.text for r in self.daemon.syslog[start:]]
        self.assertIn(found, after)
        self.assertFalse([t for t in after if t.startswith("DHCPOFFER")], after)

    @unittest.skipUnless(PERFDHCP, "perfdhcp is not installed (Debian package kea-admin)")
    def test_perfdhcp_completes_every_exchange_unpadded(self):
        w, link = self.world, self.links["perfdhcp"]
        capture = w.capture(w.server_ns, link.peer_if)
        exchanges = 1000
        # 1000 exchanges at 100 a second from the entry's one client; the
        # last answers are waited for (-W, in microseconds).
        run = self.in_private_mounts(link, "exec %s -4 -l %s -b mac=%s -R 1 -r 100 -n %d "
                                     "-W 2000000\n" % (PERFDHCP, link.ifname, link.mac_text,
                                                       exchanges), timeout=60)
        self.assertEqual(run.returncode, 0, run.stdout)
        for exchange in ("DISCOVER-OFFER", "REQUEST-ACK"):
            part = run.stdout.partition("Statistics for: %s***" % exchange)[2]
            part = part.partition("***")[0]
            with self.subTest(exchange):
                self.assertRegex(part, r"sent packets: %d\b" % exchanges)
                self.assertRegex(part, r"received packets: %d\b" % exchanges)
                self.assertRegex(part, r"drops: 0\b")
        sizes = {len(d.payload) for d in self.requests_seen(capture)}
        self.assertTrue(sizes and max(sizes) < 300, sizes)

    @unittest.skipUnless(DHCRELAY and UDHCPC, "dhcrelay or busybox is not installed (Debian "
                         "packages isc-dhcp-relay and busybox)")
    def test_relay_agent_information_comes_back_to_the_relay(self):
        w, far, entry = self.world, self.links["relayed"], self.entries["relayed"]
        capture = w.capture(w.server_ns, self.relay.peer_if)
        relay = subprocess.Popen(
            ["ip", "netns", "exec", self.relay.ns, DHCRELAY, "-4", "-d", "-a", "--no-pid",
             "-iu", self.relay.ifname, "-id", far.peer_if, self.relay.peer],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            self.wait_until_relaying(relay)
            run = w.run_in(far.ns, UDHCPC + ["-i", far.ifname, "-f", "-q", "-n", "-t", "5",
                                             "-T", "1", "-s", "/bin/true"], check=False)
        finally:
            relay.terminate()
            relay.communicate(timeout=10)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertIn("lease of %s obtained" % entry["ip"], run.stdout + run.stderr)
        seen = capture.datagrams()
        requests = [dict(dhcp_options(d.payload)) for d in seen if not d.outgoing]
        replies = [dhcp_options(d.payload) for d in seen if d.outgoing and d.sport == 67]
        # The relay names the interface the client is on as the circuit; the
        # server gives the option back, last, in the offer and the ack.
        circuit = bytes([1, len(far.peer_if)]) + far.peer_if.encode()
        self.assertEqual({r.get(82) for r in requests}, {circuit})
        self.assertEqual([(o[0], o[-2]) for o in replies],
                         [((53, bytes([kind])), (82, circuit)) for kind in (2, 5)])

    def wait_until_relaying(self, relay):
        """Returns once dhcrelay listens on both its interfaces: the fallback
        socket is the last it opens, after every interface."""
        wait_output(relay, lambda seen: "Socket/fallback" in seen and
                    seen.count("Listening on") >= 2, "dhcrelay did not start")


if __name__ == "__main__":
    run_tests()
