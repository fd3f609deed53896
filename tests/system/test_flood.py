"""A flood of hostile and valid datagrams against the real daemon while it is
signalled and its configuration file is rewritten under it.

Afterwards the daemon must be alive, answer every valid request correctly,
hold no ARP entry for a pair its database does not hold, write a complete
dump, and, when it is a sanitizer build, end without a sanitizer report or a
leak.  The flood is bounded in count and time; it checks correctness only.
"""

import os
import random
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

import world
from world import World, bootp_message, parse_message, run_tests

TOTAL = 240000               # datagrams in the flood
SENDERS = 4                  # sending processes, over the two client namespaces
FLOOD_SECONDS = 8.0          # the pace spreads the flood over about this long
FLOOD_LIMIT = 60.0           # a guard: no flood runs longer than this
POOL = 6000                  # distinct datagrams, sent over and over
HOSTS = 48
SEED = 0xF100D
HUP_EVERY, USR1_EVERY, REWRITE_EVERY = 0.2, 0.5, 0.35

MASK = "255.255.255.0"
BOOT_PATH = "/tftpboot//export/boot.img"
LEGEND_LENGTH = 1024
NORVALIX = b"Norvalix"
QUIET = b"\x08\x00\x09"      # requests from these addresses leave no system log lines
ETH_P_IP = 0x0800
PACKET_OUTGOING = 4

# Installed in a sanitizer build only: a SIGTERM that ends the daemon through
# exit(), so that LeakSanitizer's check at exit runs; a signal death skips it.
EXIT_ON_TERM_C = r"""
#include <signal.h>
#include <stdlib.h>
static void finish(int sig) { (void)sig; exit(0); }
__attribute__((constructor)) static void install(void)
{
    struct sigaction action = {0};
    action.sa_handler = finish;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, 0);
}
"""

# One sender: its share of the pool's datagrams, in small bursts paced to
# last about the given seconds; prints the count sent.
SENDER = r"""
import socket, struct, sys, time
path, to, port, share, seconds, limit, first = sys.argv[1:8]
data = open(path, "rb").read()
pool, i = [], 0
while i < len(data):
    n = struct.unpack("!H", data[i:i + 2])[0]
    pool.append(data[i + 2:i + 2 + n])
    i += 2 + n
share, rate, limit = int(share), int(share) / float(seconds), float(limit)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
address, k, sent, began = (to, int(port)), int(first), 0, time.monotonic()
while sent < share and time.monotonic() - began < limit:
    for _ in range(min(16, share - sent)):
        try:
            s.sendto(pool[k % len(pool)], address)
        except (BlockingIOError, ConnectionRefusedError):
            pass
        k += 1
        sent += 1
    ahead = sent / rate - (time.monotonic() - began)
    if ahead > 0:
        time.sleep(ahead)
print(sent)
"""

SANITIZER_REPORT = re.compile(r"ERROR: (Address|Leak)Sanitizer|runtime error:|SUMMARY: \w+Sanitizer")


def ip_text(net, host):
    return "%s.%d" % (net, host)


def mac_text(mac):
    return ":".join("%02x" % b for b in mac)


def dotted_hw(mac):
    return ".".join("%02X" % b for b in mac)


class Site:
    """The good configuration and what it says: hosts, pairs, dump records."""

    def __init__(self, w, client2):
        self.net = w.client.addr.rsplit(".", 1)[0]
        a, b = (int(x) for x in self.net.split(".")[1:3])
        server = w.server.addr
        self.hosts = []      # (name, ip, mac, zor)
        for n in range(HOSTS):
            self.hosts.append(("h%d" % n, ip_text(self.net, 10 + n),
                               bytes([2, 0xfd, a, b, 0, n]), n % 4 == 3))
        self.clients = [("client1", w.client.addr, w.client.mac),
                        ("client2", client2.addr, client2.mac)]
        lines = ["# the flood's site",
                 ".flood:sm=%s:gw=%s:ds=%s:td=/tftpboot:hd=/export:bf=boot.img:bs=auto:hn:"
                 "T129=01.02.03:" % (MASK, server, server)]
        # ip= before ha=: a file cut inside an entry never pairs a whole
        # hardware address with a part of an IP address.
        for name, ip, mac, zor in self.hosts:
            lines.append("%s:tc=.flood:ip=%s:ha=%s:%s" % (name, ip, mac.hex().upper(),
                                                         "vm=zor:" if zor else ""))
        for name, ip, mac in self.clients:
            lines.append("%s:ip=%s:ha=%s:sm=%s:" % (name, ip, mac.hex().upper(), MASK))
        lines.append("..netflood:ip=%s.0:sm=%s:" % (self.net, MASK))
        self.text = "\n".join(lines) + "\n"
        self.pairs = {(ip, mac_text(mac)) for _, ip, mac, _ in self.hosts}
        self.pairs |= {(ip, mac_text(mac)) for _, ip, mac in self.clients}

        f = "\\\n\t:"
        common = (f + "bf=boot.img:" + f + "bs=auto:" + f + "ds=%s:" % server + f
                  + "gw=%s:" % server + f + "hd=/export:" + f + "hn:")
        tail = f + "sm=%s:" % MASK + f + "td=/tftpboot:"
        generic = f + "T129=01.02.03:"
        self.records = [".flood:" + common + tail + generic + "\n"]
        for name, ip, mac, zor in self.hosts:
            self.records.append(name + ":" + common + f + "ht=1:ha=%s:" % dotted_hw(mac) + f
                                + "ip=%s:" % ip + tail + (f + "vm=zor:" if zor else "")
                                + generic + "\n")
        for name, ip, mac in self.clients:
            self.records.append(name + ":" + f + "ht=1:ha=%s:" % dotted_hw(mac) + f
                                + "ip=%s:" % ip + f + "sm=%s:" % MASK + "\n")
        self.records.append("..netflood:" + f + "ip=%s.0:" % self.net + f + "sm=%s:" % MASK
                            + "\n")
        self.records.sort()


def hostile_pool(rng, w, site, own_addrs, names):
    """POOL datagrams: every kind of damage, and some valid requests."""

    def octets(n):
        return bytes(rng.getrandbits(8) for _ in range(n))

    def chaddr():
        # Most are quiet, so the system log is not the flood's bottleneck.
        tail = octets(13)
        return (QUIET + tail) if rng.random() < 0.7 else octets(16)

    def unterminated(n):
        return bytes(rng.randrange(1, 256) for _ in range(n))

    def foreign():
        return "%d.%d.%d.%d" % (rng.randrange(1, 224), rng.randrange(256), rng.randrange(256),
                                rng.randrange(1, 255))

    def on_site():
        return ip_text(site.net, rng.randrange(1, 255))

    def header(op=1, **fields):
        sname = rng.choice([b"", b"", w.hostname.encode(), unterminated(64)])
        file = rng.choice([b"", b"", b"../../etc/shadow", unterminated(128)])
        return dict(op=op, xid=rng.getrandbits(32), secs=rng.getrandbits(16), sname=sname,
                    file=file, **fields)

    def random_octets():
        return octets(rng.choice([300, 301, 364, 576, 1535, 1536, 1537, 2000]))

    def truncated():
        data = octets(rng.randrange(0, 300))
        return (b"\x01" + data[1:]) if data and rng.random() < 0.5 else data

    def bad_type():
        return bootp_message(**header(htype=rng.randrange(8, 256), hlen=rng.randrange(256),
                                      chaddr=octets(16), magic=octets(4), vend=octets(60)))

    def overrun():
        # Options whose length octets point behind the area; the last tag
        # may be its very last octet.
        vend = bytearray()
        while len(vend) < 60:
            vend += bytes([rng.choice([1, 3, 12, 13, 60, 129, rng.randrange(1, 255)]),
                           rng.randrange(len(vend) % 60 + 1, 256)])
            vend += octets(rng.randrange(0, 4))
        vend = bytes(vend[:59]) + bytes([rng.choice([12, 60, 1])])
        return bootp_message(**header(htype=1, hlen=rng.choice([6, 6, 0, 16, 255]),
                                      chaddr=chaddr(), vend=vend),
                             length=rng.choice([300, 300, 300, 301, 400]))

    def norvalix():
        # The class option and its host name, placed so that a name without
        # a zero octet runs to the very end of the message.
        before = rng.choice([b"", b"\x0c\x03ab\x00"])
        head = b"\x3c\x08" + NORVALIX
        kind = rng.randrange(3)
        if kind == 0:
            body = rng.choice(names + ["nobody"]).encode()        # cut by the end
        elif kind == 1:
            body = unterminated(rng.randrange(1, 40))
        else:
            body = rng.choice(names).encode() + b"\0"            # a proper one
        room = max(60 - len(before) - len(head) - 1 - len(body), 0)
        pads = bytes(room) if kind != 2 else b""
        length = rng.choice([len(body), len(body), 255, 0])
        vend = (before + pads + head + bytes([length]) + body)[:60]
        return bootp_message(**header(htype=1, hlen=6, chaddr=chaddr(), vend=vend),
                             length=300)

    def reply(giaddr):
        return bootp_message(op=2, htype=rng.randrange(256), hlen=rng.randrange(256),
                             xid=rng.getrandbits(32), ciaddr=rng.choice(["0.0.0.0"] * 3 + [
                                 foreign(), on_site()]),
                             yiaddr=rng.choice([foreign(), on_site()]), giaddr=giaddr,
                             siaddr=rng.choice(["0.0.0.0", foreign()]), chaddr=octets(16),
                             magic=octets(4), vend=octets(60),
                             length=rng.choice([300, 300, 548, 1536]))

    def ciaddr_request():
        return bootp_message(**header(htype=1, hlen=6, chaddr=chaddr(),
                                      ciaddr=rng.choice([on_site(), foreign()])))

    def valid():
        name, ip, mac, _ = rng.choice(site.hosts)
        return bootp_message(**header(htype=1, hlen=rng.choice([6, 6, 6, 4, 16]), chaddr=mac,
                                      giaddr=rng.choice(["0.0.0.0"] * 3 + [w.client.addr]),
                                      ciaddr=rng.choice(["0.0.0.0"] * 4 + [ip]),
                                      magic=rng.choice(["rfc1048", "rfc1048", "zor", None])))

    kinds = [(random_octets, 3), (truncated, 2), (bad_type, 3), (overrun, 4), (norvalix, 3),
             (lambda: reply(foreign()), 2), (lambda: reply(rng.choice(own_addrs)), 2),
             (ciaddr_request, 1), (valid, 3)]
    makers = [make for make, weight in kinds for _ in range(weight)]
    return [rng.choice(makers)() for _ in range(POOL)]


def garbage(rng):
    """Configuration-like junk: fields, continuations, long lines, odd octets."""
    alphabet = b"abcdefhimnprstvwxyzT0123456789.:=@\\\"#\n\t x"
    parts = [bytes(rng.choice(alphabet) for _ in range(rng.randrange(1, 400)))
             for _ in range(20)]
    parts.append(b"long:" + b"T129=" + b"ab" * 3000 + b"\n")     # beyond any entry buffer
    parts.append(bytes(rng.getrandbits(8) for _ in range(500)))
    rng.shuffle(parts)
    return b"".join(parts)


def udp_counters(pid):
    """(InDatagrams, RcvbufErrors) of the daemon's network namespace."""
    with open("/proc/%d/net/snmp" % pid) as f:
        rows = [line.split() for line in f if line.startswith("Udp:")]
    values = dict(zip(rows[0][1:], rows[1][1:]))
    return int(values["InDatagrams"]), int(values["RcvbufErrors"])


def send_queue(pid, port):
    """Octets that the daemon's socket has queued for sending."""
    with open("/proc/%d/net/udp" % pid) as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if int(fields[1].split(":")[1], 16) == port:
                return int(fields[4].split(":")[0], 16)
    return 0


def sanitizer_build(binary):
    """The libasan path to preload first, "" for a static runtime, None when the
    binary is not a sanitizer build."""
    with open(binary, "rb") as f:
        if b"__asan_init" not in f.read():
            return None
    ldd = subprocess.run(["ldd", binary], stdout=subprocess.PIPE, text=True).stdout
    m = re.search(r"libasan\.so\S* => (\S+)", ldd)
    return m.group(1) if m else ""


class Flood(unittest.TestCase):
    def setUp(self):
        self.world = w = World()
        self.addCleanup(w.close)
        client2 = w.add_client()
        self.site = Site(w, client2)
        self.names = ["nv%d" % k for k in range(4)]
        w.hosts = {name: ip_text(self.site.net, 200 + k) for k, name in enumerate(self.names)}
        w.write_config(self.site.text)
        env = {}
        runtime = sanitizer_build(world.daemon_binary())
        self.sanitized = runtime is not None
        if self.sanitized:
            source = w.tmp / "exit_on_term.c"
            source.write_text(EXIT_ON_TERM_C)
            shim = w.tmp / "exit_on_term.so"
            subprocess.run(["cc", "-shared", "-fPIC", "-o", str(shim), str(source)], check=True)
            env["LD_PRELOAD"] = " ".join(p for p in (runtime, str(shim)) if p)
            env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=1"
        self.daemon = w.start(mode="inetd", debug=None, env=env)
        self.links = [(w.client.ns, w.server.addr), (client2.ns, client2.peer)]

    def sanitizer_lines(self):
        return [line for line in self.daemon.stderr if SANITIZER_REPORT.search(line)]

    def assert_alive(self, when):
        d = self.daemon
        self.assertIsNone(d.proc.poll(), "daemon ended %s (status %s); stderr:\n%s"
                          % (when, d.proc.returncode, "\n".join(d.stderr[-60:])))

    # -- the flood
    def flood(self, pool):
        """Sends TOTAL datagrams of pool from SENDERS processes (so that the
        harness's own readers keep pace) while signalling the daemon and
        rewriting its configuration; returns (count, seconds)."""
        w, d = self.world, self.daemon
        pool_file = w.tmp / "pool"
        pool_file.write_bytes(b"".join(struct.pack("!H", len(p)) + p for p in pool))
        share = TOTAL // SENDERS
        senders = []
        for k in range(SENDERS):
            ns, server = self.links[k % len(self.links)]
            # The last sender broadcasts, the others address the server.
            to = "255.255.255.255" if k == SENDERS - 1 else server
            senders.append(subprocess.Popen(
                ["ip", "netns", "exec", ns, sys.executable, "-c", SENDER, str(pool_file), to,
                 str(d.port), str(share), str(FLOOD_SECONDS), str(FLOOD_LIMIT),
                 str(k * (POOL // SENDERS))],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
        done = threading.Event()
        failures = []

        def disturb():
            rng = random.Random(SEED + 1)
            good = self.site.text.encode()
            next_hup = next_usr1 = next_rewrite = time.monotonic()
            state = 0
            try:
                while not done.is_set():
                    now = time.monotonic()
                    if now >= next_hup:
                        d.signal(signal.SIGHUP)
                        next_hup = now + HUP_EVERY
                    if now >= next_usr1:
                        d.signal(signal.SIGUSR1)
                        next_usr1 = now + USR1_EVERY
                    if now >= next_rewrite:
                        state = (state + 1) % 4
                        if state in (0, 1):
                            # Cut anywhere and read in that state; then left
                            # so, or completed.
                            cut = rng.randrange(len(good))
                            with open(w.config_path, "wb") as f:
                                f.write(good[:cut])
                                f.flush()
                                d.signal(signal.SIGHUP)
                                time.sleep(0.03)
                                if state == 1:
                                    f.write(good[cut:])
                        elif state == 2:
                            w.write_config(garbage(rng).decode("latin-1"))
                        else:
                            w.write_config(self.site.text)
                        next_rewrite = now + REWRITE_EVERY
                    time.sleep(0.01)
            except Exception as e:      # reported by the test thread
                failures.append(e)

        began = time.monotonic()
        disturber = threading.Thread(target=disturb)
        disturber.start()
        count = 0
        for proc in senders:
            out, err = proc.communicate(timeout=FLOOD_LIMIT + 30)
            if proc.returncode != 0:
                failures.append(err)
            else:
                count += int(out.split()[0])
        elapsed = time.monotonic() - began
        done.set()
        disturber.join()
        self.assertEqual(failures, [])
        return count, elapsed

    # -- the checks after it
    def final_requests(self):
        """Every host asks once; returns the replies seen on the client's wire
        by xid, with the Ethernet and IP destinations of their frames."""
        w = self.world
        capture = world.in_netns(w.client.ns, lambda: socket.socket(
            socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_IP)))
        self.addCleanup(capture.close)
        capture.bind((w.client.ifname, ETH_P_IP))
        capture.setblocking(False)
        sock = w.client_socket(port=0)
        asked = {}
        hosts = [(ip, mac, zor) for _, ip, mac, zor in self.site.hosts]
        hosts.append((w.client.addr, w.client.mac, False))
        for n, (ip, mac, zor) in enumerate(hosts):
            asked[0xF10D0000 + n] = (ip, mac, zor)
        replies = {}
        pending = list(asked.items())
        while pending:
            batch, pending = pending[:16], pending[16:]
            for xid, (ip, mac, zor) in batch:
                w.send(sock, bootp_message(xid=xid, chaddr=mac))
            deadline = time.monotonic() + 3.0 * world.SLOW
            while time.monotonic() < deadline and not all(x in replies for x, _ in batch):
                ready, _, _ = select.select([capture], [], [], 0.1)
                while ready:
                    try:
                        frame, address = capture.recvfrom(65536)
                    except BlockingIOError:
                        break
                    if address[2] == PACKET_OUTGOING:
                        continue
                    found = self.bootp_reply_in(frame)
                    if found and found[2].xid in asked:
                        replies[found[2].xid] = found
        return asked, replies

    @staticmethod
    def bootp_reply_in(frame):
        """(Ethernet destination, IP destination, Message) of a reply to port 68."""
        if len(frame) < 14 + 20 + 8 or frame[12:14] != b"\x08\x00" or frame[23] != 17:
            return None
        ihl = (frame[14] & 15) * 4
        udp = 14 + ihl
        if struct.unpack("!H", frame[udp + 2:udp + 4])[0] != 68:
            return None
        payload = frame[udp + 8:]
        if len(payload) < 300 or payload[0] != 2:
            return None
        return frame[:6], socket.inet_ntoa(frame[30:34]), parse_message(payload)

    def dump_records(self):
        w, d = self.world, self.daemon
        if w.dump_path.exists():
            w.dump_path.unlink()
        d.signal(signal.SIGUSR1)
        deadline = time.monotonic() + 10 * world.SLOW
        while not w.dump_path.exists() and time.monotonic() < deadline:
            time.sleep(0.02)
        d.wait_idle()
        text = w.dump_path.read_text()
        head = re.match(re.escape("\n# in.corvane 2.3.5\n# %s: dump of bootp server database.\n"
                                  % w.dump_path)
                        + r"# Dump taken \w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}\n", text)
        self.assertIsNotNone(head, text[:300])
        legend = text[head.end():head.end() + LEGEND_LENGTH]
        self.assertTrue(legend.startswith("#\n# Legend:\t(see bootptab.5)\n"), legend)
        self.assertTrue(legend.endswith("#\tTn -- generic option tag n\n\n"), legend)
        found, record = [], ""
        for line in text[head.end() + LEGEND_LENGTH:].splitlines(keepends=True):
            record += line
            if not line.endswith("\\\n"):
                found.append(record)
                record = ""
        return sorted(found)

    def test_flood_under_signals_and_rewrites(self):
        w, d, site = self.world, self.daemon, self.site
        own = [w.server.addr, self.links[1][1]]
        pool = hostile_pool(random.Random(SEED), w, site, own, self.names)
        received_before, dropped_before = udp_counters(d.pid)

        count, elapsed = self.flood(pool)
        self.assert_alive("during the flood")
        self.assertEqual(count, TOTAL, "the flood hit its time guard")
        received, dropped = udp_counters(d.pid)
        print("flood: %d datagrams in %.1f s; the daemon's socket took %d, dropped %d"
              % (count, elapsed, received - received_before, dropped - dropped_before),
              file=sys.stderr)

        # The good configuration back, read for certain before the last batch,
        # and the flood's replies gone: those to addresses nobody answers wait
        # for the neighbour resolution to give up.
        w.write_config(site.text)
        d.signal(signal.SIGHUP)
        d.wait_idle(timeout=30)
        deadline = time.monotonic() + 15 * world.SLOW
        while send_queue(d.pid, d.port) and time.monotonic() < deadline:
            time.sleep(0.05)
        asked, replies = self.final_requests()
        self.assert_alive("answering the last requests")
        self.assertEqual(sorted(set(asked) - set(replies)), [], "requests left unanswered")
        for xid, (ip, mac, zor) in asked.items():
            ether, to, reply = replies[xid]
            with self.subTest(host=ip):
                self.assertEqual((ether, to, reply.yiaddr, reply.chaddr[:6], reply.siaddr,
                                  reply.sname), (mac, ip, ip, mac, w.server.addr, w.hostname))
                if ip != w.client.addr:
                    self.assertEqual(reply.file, BOOT_PATH)
                    self.assertEqual(reply.magic, b"ZOR\0" if zor else bytes([99, 130, 83, 99]))

        # Only pairs that the database holds are in the server's ARP cache.
        stray = [(n["dst"], n.get("lladdr"), n.get("state")) for n in w.neigh()
                 if n.get("lladdr") and (n["dst"], n["lladdr"].lower()) not in site.pairs]
        self.assertEqual(stray, [])

        self.assertEqual(self.dump_records(), site.records)
        self.assert_alive("after the dump")
        self.assertEqual(self.sanitizer_lines(), [])

        if self.sanitized:
            os.kill(d.pid, signal.SIGTERM)
            status = d.wait_exit(30)
            self.assertEqual((status, self.sanitizer_lines()), (0, []),
                             "\n".join(d.stderr[-60:]))


if __name__ == "__main__":
    run_tests()
