"""What a hostile client or a planted file can do to the real daemon: each
test sends the datagram or plants the file and shows that nothing follows
from it but the daemon's own refusal."""

import os
import re
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from world import LOG_DAEMON, World, bootp_message, report_line, run_tests  # noqa: E402

LOG_ERR = 3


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
            sock = w.client_socket(port=68)
        fields.setdefault("chaddr", w.client.mac)
        w.send(sock, bootp_message(**fields))
        return w.receive(sock, timeout=timeout)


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
        reply = self.ask()
        self.assertIsNotNone(reply, "the completed file was not read")
        self.assertEqual(reply.yiaddr, w.client.addr)
        d.wait_stderr(r"read 1 entries \(1 hosts\)")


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
            # A reader of the previous dump reads all of it, never half of
            # the new one.
            self.assertEqual(reader.read(), "the previous dump\n")
        self.assertIn("client1:", w.dump_path.read_text())
        self.assertEqual(os.stat(w.dump_path).st_mode & 0o777, 0o644 & ~current_umask())
        self.assertEqual(sorted(os.listdir(w.tmp)).count(w.dump_path.name), 1)
        self.assertFalse([n for n in os.listdir(w.tmp) if n.startswith(w.dump_path.name + ".")])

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


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


if __name__ == "__main__":
    run_tests()
