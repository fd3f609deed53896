"""The metrics listener of the real daemon, scraped by a real Prometheus
server, and the unknown-client file SIGUSR1 writes beside the dump; and
what a hostile metrics client cannot do to the clients being served."""

import errno
import json
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import time
import unittest
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from world import SLOW, SteadyAsker, World, bootp_message, in_netns, run_tests  # noqa: E402
from test_dhcp import DISCOVER, dhcp_request  # noqa: E402

METRICS = "127.0.0.1:9167"  # inside the server's own namespace
PROMETHEUS = "127.0.0.1:9090"
STRANGER = bytes.fromhex("02cf00000bad")
OUTCOMES = {"replied", "unknown", "ignored", "refused", "parked", "hostile"}


def get(world, url, timeout=3):
    """The body of a GET from inside the server's namespace."""
    return in_netns(world.server_ns,
                    lambda: urllib.request.urlopen(url, timeout=timeout * SLOW).read().decode())


def page(world):
    return get(world, "http://%s/metrics" % METRICS)


def sample(text, name):
    m = re.search(r"^%s (\S+)$" % re.escape(name), text, re.M)
    return float(m.group(1)) if m else None


def listening_tcp_ports(world):
    text = world.run_in(world.server_ns, ["cat", "/proc/net/tcp"]).stdout
    return {int(line.split()[1].split(":")[1], 16) for line in text.splitlines()[1:]
            if line.split()[3] == "0A"}


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"^VmRSS:\s+(\d+) kB", f.read(), re.M).group(1))


class Metrics(unittest.TestCase):
    def start(self, debug=3, options=("-m", METRICS)):
        self.world = w = World()
        self.addCleanup(w.close)
        w.write_config("c:ha=%s:ip=%s:sm=255.255.255.0:\n" % (w.client.ha, w.client.addr))
        self.daemon = w.start(mode="inetd", debug=debug, options=list(options))
        return w, self.daemon

    def test_off_by_default_and_a_bad_address_is_refused(self):
        w, d = self.start(options=())
        self.assertEqual(listening_tcp_ports(w), set())
        w2 = World()
        self.addCleanup(w2.close)
        w2.write_config("")
        for bad in ("127.0.0.1", "127.0.0.1:0", "127.0.0.1:70000", "localhost:9167", ":9167"):
            d2 = w2.start(mode="inetd", debug=3, options=["-m", bad])
            d2.wait_stderr(r"invalid metrics address")
            self.assertEqual(listening_tcp_ports(w2), set(), bad)
            d2.stop()

    def test_page_passes_promtool_and_says_what_was_asked(self):
        if not shutil.which("promtool"):
            self.skipTest("no promtool (Debian's prometheus package)")
        w, d = self.start()
        s = w.client_socket(port=68)
        w.send(s, bootp_message(chaddr=w.client.mac))
        self.assertIsNotNone(w.receive(s))
        w.send(s, dhcp_request(DISCOVER, w.client.mac))
        self.assertIsNotNone(w.receive(s))
        w.send(s, bootp_message(chaddr=STRANGER))
        w.send(s, bootp_message(chaddr=w.client.mac, giaddr="255.255.255.255"))
        d.barrier()
        text = page(w)
        checked = subprocess.run(["promtool", "check", "metrics"], input=text, text=True,
                                 capture_output=True)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr + text)
        for name, value in [('corvane_requests_total{outcome="replied"}', 2),
                            ('corvane_requests_total{outcome="unknown"}', 1),
                            ('corvane_requests_total{outcome="hostile"}', 1),
                            ('corvane_request_types_total{protocol="bootp",type="bootp"}', 3),
                            ('corvane_request_types_total{protocol="dhcp",type="discover"}', 1),
                            ('corvane_replies_total{type="offer"}', 1),
                            ("corvane_unknown_clients", 1),
                            ("corvane_hosts_loaded", 1),
                            ("corvane_entries_loaded", 1),
                            ("corvane_reply_duration_seconds_count", 2)]:
            self.assertEqual(sample(text, name), value, name)
        # The counter line beside the dump tells the same numbers.
        d.signal(signal.SIGUSR1)
        line = d.wait_syslog(r"^counters: ").text
        self.assertIn("4 requests, 2 replies (1 BOOTP, 1 OFFER, 0 ACK, 0 NAK), 1 unknown", line)
        self.assertIn("1 dropped as hostile", line)
        self.assertEqual(sample(page(w), "corvane_requests_received_total"), 4)
        # A reload, read beside the loop, shows in the loaded counts.
        w.write_config(".t:sm=255.255.255.0:\nc:tc=.t:ha=%s:ip=%s:\nd:tc=.t:ha=02cf00000d0d:"
                       "ip=10.99.0.4:\n" % (w.client.ha, w.client.addr))
        start = len(d.stderr)
        d.signal(signal.SIGHUP)
        d.wait_stderr(r"read 3 entries \(2 hosts\)", start=start)
        d.wait_idle()
        text = page(w)
        self.assertEqual([sample(text, n) for n in ("corvane_hosts_loaded", "corvane_entries_loaded",
                                                    'corvane_reloads_total{kind="full"}')],
                         [2, 3, 1])
        self.assertEqual(sample(text, 'corvane_reloads_total{kind="incremental"}'), 0)
        clean_success = sample(text, "corvane_last_load_success_timestamp_seconds")
        self.assertLessEqual(abs(clean_success - time.time()), 60 * SLOW)
        # A reload that refuses an entry, drops a duplicate and warns: the
        # figures of the last load are its own, and the page still passes.
        w.write_config(".t:sm=255.255.255.0:\nc:tc=.t:ha=%s:ip=%s:\nbad:ip=10.99.0.9:zz=1:\n"
                       "twin:tc=.t:ha=%s:ip=%s:\n.w:tc=.none:\n"
                       % (w.client.ha, w.client.addr, w.client.ha, w.client.addr))
        start = len(d.stderr)
        d.signal(signal.SIGHUP)
        d.wait_stderr(r"read 3 entries \(2 hosts\)", start=start)
        d.wait_idle()
        text = page(w)
        checked = subprocess.run(["promtool", "check", "metrics"], input=text, text=True,
                                 capture_output=True)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr + text)
        for name, value in [("corvane_hosts_loaded", 1),  # the twin is read, not loaded
                            ("corvane_entries_loaded", 3),
                            ('corvane_reloads_total{kind="full"}', 2),
                            ('corvane_reloads_total{kind="incremental"}', 0),
                            ("corvane_last_load_entries_refused", 2),
                            ("corvane_last_load_warnings", 1),
                            ("corvane_last_load_successful", 1)]:
            self.assertEqual(sample(text, name), value, name)
        self.assertGreater(sample(text, "corvane_last_load_success_timestamp_seconds"),
                           clean_success)
        self.assertGreater(sample(text, "corvane_last_load_duration_seconds"), 0)
        self.assertLess(sample(text, "corvane_last_load_duration_seconds"), 5 * SLOW)
        d.signal(signal.SIGUSR1)
        d.wait_syslog(r"^counters: .* 2 reloads, ")
        for path, status in [("/", 404), ("/metrics/x", 404)]:
            with self.assertRaises(urllib.error.HTTPError) as caught:
                get(w, "http://%s%s" % (METRICS, path))
            self.assertEqual(caught.exception.code, status)

    def test_prometheus_sees_requests_rise_by_outcome(self):
        if not shutil.which("prometheus"):
            self.skipTest("no prometheus (Debian's prometheus package)")
        w, d = self.start(debug=0)
        config = w.tmp / "prometheus.yml"
        config.write_text("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                          "scrape_configs:\n  - job_name: corvane\n    static_configs:\n"
                          "      - targets: ['%s']\n" % METRICS)
        log = open(w.tmp / "prometheus.log", "w")
        self.addCleanup(log.close)
        server = subprocess.Popen(
            ["ip", "netns", "exec", w.server_ns, "prometheus", "--config.file=%s" % config,
             "--storage.tsdb.path=%s" % (w.tmp / "tsdb"), "--web.listen-address=" + PROMETHEUS],
            stdout=log, stderr=subprocess.STDOUT)
        self.addCleanup(lambda: (server.kill(), server.wait()))

        def query(expression):
            url = "http://%s/api/v1/query?query=%s" % (PROMETHEUS, urllib.parse.quote(expression))
            try:
                answer = json.loads(get(w, url))
            except OSError:
                return []
            return answer["data"]["result"]

        def outcomes():
            return {r["metric"]["outcome"]: float(r["value"][1])
                    for r in query('corvane_requests_total{job="corvane"}')}

        def wait_for(test, what, seconds=30):
            deadline = time.monotonic() + seconds * SLOW
            while time.monotonic() < deadline:
                seen = outcomes()
                if test(seen):
                    return seen
                time.sleep(0.5)
            self.fail("%s; Prometheus saw %r; its log:\n%s"
                      % (what, outcomes(), (w.tmp / "prometheus.log").read_text()[-3000:]))

        s = w.client_socket(port=68)

        def ask(count):
            for _ in range(count):
                w.send(s, bootp_message(chaddr=w.client.mac))
                self.assertIsNotNone(w.receive(s))
                w.send(s, bootp_message(chaddr=STRANGER))
                time.sleep(0.05)

        ask(5)
        first = wait_for(lambda o: o.get("replied", 0) >= 5 and o.get("unknown", 0) >= 5,
                         "no scrape showed the first requests")
        self.assertEqual(set(first), OUTCOMES)
        ask(10)
        later = wait_for(lambda o: o.get("replied", 0) >= first["replied"] + 10,
                         "the replied count did not rise")
        self.assertGreaterEqual(later["unknown"], first["unknown"] + 10)
        self.assertEqual(later["refused"], 0)
        up = query('up{job="corvane"}')
        self.assertEqual([r["value"][1] for r in up], ["1"])
        self.assertTrue(d.alive())

    def test_sigusr1_writes_the_unknown_clients_beside_the_dump(self):
        w, d = self.start()
        s = w.client_socket(port=68)
        vendor = b"PXEClient:Arch:00007:UNDI:003016"
        w.send(s, dhcp_request(DISCOVER, STRANGER, (93, b"\x00\x07"), (60, vendor)))
        d.barrier()
        unknown = w.tmp / "corvane.dump.unknown"
        d.signal(signal.SIGUSR1)
        d.wait_stderr(r'dumped 1 unknown clients to "%s"\.' % re.escape(str(unknown)))
        text = unknown.read_text()
        self.assertIn("# 02:CF:00:00:0B:AD (type 1): 1 requests", text)
        self.assertIn("#\tDHCPDISCOVER on interface ", text)
        self.assertIn("#\tarchitecture 7\n", text)
        self.assertIn('#\tvendor class "%s"\n' % vendor.decode(), text)
        self.assertIn("\n#unknown-02CF00000BAD:ht=1:ha=02CF00000BAD:ip=?:\n", text)
        self.assertEqual(os.stat(unknown).st_mode & 0o777, os.stat(w.config_path).st_mode & 0o666)
        # A link planted in its place is refused, as for the dump.
        unknown.unlink()
        precious = w.tmp / "precious"
        precious.write_text("precious\n")
        os.symlink(precious, unknown)
        d.signal(signal.SIGUSR1)
        d.wait_syslog(r'^error opening "%s": is a symbolic link$' % re.escape(str(unknown)))
        self.assertEqual(precious.read_text(), "precious\n")

    def test_hostile_metrics_clients_do_not_stop_the_replies(self):
        w, d = self.start(debug=0)
        pid = d.daemon_pids()[0]
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, 4096), max(hard, 4096)))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        page(w)
        rss_before = rss_kib(pid)

        # A client asking every 2 ms all through the attacks.
        asker = SteadyAsker(w, w.client.mac)
        asker.start()

        host, port = METRICS.split(":")
        attackers = []

        def connect(nonblocking=True):
            def make():
                c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                c.setblocking(not nonblocking)
                try:
                    c.connect((host, int(port)))
                except BlockingIOError:
                    pass
                return c
            c = in_netns(w.server_ns, make)
            attackers.append(c)
            return c

        try:
            # One that asks for the page over and over and never reads.
            sleeper = connect(nonblocking=False)
            sleeper.settimeout(0.5)
            request = b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"
            try:
                for _ in range(2000):
                    sleeper.send(request)
            except (socket.timeout, OSError):
                pass
            # One whose request never ends: a header of megabytes.
            huge = connect(nonblocking=False)
            huge.settimeout(0.5)
            huge_refused = False
            try:
                huge.send(b"GET /metrics HTTP/1.1\r\nX-Fill: ")
                for _ in range(4096):
                    huge.send(b"a" * 1024)
            except (socket.timeout, OSError):
                huge_refused = True
            # A thousand that connect and say nothing.
            for _ in range(1000):
                connect()
            time.sleep(3 * SLOW)
            rss_during = rss_kib(pid)
        finally:
            time.sleep(0.5)
            asker.stop()

        # Every request of the attack got its reply, and none waited for a
        # scrape: the replies came all along, not in a burst at the end.
        asker.check(self)
        self.assertTrue(huge_refused, "a header of 4 MB was taken in whole")
        self.assertLess(rss_during - rss_before, 8 * 1024, "memory grew by %d KiB"
                        % (rss_during - rss_before))

        # The one that never read is dropped once it has been idle too long.
        sleeper.settimeout(0.2)
        dropped = False
        deadline = time.monotonic() + 20 * SLOW
        while not dropped and time.monotonic() < deadline:
            try:
                dropped = sleeper.recv(65536) == b""
            except socket.timeout:
                pass
            except OSError as e:
                dropped = e.errno in (errno.ECONNRESET, errno.EPIPE)
        self.assertTrue(dropped, "the client that never read was kept")
        for c in attackers:
            c.close()
        # With the attackers gone, a scrape gets the page again.
        deadline = time.monotonic() + 20 * SLOW
        while True:
            try:
                self.assertIn("corvane_requests_total", page(w))
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.5)
        self.assertLess(rss_kib(pid) - rss_before, 8 * 1024)
        self.assertTrue(d.alive())


if __name__ == "__main__":
    run_tests()
