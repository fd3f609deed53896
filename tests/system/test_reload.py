"""Reloads of a large table while a listed client keeps asking: the daemon
answers throughout, each request from one whole table, the old one until the
new one is in place and the new one after that."""

import os
import re
import signal
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from world import SLOW, World, bootp_message, run_tests  # noqa: E402

# Enough hosts that a load takes a good part of a second on a small machine.
FILLER_HOSTS = 300_000
ASK_EVERY = 0.002


def table(w, version, filler=FILLER_HOSTS):
    """The listed client and filler hosts; the client's boot file names the
    version."""
    lines = [".t:sm=255.0.0.0:bf=v%d:\n" % version,
             "client1:tc=.t:ha=%s:ip=%s:\n" % (w.client.ha, w.client.addr)]
    lines += ["f%d:tc=.t:ha=0400%08X:ip=10.%d.%d.%d:\n"
              % (i, i, 100 + (i >> 16), i >> 8 & 255, i & 255) for i in range(filler)]
    return "".join(lines)


class Reload(unittest.TestCase):
    def setUp(self):
        self.world = World()
        self.addCleanup(self.world.close)
        self.sock = self.world.client_socket(port=68)

    def ask(self, xid, timeout=1.0):
        w = self.world
        w.send(self.sock, bootp_message(op=1, chaddr=w.client.mac, xid=xid))
        return w.receive(self.sock, timeout=timeout)

    def test_requests_during_a_reload_are_answered_from_the_old_table_then_the_new(self):
        w = self.world
        w.write_config(table(w, 1))
        d = w.start(mode="inetd", debug=3, timeout=60)
        self.assertEqual(self.ask(1).file, "v1")

        sent = {}
        replies = {}
        stop = threading.Event()

        def receive():
            while not stop.is_set():
                reply = w.receive(self.sock, timeout=0.1)
                if reply is not None and reply.op == 2:
                    replies[reply.xid] = reply.file

        receiver = threading.Thread(target=receive)
        receiver.start()
        try:
            w.write_config(table(w, 2))
            start = len(d.stderr)
            d.signal(signal.SIGHUP)
            xid = 100
            new_since = None
            deadline = time.monotonic() + 60
            # Ask every 2 ms until the new table has answered for a while.
            while time.monotonic() < deadline:
                sent[xid] = time.monotonic()
                w.send(self.sock, bootp_message(op=1, chaddr=w.client.mac, xid=xid))
                xid += 1
                if new_since is None and "v2" in replies.values():
                    new_since = xid
                if new_since is not None and xid > new_since + 50:
                    break
                time.sleep(ASK_EVERY)  # the requests' pace
            # The last replies, for a second at most.
            last = time.monotonic() + 1.0 * SLOW
            while len(replies) < len(sent) and time.monotonic() < last:
                time.sleep(0.01)
        finally:
            stop.set()
            receiver.join()

        self.assertIsNotNone(new_since, "the new table never answered")
        order = [replies.get(x) for x in sorted(sent)]
        self.assertNotIn(None, order, "requests were lost during the reload")
        # One switch from the old table to the new, never back.
        switch = order.index("v2")
        self.assertEqual(set(order[:switch]), {"v1"})
        self.assertEqual(set(order[switch:]), {"v2"})
        # Requests were handled while the new table was being read.
        lines = d.stderr[start:]
        began = next(i for i, l in enumerate(lines) if re.search(r'reading new "', l))
        ended = next(i for i, l in enumerate(lines) if re.search(r"read \d+ entries", l))
        handled = [l for l in lines[began:ended] if "recvd pkt from IP addr" in l]
        self.assertGreater(len(handled), 0, "no request came while the table was read")
        self.assertGreater(switch, 0)

    def test_a_storm_of_reloads_ends_with_the_last_files_table(self):
        w = self.world
        w.write_config(table(w, 1, filler=100_000))
        d = w.start(mode="inetd", debug=1, timeout=60)
        last = 12
        # Each signal comes while the load of the one before still runs.
        for version in range(2, last + 1):
            w.write_config(table(w, version, filler=100_000))
            d.signal(signal.SIGHUP)
            time.sleep(0.02)  # the storm's pace: signals faster than loads, one at a time
        deadline = time.monotonic() + 30
        served = None
        while time.monotonic() < deadline and served != "v%d" % last:
            reply = self.ask(7, timeout=0.5)
            served = reply.file if reply else None
        self.assertEqual(served, "v%d" % last)
        # It stays so: no load given up comes in after it, once every load
        # has ended.
        d.wait_idle(timeout=30, every_thread=True)
        for xid in range(20, 25):
            reply = self.ask(xid)
            self.assertIsNotNone(reply)
            self.assertEqual(reply.file, "v%d" % last)
        self.assertTrue(d.alive())


if __name__ == "__main__":
    run_tests()
