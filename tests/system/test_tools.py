"""The operator tools against the real daemon, and the daemon started the way
operators start it: under inetd and under systemd socket activation."""

import json
import os
import re
import shutil
import socket
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import world  # noqa: E402
from world import World, bootp_message, run_tests, wait_for  # noqa: E402

BUILD = Path(world.daemon_binary()).resolve().parent
QUERY = str(BUILD / "tools" / "corvane-query")
CHECK = str(BUILD / "tools" / "corvane-check")


def template(w):
    """A template of the world's subnet and a host entry for its client."""
    return (".lab:sm=255.255.255.0:gw=%s:ds=%s 10.200.0.3:hn:\\\n"
            "\t:hd=/boot:bf=vmunix:T128=01.02.0A:\n"
            "client1:tc=.lab:ha=%s:ip=%s:\n" % (w.server.addr, w.server.addr,
                                                  w.client.ha, w.client.addr))


def query(w, *args, ns=None, timeout="1", retries="1"):
    """Runs corvane-query in the client namespace; returns the finished run."""
    return w.run_in(ns or w.client.ns, [QUERY, "-t", timeout, "-r", retries] + list(args),
                    check=False)


def start_wrapped(w, argv, port=67):
    """Starts argv (a super-server that runs the daemon) through the world's
    launcher, with the daemon's private host name, hosts file and system log;
    returns the Daemon once the super-server listens on port."""
    n = len(w.daemons)
    hosts_file = w.tmp / ("hosts%d" % n)
    hosts_file.write_text(w._hosts_text(w.hostname, True))
    resolv_file = w.tmp / ("resolv%d.conf" % n)
    resolv_file.write_text("")
    log_path = w.tmp / ("log%d.sock" % n)
    log_socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    log_socket.bind(str(log_path))
    run_id = "%s-%d" % (w.base, n)
    plan = {"run_id": run_id, "hostname": w.hostname, "hosts": str(hosts_file),
            "resolv": str(resolv_file), "log": str(log_path), "dev": str(w.tmp / ("dev%d" % n)),
            "exe": argv[0], "argv": argv, "inetd_port": None, "inetd_addr": "0.0.0.0",
            "drop_caps": []}
    plan_file = w.tmp / ("launch%d.json" % n)
    plan_file.write_text(json.dumps(plan))
    proc = subprocess.Popen(
        ["ip", "netns", "exec", w.server_ns, "unshare", "--mount", "--uts", "--propagation",
         "private", sys.executable, world.__file__, "launch", str(plan_file)],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=str(w.tmp))
    daemon = world.Daemon(w, proc, port, log_socket, world.daemon_binary(), run_id)
    w.daemons.append(daemon)
    wait_for(lambda: port in w.udp_ports() or proc.poll() is not None)
    if proc.poll() is not None:
        raise AssertionError("%s ended with %d: %s" % (argv[0], proc.returncode,
                                                        "\n".join(daemon.stderr)))
    return daemon


def options_of(reply):
    return {o["name"]: o["value"] for o in reply["options"]}


class QueryTool(unittest.TestCase):
    """corvane-query against a daemon under a bound socket (inetd mode)."""

    @classmethod
    def setUpClass(cls):
        cls.w = World()
        w = cls.w
        cls.relay = w.client.addr.rsplit(".", 1)[0] + ".77"
        w.add_address(w.client.ns, cls.relay)
        w.write_config(template(w) +
                       "far:tc=.lab:ha=0A0B0C0D0E0F:ip=10.99.0.5:sm=255.255.0.0:\n"
                       "old:ha=0A0B0C0D0E10:ip=10.99.0.6:sm=255.255.0.0:gw=10.99.0.1:vm=zor:\n")
        cls.d = w.start(mode="inetd", debug=3)

    @classmethod
    def tearDownClass(cls):
        cls.w.close()

    def test_rfc1048_reply_as_text_and_json(self):
        w = self.w
        text = query(w, "-i", w.client.ifname, "-s", "bootserv", "-a", w.client.mac_text)
        self.assertEqual(text.returncode, 0, text.stderr)
        self.assertIn("yiaddr  %s\n" % w.client.addr, text.stdout)
        self.assertIn("  host-name            client1\n", text.stdout)
        self.assertIn("  T128                 01.02.0A\n", text.stdout)

        run = query(w, "--json", "-a", w.client.ha, "-x", "0x5eed", "-l", "548", w.server.addr)
        self.assertEqual(run.returncode, 0, run.stderr)
        reply = json.loads(run.stdout)
        self.assertEqual((reply["op"], reply["xid"], reply["yiaddr"], reply["siaddr"]),
                         (2, 0x5eed, w.client.addr, w.server.addr))
        self.assertEqual(reply["length"], 548)
        self.assertEqual((reply["from"], reply["port"]), (w.server.addr, 67))
        self.assertEqual(reply["sname"], "bootserv")
        self.assertEqual(reply["file"], "/boot/vmunix")
        self.assertEqual(reply["vendor"], "rfc1048")
        self.assertTrue(reply["end"])
        self.assertEqual(options_of(reply), {
            "subnet-mask": "255.255.255.0", "gateways": [w.server.addr],
            "domain-name-servers": [w.server.addr, "10.200.0.3"], "host-name": "client1",
            "T128": "01.02.0A"})

    def test_zor_reply_by_request_magic_and_by_entry(self):
        w = self.w
        run = query(w, "--json", "-m", "zor", "-a", w.client.mac_text, w.server.addr)
        self.assertEqual(run.returncode, 0, run.stderr)
        zor = json.loads(run.stdout)
        self.assertEqual(zor["vendor"], "zor")
        self.assertEqual(zor["zor"], {
            "flags": 1, "subnet_mask": "255.255.255.0", "gateway": w.server.addr,
            "domain_servers": [w.server.addr, "10.200.0.3"],
            "name_servers": ["0.0.0.0", "0.0.0.0"], "time_servers": ["0.0.0.0", "0.0.0.0"]})

        # An entry that forces ZOR gets it whatever the client asked for;
        # asked as a relay agent on one of our own addresses, from port 67.
        run = query(w, "--json", "-a", "0a:0b:0c:0d:0e:10", "-g", self.relay, w.server.addr)
        self.assertEqual(run.returncode, 0, run.stderr)
        old = json.loads(run.stdout)
        self.assertEqual((old["vendor"], old["yiaddr"], old["giaddr"]),
                         ("zor", "10.99.0.6", self.relay))
        self.assertEqual(old["zor"]["gateway"], "10.99.0.1")
        self.d.wait_syslog(r"^req from hw addr 0A\.0B\.0C\.0D\.0E\.10, gw %s$"
                           % re.escape(self.relay))

    def test_the_netboot_example_by_architecture_and_class(self):
        netboot = (Path(os.environ.get("CORVANE_SOURCE_DIR", Path(__file__).resolve().parents[2]))
                   / "examples" / "netboot.bootptab")
        with World() as w:
            w.add_address(w.server_ns, "192.168.79.1")
            w.write_config(netboot.read_text())
            w.start(mode="inetd", debug=3)
            node62 = ["-i", w.client.ifname, "-a", "52:54:00:12:34:58"]
            # As the firmware and then iPXE ask; the reply is broadcast, since
            # this host does not have the entry's address.
            for switches, file in [((), ""), (("-A", "bios"), "undionly.kpxe"),
                                   (("-A", "efi-x64", "-V", "PXEClient:Arch:00007"), "ipxe.efi"),
                                   (("-A", "EFI-ARM64"), "grubaa64.efi"),
                                   (("-A", "0", "-u", "iPXE"), "boot.ipxe"),
                                   (("-u", "x" * 32, "-V", "x" * 32, "-A", "9", "--dhcp"),
                                    "ipxe.efi")]:
                with self.subTest(switches=switches):
                    run = query(w, "--json", "-b", *node62, *switches)
                    self.assertEqual(run.returncode, 0, run.stderr)
                    reply = json.loads(run.stdout.splitlines()[-1])
                    self.assertEqual((reply["yiaddr"], reply["file"]), ("192.168.79.62", file))
            # Without -b the reply goes to 192.168.79.62, which this host is not.
            run = query(w, *node62, "-A", "bios", "-t", "0.5")
            self.assertEqual(run.returncode, 1)
            self.assertIn("no reply from 255.255.255.255 after 2 requests\ncorvane-query: a reply "
                          "to a known client goes to its entry's address: ask with -b for a "
                          "broadcast reply, or give this host that address", run.stderr)
            for args in (["-A", "efi-amd64"], ["-u", "x" * 33], ["-V", ""],
                         ["-m", "zor", "-A", "bios"]):
                bad = w.run_in(w.client.ns, [QUERY, "-a", "01"] + args, check=False)
                self.assertEqual(bad.returncode, 2, args)

    def test_unknown_client_and_bad_usage(self):
        w = self.w
        run = query(w, "-a", "02:00:00:00:00:99", "-t", "0.3", "-r", "1", w.server.addr)
        self.assertEqual(run.returncode, 1)
        self.assertIn("no reply from %s after 2 requests" % w.server.addr, run.stderr)
        self.d.wait_syslog(r"^unknown hw addr 02\.00\.00\.00\.00\.99 gw 0\.0\.0\.0$")
        for args in (["-a", "zz"], ["-l", "299", "-a", "01"], ["-m", "dhcp", "-a", "01"],
                     [], ["-a", "01", "-c", "10.0.0.300"], ["-a", "01", "-t", "0"]):
            bad = w.run_in(w.client.ns, [QUERY] + args, check=False)
            self.assertEqual(bad.returncode, 2, args)
            self.assertTrue(bad.stderr.startswith("corvane-query: "), bad.stderr)

    def test_replies_to_other_requests_are_ignored(self):
        # Stand in for a server that answers another transaction first, and
        # with a datagram too short to be a reply.
        w = self.w
        proc = subprocess.Popen(["ip", "netns", "exec", w.client.ns, QUERY, "--json", "-x",
                                 "4660", "-a", "02:00:00:00:00:42", "-t", "5", "-r", "0",
                                 "-p", "1067", w.server.addr],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            wait_for(lambda: 68 in w.udp_ports(w.client.ns))
            sender = w.client_socket(port=0, ns=w.server_ns)
            for xid, yiaddr, length in ((4661, "10.1.1.1", 300), (4660, "10.2.2.2", 200),
                                        (4660, "10.3.3.3", 300)):
                w.send(sender, bootp_message(op=2, xid=xid, yiaddr=yiaddr, length=length),
                       to=w.client.addr, port=68)
            out, err = proc.communicate(timeout=10)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.assertEqual(proc.returncode, 0, err)
        self.assertEqual(json.loads(out)["yiaddr"], "10.3.3.3")


@unittest.skipUnless(shutil.which("inetd"), "openbsd-inetd is not installed")
class UnderInetd(unittest.TestCase):
    def test_inetd_starts_the_daemon_on_the_first_request(self):
        with World() as w:
            w.write_config(template(w))
            conf = w.tmp / "inetd.conf"
            conf.write_text("bootps\tdgram\tudp\twait\troot\t%s\tin.corvane\t%s\t%s\n"
                            % (world.daemon_binary(), w.config_path, w.dump_path))
            # inetd writes its pid file under /run: give it a private one.
            d = start_wrapped(w, ["/bin/sh", "-c", "mount -t tmpfs tmpfs /run && "
                                  "exec %s -d %s" % (shutil.which("inetd"), conf)])
            self.assertEqual(d.daemon_pids(), [])
            run = query(w, "--json", "-a", w.client.mac_text, w.server.addr, timeout="3")
            self.assertEqual(run.returncode, 0, run.stderr + "\n".join(d.stderr))
            self.assertEqual(json.loads(run.stdout)["yiaddr"], w.client.addr)
            d.wait_syslog(r"^found %s \(client1\)$" % re.escape(w.client.addr))
            banner = d.wait_syslog(r"^corvane ")
            self.assertEqual((banner.ident, banner.facility), ("corvane", world.LOG_DAEMON))
            # The server keeps inetd's socket and answers the next request itself.
            pids = d.daemon_pids()
            self.assertEqual(len(pids), 1)
            run = query(w, "-m", "zor", "-a", w.client.mac_text, w.server.addr)
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertEqual(d.daemon_pids(), pids)


@unittest.skipUnless(shutil.which("systemd-socket-activate"), "systemd-socket-activate missing")
class UnderSocketActivation(unittest.TestCase):
    def test_socket_activation_in_inetd_style(self):
        with World() as w:
            w.write_config(template(w))
            d = start_wrapped(w, [shutil.which("systemd-socket-activate"), "--datagram",
                                  "--inetd", "-l", "0.0.0.0:67", world.daemon_binary(), "-i",
                                  "-d", "3", str(w.config_path), str(w.dump_path)])
            run = query(w, "--json", "-a", w.client.mac_text, w.server.addr, timeout="3")
            self.assertEqual(run.returncode, 0, run.stderr + "\n".join(d.stderr))
            reply = json.loads(run.stdout)
            self.assertEqual((reply["yiaddr"], reply["from"]), (w.client.addr, w.server.addr))
            d.wait_stderr(r"sending reply \(with RFC1048 options\)$")
            d.wait_syslog(r"^found %s \(client1\)$" % re.escape(w.client.addr))


class CheckTool(unittest.TestCase):
    REFUSING = (
        "# comment line 1\n"
        ".t:sm=255.255.255.0:\n"                      # 2
        "\n"
        "good:tc=.t:ha=0800200159C3:ip=10.0.0.5:\n"   # 4
        "bad1:\\\n"                                    # 5
        "\t:ha=0800200159C4:\\\n"
        "# a comment inside the entry\n"
        "\t:ip=10.0.0.x1:\n"
        "bad2:tc=.t:hd=tftpboot:ip=10.0.0.8:\n"       # 9
        "dup:tc=.t:ha=08.00.20.01.59.c3:ip=10.0.0.6:\n"  # 10
        "warn:tc=.missing:ip=10.0.0.7:sm=255.0.0.0:\n"   # 11
        "   bad3:tc=.t:ip=10.0.0.9:xx=1:\n"           # 12
    )

    def check(self, *args, ns=None):
        argv = [CHECK] + list(args)
        if ns:
            argv = ["ip", "netns", "exec", ns] + argv
        return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              timeout=30)

    def test_refusals_carry_the_line_of_their_entry(self):
        with World() as w:
            path = w.write_config(self.REFUSING)
            run = self.check(str(path), ns=w.server_ns)
            p = str(path)
            self.assertEqual(run.stdout.splitlines(), [
                p + ':5: refusal: in entry named "bad1", symbol "ip": bad INET address',
                p + ":9: refusal: in entry named \"bad2\", symbol \"hd\": bad pathname "
                    "(need leading '/')",
                p + ":10: refusal: duplicate Ethernet address: 08.00.20.01.59.C3",
                p + ':11: warning: in entry named "warn", symbol "tc": can\'t find tc=".missing"',
                p + ':12: refusal: in entry named "bad3", symbol "xx": unknown symbol',
                p + ': 3 entries, 3 hosts, 3 refused ("bad1" line 5, "bad2" line 9, "bad3" '
                    'line 12), 1 duplicates ("dup" line 10), 1 warnings',
            ])
            self.assertEqual(run.returncode, 1)

            # Nothing refused: exit 0; the dump loads back to the same database.
            clean = w.write_config(".t:sm=255.255.255.0:\ngood:tc=.t:ha=0800200159C3:"
                                   "ip=10.0.0.5:T129=\"x y\":\n", path=w.tmp / "clean")
            run = self.check("--dump", str(clean), ns=w.server_ns)
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertEqual(run.stderr,
                             "%s: 2 entries, 1 hosts, 0 refused, 0 duplicates, 0 warnings\n"
                             % clean)
            self.assertIn("\t:ht=1:ha=08.00.20.01.59.C3:\\\n", run.stdout)
            dumped = w.tmp / "dumped"
            dumped.write_text(run.stdout)
            # Its entries carry what they inherited, so the template is left
            # unused there: the one warning, which alone gives status 3.
            again = self.check(str(dumped), ns=w.server_ns)
            lines = again.stdout.splitlines()
            self.assertEqual((again.returncode, len(lines)), (3, 2), again.stdout)
            self.assertRegex(lines[0], r'^%s:\d+: warning: in entry named "\.t": template never used '
                             r'by tc=$' % re.escape(str(dumped)))
            self.assertEqual(lines[1], "%s: 2 entries, 1 hosts, 0 refused, 0 duplicates, "
                             "1 warnings" % dumped)

            missing = self.check(str(w.tmp / "nonexistent"))
            self.assertEqual(missing.returncode, 2)
            self.assertIn("No such file or directory", missing.stderr)

    def test_lookup_agrees_with_the_daemon(self):
        with World() as w:
            w.write_config(template(w) + "..net9:ip=10.99.0.0:sm=255.255.0.0:bf=net.boot:\n")
            d = w.start(mode="inetd", debug=3)
            for client, ask in ((w.client.mac_text, ["-a", w.client.mac_text]),
                                ("10.99.3.4", ["-c", "10.99.3.4"])):
                run = self.check("--lookup", client, "--json", str(w.config_path),
                                 ns=w.server_ns)
                self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                seen = json.loads(run.stdout)
                # Asked by client address, the server answers at that address:
                # listen there as the client would.
                if ask[0] == "-c":
                    w.add_address(w.client.ns, "10.99.3.4", prefix=32)
                    w.run_in(w.server_ns, ["ip", "route", "add", "10.99.3.4/32", "dev",
                                           w.server.ifname])
                answered = json.loads(query(w, "--json", *ask, w.server.addr).stdout)
                same = ("yiaddr", "siaddr", "ciaddr", "giaddr", "chaddr", "file", "vendor",
                        "options", "end")
                self.assertEqual({k: seen[k] for k in same}, {k: answered[k] for k in same})
                self.assertEqual(seen["to"], w.client.addr if ask[0] == "-a" else "10.99.3.4")
            self.assertEqual(seen["entry"], "..net9")
            self.assertEqual(answered["file"], "net.boot")
            d.wait_syslog(r"^req from IP addr 10\.99\.3\.4$")

            unknown = self.check("--lookup", "02:00:00:00:00:99", str(w.config_path),
                                 ns=w.server_ns)
            self.assertEqual(unknown.returncode, 1)
            self.assertIn("entry   (none)\n", unknown.stdout)
            self.assertIn("log     unknown hw addr 02.00.00.00.00.99 gw 0.0.0.0\n", unknown.stdout)
            self.assertIn("no reply\n", unknown.stdout)


if __name__ == "__main__":
    run_tests()
