"""The control socket of the real daemon through corvane-ctl: host-get,
counters, reload, check and the unknown clients; and what garbage, an
oversized line, a client that never reads and a hundred clients at once
cannot do to the clients being served."""

import grp
import json
import os
import socket
import stat
import struct
import subprocess
import sys
import threading
import time
import unittest
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from world import SLOW, SteadyAsker, World, bootp_message, daemon_binary, run_tests  # noqa: E402
from test_dhcp import DISCOVER, dhcp_request  # noqa: E402

STRANGER = bytes.fromhex("02cf00000bad")
LINE_LIMIT = 256 * 1024  # control_line_limit


def ctl_binary():
    return str(Path(daemon_binary()).parent / "tools" / "corvane-ctl")


class Operator:
    """A control client of the socket at path asking for the counters every
    2 ms from a thread of its own, from start() to stop(); check(test,
    asker) asserts that every request was answered and that answers came in
    each half second of a SteadyAsker's asking."""

    def __init__(self, test, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        test.addCleanup(self.sock.close)
        self.sock.connect(path)
        self.sock.settimeout(2 * SLOW)
        self.stop_event = threading.Event()
        self.answers, self.failures = [], []
        self.thread = threading.Thread(target=self._operate)

    def _operate(self):
        reader = self.sock.makefile("rb")
        try:
            while not self.stop_event.is_set():
                self.sock.sendall(b'{"request": "counters"}\n')
                reply = json.loads(reader.readline())
                if not reply.get("ok"):
                    self.failures.append(reply)
                self.answers.append(time.monotonic())
                time.sleep(0.002)
        except (OSError, ValueError) as e:
            self.failures.append(repr(e))

    def start(self):
        self.thread.start()

    def stop(self):
        self.stop_event.set()
        self.thread.join()

    def check(self, test, asker):
        test.assertEqual(self.failures, [])
        start = asker.sent[0][1]
        for window in asker.windows():
            test.assertTrue(any(window[0] <= t < window[1] + 0.1 for t in self.answers),
                            "no control answer between %.1f and %.1f s"
                            % (window[0] - start, window[1] - start))


class Control(unittest.TestCase):
    def start(self, config=None, options=()):
        self.world = w = World()
        self.addCleanup(w.close)
        w.write_config(config or ".t:sm=255.255.255.0:bf=/boot/pxe.0:\n"
                       "c:tc=.t:ha=%s:ip=%s:\n" % (w.client.ha, w.client.addr))
        self.path = str(w.tmp / "control")
        self.daemon = w.start(mode="inetd", debug=3, options=["-C", self.path] + list(options))
        return w, self.daemon

    def ctl(self, *args, json_output=False, path=None, stdin=""):
        argv = [ctl_binary(), "-s", path or self.path] + (["--json"] if json_output else [])
        done = subprocess.run(argv + list(args), capture_output=True, text=True, input=stdin,
                              timeout=30 * SLOW)
        if json_output and done.stdout:
            return done.returncode, json.loads(done.stdout), done.stderr
        return done.returncode, done.stdout, done.stderr

    def test_requests_through_corvane_ctl(self):
        w, d = self.start()
        # Only root may use it when no group is named.
        status = os.stat(self.path)
        self.assertTrue(stat.S_ISSOCK(status.st_mode))
        self.assertEqual((status.st_uid, status.st_gid, status.st_mode & 0o777), (0, 0, 0o600))

        code, out, _ = self.ctl("host-get", "c")
        self.assertEqual(code, 0, out)
        self.assertEqual(out, "# %s:2, template .t\n"
                         "c:bf=/boot/pxe.0:ht=1:ha=%s:ip=%s:sm=255.255.255.0:\n"
                         % (w.config_path, w.client.mac.hex(".").upper(), w.client.addr))
        for key in (w.client.addr, w.client.mac.hex(":")):
            code, reply, _ = self.ctl("host-get", key, json_output=True)
            self.assertEqual(code, 0, reply)
            self.assertEqual(reply["host"]["name"], "c")
            self.assertEqual(reply["host"]["fields"]["bf"], "/boot/pxe.0")
        code, out, err = self.ctl("host-get", "nobody")
        self.assertEqual((code, out), (1, ""))
        self.assertIn('no entry for "nobody"', err)

        # Counters: the numbers of the counter line.
        s = w.client_socket(port=68)
        w.send(s, bootp_message(chaddr=w.client.mac))
        self.assertIsNotNone(w.receive(s))
        vendor = b"PXEClient:Arch:00007:UNDI:003016"
        w.send(s, dhcp_request(DISCOVER, STRANGER, (93, b"\x00\x07"), (60, vendor)))
        d.barrier()
        code, out, _ = self.ctl("counters")
        self.assertEqual(code, 0)
        self.assertTrue(out.startswith("counters: 2 requests, 1 replies (1 BOOTP"), out)
        code, reply, _ = self.ctl("counters", json_output=True)
        self.assertEqual((reply["counters"]["requests"], reply["counters"]["unknown"]), (2, 1))

        # The unknown client, with what it said and the line to start from.
        code, out, _ = self.ctl("unknown")
        self.assertEqual(code, 0)
        self.assertIn("# 02:CF:00:00:0B:AD (type 1): 1 requests", out)
        self.assertIn("#\tarchitecture 7\n", out)
        self.assertIn('#\tvendor class "%s"\n' % vendor.decode(), out)
        self.assertIn("#unknown-02CF00000BAD:ht=1:ha=02CF00000BAD:ip=?:\n", out)
        code, reply, _ = self.ctl("unknown", "1", json_output=True)
        self.assertEqual([c["hw"] for c in reply["clients"]], ["02:CF:00:00:0B:AD"])
        self.assertEqual(reply["clients"][0]["said"]["vendor class"], vendor.decode())

        # Reload: the line the record suggests, with a name and an address,
        # is served once the file is read again.
        w.write_config(w.config_path.read_text() + "node7:tc=.t:ht=1:ha=02CF00000BAD:ip=%s:\n"
                       % w.client.addr)
        code, out, _ = self.ctl("reload")
        self.assertEqual(code, 0, out)
        deadline = time.monotonic() + 10 * SLOW
        while self.ctl("host-get", "node7")[0] != 0 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.ctl("host-get", "02:cf:00:00:0b:ad", json_output=True)[1]
                         ["host"]["name"], "node7")

        # Check: the reader's reports by line, and nothing of it loaded.
        text = w.tmp / "candidate"
        text.write_text("good:ht=1:ha=020000000001:ip=10.1.0.1:\n# comment\n"
                        "bad:ht=1:ha=020000000002:ip=10.1.0.299:\n")
        code, out, _ = self.ctl("check", str(text))
        self.assertEqual(code, 1, out)
        self.assertRegex(out, r"(?m)^%s:3: refusal: " % text)
        self.assertIn("1 entries (1 hosts), 1 refused", out)
        self.assertEqual(self.ctl("host-get", "good")[0], 1)
        text.write_text("good:ht=1:ha=020000000001:ip=10.1.0.1:\n")
        self.assertEqual(self.ctl("check", str(text))[0], 0)

        # One host put and taken back again.
        code, out, err = self.ctl("host-put", "x:ht=1:ha=020000000009:ip=10.1.0.9:")
        self.assertEqual(code, 0, out + err)
        self.assertEqual(self.ctl("host-get", "x")[0], 0)
        self.assertEqual(self.ctl("host-delete", "x")[0], 0)
        self.assertEqual(self.ctl("host-get", "x")[0], 1)
        # No socket: could not ask.
        code, _, err = self.ctl("counters", path=str(w.tmp / "none"))
        self.assertEqual(code, 2, err)
        self.assertTrue(d.alive())

    def test_host_put_and_delete_through_corvane_ctl(self):
        """The client's side of host-put and host-delete: the entry as an
        argument or on standard input, what was written, the reports by
        line of the entry, and the exit statuses."""
        w, d = self.start()
        put = Path(str(w.config_path) + ".d") / "n1"
        # Continued over two lines, from standard input.
        code, out, err = self.ctl("host-put",
                                  stdin="n1:\\\n\t:tc=.t:ha=02cf00000c01:ip=10.1.0.31:\n")
        self.assertEqual((code, out), (0, "wrote %s\n" % put), err)
        code, out, _ = self.ctl("host-get", "n1")
        self.assertEqual(code, 0)
        self.assertTrue(out.startswith("# %s:1, template .t\nn1:" % put), out)
        code, out, _ = self.ctl("host-put", "n1:tc=.t:ha=02cf00000c01:ip=10.1.0.32:")
        self.assertEqual((code, out), (0, "wrote %s, replacing the entry it held\n" % put))
        self.assertIn(":ip=10.1.0.32:", self.ctl("host-get", "n1")[1])
        # Refused: the reports, status 1, nothing written.
        code, out, err = self.ctl("host-put", "n2:tc=.t:ha=02cf00000c02:ip=10.1.0.299:")
        self.assertEqual(code, 1, out + err)
        self.assertRegex(out, r"(?m)^%s:1: refusal: .*bad INET address\n\Z" % put.with_name("n2"))
        self.assertFalse(put.with_name("n2").exists())
        code, _, err = self.ctl("host-delete", "c")
        self.assertEqual(code, 1)
        self.assertIn('host "c" is in %s:2' % w.config_path, err)
        code, out, _ = self.ctl("host-delete", "n1")
        self.assertEqual((code, out), (0, "removed %s\n" % put))
        self.assertFalse(put.exists())
        self.assertEqual(self.ctl("host-get", "n1")[0], 1)
        code, _, err = self.ctl("host-delete", "n1")
        self.assertEqual(code, 1)
        self.assertIn('no host file for "n1"', err)
        self.assertEqual(self.ctl("host-delete")[0], 2)
        self.assertTrue(d.alive())

    def test_group_may_use_the_socket(self):
        w, d = self.start(options=["-g", "daemon"])
        status = os.stat(self.path)
        self.assertEqual((status.st_uid, status.st_gid, status.st_mode & 0o777),
                         (0, grp.getgrnam("daemon").gr_gid, 0o660))
        self.assertEqual(self.ctl("counters")[0], 0)

    def test_hostile_control_clients_do_not_stop_the_replies(self):
        w, d = self.start()
        path = self.path

        def connect():
            c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            c.connect(path)
            return c

        # A client asking every 2 ms over the network, and an operator asking
        # every 2 ms over the socket, all through the attacks.
        asker = SteadyAsker(w, w.client.mac)
        operator = Operator(self, path)
        asker.start()
        operator.start()
        attackers = []
        try:
            # Garbage, then a NUL: an error object each, then the door.
            garbage = connect()
            attackers.append(garbage)
            garbage.settimeout(5 * SLOW)
            garbage.sendall(b"\x16\x03\x01 hello\n")
            self.assertIn(b'"malformed request', garbage.recv(4096))
            garbage.sendall(b"abc\x00def\n")
            self.assertIn(b"garbage", garbage.recv(4096))
            self.assertEqual(garbage.recv(4096), b"")
            # A line longer than the limit, never ended.
            huge = connect()
            attackers.append(huge)
            huge.settimeout(0.5)
            try:
                for _ in range(LINE_LIMIT // 4096 + 16):
                    huge.send(b"a" * 4096)
            except (socket.timeout, OSError):
                pass
            huge.settimeout(5 * SLOW)
            self.assertIn(b"longer than", huge.recv(4096))
            # One that asks and asks and never reads.
            sleeper = connect()
            attackers.append(sleeper)
            sleeper.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sleeper.settimeout(0.5)
            try:
                for _ in range(20000):
                    sleeper.send(b'{"request": "unknown-clients"}\n' * 16)
            except (socket.timeout, OSError):
                pass
            # A hundred at once, saying nothing; those past the bound are
            # turned away.
            for _ in range(100):
                try:
                    attackers.append(connect())
                except OSError:
                    pass
            time.sleep(3 * SLOW)
        finally:
            operator.stop()
            asker.stop()

        operator.check(self, asker)
        asker.check(self)
        # The one that never read has been dropped.
        sleeper.settimeout(0.2)
        dropped = False
        deadline = time.monotonic() + 10 * SLOW
        while not dropped and time.monotonic() < deadline:
            try:
                while sleeper.recv(1 << 20):
                    pass
                dropped = True
            except socket.timeout:
                pass
            except OSError:
                dropped = True
        self.assertTrue(dropped, "the client that never read was kept")
        for c in attackers:
            c.close()
        self.assertTrue(d.alive())

    def test_a_hundred_clients_at_once_each_get_their_answers(self):
        w, d = self.start()
        # Each asks these at once and reads the answers; an answer of the
        # wrong request would show as a wrong name or a missing member.
        requests = [({"request": "host-get", "key": "c"}, lambda a: a["host"]["name"] == "c"),
                    ({"request": "counters"}, lambda a: "requests" in a["counters"]),
                    ({"request": "host-get", "key": w.client.addr},
                     lambda a: a["host"]["name"] == "c"),
                    ({"request": "host-get", "key": "nobody"},
                     lambda a: a == {"ok": False, "error": 'no entry for "nobody"'}),
                    ({"request": "unknown-clients"}, lambda a: a["clients"] == [])]
        lines = b"".join(json.dumps(r).encode() + b"\n" for r, _ in requests)
        busy = {"ok": False, "error": "too many control clients"}

        def client(gate, outcomes):
            try:
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as c:
                    # A blocking connect, as corvane-ctl's, waits while the
                    # backlog is full; a bounded wait.
                    c.setsockopt(socket.SOL_SOCKET, socket.SO_SNDTIMEO,
                                 struct.pack("ll", int(10 * SLOW), 0))
                    gate.wait()
                    c.connect(self.path)
                    c.settimeout(10 * SLOW)
                    try:
                        c.sendall(lines)
                    except (BrokenPipeError, ConnectionResetError):
                        pass  # turned away before it spoke: it is told so all the same
                    reader, answers = c.makefile("rb"), []

                    def next_line():
                        # A door shut on lines it never read is a reset.
                        try:
                            return reader.readline()
                        except ConnectionResetError:
                            return b""
                    # All the answers, or the one that turns it away and the door.
                    while len(answers) < len(requests) and busy not in answers:
                        line = next_line()
                        if not line:
                            break
                        answers.append(json.loads(line))
                    if answers == [busy] and next_line():
                        answers.append("more after it")
                if answers == [busy]:
                    outcomes.append("turned away")
                elif len(answers) == len(requests) and all(
                        good(a) for (_, good), a in zip(requests, answers)):
                    outcomes.append("answered")
                else:
                    outcomes.append(answers)
            except (OSError, ValueError) as e:
                outcomes.append(repr(e))

        asker = SteadyAsker(w, w.client.mac)
        operator = Operator(self, self.path)
        asker.start()
        operator.start()
        rounds = []
        try:
            # Rounds of a hundred at once, for as long as the asker needs.
            began = time.monotonic()
            while len(rounds) < 3 or time.monotonic() - began < 3 * SLOW:
                gate, outcomes = threading.Barrier(100), []
                threads = [threading.Thread(target=client, args=(gate, outcomes))
                           for _ in range(100)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
                rounds.append(outcomes)
        finally:
            operator.stop()
            asker.stop()
        for outcomes in rounds:
            # Those that found every slot taken waited in the listen queue
            # for one: every client was answered in full, none turned away.
            self.assertEqual([o for o in outcomes if o != "answered"], [])
        operator.check(self, asker)
        asker.check(self)
        self.assertTrue(d.alive())


if __name__ == "__main__":
    run_tests()
