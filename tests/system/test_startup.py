"""Start-up, run modes, the service loop and the system log of the real daemon."""

import re
import signal
import time
import unittest

from world import (LOG_DAEMON, LOG_INFO, LOG_NOTICE, World, bootp_message, report_line,
                   run_tests)

USAGE = [
    "usage:  corvane [-C path] [-d level] [-g group] [-H directory] [-i] [-m address:port] [-s] "
    "[-t timeout] [-u user] [configfile [dumpfile]]",
    "\t -C path\tcontrol socket at path (\"\" for none)",
    "\t -c n\tset current directory",
    "\t -d n\tset debug level",
    "\t -g group\tlet group use the control socket",
    "\t -H dir\tput host files into dir",
    "\t -i\tforce inetd mode (run as child of inetd)",
    "\t -m a:p\tserve metrics over HTTP on address:port",
    "\t -s\tforce standalone mode (run without inetd)",
    "\t -t n\tset inetd exit timeout to n minutes",
    "\t -u user\tswitch to user after binding",
]

BANNER = r"^corvane 2\.1 #21: \w{3} [ \d]\d \d{4} \d\d:\d\d:\d\d\n\t\S+@\S+:\S+\n?$"


# Started at module set-up so that its minute of idling overlaps the other
# tests; the test that checks it runs last (see load_tests).
idle_world = None
idle_daemon = None
idle_started = 0.0


def setUpModule():
    global idle_world, idle_daemon, idle_started
    idle_world = World()
    idle_world.write_config("")
    idle_daemon = idle_world.start(mode="inetd", debug=3, options=["-t", "1"])
    idle_started = time.monotonic()


def tearDownModule():
    idle_world.close()


class CommandLine(unittest.TestCase):
    def test_unknown_switch_prints_usage_and_exits_1(self):
        cases = [
            (["-x"], []),
            # Invalid values before the unknown switch are reported first.
            (["-d", "bad", "-t", "-1", "-q"],
             ["in.corvane: invalid debug level", "in.corvane: invalid timeout specification"]),
        ]
        for options, earlier in cases:
            with self.subTest(options=options), World() as w:
                d = w.start(mode=None, debug=None, options=options, config=False, wait=False)
                self.assertEqual(d.wait_exit(10), 1)
                letter = options[-1][1]
                self.assertEqual(d.stderr, earlier + ["in.corvane: unknown switch: -" + letter]
                                 + USAGE)

    def test_own_name_that_does_not_resolve_warns_once_and_serves(self):
        # Under socket activation an exit here would be a failed start for
        # every request; the reply names the address facing its client.
        with World() as w:
            w.write_config("c:ha=%s:ip=%s:\n" % (w.client.ha, w.client.addr))
            d = w.start(mode="inetd", debug=3, own_name_in_hosts=False)
            warning = d.wait_syslog(r"does not resolve")
            self.assertEqual(warning.text, "own host name %s does not resolve: using the "
                             "interface addresses" % w.hostname)
            self.assertEqual(warning.severity, 4)
            s = w.client_socket(port=68)
            for xid in (1, 2):
                w.send(s, bootp_message(xid=xid, chaddr=w.client.mac))
                reply = w.receive(s, timeout=2)
                self.assertIsNotNone(reply, "no reply %d" % xid)
                self.assertEqual((reply.yiaddr, reply.siaddr), (w.client.addr, w.server.addr))
            d.barrier()
            self.assertTrue(d.alive())
            self.assertEqual(len([r for r in d.syslog if "does not resolve" in r.text]), 1)
            self.assertNotIn("Can not get my IP address", d.stderr)


class SystemLog(unittest.TestCase):
    def test_banner_and_identity_whatever_the_program_name(self):
        for progname in (None, "corvane-test"):
            with self.subTest(progname=progname), World() as w:
                w.write_config("")
                d = w.start(mode="inetd", debug=3, progname=progname)
                banner = d.syslog[0]
                self.assertEqual((banner.ident, banner.priority, banner.pid),
                                 ("corvane", LOG_DAEMON | LOG_NOTICE, d.pid))
                self.assertRegex(banner.text, BANNER)
                # Reports on standard error carry the name it was started as.
                w.send(w.client_socket(), bootp_message(length=299))
                d.wait_stderr("^" + re.escape(report_line(6, "received short packet",
                                                          progname or "in.corvane")) + "$")


class InetdMode(unittest.TestCase):
    """A daemon handed a UDP socket on descriptor 0, on port 1067, without -i."""

    @classmethod
    def setUpClass(cls):
        cls.world = World()
        cls.world.write_config("")
        cls.daemon = cls.world.start(mode="inetd", switch=False, debug=3, port=1067)
        cls.sock = cls.world.client_socket(port=68)

    @classmethod
    def tearDownClass(cls):
        cls.world.close()

    def send(self, message):
        self.world.send(self.sock, message, port=1067)

    def test_serves_the_inherited_socket_without_binding_or_forking(self):
        w, d = self.world, self.daemon
        ports = w.udp_ports()
        self.assertIn(1067, ports)
        self.assertNotIn(67, ports)
        self.assertEqual(d.daemon_pids(), [d.pid])
        self.assertIsNone(d.proc.poll())
        start = len(d.stderr)
        self.send(bootp_message(op=3))
        d.wait_stderr(r"^in\.corvane: info\(6\):   recvd pkt from IP addr %s$"
                      % re.escape(w.client.addr), start=start)

    def test_short_datagram_is_dropped(self):
        d = self.daemon
        start = len(d.stderr)
        self.send(bootp_message(length=299))
        d.barrier()
        lines = d.stderr[start:]
        self.assertEqual(lines[:2], [
            report_line(6, "recvd pkt from IP addr " + self.world.client.addr),
            report_line(6, "received short packet")])
        self.assertIsNone(self.world.receive(self.sock, timeout=0.2))

    def test_unknown_op_is_dropped_silently(self):
        d = self.daemon
        start, logged = len(d.stderr), len(d.syslog)
        self.send(bootp_message(op=3, chaddr=self.world.client.mac))
        d.barrier()
        lines = d.stderr[start:]
        # Only the receipt of each datagram: the op 3 one, then the barrier's.
        self.assertEqual([l for l in lines if "recvd pkt" not in l],
                         [report_line(6, "received short packet")])
        self.assertEqual(len(d.syslog), logged)
        self.assertIsNone(self.world.receive(self.sock, timeout=0.2))

    def test_signals_leave_it_alive_and_serving(self):
        d = self.daemon
        # Each signal twice: a catcher that is not re-armed dies on the second.
        for sig in (signal.SIGHUP, signal.SIGHUP, signal.SIGUSR1, signal.SIGUSR1):
            d.signal(sig)
            d.barrier()
        self.assertIsNone(d.proc.poll())


class QuietBelowLevel3(unittest.TestCase):
    def test_no_reports_on_stderr_below_debug_level_3(self):
        for level in (1, 2):
            with self.subTest(level=level), World() as w:
                w.write_config("")
                d = w.start(mode="inetd", debug=level)
                s = w.client_socket()
                w.send(s, bootp_message(length=299))
                w.send(s, bootp_message(op=3))
                d.wait_idle()
                self.assertEqual(d.stderr, [])
                self.assertIsNone(d.proc.poll())


class StandaloneMode(unittest.TestCase):
    def test_stays_in_foreground_at_debug_3_and_binds_port_67(self):
        with World() as w:
            w.write_config("")
            d = w.start(mode="standalone", debug=3)
            w.send(w.client_socket(), bootp_message(op=3))
            d.wait_stderr(r"recvd pkt from IP addr %s$" % re.escape(w.client.addr))
            self.assertIn(67, w.udp_ports())
            self.assertEqual(d.daemon_pids(), [d.pid])

    def test_detaches_below_debug_3(self):
        with World() as w:
            w.write_config("")
            # No -s: descriptor 0 is no socket, so it runs standalone.
            d = w.start(mode="standalone", switch=False, debug=0)
            self.assertEqual(d.wait_exit(10), 0)
            d.wait_idle()
            [child] = d.daemon_pids()
            self.assertNotEqual(child, d.pid)
            with open("/proc/%d/stat" % child) as f:
                session = int(f.read().rsplit(")", 1)[1].split()[3])
            self.assertEqual(session, child)
            self.assertIn(67, w.udp_ports())
            # The inactivity limit does not apply standalone; it keeps serving.
            d.signal(signal.SIGHUP)
            d.wait_idle()
            self.assertEqual(d.daemon_pids(), [child])


class InactivityExit(unittest.TestCase):
    def test_exits_after_the_limit_under_inetd(self):
        status = idle_daemon.wait_exit(idle_started + 120 - time.monotonic())
        elapsed = time.monotonic() - idle_started
        self.assertEqual(status, 0)
        self.assertGreater(elapsed, 50)
        last = idle_daemon.syslog[-1]
        self.assertEqual((last.priority, last.ident, last.text),
                         (LOG_DAEMON | LOG_INFO, "corvane",
                          "exiting after 1 minutes of inactivity"))


def load_tests(loader, tests, pattern):
    # The inactivity test waits out its minute last, after the others.
    suite = unittest.TestSuite()
    for case in (CommandLine, SystemLog, InetdMode, QuietBelowLevel3, StandaloneMode,
                 InactivityExit):
        suite.addTests(loader.loadTestsFromTestCase(case))
    return suite


if __name__ == "__main__":
    run_tests()
