"""The server's counts: the system-log line beside the dump on SIGUSR1, and
the READY=1 and STATUS= lines told to systemd (a NOTIFY_SOCKET of the
test's own stands in for it)."""

import os
import signal
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from world import SLOW, World, bootp_message, run_tests  # noqa: E402
from test_dhcp import DISCOVER, REQUEST, dhcp_request, ip  # noqa: E402
from test_hostile import NAME_SERVER, NameServer, norvalix  # noqa: E402

STRANGER = bytes.fromhex("02cf00000bad")


class Counts(unittest.TestCase):
    def setUp(self):
        self.world = w = World()
        self.addCleanup(w.close)
        # A client that names itself is held until the name server answers.
        self.named = w.client.addr.rsplit(".", 1)[0] + ".61"
        self.name_server = NameServer(w, {"nvx.corvane.test": self.named})
        self.addCleanup(self.name_server.close)
        self.notify_path = str(w.tmp / "notify.sock")
        self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(self.notify.close)
        self.notify.bind(self.notify_path)
        self.address = w.client.addr
        w.write_config("c:ha=%s:ip=%s:sm=255.255.255.0:\n..net:ip=%s.0:sm=255.255.255.0:\n"
                       % (w.client.ha, self.address, self.address.rsplit(".", 1)[0]))
        self.daemon = w.start(mode="inetd", debug=3, env={"NOTIFY_SOCKET": self.notify_path},
                              resolv="nameserver %s\n" % NAME_SERVER)
        self.daemon.wait_stderr(r"read 2 entries")

    def told(self, timeout):
        """The next notification and when it came, or (None, None)."""
        self.notify.settimeout(timeout * SLOW)
        try:
            text = self.notify.recv(4096).decode()
        except socket.timeout:
            return None, None
        return text, time.monotonic()

    def traffic(self):
        """One request of each kind the counts tell apart."""
        w, mac, server = self.world, self.world.client.mac, self.world.server.addr
        s = w.client_socket(port=68)
        w.send(s, bootp_message(chaddr=mac))                                  # BOOTP reply
        w.send(s, bootp_message(chaddr=STRANGER))                             # unknown
        w.send(s, dhcp_request(DISCOVER, mac))                                # OFFER
        w.send(s, dhcp_request(REQUEST, mac, (50, ip(self.address)), (54, ip(server))))  # ACK
        w.send(s, dhcp_request(REQUEST, mac, (50, ip("10.99.0.9")), (54, ip(server))))  # NAK
        w.send(s, dhcp_request(REQUEST, mac, (50, ip(self.address)),
                               (54, ip("10.99.0.1"))))                        # ignored
        w.send(s, bytes([3]) + bytes(299))                                    # refused
        self.daemon.barrier()                                                 # refused too
        s.close()

    def held(self):
        """A request held for its name and served once it is answered."""
        w = self.world
        s = w.client_socket(port=68)
        w.send(s, bootp_message(chaddr=STRANGER, vend=norvalix("nvx.corvane.test")),
               to="broadcast")
        reply = w.receive(s, timeout=3)
        s.close()
        self.assertIsNotNone(reply, "no reply to the held request")
        self.assertEqual(reply.yiaddr, self.named)

    def test_counter_line_beside_the_dump(self):
        d = self.daemon
        self.traffic()
        self.held()
        start = len(d.stderr)
        d.signal(signal.SIGHUP)
        d.wait_stderr(r'reading new "', start=start)
        d.signal(signal.SIGUSR1)
        line = d.wait_syslog(r"^counters: ")
        self.assertEqual(line.text, "counters: 7 requests, 5 replies (2 BOOTP, 1 OFFER, 1 ACK, "
                         "1 NAK), 1 unknown, 1 ignored, 2 refused, 1 held for a name, "
                         "0 dropped as hostile, 0 log lines lost, 1 reloads, "
                         "0 declines refused, 0 heard requests evicted")
        self.assertTrue(self.world.dump_path.exists())

    def test_ready_then_a_status_line_at_most_once_a_second(self):
        text, _ = self.told(5)
        self.assertEqual(text, "READY=1\nSTATUS=0 requests, 0 replies, 0 unknown, "
                         "0 log lines lost")
        # Three bursts well within a second each: the status follows, but
        # never sooner than a second after the one before.
        for _ in range(3):
            self.traffic()
        seen = []
        while True:
            text, at = self.told(2.5)
            if text is None:
                break
            seen.append((text, at))
        self.assertTrue(seen, "no STATUS= line after the traffic")
        self.assertEqual(seen[-1][0], "STATUS=18 requests, 12 replies, 3 unknown, "
                         "0 log lines lost")
        for (_, before), (_, after) in zip(seen, seen[1:]):
            self.assertGreaterEqual(after - before, 0.9)
        # Nothing changes, nothing is told.
        self.assertEqual(self.told(1.5), (None, None))


    def fill_notify_socket(self):
        """Fills the notify socket's queue, as a service manager that stops
        reading leaves it."""
        filler = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        filler.setblocking(False)
        try:
            while True:
                filler.sendto(b"X=1", self.notify_path)
        except BlockingIOError:
            pass
        finally:
            filler.close()

    def test_a_full_notify_socket_stalls_no_service(self):
        w = self.world
        text, _ = self.told(5)
        self.assertTrue(text.startswith("READY=1\n"), text)
        self.fill_notify_socket()
        # Each round changes the counts and comes after a status is due: each
        # status finds the socket full, and is dropped.
        s = w.client_socket(port=68)
        for i in range(4):
            w.send(s, bootp_message(chaddr=w.client.mac, xid=0x900 + i))
            reply = w.receive(s, timeout=3)
            self.assertIsNotNone(reply, "no reply in round %d" % i)
            time.sleep(1.2)
        self.daemon.barrier()
        # Read again, the socket gets the counts as they are now: a status
        # tried again may come while the socket empties, but what comes is
        # always whole and the last one tells every request.
        w.send(s, bootp_message(chaddr=w.client.mac, xid=0x9ff))
        self.assertIsNotNone(w.receive(s, timeout=3))
        self.daemon.barrier()
        seen = []
        while not seen or seen[-1] != "STATUS=5 requests, 5 replies, 0 unknown, 0 log lines lost":
            text, _ = self.told(2.5)
            if text is None:
                break
            if text != "X=1":
                seen.append(text)
        self.assertTrue(seen, "no status once the socket had room")
        self.assertEqual(seen[-1], "STATUS=5 requests, 5 replies, 0 unknown, 0 log lines lost")
        for text in seen:
            self.assertRegex(text, r"^STATUS=[45] requests, [45] replies, 0 unknown, "
                                   r"0 log lines lost$")

    def test_ready_waits_for_room_in_the_notify_socket_and_service_does_not(self):
        w = self.world
        text, _ = self.told(5)
        self.assertTrue(text.startswith("READY=1\n"), text)
        # A second daemon whose service manager's socket is full from the start.
        path = str(w.tmp / "notify2.sock")
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(notify.close)
        notify.bind(path)
        self.notify, self.notify_path = notify, path
        self.fill_notify_socket()
        d = w.start(mode="inetd", debug=3, port=6767, env={"NOTIFY_SOCKET": path})
        d.wait_stderr(r"read 2 entries")
        s = w.client_socket(port=68)
        w.send(s, bootp_message(chaddr=w.client.mac), port=6767)
        self.assertIsNotNone(w.receive(s, timeout=3), "no reply before READY=1 went")
        while self.told(0.1)[0] == "X=1":
            pass
        text, _ = self.told(2.5)
        self.assertEqual(text, "READY=1\nSTATUS=1 requests, 1 replies, 0 unknown, "
                         "0 log lines lost")


if __name__ == "__main__":
    run_tests()
