"""The database dump that SIGUSR1 asks of the real daemon."""

import os
import re
import signal
import unittest

from world import LOG_DAEMON, World, bootp_message, report_line, run_tests

LOG_ERR = 3
LEGEND_LENGTH = 894
TIME_LINE = r"# Dump taken \w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}\n"


def header_pattern(path):
    return re.escape("\n# in.corvane 2.3.5\n# %s: dump of bootp server database.\n" % path) \
        + TIME_LINE


def records(body):
    """The records of a dump body, each with its continuation lines, sorted."""
    found, record = [], ""
    for line in body.splitlines(keepends=True):
        record += line
        if not line.endswith("\\\n"):
            found.append(record)
            record = ""
    return sorted(found)


def dumped(path, count):
    return "^" + re.escape(report_line(6, 'dumped %d entries to "%s".' % (count, path))) + "$"


class Dump(unittest.TestCase):
    def serves(self, w, d):
        """The daemon still answers its client."""
        s = w.client_socket(port=68)
        w.send(s, bootp_message(chaddr=w.client.mac, xid=0xD0D0))
        reply = w.receive(s, timeout=3)
        self.assertIsNotNone(reply, "no reply after the dump")
        self.assertEqual((reply.op, reply.xid, reply.yiaddr), (2, 0xD0D0, w.client.addr))

    def test_sigusr1_writes_the_database(self):
        with World() as w:
            w.write_config(".site:sm=255.255.255.0:hn:\n"
                           "client1:tc=.site:ha=%s:ip=%s:\n" % (w.client.ha, w.client.addr))
            d = w.start(mode="inetd", debug=3)
            d.wait_idle()  # the catchers are installed once the loop waits
            # A stale, longer file is replaced, not written over in place.
            w.dump_path.write_text("x" * 5000)
            d.signal(signal.SIGUSR1)
            d.wait_stderr(dumped(w.dump_path, 2))
            text = w.dump_path.read_text()
            self.assertRegex(text, "^" + header_pattern(w.dump_path))
            body = text[re.match(header_pattern(w.dump_path), text).end() + LEGEND_LENGTH:]
            mac = ".".join("%02X" % b for b in w.client.mac)
            self.assertEqual(records(body), sorted([
                ".site:\\\n\t:hn:\\\n\t:sm=255.255.255.0:\n",
                "client1:\\\n\t:hn:\\\n\t:ht=1:ha=%s:\\\n\t:ip=%s:\\\n"
                "\t:sm=255.255.255.0:\n" % (mac, w.client.addr),
            ]))
            self.serves(w, d)

    def test_empty_database_gives_header_and_legend_only(self):
        with World() as w:
            w.write_config("# nothing here\n")
            d = w.start(mode="inetd", debug=3)
            d.wait_idle()  # the catchers are installed once the loop waits
            d.signal(signal.SIGUSR1)
            d.wait_stderr(dumped(w.dump_path, 0))
            text = w.dump_path.read_text()
            head = re.match(header_pattern(w.dump_path), text)
            self.assertIsNotNone(head, text)
            legend = text[head.end():]
            self.assertEqual(len(legend.encode()), LEGEND_LENGTH)
            self.assertTrue(legend.startswith("#\n# Legend:\t(see bootptab.5)\n"))
            self.assertTrue(legend.endswith("#\tTn -- generic option tag n\n\n"))

    def test_refused_dump_path_is_reported_and_the_daemon_serves_on(self):
        cases = [
            # (what, plant(world) -> dump path, reason in the report)
            ("planted symbolic link", self.plant_symlink, "is a symbolic link"),
            ("missing directory", lambda w: w.tmp / "absent" / "corvane.dump",
             "No such file or directory"),
        ]
        for what, plant, reason in cases:
            # Debug level 0: the system log is the only place the refusal shows.
            with self.subTest(what), World() as w:
                w.write_config("client1:ha=%s:ip=%s:\n" % (w.client.ha, w.client.addr))
                path = plant(w)
                d = w.start(mode="inetd", debug=0, operands=[str(w.config_path), str(path)])
                d.wait_idle()  # the catchers are installed once the loop waits
                for _ in range(2):
                    d.signal(signal.SIGUSR1)
                    record = d.wait_syslog('^error opening "%s": %s$'
                                           % (re.escape(str(path)), reason))
                    self.assertEqual(record.priority, LOG_DAEMON | LOG_ERR)
                    d.wait_idle()
                self.assertTrue(d.alive())
                # The unknown-client file beside it has refusals of its own.
                self.assertEqual(len([r for r in d.syslog
                                      if r.text.startswith('error opening "%s":' % path)]), 2)
                if what == "planted symbolic link":
                    self.assertEqual((w.tmp / "precious").read_text(), "precious\n")
                else:
                    self.assertFalse((w.tmp / "absent").exists())
                self.serves(w, d)

    @staticmethod
    def plant_symlink(w):
        target = w.tmp / "precious"
        target.write_text("precious\n")
        os.symlink(target, w.dump_path)
        return w.dump_path


if __name__ == "__main__":
    run_tests()
