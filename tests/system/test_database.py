"""Loading and re-loading the host database, seen through the real daemon."""

import os
import re
import signal
import unittest

from world import World, bootp_message, report_line, run_tests


def reading(path, new):
    return report_line(6, 'reading %s"%s"' % ("new " if new else "", path))


def read_count(entries, hosts, path):
    return report_line(6, 'read %d entries (%d hosts) from "%s"' % (entries, hosts, path))


class DatabaseCase(unittest.TestCase):
    """One world per test; the daemon runs under inetd at debug level 3."""

    def setUp(self):
        self.world = World()
        self.addCleanup(self.world.close)
        self.path = str(self.world.config_path)
        self.sock = self.world.client_socket(port=68)

    def start(self, config, **kwargs):
        self.world.write_config(config)
        self.daemon = self.world.start(mode="inetd", debug=3, **kwargs)
        return self.daemon

    def request(self, chaddr=b"\x08\x00\x20\x01\x59\xc3"):
        self.world.send(self.sock, bootp_message(op=1, chaddr=chaddr))

    def wait_line(self, line, start=0, timeout=5.0):
        return self.daemon.wait_stderr("^" + re.escape(line) + "$", timeout, start).index

    def readings(self):
        return self.daemon.count_stderr(r'info\(6\):   reading (new )?"')


class Loading(DatabaseCase):
    def test_refused_entries_are_reported_by_name(self):
        d = self.start(
            ".good:bf=vmunix:\n"
            "bad1:bf:\n"
            "bad2:xx=1:\n"
            "bad3:ip=:\n"
            "bad4:hd=tftpboot:\n"
            "bad5:ht=8:\n"
            "bad6:to=east:\n"
            "bad7:ha=0800:\n"
            "bad8:T129=01\n"
            "bad9:bfx=vmunix:\n"
            "bad10:bf=vmunix:ip=10.0.0.1:gw=:\n"
            ".also:hd=/tftpboot:\n")
        self.wait_line(read_count(2, 0, self.path))
        refused = [line for line in d.stderr if "in entry named" in line]
        expected = [
            ("bad1", "bf", "bad syntax"),
            ("bad2", "xx", "unknown symbol"),
            ("bad3", "ip", "bad INET address"),
            ("bad4", "hd", "bad pathname (need leading '/')"),
            ("bad5", "ht", "bad HW address type"),
            ("bad6", "to", "bad longword value"),
            ("bad7", "ha", "bad hardware address"),
            ("bad8", "T129", "bad syntax"),
            ("bad9", "bf", "bad syntax"),
            ("bad10", "gw", "bad syntax"),
        ]
        self.assertEqual(refused, [
            report_line(3, 'in entry named "%s", symbol "%s": %s' % e) for e in expected])

    def test_names_resolve_through_the_worlds_hosts_file(self):
        w = self.world
        w.hosts = {"client1": w.client.addr, "alpha": "10.99.0.7"}
        d = self.start(
            "client1:ha=%s:\n"
            "alpha:ha=0800200159C3:sm=255.255.0.0:\n"
            "ghost:ha=0800200159C4:\n"
            ".dummy:ha=0800200159C5:\n" % w.client.ha)
        self.wait_line(read_count(4, 2, self.path))
        self.assertIn(report_line(3, "can not get IP addr for ghost"), d.stderr)
        self.assertIn(report_line(3, "(dummy names should start with '.'"), d.stderr)
        self.assertEqual(d.count_stderr("can not get IP addr for"), 1)

    def test_resolved_address_is_given_to_the_client(self):
        # Needs request processing: the reply carries the address from /etc/hosts.
        w = self.world
        w.hosts = {"client1": w.client.addr}
        self.start("client1:ha=%s:\n" % w.client.ha)
        self.request(chaddr=w.client.mac)
        reply = w.receive(self.sock, timeout=3)
        self.assertIsNotNone(reply, "no reply")
        self.assertEqual((reply.op, reply.yiaddr, reply.xid), (2, w.client.addr, 0x1CE0CAFE))

    def test_duplicate_hardware_addresses(self):
        d = self.start("")
        cases = [
            # (address, mask of the first; address, mask of the second; both kept)
            ("10.1.1.5", "255.255.255.0", "10.1.1.6", "255.255.255.0", False),
            ("10.1.1.5", "255.255.255.0", "10.1.2.5", "255.255.0.0", False),
            (None, None, None, None, False),
            ("10.1.1.5", "255.255.255.0", "10.1.2.5", "255.255.255.0", True),
        ]
        note = report_line(5, "duplicate Ethernet address: 08.00.20.01.59.C3")

        def fields(ip, sm):
            return (":ip=%s:sm=%s" % (ip, sm)) if ip else ""

        for ip1, sm1, ip2, sm2, both in cases:
            with self.subTest(first=(ip1, sm1), second=(ip2, sm2)):
                start = len(d.stderr)
                self.world.write_config(".a:ha=0800200159C3%s:\n.b:ha=08.00.20.01.59.c3%s:\n"
                                        % (fields(ip1, sm1), fields(ip2, sm2)))
                d.signal(signal.SIGHUP)
                hosts = 2 if ip1 else 0
                # Hosts are counted before the duplicate is refused.
                self.wait_line(read_count(2 if both else 1, hosts, self.path), start)
                self.assertEqual(d.stderr[start:].count(note), 0 if both else 1)


class Reloading(DatabaseCase):
    CONFIG = ".one:bf=vmunix:\n"

    def test_unchanged_file_is_read_once(self):
        d = self.start(self.CONFIG)
        self.wait_line(read_count(1, 0, self.path))
        self.request()
        self.request()
        d.barrier()
        self.assertEqual(self.readings(), 1)
        self.assertIn(reading(self.path, new=False), d.stderr)

    def test_changed_file_is_read_before_the_next_request(self):
        d = self.start(self.CONFIG)
        self.wait_line(read_count(1, 0, self.path))
        self.world.write_config(self.CONFIG + ".two:bf=other:\n")
        start = len(d.stderr)
        self.request()
        received = d.wait_stderr(r"recvd pkt from IP addr", start=start).index
        reread = self.wait_line(reading(self.path, new=True), start)
        self.wait_line(read_count(2, 0, self.path), reread)
        self.assertLess(received, reread)
        d.barrier()
        self.assertEqual(self.readings(), 2)

    def test_sighup_rereads_an_unchanged_file(self):
        d = self.start(self.CONFIG)
        first = self.wait_line(read_count(1, 0, self.path))
        d.signal(signal.SIGHUP)
        reread = self.wait_line(reading(self.path, new=True), first)
        self.wait_line(read_count(1, 0, self.path), reread)

    def test_missing_or_unreadable_file_leaves_the_daemon_serving(self):
        cases = [
            ("missing", lambda path: os.unlink(path),
             'stat on "%s": No such file or directory'),
            ("unreadable", lambda path: (self.world.write_config(self.CONFIG), os.chmod(path, 0)),
             'error opening "%s": Permission denied'),
        ]
        # Without the capability to override file modes, root obeys mode 000.
        d = self.start(self.CONFIG, drop_caps=("dac_override", "dac_read_search"))
        self.wait_line(read_count(1, 0, self.path))
        for name, spoil, message in cases:
            with self.subTest(name):
                start = len(d.stderr)
                spoil(self.path)
                self.request()
                self.wait_line(report_line(3, message % self.path), start)
                d.barrier()
                self.assertIsNone(d.proc.poll())
                # A good file again is read with the next request.
                if os.path.exists(self.path):
                    os.unlink(self.path)
                self.world.write_config(self.CONFIG + ".two:bf=other:\n")
                start = len(d.stderr)
                self.request()
                self.wait_line(read_count(2, 0, self.path), start)


if __name__ == "__main__":
    run_tests()
