"""Least privilege: once its socket is bound the daemon holds CAP_NET_ADMIN
alone (for the ARP entries of its replies), it serves with no more than
CAP_NET_BIND_SERVICE and CAP_NET_ADMIN, and without CAP_NET_ADMIN it still
reaches a client at its new address, by broadcast. With -u it becomes that
user and keeps serving, re-reading, dumping and seeing new interfaces.
"""

import os
import pwd
import select
import signal
import shutil
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import world  # noqa: E402
from world import World, bootp_message, run_tests  # noqa: E402
from test_hostile import NAME_SERVER, NameServer  # noqa: E402

IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)
CAP_NET_BIND_SERVICE = 1 << 10
CAP_NET_ADMIN = 1 << 12
LIMITED_BROADCAST = "255.255.255.255"
# Seconds the daemon keeps its list of interfaces before it reads it again.
INTERFACE_LIST_AGE = 3


def capability_sets(pid):
    """The Cap* lines of /proc/PID/status as {name: bits}."""
    sets = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            name, _, value = line.partition(":")
            if name.startswith("Cap"):
                sets[name] = int(value, 16)
    return sets


def catch(sock, timeout=3.0):
    """(reply, destination address of its IP header), or (None, None)."""
    readable, _, _ = select.select([sock], [], [], timeout * world.SLOW)
    if not readable:
        return None, None
    data, ancillary, _, _ = sock.recvmsg(2048, socket.CMSG_SPACE(12))
    destination = None
    for level, kind, value in ancillary:
        if level == socket.IPPROTO_IP and kind == IP_PKTINFO:
            destination = socket.inet_ntoa(value[8:12])
    return world.parse_message(data), destination


class Privileges(unittest.TestCase):
    def start(self, w, mode, capabilities=None):
        """The daemon at debug level 3 serving the world's client at its own
        address; with capabilities, under setpriv with that bounding set, so
        it starts with those capabilities and no others."""
        # The client answers no ARP request: a unicast reply reaches it only
        # through the entry the daemon makes.
        w.run_in(w.client.ns, ["sysctl", "-qw", "net.ipv4.conf.all.arp_ignore=8"])
        w.write_config("client1:ha=%s:ip=%s:\n" % (w.client.ha, w.client.addr))
        saved = world.WRAPPER
        if capabilities is not None:
            world.WRAPPER = ["setpriv", "--bounding-set",
                             ",".join(["-all"] + ["+" + c for c in capabilities])] + saved
        try:
            d = w.start(mode=mode, debug=3)
        finally:
            world.WRAPPER = saved
        d.wait_stderr(r"read 1 entries")
        return d

    def ask(self, w, sock=None):
        if sock is None:
            sock = w.client_socket(port=68)
            sock.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
        w.send(sock, bootp_message(chaddr=w.client.mac), to="broadcast")
        return catch(sock)

    def arp_entry(self, w):
        return [n.get("lladdr") for n in w.neigh() if n["dst"] == w.client.addr]

    def test_only_net_admin_is_left_after_start(self):
        for mode in ("standalone", "inetd"):
            with self.subTest(mode), World() as w:
                d = self.start(w, mode)
                self.assertEqual(capability_sets(d.daemon_pids()[0]),
                                 {"CapInh": 0, "CapPrm": CAP_NET_ADMIN, "CapEff": CAP_NET_ADMIN,
                                  "CapBnd": CAP_NET_ADMIN, "CapAmb": 0})
                reply, destination = self.ask(w)
                self.assertIsNotNone(reply, "no reply")
                self.assertEqual((destination, reply.yiaddr), (w.client.addr, w.client.addr))
                self.assertEqual(self.arp_entry(w), [w.client.mac_text])

    @unittest.skipUnless(shutil.which("setpriv"), "setpriv is not installed (util-linux)")
    def test_standalone_serves_with_the_two_capabilities(self):
        with World() as w:
            d = self.start(w, "standalone", ["net_bind_service", "net_admin"])
            self.assertIn(67, w.udp_ports())
            sets = capability_sets(d.daemon_pids()[0])
            self.assertEqual((sets["CapEff"], sets["CapPrm"]), (CAP_NET_ADMIN, CAP_NET_ADMIN))
            reply, destination = self.ask(w)
            self.assertIsNotNone(reply, "no reply")
            self.assertEqual(destination, w.client.addr)
            self.assertEqual(self.arp_entry(w), [w.client.mac_text])

    @unittest.skipUnless(shutil.which("setpriv"), "setpriv is not installed (util-linux)")
    def test_without_net_admin_the_reply_is_broadcast(self):
        with World() as w:
            d = self.start(w, "standalone", ["net_bind_service"])
            self.assertEqual(capability_sets(d.daemon_pids()[0])["CapEff"], 0)
            reply, destination = self.ask(w)
            self.assertIsNotNone(reply, "no reply")
            self.assertEqual((destination, reply.yiaddr, reply.siaddr),
                             (LIMITED_BROADCAST, w.client.addr, w.server.addr))
            d.wait_stderr(r"error\(3\):  ioctl\(SIOCSARP\): Operation not permitted$")
            self.assertEqual(self.arp_entry(w), [])


class SwitchedUser(unittest.TestCase):
    USER = "nobody"
    ask = Privileges.ask
    arp_entry = Privileges.arp_entry

    def ids(self, pid):
        with open("/proc/%d/status" % pid) as f:
            fields = dict(line.split(":", 1) for line in f)
        return ([int(x) for x in fields["Uid"].split()], [int(x) for x in fields["Gid"].split()],
                fields["Groups"].split())

    def test_the_user_serves_reloads_dumps_and_sees_new_interfaces(self):
        account = pwd.getpwnam(self.USER)
        for mode in ("standalone", "inetd"):
            with self.subTest(mode), World() as w:
                # The user reaches the files of the world: its configuration,
                # its log socket, and a directory of its own for the dump.
                run = w.tmp / "run"
                run.mkdir(mode=0o700)
                os.chown(run, account.pw_uid, account.pw_gid)
                dump = run / "corvane.dump"
                w.run_in(w.client.ns, ["sysctl", "-qw", "net.ipv4.conf.all.arp_ignore=8"])
                w.write_config("client1:ha=%s:ip=%s:\n" % (w.client.ha, w.client.addr))
                d = w.start(mode=mode, debug=3, options=["-u", self.USER],
                            operands=[str(w.config_path), str(dump)])
                pid = d.daemon_pids()[0]
                uids, gids, groups = self.ids(pid)
                self.assertEqual(uids, [account.pw_uid] * 4)
                self.assertEqual(gids, [account.pw_gid] * 4)
                self.assertNotIn("0", groups)
                self.assertEqual(capability_sets(pid),
                                 {"CapInh": 0, "CapPrm": CAP_NET_ADMIN, "CapEff": CAP_NET_ADMIN,
                                  "CapBnd": CAP_NET_ADMIN, "CapAmb": 0})

                # The ARP entry of a unicast reply.
                sock = w.client_socket(port=68)
                sock.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
                reply, destination = self.ask(w, sock)
                self.assertIsNotNone(reply, "no reply")
                self.assertEqual((destination, reply.yiaddr), (w.client.addr, w.client.addr))
                self.assertEqual(self.arp_entry(w), [w.client.mac_text])

                # A changed file and SIGHUP are both read again. The request
                # that sees the change may be answered from the table it
                # came to.
                start = len(d.stderr)
                w.write_config("client1:ha=%s:ip=%s:sm=255.255.255.0:\n"
                               % (w.client.ha, w.client.addr))
                self.ask(w, sock)
                d.wait_stderr(r"read 1 entries", start=start)
                reply, _ = self.ask(w, sock)
                self.assertIsNotNone(reply, "no reply after the change")
                self.assertIn(1, [tag for tag, _ in reply.options()])
                d.barrier()
                reads = d.count_stderr(r"read 1 entries")
                d.signal(signal.SIGHUP)
                d.wait_stderr(r"read 1 entries", start=len(d.stderr))
                self.assertEqual(d.count_stderr(r"read 1 entries"), reads + 1)

                # The dump, written by the user.
                d.signal(signal.SIGUSR1)
                d.wait_stderr(r'dumped 1 entries to "%s"' % dump)
                self.assertEqual(os.stat(dump).st_uid, account.pw_uid)
                self.assertIn("client1:", dump.read_text())

                # A segment added while it runs is seen: the reply names the
                # server's address on it.
                added = time.monotonic()
                c2 = w.add_client()
                w.write_config("client1:ha=%s:ip=%s:\nclient2:ha=%s:ip=%s:\n"
                               % (w.client.ha, w.client.addr, c2.ha, c2.addr))
                # The request that sees the change may be answered from the
                # table it came to.
                start = len(d.stderr)
                self.ask(w, sock)
                d.wait_stderr(r"read 2 entries", start=start)
                # A list read before the segment came is read again once it
                # is older than its age (in whole seconds); until then a
                # reply may name another address, or none may come.
                sock2 = w.client_socket(port=68, ns=c2.ns)
                deadline = added + (INTERFACE_LIST_AGE + 4) * world.SLOW
                while True:
                    asked = time.monotonic()
                    w.send(sock2, bootp_message(chaddr=c2.mac), to="broadcast")
                    reply = w.receive(sock2, timeout=0.5)
                    if reply and reply.siaddr == c2.peer or time.monotonic() > deadline:
                        break
                    time.sleep(max(0.0, asked + 0.2 - time.monotonic()))  # a request's pace
                self.assertIsNotNone(reply, "no reply on the new segment")
                self.assertEqual((reply.yiaddr, reply.siaddr), (c2.addr, c2.peer))
                self.assertTrue(d.alive())

    def test_an_unknown_user_ends_the_start(self):
        with World() as w:
            w.write_config("")
            d = w.start(mode="inetd", debug=3, options=["-u", "no-such-user-here"], wait=False)
            self.assertEqual(d.wait_exit(), 1)
            self.assertIn(world.report_line(3, "no-such-user-here: unknown user"), d.stderr)

    def test_an_empty_user_name_ends_the_start(self):
        # As an unset variable in a unit file gives it.
        for mode in ("standalone", "inetd"):
            with self.subTest(mode), World() as w:
                w.write_config("")
                d = w.start(mode=mode, debug=3, options=["-u", ""], wait=False)
                self.assertEqual(d.wait_exit(), 1)
                self.assertIn("in.corvane: -u needs a user name", d.stderr)
                self.assertNotIn(67, w.udp_ports())

    def test_the_first_load_and_the_names_it_asks_for_run_as_the_user(self):
        account = pwd.getpwnam(self.USER)
        for mode in ("standalone", "inetd"):
            with self.subTest(mode), World() as w:
                named = w.client.addr
                # The answer comes late, so the server is seen while it waits.
                server = NameServer(w, {"nvx-load.corvane.test": named}, delay=1.0)
                self.addCleanup(server.close)
                w.write_config("client1:ha=%s:ip=nvx-load.corvane.test:\n" % w.client.ha)
                d = w.start(mode=mode, debug=3, options=["-u", self.USER], wait=False,
                            resolv="nameserver %s\n" % NAME_SERVER)
                deadline = time.monotonic() + 5 * world.SLOW
                while "nvx-load.corvane.test" not in server.asked:
                    self.assertLess(time.monotonic(), deadline, "the name was never asked for")
                    time.sleep(0.02)
                pid = d.daemon_pids()[0]
                uids, _, _ = self.ids(pid)
                self.assertEqual(uids, [account.pw_uid] * 4)
                self.assertEqual(capability_sets(pid)["CapEff"], CAP_NET_ADMIN)
                d.wait_stderr(r"read 1 entries")
                reply, _ = self.ask(w)
                self.assertIsNotNone(reply, "no reply")
                self.assertEqual(reply.yiaddr, named)


if __name__ == "__main__":
    run_tests()
