"""The system log never holds up service.

The harness stops reading the daemon's /dev/log, as a hung log daemon would;
requests must still be answered at once, and the lines come out afterwards,
each alone and in order, with a count of those that did not fit. The same
holds when /dev/log is a stream socket, whose lines each end in a newline.
"""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from world import LOG_DAEMON, World, bootp_message, run_tests  # noqa: E402

LOG_WARNING = 4
QUEUE_LINES = 4096
WINDOW = 32


class StalledLog(unittest.TestCase):
    LOG = "datagram"

    def setUp(self):
        self.world = World()
        self.addCleanup(self.world.close)
        w = self.world
        w.write_config("client1:ha=%s:ip=%s:\n" % (w.client.ha, w.client.addr))
        self.daemon = w.start(mode="inetd", debug=0, log=self.LOG)
        self.sock = w.client_socket(port=68)

    def ask(self, count):
        """Sends count requests, a window at a time; returns how many were
        answered, stopping at the first window left unanswered."""
        w, answered = self.world, 0
        for start in range(0, count, WINDOW):
            xids = set(range(start, min(start + WINDOW, count)))
            for xid in xids:
                w.send(self.sock, bootp_message(chaddr=w.client.mac, xid=xid), to="broadcast")
            deadline = time.monotonic() + 2
            while xids and time.monotonic() < deadline:
                got = w.receive(self.sock, timeout=max(deadline - time.monotonic(), 0))
                if got is not None and got.xid in xids:
                    xids.discard(got.xid)
                    answered += 1
            if xids:
                break
        return answered

    def lines_from(self, start, count, timeout=10):
        """The log records from index start on, once count of them came."""
        deadline = time.monotonic() + timeout
        while True:
            records = self.daemon.syslog[start:]
            if len(records) >= count or time.monotonic() > deadline:
                return records
            time.sleep(0.05)

    def expected(self, requests):
        w = self.world
        hw = ".".join("%02X" % b for b in w.client.mac)
        # A stream's newline ends the line; the line's own is not doubled.
        end = "" if self.LOG == "stream" else "\n"
        return ["req from hw addr %s, gw 0.0.0.0%s" % (hw, end),
                "found %s (client1)" % w.client.addr] * requests

    def test_requests_are_answered_while_the_log_is_not_read(self):
        d = self.daemon
        start = len(d.syslog)
        d.pause_syslog()
        answered = self.ask(1000)
        d.resume_syslog()
        self.assertEqual(answered, 1000, "service stalled behind the system log")
        # Every line, each a datagram or line of its own, in the order it was made.
        records = self.lines_from(start, 2000)
        self.assertEqual([r.text for r in records], self.expected(1000))
        self.assertTrue(all(r.ident == "corvane" and r.pid == d.pid for r in records))

    def test_lines_beyond_the_queue_are_counted_as_lost(self):
        d = self.daemon
        start = len(d.syslog)
        d.pause_syslog()
        # 12000 lines: more than the queue and the socket hold together. A
        # stream takes a whole batch of lines in one write, so under load its
        # buffer alone can hold some 4500 lines, and the reader may have taken
        # one more 64 KiB read before it paused.
        requests = 6000
        answered = self.ask(requests)
        d.resume_syslog()
        self.assertEqual(answered, requests, "service stalled behind the system log")
        notice = d.wait_syslog(r"^\d+ log lines lost$", timeout=10, start=start)
        self.assertEqual(notice.priority, LOG_DAEMON | LOG_WARNING)
        lost = int(notice.text.split()[0])
        records = self.lines_from(start, 2 * requests - lost + 1)
        texts = [r.text for r in records]
        self.assertEqual(texts.count(notice.text), 1)
        kept = [t for t in texts if t != notice.text]
        self.assertEqual(len(kept) + lost, 2 * requests)
        self.assertGreaterEqual(len(kept), QUEUE_LINES)
        # What was kept is the made lines in their order, less a run that
        # the count stands in for.
        expected = self.expected(requests)
        gap = texts.index(notice.text)
        self.assertEqual(kept[:gap], expected[:gap])
        self.assertEqual(kept[gap:], expected[gap + lost:])


class StalledStreamLog(StalledLog):
    LOG = "stream"


if __name__ == "__main__":
    run_tests()
