"""The host directories of the real daemon: files that appear, are rewritten,
renamed over and removed in the directory beside the configuration file are
served on the next request, through inotify, without the rest being read;
and hosts put through the control socket land as files of the put
directory, are served at once, outlive a restart and are deleted again."""

import json
import os
import re
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_control import ctl_binary  # noqa: E402
from world import SLOW, World, bootp_message, run_tests  # noqa: E402

TEMPLATE = ".t:sm=255.255.255.0:"
# Hardware addresses of hosts that never ask: they are looked at by name.
MAIN_MAC = "02CF00000A01"
OTHER_MAC = "02CF00000A02"
FIXED_MAC = "02CF00000A03"
# Names the reader of a directory passes over, each with a host that would
# be found by its name if it were read.
SKIPPED = [".hidden", "backup~", "old.dpkg-old", "new.dpkg-new", "dist.dpkg-dist",
           "editing.tmp"]


def dotted(ha):
    """A hardware address as the daemon's reports write it."""
    return ".".join(ha[i:i + 2] for i in range(0, len(ha), 2)).upper()


def listing(directory):
    """The names in a directory, none when it is not there."""
    return sorted(os.listdir(directory)) if os.path.isdir(directory) else []


class HostFiles(unittest.TestCase):
    def setUp(self):
        """A world whose main file has the template .t and a host m; the
        daemon runs at debug level 3 with a control socket."""
        self.world = w = World()
        self.addCleanup(w.close)
        self.main = str(w.config_path)
        self.dir = w.tmp / "bootptab.d"
        self.control = str(w.tmp / "control")
        self.options = ["-C", self.control]
        self.sock = w.client_socket(port=68)
        self.xid = 0x4400
        self.daemon = None
        w.write_config(TEMPLATE + "\nm:tc=.t:ha=%s:ip=10.1.0.1:\n" % MAIN_MAC)

    def restart(self):
        """Starts the daemon, or stops it and starts it again."""
        if self.daemon:
            self.daemon.stop()
        self.daemon = self.world.start(mode="inetd", debug=3, options=self.options)
        return self.daemon

    def host(self, name, ha=None, ip=None, bf=None):
        """An entry line for a host on template .t."""
        w = self.world
        return "%s:tc=.t:ha=%s:ip=%s:%s\n" % (name, ha or w.client.ha, ip or w.client.addr,
                                              "bf=%s:" % bf if bf else "")

    def boot_file(self):
        """The boot file of the reply to one request for the client's own
        address, or None when none comes (the request handled for sure)."""
        w, d = self.world, self.daemon
        self.xid += 1
        w.send(self.sock, bootp_message(chaddr=w.client.mac, xid=self.xid))
        d.barrier()
        while True:
            reply = w.receive(self.sock, timeout=0.3)
            if reply is None:
                return None
            if reply.xid == self.xid:
                return reply.file

    def ask(self, request):
        """One raw JSON request line on the control socket and its answer."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(30 * SLOW)
            s.connect(self.control)
            s.sendall(json.dumps(request).encode() + b"\n")
            return json.loads(s.makefile("rb").readline())

    def ctl(self, *args, stdin=None):
        """corvane-ctl --json on the world's socket: (status, answer)."""
        done = subprocess.run([ctl_binary(), "-s", self.control, "--json"] + list(args),
                              input=stdin, capture_output=True, text=True, timeout=30 * SLOW)
        return done.returncode, json.loads(done.stdout) if done.stdout else done.stderr

    def file_of(self, name):
        """The file and line an entry was read from, or None."""
        answer = self.ask({"request": "host-get", "key": name})
        return (answer["host"]["file"], answer["host"]["line"]) if answer.get("ok") else None


class Directory(HostFiles):
    def test_changes_in_the_directory_are_served_on_the_next_request(self):
        w, d = self.world, self.restart()
        # No directory at the start: no error, and the client is unknown.
        self.assertIsNone(self.boot_file())
        self.assertEqual(d.count_stderr(r"error\(3\)"), 0, d.stderr)
        f_d = str(self.dir)
        c, dup = f_d + "/10-c", f_d + "/20-dup"

        def appear(path, text):
            # As a package or a configuration tool puts a file in place.
            staged = os.path.join(os.path.dirname(path), "." + os.path.basename(path) + ".x.tmp")
            with open(staged, "w") as f:
                f.write(text)
            os.rename(staged, path)

        def made_directory():
            # Made elsewhere and moved into place whole, with the names the
            # reader passes over, a subdirectory, and one host.
            stage = w.tmp / "staged.d"
            stage.mkdir()
            for i, name in enumerate(SKIPPED):
                (stage / name).write_text(self.host("skipped%d" % i, "02CF00000B%02X" % i,
                                                    "10.1.1.%d" % (i + 1)))
            (stage / "sub").mkdir()
            (stage / "00-other").write_text(self.host("other", OTHER_MAC, "10.1.0.2"))
            os.rename(stage, self.dir)

        def written():
            with open(c, "w") as f:
                f.write(self.host("c", bf="first"))

        def renamed_over():
            appear(c, self.host("c", bf="second"))

        def duplicates():
            appear(dup, self.host("c2", bf="dup") + self.host("d2", "02CF00000A04", "10.1.0.4")
                   + self.host("m2", MAIN_MAC, "10.1.0.5"))

        def skipped_ones_not_read(lines):
            self.assertEqual(self.file_of("other"), (f_d + "/00-other", 1))
            for i, name in enumerate(SKIPPED):
                self.assertIsNone(self.file_of("skipped%d" % i), name)

        def both_files_named(lines):
            # The earlier holders stay, the rest of the file is read.
            for line, mac, held in ((1, w.client.ha, c + ":1"), (3, MAIN_MAC, self.main + ":2")):
                report = "duplicate Ethernet address: %s (%s:%d, held by %s)" % (
                    dotted(mac), dup, line, held)
                self.assertTrue([l for l in lines if l.endswith(report)],
                                "%r not in\n%s" % (report, "\n".join(lines)))
            self.assertEqual(self.file_of("c"), (c, 1))
            self.assertEqual(self.file_of("m"), (self.main, 2))
            self.assertEqual(self.file_of("d2"), (dup, 2))

        def all_gone(lines):
            self.assertIsNone(self.file_of("d2"))
            self.assertEqual(self.file_of("other"), (f_d + "/00-other", 1))

        # Each step: what it does, the change the daemon reports (the file's
        # own, or a read of everything where the winner of an address
        # changes), the client's boot file after it, and what else holds
        # (given the step's report lines).
        read_one = r'read %d entries( \(\d+ hosts\))? from "%s"$'
        removed = r'removed %d entries of "%s"$'
        whole = r'read \d+ entries \(\d+ hosts\) from "%s"$' % re.escape(self.main)
        steps = [
            ("directory made", made_directory, read_one % (1, re.escape(f_d + "/00-other")),
             None, skipped_ones_not_read),
            ("file written", written, read_one % (1, re.escape(c)), "first", None),
            ("renamed over", renamed_over, read_one % (1, re.escape(c)), "second", None),
            ("later duplicates", duplicates, read_one % (1, re.escape(dup)), "second",
             both_files_named),
            # The later file's entry is the one a whole read now gives.
            ("holder removed", lambda: os.unlink(c),
             "%s|%s" % (removed % (1, re.escape(c)), whole), "dup", None),
            ("removed", lambda: os.unlink(dup), removed % (2, re.escape(dup)), None, all_gone),
            # The directory moved away takes its hosts along; moved back, they return.
            ("directory moved away", lambda: os.rename(self.dir, w.tmp / "away.d"),
             removed % (1, re.escape(f_d + "/00-other")), None,
             lambda lines: self.assertIsNone(self.file_of("other"))),
            ("directory moved back", lambda: os.rename(w.tmp / "away.d", self.dir),
             read_one % (1, re.escape(f_d + "/00-other")), None,
             lambda lines: self.assertEqual(self.file_of("other"), (f_d + "/00-other", 1))),
        ]
        for what, action, change, boot_file, then in steps:
            with self.subTest(step=what):
                start = len(d.stderr)
                action()
                found = d.wait_stderr(change, start=start)
                if re.search(whole, found.line):
                    # A whole load is put in place by the loop once it is read.
                    d.wait_idle(every_thread=True)
                else:
                    # Only the changed file was read, and it is served at once.
                    lines = d.stderr[start:]
                    self.assertFalse([l for l in lines if 'reading new "' in l], lines)
                self.assertEqual(self.boot_file(), boot_file)
                lines = d.stderr[start:]
                # No temporary file of the editor's was ever read.
                self.assertFalse([l for l in lines if ".x.tmp" in l], lines)
                if then:
                    then(lines)
        self.assertTrue(d.alive())


class PutDirectory(HostFiles):
    def test_a_host_put_is_served_outlives_a_restart_and_is_deleted(self):
        w = self.world
        # Not there yet: the first put makes it.
        puts = w.tmp / "hosts.d"
        self.options += ["-H", str(puts)]
        self.dir.mkdir()
        fixed = str(self.dir / "50-fixed")
        with open(fixed, "w") as f:
            f.write(self.host("f", FIXED_MAC, "10.1.0.3"))
        d = self.restart()
        self.assertEqual(self.file_of("f"), (fixed, 1))
        self.assertIsNone(self.boot_file())

        # Refused: the answer tells why, and nothing is written or served.
        refusals = [
            ("bad symbol", self.host("p", bf="x").replace("bf=x:", "xx=1:"),
             {"kind": "refusal", "line": 1, "entry": "p", "symbol": "xx",
              "message": 'in entry named "p", symbol "xx": unknown symbol'}, None),
            ("address held by the main file", self.host("p", MAIN_MAC, "10.1.0.9"),
             {"kind": "duplicate", "line": 1, "entry": "p", "symbol": "ha"}, None),
            ("address held by the directory", self.host("p", FIXED_MAC, "10.1.0.9"),
             {"kind": "duplicate", "line": 1, "entry": "p", "symbol": "ha"}, None),
            ("name of the main file", self.host("m"), None,
             'host "m" is in %s:2; change it there' % self.main),
            ("name of the directory", self.host("f"), None,
             'host "f" is in %s:1; change it there' % fixed),
            ("two entries", self.host("p") + self.host("q", OTHER_MAC, "10.1.0.2"), None, None),
            ("no entry", "# nothing\n", None, None),
            ("a name that is a path", self.host("../p"), None, None),
            ("a template", ".p:bf=x:\n", None, None),
        ]
        for what, entry, report, error in refusals:
            with self.subTest(refused=what):
                answer = self.ask({"request": "host-put", "entry": entry})
                self.assertIs(answer["ok"], False, answer)
                if report:
                    self.assertTrue(any(report.items() <= r.items() for r in answer["reports"]),
                                    answer)
                if error:
                    self.assertEqual(answer["error"], error)
                self.assertEqual(listing(puts), [])
                self.assertIsNone(self.boot_file())
                self.assertIsNone(self.file_of("p"))
                self.assertEqual(self.file_of("m"), (self.main, 2))
        # corvane-ctl says the same, with status 1.
        code, answer = self.ctl("host-put", self.host("p", bf="x").replace("bf=x:", "xx=1:"))
        self.assertEqual(code, 1)
        self.assertIs(answer["ok"], False)

        # Put: served before the answer comes, as an ordinary file.
        path = str(puts / "p")
        entry = self.host("p", bf="put1")
        code, answer = self.ctl("host-put", entry)
        self.assertEqual((code, answer["ok"], answer["file"], answer["replaced"]),
                         (0, True, path, False), answer)
        self.assertEqual(self.boot_file(), "put1")
        with open(path) as f:
            lines = f.read().splitlines()
        self.assertIn(entry.strip(), lines)
        got = self.ask({"request": "host-get", "key": "p"})["host"]
        self.assertEqual((got["file"], got["line"], got["template"]),
                         (path, lines.index(entry.strip()) + 1, ".t"))
        # Again, from standard input: replaced.
        code, answer = self.ctl("host-put", stdin=self.host("p", bf="put2"))
        self.assertEqual((code, answer["ok"], answer["replaced"]), (0, True, True), answer)
        self.assertEqual(self.boot_file(), "put2")
        self.assertEqual(listing(puts), ["p"])

        # A restart reads it again.
        d = self.restart()
        self.assertEqual(self.boot_file(), "put2")
        self.assertEqual(self.file_of("p")[0], path)

        # Delete: only a host file of the put directory.
        for name, error in (
                ("m", 'host "m" is in %s:2, not a host file of the put directory' % self.main),
                ("f", 'host "f" is in %s:1, not a host file of the put directory' % fixed),
                ("nobody", 'no host file for "nobody"')):
            with self.subTest(delete=name):
                self.assertEqual(self.ask({"request": "host-delete", "name": name}),
                                 {"ok": False, "error": error})
        self.assertEqual(self.file_of("f"), (fixed, 1))
        code, answer = self.ctl("host-delete", "p")
        self.assertEqual((code, answer["ok"], answer["file"]), (0, True, path), answer)
        self.assertFalse(os.path.exists(path))
        self.assertIsNone(self.boot_file())
        self.assertIsNone(self.file_of("p"))
        self.assertEqual(listing(puts), [])
        self.assertEqual(self.ctl("host-delete", "p")[0], 1)
        self.assertTrue(d.alive())


if __name__ == "__main__":
    run_tests()
