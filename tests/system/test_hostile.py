"""What a hostile client or a planted file can do to the real daemon: each
test sends the datagram or plants the file and shows that nothing follows
from it but the daemon's own refusal."""

import os
import random
import re
import signal
import socket
import struct
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from world import (LOG_DAEMON, World, bootp_message, in_netns, report_line,  # noqa: E402
                   run_tests, wait_for)

LOG_ERR = 3
NAME_SERVER = "127.0.0.1"  # inside the daemon's own network namespace
# The relay agents of a flood, and the questions each may have out at once.
AGENTS = 16
QUESTIONS_PER_SOURCE = 16


def norvalix(name):
    """A vendor area naming the client by vendor class and host name."""
    name = name.encode() if isinstance(name, str) else name
    return bytes([60, 8]) + b"Norvalix" + bytes([len(name) + 1]) + name + b"\0" + b"\xff"


class NameServer:
    """A name server in the daemon's namespace: it answers the names it
    knows after a delay and is silent for every other name."""

    def __init__(self, world, answers, delay=0.3):
        self.answers = answers
        self.delay = delay
        self.asked = []
        self.sock = in_netns(world.server_ns, self._bind)
        self.sock.settimeout(0.05)
        self.stopping = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    @staticmethod
    def _bind():
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 16)
        s.bind((NAME_SERVER, 53))
        return s

    def _serve(self):
        timers = []
        while not self.stopping:
            try:
                query, sender = self.sock.recvfrom(512)
            except socket.timeout:
                continue
            except OSError:
                return
            at, labels = 12, []
            while at < len(query) and query[at]:
                labels.append(query[at + 1:at + 1 + query[at]].decode("latin-1"))
                at += 1 + query[at]
            name = ".".join(labels)
            self.asked.append(name)
            if name not in self.answers or len(query) < at + 5:
                continue
            reply = (query[:2] + b"\x81\x80" + struct.pack("!HHHH", 1, 1, 0, 0) +
                     query[12:at + 5] + b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) +
                     socket.inet_aton(self.answers[name]))
            timer = threading.Timer(self.delay, self._send, (reply, sender))
            timer.start()
            timers.append(timer)

    def _send(self, reply, sender):
        try:
            self.sock.sendto(reply, sender)
        except OSError:
            pass

    def close(self):
        self.stopping = True
        self.thread.join(2)
        self.sock.close()


class HostileCase(unittest.TestCase):
    def setUp(self):
        self.world = World()
        self.addCleanup(self.world.close)

    def client_entry(self, name="client1"):
        w = self.world
        return "%s:ha=%s:ip=%s:\n" % (name, w.client.ha, w.client.addr)

    def ask(self, sock=None, timeout=1.0, **fields):
        """Sends one request from the listed client; the reply or None."""
        w = self.world
        if sock is None:
            if getattr(self, "_client_sock", None) is None:
                self._client_sock = w.client_socket(port=68)
            sock = self._client_sock
        fields.setdefault("chaddr", w.client.mac)
        w.send(sock, bootp_message(**fields))
        return w.receive(sock, timeout=timeout)


class NameResolution(HostileCase):
    def test_client_names_never_stall_the_serving_loop(self):
        w = self.world
        net = w.client.addr.rsplit(".", 1)[0]
        w.hosts["nvx-hosts"] = net + ".60"
        server = NameServer(w, {"nvx-dns.corvane.test": net + ".61"})
        self.addCleanup(server.close)
        w.write_config(self.client_entry() +
                       "..net1:ip=%s.0:sm=255.255.255.0:\n" % net)
        d = w.start(mode="inetd", debug=0, resolv="nameserver %s\n" % NAME_SERVER)
        flooder = w.client_socket(port=0)
        stop = threading.Event()

        def flood():
            # Unlisted clients with names nobody answers, about 300 a second,
            # relayed by 16 agents so that each may have its share of
            # questions out.
            rng = random.Random(12)
            while not stop.is_set():
                name = "r%08x.corvane.test" % rng.getrandbits(32)
                w.send(flooder, bootp_message(chaddr=bytes([2, 0, 0x5e, 1, 2, 3]),
                                              giaddr="%s.%d" % (net, 100 + rng.randrange(AGENTS)),
                                              vend=norvalix(name)))
                time.sleep(1 / 300)  # the flood's pace

        thread = threading.Thread(target=flood, daemon=True)
        thread.start()
        sock = w.client_socket(port=68)
        try:
            # Questions out, as many as every agent's share, and held requests
            # pile up behind them.
            wait_for(lambda: len(set(server.asked)) >= AGENTS * QUESTIONS_PER_SOURCE,
                     timeout=10)
            slowest = 0.0
            for i in range(100):
                began = time.monotonic()
                reply = self.ask(sock, timeout=2.0, xid=i)
                elapsed = time.monotonic() - began
                self.assertIsNotNone(reply, "no reply to request %d" % i)
                self.assertEqual(reply.xid, i)
                slowest = max(slowest, elapsed)
            self.assertLess(slowest, 0.05, "a listed client waited %.3f s" % slowest)
        finally:
            stop.set()
            thread.join(2)
        self.assertGreater(len(server.asked), 100)

        # Names that resolve, from the hosts file at once and from the name
        # server after its delay, get their replies.
        for name, address in (("nvx-hosts", net + ".60"), ("nvx-dns.corvane.test", net + ".61")):
            with self.subTest(name):
                w.send(sock, bootp_message(chaddr=bytes([2, 0, 0x5e, 9, 9, 9]),
                                           vend=norvalix(name)), to="broadcast")
                reply = w.receive(sock, timeout=2.0)
                self.assertIsNotNone(reply, "no reply for %s" % name)
                self.assertEqual(reply.yiaddr, address)
        self.assertEqual(server.asked.count("nvx-dns.corvane.test"), 1)
        self.assertNotIn("nvx-hosts", server.asked)
        self.assertTrue(d.alive())

    def test_names_of_the_configuration_cost_one_bound_per_load(self):
        w = self.world
        server = NameServer(w, {})
        self.addCleanup(server.close)
        names = "".join("h%d.corvane.test:ha=0200000001%02x:\n" % (i, i) for i in range(100))
        w.write_config(self.client_entry() + names)
        began = time.monotonic()
        d = w.start(mode="inetd", debug=3, resolv="nameserver %s\n" % NAME_SERVER,
                    timeout=20)
        d.wait_stderr(r"read 101 entries \(1 hosts\)", timeout=20)
        self.assertLess(time.monotonic() - began, 6.0)
        self.assertEqual(sorted(set(server.asked)),
                         sorted("h%d.corvane.test" % i for i in range(100)))
        self.assertEqual(d.count_stderr(r"can not get IP addr for h\d+\.corvane\.test$"), 100)
        # The first load's waits for the name server look like the loop's
        # own wait: only after it is the daemon in its loop, ready for signals.
        d.wait_idle()
        # A reload stalls the listed client for about one bound, not one per
        # name; the request comes once the reload has begun.
        start = len(d.stderr)
        d.signal(signal.SIGHUP)
        d.wait_stderr(r'reading new "', start=start)
        began = time.monotonic()
        self.assertIsNotNone(self.ask(timeout=8.0), "no reply after the reload")
        self.assertLess(time.monotonic() - began, 4.0)


class BootFileSize(HostileCase):
    def boot_blocks(self, d, file):
        reply = self.ask(file=file)
        self.assertIsNotNone(reply, "no reply for %r" % file)
        sizes = [data for tag, data in reply.options() if tag == 13]
        self.assertEqual(len(sizes), 1, reply.options())
        return struct.unpack("!H", sizes[0])[0]

    def test_client_named_files_are_sized_inside_the_boot_tree_only(self):
        w = self.world
        # The daemon's working directory holds a file that is none of the
        # client's business; the boot tree a file and a link out of it.
        secret = w.tmp / "secret"
        secret.write_bytes(b"s" * 3000)
        tree = w.tmp / "tftp"
        tree.mkdir()
        (tree / "vmunix").write_bytes(b"v" * 1025)
        os.symlink("../secret", tree / "link")
        # A readable file in a root-owned directory only root may search.
        (tree / "private").mkdir(mode=0o700)
        (tree / "private" / "vmunix").write_bytes(b"p" * 1025)
        for path in (secret, tree / "vmunix", tree / "private" / "vmunix"):
            os.chmod(path, 0o644)
        entry = "client1:ha=%s:ip=%s:bs=auto:" % (w.client.ha, w.client.addr)
        refused = report_line(3, "can not determine boot file size for client1")

        w.write_config(entry + "\n")
        d = w.start(mode="inetd", debug=3)
        for file in ("secret", "tftp/vmunix", "/etc/passwd"):
            with self.subTest("no boot tree", file=file):
                before = d.count_stderr(re.escape(refused))
                self.assertEqual(self.boot_blocks(d, file), 0)
                d.barrier()
                self.assertEqual(d.count_stderr(re.escape(refused)), before + 1)

        start = len(d.stderr)
        w.write_config(entry + "td=%s:\n" % tree)
        # The request that sees the change is answered from the table it
        # came to; the ones after the new table is in place from that.
        self.ask()
        d.wait_stderr(r"read 1 entries", start=start)
        for file, blocks in (("vmunix", 3), ("link", 0), ("../secret", 0), ("./vmunix", 3),
                             ("private/vmunix", 0)):
            with self.subTest("td=", file=file):
                self.assertEqual(self.boot_blocks(d, file), blocks)
        d.stop()

        w.write_config(entry + "\n")
        d = w.start(mode="inetd", debug=3, options=["-c", str(tree)])
        for file, blocks in (("vmunix", 3), ("link", 0)):
            with self.subTest("-c", file=file):
                self.assertEqual(self.boot_blocks(d, file), blocks)


class CommandLine(HostileCase):
    def test_values_out_of_range_are_invalid_not_wrapped(self):
        w = self.world
        w.write_config(self.client_entry())
        # 2^32 + 3 would wrap to debug level 3 and 2^32 + 1 to one minute.
        d = w.start(mode="inetd", debug=None,
                    options=["-d", "4294967299", "-t", "4294967297"])
        d.wait_stderr(r"^in\.corvane: invalid debug level$")
        d.wait_stderr(r"^in\.corvane: invalid timeout specification$")
        self.assertIsNotNone(self.ask(), "no reply")
        # Debug level 0: no report reaches standard error.
        self.assertFalse([line for line in d.stderr if "info(6)" in line], d.stderr)


class ConfigurationFile(HostileCase):
    def test_tail_of_an_overlong_entry_is_no_entry(self):
        w = self.world
        head = ".pad:bf="
        # The entry buffer holds 2047 characters; what follows them on the
        # same line must not become a host.
        line = head + "a" * (2047 - len(head)) + self.client_entry("evil")
        w.write_config("# a comment first\n" + line)
        d = w.start(mode="inetd", debug=3)
        d.wait_stderr(r"read \d+ entries")
        self.assertIn(report_line(3, "entry too long at line 2"), d.stderr)
        self.assertIsNone(self.ask(), "the tail of the long entry answered")
        self.assertEqual(d.count_stderr(r"read 1 entries \(0 hosts\)"), 1, d.stderr)

    def test_two_writes_within_one_second_are_both_seen(self):
        w = self.world
        second = int(time.time()) - 5
        # A half-written file, loaded at start-up...
        w.config_path.write_text("# being written\n")
        os.utime(w.config_path, ns=(second * 10**9, second * 10**9 + 100))
        d = w.start(mode="inetd", debug=3)
        d.wait_stderr(r"read 0 entries")
        # ...and then completed within the same second.
        w.config_path.write_text("# being written\n" + self.client_entry())
        os.utime(w.config_path, ns=(second * 10**9, second * 10**9 + 200))
        # The first request sees the change and is answered from the table it
        # came to; the next one from the completed file's.
        self.ask(timeout=0.2)
        d.wait_stderr(r"read 1 entries \(1 hosts\)")
        reply = self.ask()
        self.assertIsNotNone(reply, "the completed file was not read")
        self.assertEqual(reply.yiaddr, w.client.addr)

    def test_a_file_that_is_no_regular_file_leaves_the_table_in_service(self):
        w = self.world
        w.write_config(self.client_entry())
        d = w.start(mode="inetd", debug=3)
        d.wait_stderr(r"read 1 entries \(1 hosts\)")
        self.assertIsNotNone(self.ask(), "no reply from the first table")
        planted = w.tmp / "planted"
        # A FIFO would hold an open for reading until a writer came; a
        # device reads as an empty table.
        for name, plant in (("a FIFO", os.mkfifo),
                            ("a device", lambda path: os.symlink("/dev/null", path))):
            with self.subTest(name):
                plant(planted)
                os.replace(planted, w.config_path)
                start = len(d.stderr)
                refusal = re.escape('error opening "%s": not a regular file' % w.config_path)
                # The change check of a request, then a forced reload.
                reply = self.ask()
                self.assertIsNotNone(reply, "no reply once %s took the file's place" % name)
                self.assertEqual(reply.yiaddr, w.client.addr)
                first = d.wait_stderr(refusal, start=start)
                d.signal(signal.SIGHUP)
                d.wait_stderr(refusal, start=first.index + 1)
                reply = self.ask()
                self.assertIsNotNone(reply, "no reply after a reload of %s" % name)
                self.assertEqual(reply.yiaddr, w.client.addr)
        self.assertEqual(d.count_stderr(r"read \d+ entries"), 1, d.stderr)
        # A regular file in its place again is read.
        w.config_path.unlink()
        w.write_config(self.client_entry())
        start = len(d.stderr)
        d.signal(signal.SIGHUP)
        d.wait_stderr(r"read 1 entries \(1 hosts\)", start=start)
        self.assertTrue(d.alive())


class ClientText(HostileCase):
    def test_control_octets_in_client_text_cannot_forge_report_lines(self):
        w = self.world
        w.write_config(self.client_entry())
        d = w.start(mode="inetd", debug=3)
        d.wait_stderr(r"read 1 entries")
        forged = b"x\nin.corvane: error(3):  forged\x1b[2J\\"
        self.assertIsNone(self.ask(sname=forged, timeout=0.3))
        d.barrier()
        self.assertFalse([line for line in d.stderr if "forged" in line and
                          not line.startswith("in.corvane: info(6):   ignoring request")],
                         d.stderr)
        self.assertEqual(d.count_stderr(
            re.escape(r"ignoring request for server x\012in.corvane: error(3):  "
                      r"forged\033[2J\134 from client")), 1, d.stderr)


class DumpFile(HostileCase):
    def test_dump_replaces_its_file_whole(self):
        w = self.world
        w.write_config(self.client_entry())
        w.dump_path.write_text("the previous dump\n")
        d = w.start(mode="inetd", debug=3)
        with open(w.dump_path) as reader:
            d.signal(signal.SIGUSR1)
            d.wait_stderr(re.escape('dumped 1 entries to "%s".' % w.dump_path))
            d.wait_stderr(re.escape('dumped 0 unknown clients to "%s.unknown".' % w.dump_path))
            # A reader of the previous dump reads all of it, never half of
            # the new one.
            self.assertEqual(reader.read(), "the previous dump\n")
        self.assertIn("client1:", w.dump_path.read_text())
        self.assertEqual(os.stat(w.dump_path).st_mode & 0o777, 0o644 & ~current_umask())
        self.assertEqual(sorted(os.listdir(w.tmp)).count(w.dump_path.name), 1)
        self.assertEqual([n for n in os.listdir(w.tmp) if n.startswith(w.dump_path.name + ".")],
                         [w.dump_path.name + ".unknown"])

    def test_dump_is_no_more_open_than_the_configuration(self):
        w = self.world
        w.write_config(self.client_entry())
        os.chmod(w.config_path, 0o600)
        d = w.start(mode="inetd", debug=3)
        d.signal(signal.SIGUSR1)
        d.wait_stderr(re.escape('dumped 1 entries to "%s".' % w.dump_path))
        self.assertEqual(os.stat(w.dump_path).st_mode & 0o777, 0o600)

    def test_file_of_another_user_is_not_written(self):
        w = self.world
        w.write_config(self.client_entry())
        w.dump_path.write_text("theirs\n")
        os.chown(w.dump_path, 4242, 4242)
        d = w.start(mode="inetd", debug=0)
        d.signal(signal.SIGUSR1)
        record = d.wait_syslog('^error opening "%s": belongs to another user$'
                               % re.escape(str(w.dump_path)))
        self.assertEqual(record.priority, LOG_DAEMON | LOG_ERR)
        self.assertEqual(w.dump_path.read_text(), "theirs\n")
        self.assertEqual(os.stat(w.dump_path).st_uid, 4242)
        self.assertIsNotNone(self.ask(), "no reply after the refused dump")


class TwoSegments(HostileCase):
    """A server on two segments, A (the world's first client link) and B,
    and an attacker on A that sends from port 67, as a server would."""

    def setUp(self):
        super().setUp()
        w = self.world
        self.a = w.client
        self.b = w.add_client()
        self.attacker = w.client_socket(port=67)
        # Everything that could reach either segment's clients or servers.
        self.catchers = {
            "A:68": w.client_socket(port=68),
            "B:68": w.client_socket(port=68, ns=self.b.ns),
            "B:67": w.client_socket(port=67, ns=self.b.ns),
        }

    @staticmethod
    def net(link):
        return link.addr.rsplit(".", 1)[0]

    def caught(self, timeout=0.3):
        """{catcher: [replies]} of the BOOTREPLYs that arrived, after a
        barrier (a client's own broadcast request may come back to B:67)."""
        self.daemon.barrier()
        found = {}
        deadline = time.monotonic() + timeout
        for name, sock in self.catchers.items():
            while True:
                got = self.world.receive(sock, timeout=max(0, deadline - time.monotonic()))
                if got is None:
                    break
                if not isinstance(got, tuple) and got.op == 2:
                    found.setdefault(name, []).append(got)
        return found

    def forged_ack(self, **fields):
        """A DHCPACK naming the attacker as router and name server."""
        attacker = socket.inet_aton(self.a.addr)
        vend = bytes([53, 1, 5, 3, 4]) + attacker + bytes([6, 4]) + attacker + b"\xff"
        fields.setdefault("chaddr", self.b.mac)
        return bootp_message(op=2, vend=vend, **fields)

    def flood(self, next_datagram, per_tick):
        """Sends next_datagram() to the server from a socket on A, per_tick
        of them every 10 ms, until the function it returns is called."""
        w = self.world
        stop = threading.Event()
        sock = w.client_socket(port=0)

        def run():
            while not stop.is_set():
                for _ in range(per_tick):
                    sock.sendto(next_datagram(), (w.server.addr, 67))
                time.sleep(0.01)

        thread = threading.Thread(target=run, daemon=True)
        thread.start()

        def end():
            stop.set()
            thread.join(2)
        return end

    def replied(self, sock, xid, timeout):
        """Whether a reply of transaction xid reaches sock within timeout."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = self.world.receive(sock, timeout=max(0, deadline - time.monotonic()))
            if got is not None and not isinstance(got, tuple) and got.xid == xid:
                return True
        return False

    def test_replies_pass_only_for_requests_heard_on_the_gateway_interface(self):
        w, a, b = self.world, self.a, self.b
        w.write_config("")
        self.daemon = d = w.start(mode="inetd", debug=3)
        directed = self.net(b) + ".255"
        # Forged answers to nothing anyone asked, aimed at segment B.
        for case, fields in (("to the client", dict(ciaddr=b.addr, yiaddr=b.addr)),
                             ("to B's directed broadcast", dict(ciaddr=directed)),
                             ("as a limited broadcast on B", dict(yiaddr=b.addr))):
            with self.subTest(case):
                w.send(self.attacker, self.forged_ack(xid=0x4141, giaddr=b.peer, **fields),
                       to=w.server.addr)
                self.assertEqual(self.caught(), {}, "the forged reply was passed on")
        self.assertEqual(d.count_stderr(r"answers no request heard"), 3)

        # A client on B asks; no entry here answers it, another server does:
        # that reply is passed on, once.
        client = self.catchers["B:68"]
        w.send(client, bootp_message(xid=0x5151, chaddr=b.mac), to="broadcast")
        answer = self.forged_ack(xid=0x5151, giaddr=b.peer, yiaddr=b.addr)
        w.send(self.attacker, answer, to=w.server.addr)
        found = self.caught(timeout=1.0)
        self.assertEqual(list(found), ["B:68"], found)
        self.assertEqual([m.xid for m in found["B:68"]], [0x5151])
        w.send(self.attacker, answer, to=w.server.addr)
        self.assertEqual(self.caught(), {}, "a second reply to one request was passed on")

        # The request was heard on B: a reply naming the A interface, or
        # another transaction or client, is not its answer.
        w.send(client, bootp_message(xid=0x6161, chaddr=b.mac), to="broadcast")
        for case, fields in (("gateway on A", dict(xid=0x6161, giaddr=a.peer, yiaddr=a.addr)),
                             ("other xid", dict(xid=0x6162, giaddr=b.peer, yiaddr=b.addr)),
                             ("other client", dict(xid=0x6161, giaddr=b.peer, yiaddr=b.addr,
                                                   chaddr=bytes([2, 0, 0x5e, 7, 7, 7])))):
            with self.subTest(case):
                w.send(self.attacker, self.forged_ack(**fields), to=w.server.addr)
                self.assertEqual(self.caught(), {}, "passed on")

    def test_an_answer_from_the_clients_own_segment_is_a_neighbours(self):
        w, b = self.world, self.b
        w.write_config("")
        self.daemon = d = w.start(mode="inetd", debug=3)
        client, neighbour = self.catchers["B:68"], self.catchers["B:67"]
        w.send(client, bootp_message(xid=0x7171, chaddr=b.mac), to="broadcast")
        # A host on B heard the broadcast and answers through the server,
        # as if the server had relayed the request.
        answer = self.forged_ack(xid=0x7171, giaddr=b.peer, yiaddr=b.addr)
        w.send(neighbour, answer, to=b.peer)
        self.assertEqual(self.caught(), {}, "the neighbour's answer was passed on")
        self.assertEqual(d.count_stderr(r"came from its own network"), 1)
        # The real server, on another segment, still has its answer passed on.
        w.send(self.attacker, answer, to=w.server.addr)
        found = self.caught(timeout=1.0)
        self.assertEqual(list(found), ["B:68"], found)
        self.assertEqual([m.xid for m in found["B:68"]], [0x7171])

    def test_a_flood_on_one_segment_evicts_no_request_heard_on_another(self):
        w, b = self.world, self.b
        w.write_config("")
        self.daemon = d = w.start(mode="inetd", debug=0)
        # Unknown requests from A, about 5000 a second: the heard table turns
        # over several times while each answer below is on its way.
        template = bytearray(bootp_message(chaddr=bytes([2, 0, 0x5e, 9, 9, 9])))
        sent = [0]

        def unknown():
            sent[0] += 1
            template[4:8] = struct.pack("!I", sent[0])    # xid
            template[30:34] = struct.pack("!I", sent[0])  # the last four octets of chaddr
            return template

        end = self.flood(unknown, 50)
        client = self.catchers["B:68"]
        passed = 0
        try:
            time.sleep(0.5)
            for i in range(6):
                xid = 0x8000 + i
                w.send(client, bootp_message(xid=xid, chaddr=b.mac), to="broadcast")
                time.sleep(0.5)  # another server takes its time
                w.send(self.attacker, self.forged_ack(xid=xid, giaddr=b.peer, yiaddr=b.addr),
                       to=w.server.addr)
                passed += self.replied(client, xid, 1.0)
        finally:
            end()
        self.assertEqual(passed, 6, "answers passed on during the flood")
        # What the flood evicted is counted, beside the dump.
        d.signal(signal.SIGUSR1)
        line = d.wait_syslog(r"^counters: ")
        evicted = int(re.search(r"(\d+) heard requests evicted$", line.text).group(1))
        self.assertGreater(evicted, 1000)

    def test_broadcast_and_multicast_addresses_get_no_reply(self):
        w, a, b = self.world, self.a, self.b
        # The attacker asks as a listed client, and for an address on B.
        w.write_config(self.client_entry() +
                       "..netb:ip=%s.0:sm=255.255.255.0:\n" % self.net(b))
        self.daemon = w.start(mode="inetd", debug=3)
        tail = bytes(range(256)) * 4
        cases = [
            ("giaddr limited broadcast", dict(giaddr="255.255.255.255", chaddr=a.mac)),
            ("giaddr multicast", dict(giaddr="224.0.0.1", chaddr=a.mac)),
            ("giaddr B's directed broadcast", dict(giaddr=self.net(b) + ".255", chaddr=a.mac)),
            ("giaddr B's network", dict(giaddr=self.net(b) + ".0", chaddr=a.mac)),
            ("ciaddr B's directed broadcast", dict(ciaddr=self.net(b) + ".255")),
            ("ciaddr B's network", dict(ciaddr=self.net(b) + ".0")),
            ("ciaddr limited broadcast", dict(ciaddr="255.255.255.255")),
            ("ciaddr multicast", dict(ciaddr="239.1.2.3")),
        ]
        for case, fields in cases:
            with self.subTest(case):
                request = bootp_message(**fields) + tail
                w.send(self.attacker, request, to=w.server.addr)
                self.assertEqual(self.caught(), {}, "a reply went to %s" % case)
        # A plain request of the same client is still answered.
        w.send(self.attacker, bootp_message(chaddr=a.mac), to=w.server.addr)
        found = self.caught(timeout=1.0)
        self.assertIn("A:68", found)

    def test_a_flood_of_unanswered_names_from_one_source_starves_no_other(self):
        w, a, b = self.world, self.a, self.b
        names = {"nvx-b%d.corvane.test" % i: b.addr for i in range(10)}
        server = NameServer(w, names)
        self.addCleanup(server.close)
        w.write_config("..netb:ip=%s.0:sm=255.255.255.0:\n" % self.net(b))
        self.daemon = w.start(mode="inetd", debug=0, resolv="nameserver %s\n" % NAME_SERVER)
        # Names nobody answers, about 1500 a second, from the attacker on A:
        # more than the resolver's questions hold while they wait.
        rng = random.Random(22)
        template = bytearray(bootp_message(chaddr=bytes([2, 0, 0x5e, 1, 2, 3]),
                                           vend=norvalix("f00000000.corvane.test")))
        at = template.index(b"f00000000") + 1

        def unanswered():
            template[at:at + 8] = b"%08x" % rng.getrandbits(32)
            return template

        end = self.flood(unanswered, 15)
        client = self.catchers["B:68"]
        answered = 0
        try:
            # A time-out, not a state: longer than a question may stay out.
            time.sleep(3.0)
            for i, name in enumerate(names):
                w.send(client, bootp_message(chaddr=b.mac, xid=0xB000 + i, vend=norvalix(name)),
                       to="broadcast")
                answered += self.replied(client, 0xB000 + i, 2.0)
        finally:
            end()
        self.assertEqual(answered, len(names), "clients behind B answered during the flood")
        self.assertTrue(self.daemon.alive())

    def test_forged_relay_addresses_make_no_sources_of_their_own(self):
        w, a, b = self.world, self.a, self.b
        # The relay agent is a host on B (its requests come from B's
        # address, and so do its clients' replies); its clients' names,
        # and three of the attacker's, are answered.
        relayed = {"nvx-r%d.corvane.test" % i: self.net(b) + ".%d" % (100 + i) for i in range(16)}
        own = {"nvx-a%d.corvane.test" % i: self.net(a) + ".%d" % (100 + i) for i in range(3)}
        server = NameServer(w, dict(relayed, **own), delay=0.2)
        self.addCleanup(server.close)
        w.write_config("..neta:ip=%s.0:sm=255.255.255.0:\n..netb:ip=%s.0:sm=255.255.255.0:\n"
                       % (self.net(a), self.net(b)))
        self.daemon = d = w.start(mode="inetd", debug=0, resolv="nameserver %s\n" % NAME_SERVER)
        # 300 names nobody answers from the attacker on A, each with a relay
        # address of its own; paced, so the socket's queue drops none.
        rng = random.Random(34)
        for i in range(300):
            if i % 25 == 0:
                time.sleep(0.02)
            forged = "10.%d.%d.%d" % (rng.randrange(64, 128), rng.randrange(256), rng.randrange(1, 255))
            w.send(self.attacker, bootp_message(chaddr=bytes([2, 0, 0x5e, 3, i >> 8, i & 255]),
                                                giaddr=forged, xid=0xF000 + i,
                                                vend=norvalix("nvx-x%d.corvane.test" % i)),
                   to=w.server.addr)
        relay = self.catchers["B:67"]
        for i, name in enumerate(relayed):
            w.send(relay, bootp_message(chaddr=bytes([2, 0, 0x5e, 4, 0, i]), giaddr=b.addr,
                                        xid=0xB000 + i, vend=norvalix(name)), to=b.peer)
        # Clients that share the attacker's address, whose names are
        # answered at once.
        for i, name in enumerate(own):
            w.send(self.attacker, bootp_message(chaddr=bytes([2, 0, 0x5e, 5, 0, i]),
                                                xid=0xA000 + i, vend=norvalix(name)),
                   to=w.server.addr)
        wanted = {("B:67", 0xB000 + i) for i in range(16)} | {("A:68", 0xA000 + i)
                                                                for i in range(3)}
        seen = set()
        deadline = time.monotonic() + 3.0
        while time.monotonic() < deadline and not wanted <= seen:
            for name in ("B:67", "A:68"):
                got = w.receive(self.catchers[name], timeout=0.05)
                if got is not None and not isinstance(got, tuple) and got.op == 2:
                    seen.add((name, got.xid))
        self.assertEqual(sorted(wanted - seen), [], "clients left unanswered")
        self.assertTrue(d.alive())


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


if __name__ == "__main__":
    run_tests()
