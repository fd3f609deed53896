"""Private worlds for the system tests of the corvane daemon.

A World is one test's own network: a server network namespace and a client
network namespace joined by a veth pair on a private /24 (server .1, client
.2), loopback up in both and no default route anywhere.  Names carry the pid
and a counter, so test files can run in parallel; everything a World made is
removed by World.close(), by the context manager and by an atexit hook.

The daemon runs in the server namespace inside its own mount and UTS
namespaces, with its own host name, a generated /etc/hosts, an empty
/etc/resolv.conf and a private /dev whose "log" is a datagram socket read by
the harness (the system log receiver).  Its standard error is read line by
line as it comes.

    from world import World, bootp_message, parse_message, run_tests

    with World(hosts={"client1": None}) as w:   # None: the client's address
        w.write_config("client1:ha=%s:\\n" % w.client.ha)
        d = w.start(mode="inetd", debug=3)         # or mode="standalone"
        d.wait_stderr(r"read 1 entries \\(1 hosts\\)")
        s = w.client_socket(port=68)
        w.send(s, bootp_message(chaddr=w.client.mac))
        reply = w.receive(s, timeout=2)             # parse_message(...) or None
        d.barrier()                                 # all earlier datagrams handled
        d.signal(signal.SIGHUP); d.stop()

World
    server, client            Link objects: ns, ifname, addr, peer (address on
                              the other end), mac (bytes), ha (text for ha=)
    server_ns, clients        the server namespace name; every client Link
    tmp, config_path, dump_path, hosts (name -> address written to /etc/hosts;
                              None stands for the client's address)
    add_client()              another client namespace on a veth pair of its
                              own, on a subnet of its own; returns its Link
    add_client_behind(link)   a client namespace joined to another client's
                              namespace (a relay agent's), routed from the server
    add_tap(name)             a tap device in the server namespace, for a VM
    new_link()                the number and subnet of a link the test makes itself
    add_address(ns, addr)     an extra address (a relay, a foreign network...)
    write_config(text)        rewrite the configuration file, mtime bumped
    start(...)                start the daemon -> Daemon, ready in its loop
    client_socket(port, addr, ns), send(sock, data, to, port), receive(sock)
                              (ns=w.server_ns gives a socket beside the daemon)
    neigh(ns), udp_ports(ns), run_in(ns, argv)
    capture(ns, ifname)       the UDP datagrams that cross an interface, both
                              ways -> Capture (.datagrams(): Datagram list)
    set_mtu(link, mtu)        the MTU of both ends of a client's veth pair
Daemon
    proc, pid, port, stderr (list of lines), syslog (list of SyslogRecord)
    wait_stderr(regex, timeout, start) -> found (.index, .line, .group(n))
    wait_syslog(regex) -> SyslogRecord (priority, ident, pid, text)
    pause_syslog(), resume_syslog()  stop and restart reading the system log
    count_stderr(regex)
    barrier()                 every datagram sent before is handled (needs -d 3)
    wait_idle(every_thread)   the same through /proc, at any debug level (and
                              no load running)
    wait_catchers()           the SIGHUP and SIGUSR1 catchers are in place
    signal(sig), stop(), wait_exit(timeout), alive(), daemon_pids()
Messages
    bootp_message(...) -> bytes, parse_message(bytes) -> Message
    report_line(level, text)  a stderr report line, e.g. "in.corvane: info(6):   ..."
Namespaces, for any harness (bench/run uses them too)
    add_namespace(name), add_veth(ns_a, if_a, ns_b, if_b), remove_namespace(name)
    write_plan(path, ...)     what the launcher sets up before it execs a program
    launch_argv(ns, plan)     the command that runs a plan inside ns
SharedWorld                   a mixin for a TestCase class whose tests share one
                              World and daemon (make_world(w) -> config, entries)
run_tests()                   unittest entry point of a test file (77 = skipped)
wait_for(test, timeout), wait_output(proc, done, what)
                              a condition, or a program's output, waited for
Environment                   CORVANE_BIN (the daemon), CORVANE_WRAPPER (a command
                              the daemon runs under, e.g. valgrind), CORVANE_SLOW
                              (factor for every wait of the harness)

Run as "python3 world.py launch PLAN.json" the module is the launcher that sets
up the daemon's mounts and host name and then execs it; tests never call that.
"""

import atexit
import ctypes
import json
import os
import re
import select
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from dataclasses import dataclass
from pathlib import Path

SKIP = 77
RUN_MARK = "CORVANE_TEST_RUN"
# A slow wrapper such as valgrind: CORVANE_WRAPPER holds the words put before
# the daemon's argv, CORVANE_SLOW the factor that stretches every wait.
WRAPPER = shlex.split(os.environ.get("CORVANE_WRAPPER", ""))
SLOW = float(os.environ.get("CORVANE_SLOW") or 1)
CLONE_NEWNET = 0x40000000
MS_BIND = 0x1000
MS_MOVE = 0x2000
PR_CAPBSET_DROP = 24
CAPABILITIES = {"dac_override": 1, "dac_read_search": 2}

# The readiness waits a daemon may sit in, by machine: poll, select,
# epoll_wait, pselect6, ppoll, epoll_pwait, epoll_pwait2.
WAIT_SYSCALLS = {
    "x86_64": {7, 23, 232, 270, 271, 281, 441},
    "aarch64": {22, 72, 73, 441},
}.get(os.uname().machine, set())
# The wait of a thread on a condition variable: futex.
FUTEX_SYSCALLS = {"x86_64": {202}, "aarch64": {98}}.get(os.uname().machine, set())

LOG_DAEMON = 3 << 3
LOG_NOTICE = 5
LOG_INFO = 6

BOOTP_SIZE = 300
VEND_SIZE = 64
MAGICS = {"rfc1048": bytes([99, 130, 83, 99]), "zor": b"ZOR\0"}

HERE = Path(__file__).resolve()
_libc = ctypes.CDLL(None, use_errno=True)
_counter = 0
_counter_lock = threading.Lock()
_open_worlds = []
_stale_checked = False


def _next_number():
    global _counter
    with _counter_lock:
        _counter += 1
        return _counter


def _run(argv, check=True, **kwargs):
    result = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, **kwargs)
    if check and result.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(argv), result.returncode,
                                                   result.stderr.strip()))
    return result


def daemon_binary():
    """Path of the daemon under test: $CORVANE_BIN, else the default build."""
    path = os.environ.get("CORVANE_BIN")
    if not path:
        source = Path(os.environ.get("CORVANE_SOURCE_DIR", HERE.parents[2]))
        path = str(source / "build" / "in.corvane")
    return path


# ---------------------------------------------------------------------------
# Namespaces


def wait_output(proc, done, what, seconds=10):
    """Reads proc's standard output until done(all of it so far) holds, and
    returns it; fails, naming what and with the output, after seconds (times
    SLOW) or when the output ends first."""
    seen = ""
    deadline = time.monotonic() + seconds * SLOW
    while not done(seen):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([proc.stdout], [], [], left)[0]:
            raise AssertionError("%s:\n%s" % (what, seen))
        chunk = os.read(proc.stdout.fileno(), 4096).decode(errors="replace")
        if not chunk:
            raise AssertionError("%s (its output ended):\n%s" % (what, seen))
        seen += chunk
    return seen


def wait_for(test, timeout=5.0):
    """Returns the first true value of test(), asked every 20 ms; fails
    after timeout seconds (times SLOW)."""
    deadline = time.monotonic() + timeout * SLOW
    while True:
        found = test()
        if found:
            return found
        if time.monotonic() > deadline:
            raise AssertionError("condition not met in %.1f s" % timeout)
        time.sleep(0.02)


def in_netns(ns, fn):
    """Runs fn() on this thread inside network namespace ns and comes back.

    Sockets made by fn stay in ns for their whole life.
    """
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    try:
        target = os.open("/run/netns/" + ns, os.O_RDONLY)
        try:
            if _libc.setns(target, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns " + ns)
            try:
                return fn()
            finally:
                if _libc.setns(own, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns back")
        finally:
            os.close(target)
    finally:
        os.close(own)


def _netns_pids(ns):
    result = _run(["ip", "netns", "pids", ns], check=False)
    return [int(p) for p in result.stdout.split()]


def _kill_all_in(ns):
    for _ in range(50):
        pids = _netns_pids(ns)
        if not pids:
            return
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.02)


_NAME_RE = re.compile(r"^cvw(\d+)x\d+([a-z]\d*|-.*)$")


def _remove_stale_namespaces():
    """Deletes namespaces and directories left by harness runs whose process
    is gone (killed before it could clean up)."""
    result = _run(["ip", "netns", "list"], check=False)
    for line in result.stdout.splitlines():
        name = line.split()[0] if line.split() else ""
        m = _NAME_RE.match(name)
        if m and not os.path.exists("/proc/" + m.group(1)):
            _kill_all_in(name)
            _run(["ip", "netns", "del", name], check=False)
    for entry in Path(tempfile.gettempdir()).glob("cvw*x*-*"):
        m = _NAME_RE.match(entry.name)
        if m and entry.is_dir() and not os.path.exists("/proc/" + m.group(1)):
            shutil.rmtree(entry, ignore_errors=True)


def add_namespace(name):
    """A new network namespace with its loopback up."""
    _run(["ip", "netns", "add", name])
    _run(["ip", "-n", name, "link", "set", "lo", "up"])


def remove_namespace(name):
    """Ends every process left in namespace name, then deletes it."""
    _kill_all_in(name)
    _run(["ip", "netns", "del", name], check=False)


def add_veth(ns_a, if_a, ns_b, if_b, mac_a=None, mac_b=None):
    """A veth pair from if_a in ns_a to if_b in ns_b, both ends up."""
    fmt = lambda m: ":".join("%02x" % x for x in m)
    argv = ["ip", "-n", ns_a, "link", "add", if_a]
    if mac_a:
        argv += ["address", fmt(mac_a)]
    argv += ["type", "veth", "peer", "name", if_b]
    if mac_b:
        argv += ["address", fmt(mac_b)]
    _run(argv + ["netns", ns_b])
    _run(["ip", "-n", ns_a, "link", "set", if_a, "up"])
    _run(["ip", "-n", ns_b, "link", "set", if_b, "up"])


def launch_argv(ns, plan_file, prefix=()):
    """The command that runs a launch plan inside ns, in mount and UTS
    namespaces of its own; prefix goes before the launcher (e.g. strace)."""
    return (["ip", "netns", "exec", ns, "unshare", "--mount", "--uts", "--propagation",
             "private"] + list(prefix) + [sys.executable, str(HERE), "launch", str(plan_file)])


def write_plan(path, exe, argv, hostname, hosts, resolv, log, dev, run_id="", env=None,
               inetd_port=None, inetd_addr="0.0.0.0", drop_caps=(), stamp=None):
    """Writes a launch plan: the launcher gives the program hostname, hosts
    as /etc/hosts, resolv as /etc/resolv.conf, a private /dev (created at
    dev) whose "log" is the socket at log, a UDP socket bound to
    inetd_addr:inetd_port on descriptor 0 when a port is given, and writes
    the time of the exec (ns since the epoch) to stamp when one is given."""
    plan = {"run_id": run_id, "hostname": hostname, "hosts": str(hosts), "resolv": str(resolv),
            "log": str(log), "dev": str(dev), "exe": exe, "argv": list(argv),
            "env": dict(env or {}), "inetd_port": inetd_port, "inetd_addr": inetd_addr,
            "drop_caps": list(drop_caps), "stamp": str(stamp) if stamp else None}
    Path(path).write_text(json.dumps(plan))
    return path


def prerequisites_missing():
    """A reason why system tests cannot run here, or None."""
    if os.geteuid() != 0:
        return "system tests need root"
    if not os.access(daemon_binary(), os.X_OK):
        return "no daemon binary at %s" % daemon_binary()
    probe = "cvw%dx0p" % os.getpid()
    if _run(["ip", "netns", "add", probe], check=False).returncode != 0:
        return "cannot make network namespaces"
    _run(["ip", "netns", "del", probe], check=False)
    if _run(["unshare", "--mount", "--uts", "true"], check=False).returncode != 0:
        return "cannot make mount and UTS namespaces"
    return None


# ---------------------------------------------------------------------------
# BOOTP messages


def _ip(text):
    return socket.inet_aton(text or "0.0.0.0")


def _hw(value):
    if isinstance(value, str):
        return bytes(int(x, 16) for x in re.split("[:.]", value)) if value else b""
    return bytes(value or b"")


def bootp_message(op=1, htype=1, hlen=6, hops=0, xid=0x1CE0CAFE, secs=0, unused=0,
                  ciaddr="0.0.0.0", yiaddr="0.0.0.0", siaddr="0.0.0.0",
                  giaddr="0.0.0.0", chaddr=b"", sname=b"", file=b"",
                  magic="rfc1048", vend=None, length=BOOTP_SIZE):
    """A BOOTP message as octets.

    magic: "rfc1048", "zor", None (no magic) or 4 raw octets.  vend: octets
    after the magic (default: an end option after an RFC 1048 magic, nothing
    otherwise).  The message is padded with zeros or cut to length octets.
    """
    chaddr = _hw(chaddr)
    sname = sname.encode() if isinstance(sname, str) else sname
    file = file.encode() if isinstance(file, str) else file
    magic_octets = MAGICS.get(magic, b"") if isinstance(magic, str) or magic is None \
        else bytes(magic)
    if vend is None:
        vend = b"\xff" if magic == "rfc1048" else b""
    area = (magic_octets + bytes(vend))[:VEND_SIZE].ljust(VEND_SIZE, b"\0")
    body = struct.pack("!BBBBIHH4s4s4s4s16s64s128s", op, htype, hlen, hops, xid, secs,
                       unused, _ip(ciaddr), _ip(yiaddr), _ip(siaddr), _ip(giaddr),
                       chaddr[:16], sname[:64], file[:128]) + area
    return body[:length].ljust(length, b"\0")


@dataclass
class Message:
    op: int
    htype: int
    hlen: int
    hops: int
    xid: int
    secs: int
    unused: int
    ciaddr: str
    yiaddr: str
    siaddr: str
    giaddr: str
    chaddr: bytes
    sname: str
    file: str
    vend: bytes
    length: int
    sender: tuple = None

    @property
    def magic(self):
        return self.vend[:4]

    def options(self):
        """The RFC 1048 options after the magic as (tag, data) pairs, up to the end tag."""
        found, i, area = [], 4, self.vend
        while i < len(area):
            tag = area[i]
            if tag == 255:
                break
            if tag == 0:
                i += 1
                continue
            if i + 1 >= len(area):
                break
            size = area[i + 1]
            found.append((tag, area[i + 2:i + 2 + size]))
            i += 2 + size
        return found


def _text(octets):
    return octets.split(b"\0", 1)[0].decode("latin-1")


def parse_message(data, sender=None):
    """The fields of a received message (at least 300 octets) as a Message."""
    if len(data) < BOOTP_SIZE:
        raise ValueError("message of %d octets" % len(data))
    f = struct.unpack("!BBBBIHH4s4s4s4s16s64s128s64s", data[:BOOTP_SIZE])
    return Message(op=f[0], htype=f[1], hlen=f[2], hops=f[3], xid=f[4], secs=f[5],
                   unused=f[6], ciaddr=socket.inet_ntoa(f[7]),
                   yiaddr=socket.inet_ntoa(f[8]), siaddr=socket.inet_ntoa(f[9]),
                   giaddr=socket.inet_ntoa(f[10]), chaddr=f[11], sname=_text(f[12]),
                   file=_text(f[13]), vend=f[14], length=len(data), sender=sender)


# ---------------------------------------------------------------------------
# The daemon's output

LEVEL_TAGS = {3: "error(3): ", 5: "note(5):  ", 6: "info(6):  "}


def report_line(level, text, progname="in.corvane"):
    """A whole report line as the daemon writes it on standard error."""
    return "%s: %s %s" % (progname, LEVEL_TAGS[level], text)



@dataclass
class SyslogRecord:
    priority: int
    ident: str
    pid: int
    text: str

    @property
    def facility(self):
        return self.priority & ~7

    @property
    def severity(self):
        return self.priority & 7


_SYSLOG_RE = re.compile(r"^<(\d+)>(?:\w{3} [ \d]\d \d\d:\d\d:\d\d )?([^\[:]*)(?:\[(\d+)\])?: ?(.*)$",
                        re.S)


def parse_syslog(datagram):
    text = datagram.decode("utf-8", "replace").rstrip("\0")
    m = _SYSLOG_RE.match(text)
    if not m:
        return SyslogRecord(-1, "", 0, text)
    return SyslogRecord(int(m.group(1)), m.group(2), int(m.group(3) or 0), m.group(4))


class _Lines:
    """Lines gathered by a reader thread, with waiting on a pattern."""

    def __init__(self):
        self.items = []
        self.cond = threading.Condition()

    def add(self, item):
        with self.cond:
            self.items.append(item)
            self.cond.notify_all()

    def wait(self, test, timeout, start=0):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for index in range(start, len(self.items)):
                    found = test(self.items[index])
                    if found:
                        return index, found
                start = len(self.items)
                left = deadline - time.monotonic()
                if left <= 0:
                    return None, None
                self.cond.wait(left)


class Daemon:
    """One run of the daemon in a World."""

    def __init__(self, world, proc, port, log_socket, binary, run_id):
        self.world = world
        self.run_id = run_id
        self.proc = proc
        self.pid = proc.pid
        self.port = port
        self.binary = binary
        self._stderr = _Lines()
        self._stdout = _Lines()
        self._syslog = _Lines()
        self._log_socket = log_socket
        self._log_paused = False
        self._idle_requested = 0
        self._idle_seen = 0
        self._closing = False
        self._barrier_socket = None
        self._threads = [
            threading.Thread(target=self._read_pipe, args=(proc.stderr, self._stderr), daemon=True),
            threading.Thread(target=self._read_pipe, args=(proc.stdout, self._stdout), daemon=True),
            threading.Thread(target=self._read_log, daemon=True),
        ]
        for t in self._threads:
            t.start()

    # -- readers
    @staticmethod
    def _read_pipe(pipe, lines):
        for raw in iter(pipe.readline, b""):
            lines.add(raw.decode("utf-8", "replace").rstrip("\n"))
        pipe.close()

    def _read_log(self):
        sock = self._log_socket
        stream = sock.type == socket.SOCK_STREAM
        # A stream log: every connection's octets, cut at each newline.
        peers = {}
        while not self._closing:
            if self._log_paused:
                time.sleep(0.01)
                continue
            wanted = self._idle_requested
            try:
                readable, _, _ = select.select([sock] + list(peers), [], [], 0.05)
            except (OSError, ValueError):
                return
            if not readable:
                self._idle_seen = wanted
                continue
            for ready in readable:
                try:
                    if not stream:
                        self._syslog.add(parse_syslog(sock.recv(65536)))
                    elif ready is sock:
                        peer, _ = sock.accept()
                        peers[peer] = b""
                    else:
                        data = ready.recv(65536)
                        if not data:
                            peers.pop(ready)
                            ready.close()
                            continue
                        *lines, peers[ready] = (peers[ready] + data).split(b"\n")
                        for line in lines:
                            self._syslog.add(parse_syslog(line))
                except OSError:
                    return
        for peer in peers:
            peer.close()

    @property
    def stderr(self):
        with self._stderr.cond:
            return list(self._stderr.items)

    @property
    def stdout(self):
        with self._stdout.cond:
            return list(self._stdout.items)

    @property
    def syslog(self):
        self.sync_syslog()
        with self._syslog.cond:
            return list(self._syslog.items)

    def pause_syslog(self):
        """Stops reading the system log, as a log daemon that hangs would;
        the socket fills and further datagrams find it full."""
        self._log_paused = True

    def resume_syslog(self):
        self._log_paused = False

    def sync_syslog(self, timeout=5.0):
        """Returns once every log datagram sent so far has been read; fails
        the calling test (AssertionError) when the log does not fall quiet in
        time, since a check on a partial log proves nothing."""
        self._idle_requested += 1
        wanted = self._idle_requested
        deadline = time.monotonic() + timeout * SLOW
        while self._idle_seen < wanted and not self._closing:
            if time.monotonic() > deadline:
                raise AssertionError("system log not read to its end in %.1f s" % timeout)
            time.sleep(0.005)

    def wait_stderr(self, pattern, timeout=5.0, start=0):
        """The first match of pattern in a stderr line from index start on.

        Fails the calling test (AssertionError) when none comes in time.
        """
        index, found = self._stderr.wait(re.compile(pattern).search, timeout * SLOW, start)
        if found is None:
            raise AssertionError("no stderr line matching %r in %.1f s; stderr:\n%s"
                                 % (pattern, timeout, "\n".join(self.stderr)))
        return _Found(found, index)

    def wait_syslog(self, pattern, timeout=5.0, start=0):
        """The first system-log record whose text matches pattern."""
        regex = re.compile(pattern)
        index, found = self._syslog.wait(lambda r: regex.search(r.text), timeout * SLOW, start)
        if found is None:
            raise AssertionError("no syslog record matching %r in %.1f s; records:\n%s"
                                 % (pattern, timeout, "\n".join(map(repr, self.syslog))))
        return self._syslog.items[index]

    def count_stderr(self, pattern):
        regex = re.compile(pattern)
        return sum(1 for line in self.stderr if regex.search(line))

    def barrier(self, timeout=5.0):
        """Sends a short datagram and waits for its report, so everything sent
        before has been handled; needs debug level 3 or more."""
        before = self.count_stderr(r"received short packet$")
        if self._barrier_socket is None:
            self._barrier_socket = self.world.client_socket(port=0)
        self.world.send(self._barrier_socket, bytes(BOOTP_SIZE - 1), port=self.port)
        deadline = time.monotonic() + timeout * SLOW
        while self.count_stderr(r"received short packet$") <= before:
            if time.monotonic() > deadline:
                raise AssertionError("barrier: no \"received short packet\"; stderr:\n%s"
                                     % "\n".join(self.stderr))
            self._stderr.wait(lambda line: line.endswith("received short packet"), 0.1,
                              len(self._stderr.items))
        self.sync_syslog()

    # -- process control
    def daemon_pids(self):
        """Pids of the daemon's processes in the server namespace (after a fork too)."""
        binary = os.path.realpath(self.binary)
        mark = ("%s=%s\0" % (RUN_MARK, self.run_id)).encode()
        found = []
        for pid in _netns_pids(self.world.server.ns):
            try:
                with open("/proc/%d/environ" % pid, "rb") as f:
                    environ = b"\0" + f.read()
                if b"\0" + mark not in environ:
                    continue
                if os.path.realpath("/proc/%d/exe" % pid) == binary:
                    found.append(pid)
                elif WRAPPER:
                    # Under a wrapper the process image is the wrapper's; the
                    # daemon is the one whose arguments name the binary.
                    with open("/proc/%d/cmdline" % pid, "rb") as f:
                        args = f.read().decode("utf-8", "replace").split("\0")
                    if any(os.path.realpath(a) == binary for a in args if a.startswith("/")):
                        found.append(pid)
            except OSError:
                pass
        return found

    def alive(self):
        if self.proc.poll() is None:
            return True
        return bool(self.daemon_pids())

    def signal(self, sig):
        """Sends sig to the daemon, also when it has forked away from proc."""
        pids = [self.pid] if self.proc.poll() is None else self.daemon_pids()
        if not pids:
            raise AssertionError("no daemon process to signal")
        for pid in pids:
            os.kill(pid, sig)

    def wait_exit(self, timeout=5.0):
        """Exit status of the started process, or None if it is still running.

        Once no process of this run is left, its output has been read whole.
        """
        try:
            status = self.proc.wait(timeout if timeout is None else timeout * SLOW)
        except subprocess.TimeoutExpired:
            return None
        if not self.daemon_pids():
            for t in self._threads[:2]:
                t.join(2)
            self.sync_syslog()
        return status

    def _rx_queue(self, pid):
        with open("/proc/%d/net/udp" % pid) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if int(fields[1].split(":")[1], 16) == self.port:
                    return int(fields[4].split(":")[1], 16)
        return None

    def wait_catchers(self, timeout=5.0):
        """Waits until the daemon catches SIGHUP and SIGUSR1, which it does
        from just before its service loop on."""
        wanted = (1 << (signal.SIGHUP - 1)) | (1 << (signal.SIGUSR1 - 1))
        deadline = time.monotonic() + timeout * SLOW
        while True:
            try:
                with open("/proc/%d/status" % self.daemon_pids()[0]) as f:
                    caught = next(int(line.split()[1], 16) for line in f
                                  if line.startswith("SigCgt:"))
                if caught & wanted == wanted:
                    return
            except (IndexError, OSError, StopIteration, ValueError):
                pass
            if time.monotonic() > deadline:
                raise AssertionError("daemon did not install its signal catchers")
            time.sleep(0.01)

    def wait_idle(self, timeout=5.0, every_thread=False):
        """Waits until the daemon's socket holds no datagram and the daemon
        sits in its readiness wait: a barrier that needs no debug output.
        every_thread: each other thread of the daemon sits in a wait as well
        (the loader's: no load runs)."""
        deadline = time.monotonic() + timeout * SLOW
        calm = 0
        while calm < 3:
            if time.monotonic() > deadline:
                raise AssertionError("daemon did not become idle")
            pids = self.daemon_pids()
            try:
                pid = pids[0]
                idle = _syscall("/proc/%d" % pid) in WAIT_SYSCALLS and self._rx_queue(pid) == 0
                if idle and every_thread:
                    tasks = "/proc/%d/task" % pid
                    idle = all(_syscall("%s/%s" % (tasks, tid)) in WAIT_SYSCALLS | FUTEX_SYSCALLS
                               for tid in os.listdir(tasks) if tid != str(pid))
            except (IndexError, OSError, ValueError):
                idle = False
            calm = calm + 1 if idle else 0
            time.sleep(0.01)
        self.sync_syslog()

    def stop(self, timeout=3.0):
        """Ends the daemon (SIGTERM, then SIGKILL) and its forked children."""
        for sig in (signal.SIGTERM, signal.SIGKILL):
            pids = self.daemon_pids()
            if self.proc.poll() is None:
                pids.append(self.pid)
            if not pids:
                break
            for pid in set(pids):
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
            deadline = time.monotonic() + timeout * SLOW
            while time.monotonic() < deadline and (self.proc.poll() is None or self.daemon_pids()):
                time.sleep(0.02)
        self.proc.poll()
        self._close()

    def _close(self):
        if self._closing:
            return
        self._closing = True
        for t in self._threads[:2]:
            t.join(1)
        self._threads[2].join(1)
        self._log_socket.close()
        if self._barrier_socket is not None:
            self._barrier_socket.close()


def _syscall(proc_dir):
    """The number of the system call a process or thread sits in; a
    ValueError while it runs."""
    with open(proc_dir + "/syscall") as f:
        return int(f.read().split()[0])


class _Found:
    """A match and the index of the line it was found in."""

    def __init__(self, match, index):
        self.match = match
        self.index = index

    def group(self, *args):
        return self.match.group(*args)

    @property
    def line(self):
        return self.match.string


@dataclass
class Datagram:
    """One UDP datagram seen by a Capture."""
    src: str
    dst: str
    sport: int
    dport: int
    payload: bytes
    outgoing: bool


class Capture:
    """A packet socket on one interface: every IPv4 UDP datagram that crosses
    it, sent or received, kept by the kernel until datagrams() reads it."""

    ETH_P_ALL = 0x0003
    PACKET_OUTGOING = 4

    def __init__(self, ns, ifname):
        def make():
            s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(self.ETH_P_ALL))
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
            s.bind((ifname, 0))
            return s
        self.sock = in_netns(ns, make)
        self._seen = []

    def datagrams(self):
        """Every datagram seen so far, oldest first."""
        while select.select([self.sock], [], [], 0)[0]:
            frame, address = self.sock.recvfrom(65536)
            if len(frame) < 14 + 20 or frame[12:14] != b"\x08\x00":
                continue
            packet = frame[14:]
            header = (packet[0] & 15) * 4
            if packet[9] != socket.IPPROTO_UDP or len(packet) < header + 8:
                continue
            sport, dport, size, _ = struct.unpack("!HHHH", packet[header:header + 8])
            self._seen.append(Datagram(socket.inet_ntoa(packet[12:16]),
                                       socket.inet_ntoa(packet[16:20]), sport, dport,
                                       packet[header + 8:header + size],
                                       address[2] == self.PACKET_OUTGOING))
        return list(self._seen)


# ---------------------------------------------------------------------------
# The world


@dataclass
class Link:
    """One end of a veth pair: its namespace, interface, address and MAC."""
    ns: str
    ifname: str
    addr: str
    peer: str
    mac: bytes
    prefix: int = 24
    peer_if: str = ""
    peer_mac: bytes = b""

    @property
    def ha(self):
        """The MAC as the twelve hex digits of a configuration "ha=" value."""
        return self.mac.hex().upper()

    @property
    def mac_text(self):
        return ":".join("%02x" % b for b in self.mac)


class World:
    """A private network of a server and client namespaces for one test."""

    def __init__(self, hostname="bootserv", hosts=None):
        global _stale_checked
        if not _stale_checked:
            _stale_checked = True
            _remove_stale_namespaces()
        self.number = _next_number()
        self.base = "cvw%dx%d" % (os.getpid(), self.number)
        self.hostname = hostname
        self.hosts = dict(hosts or {})
        self.tmp = Path(tempfile.mkdtemp(prefix=self.base + "-"))
        # Boot files in it are sized only when every directory on the way
        # may be searched by all, and a daemon run with -u reaches its files.
        os.chmod(self.tmp, 0o755)
        self.config_path = self.tmp / "bootptab"
        self.dump_path = self.tmp / "corvane.dump"
        self.daemons = []
        self.clients = []
        self._namespaces = []
        self._sockets = []
        self._links = 0
        self._config_mtime = 0
        self._closed = False
        _open_worlds.append(self)
        try:
            self.server_ns = self._add_namespace("s")
            self.server = None
            self.client = self.add_client()
            self.server = Link(self.server_ns, self.client.peer_if, self.client.peer,
                               self.client.addr, self.client.peer_mac,
                               peer_if=self.client.ifname, peer_mac=self.client.mac)
        except BaseException:
            self.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _add_namespace(self, kind):
        name = "%s%s%d" % (self.base, kind, len(self._namespaces))
        add_namespace(name)
        self._namespaces.append(name)
        return name

    def new_link(self):
        """The number of a new link of this world and its subnet prefix (such
        as "10.20.30"), a subnet of its own: for a link the test makes itself,
        whose interface names carry the world's number and the link's."""
        link = self._links
        self._links += 1
        pid = os.getpid()
        third = (self.number * 8 + link + pid // 200) % 250 + 1
        return link, "10.%d.%d" % (16 + pid % 200, third)

    def add_client(self):
        """Another client namespace, joined to the server by a veth pair of its
        own on a subnet of its own; returns its Link (with peer_if, peer_mac)."""
        link, net = self.new_link()
        ns = self._add_namespace("c")
        server_if = "vs%dx%d" % (self.number, link)
        client_if = "vc%dx%d" % (self.number, link)
        a, b = (int(x) for x in net.split(".")[1:])
        server_mac = bytes([2, 0xcf, a, b, self.number & 255, 1])
        client_mac = bytes([2, 0xcf, a, b, self.number & 255, 2])
        add_veth(self.server_ns, server_if, ns, client_if, server_mac, client_mac)
        _run(["ip", "-n", self.server_ns, "addr", "add", net + ".1/24", "dev", server_if])
        _run(["ip", "-n", ns, "addr", "add", net + ".2/24", "dev", client_if])
        # Clients broadcast to 255.255.255.255; without a default route the
        # kernel needs this host route to know where such datagrams go.
        _run(["ip", "-n", ns, "route", "add", "255.255.255.255/32", "dev", client_if])
        client = Link(ns, client_if, net + ".2", net + ".1", client_mac,
                      peer_if=server_if, peer_mac=server_mac)
        self.clients.append(client)
        return client

    def add_client_behind(self, relay):
        """A client namespace joined by a veth pair to the client Link relay
        (not to the server), on a subnet of its own that the server reaches
        through relay.addr; returns its Link, whose peer is the relay's
        address on the new subnet."""
        link, net = self.new_link()
        ns = self._add_namespace("c")
        relay_if = "vr%dx%d" % (self.number, link)
        client_if = "vc%dx%d" % (self.number, link)
        a, b = (int(x) for x in net.split(".")[1:])
        relay_mac = bytes([2, 0xcf, a, b, self.number & 255, 1])
        client_mac = bytes([2, 0xcf, a, b, self.number & 255, 2])
        fmt = lambda m: ":".join("%02x" % x for x in m)
        _run(["ip", "-n", relay.ns, "link", "add", relay_if, "address", fmt(relay_mac),
              "type", "veth", "peer", "name", client_if, "address", fmt(client_mac),
              "netns", ns])
        _run(["ip", "-n", relay.ns, "addr", "add", net + ".1/24", "dev", relay_if])
        _run(["ip", "-n", ns, "addr", "add", net + ".2/24", "dev", client_if])
        _run(["ip", "-n", relay.ns, "link", "set", relay_if, "up"])
        _run(["ip", "-n", ns, "link", "set", client_if, "up"])
        _run(["ip", "-n", ns, "route", "add", "255.255.255.255/32", "dev", client_if])
        _run(["ip", "-n", self.server_ns, "route", "add", net + ".0/24", "via", relay.addr])
        client = Link(ns, client_if, net + ".2", net + ".1", client_mac,
                      peer_if=relay_if, peer_mac=relay_mac)
        self.clients.append(client)
        return client

    def add_tap(self, name="tap0"):
        """A tap device in the server namespace on a subnet of its own (the
        server .1), for a virtual machine to use as its wire; returns
        (interface name, subnet prefix such as "10.20.30")."""
        _, net = self.new_link()
        ifname = "%s%d" % (name, self.number)
        _run(["ip", "-n", self.server_ns, "tuntap", "add", "dev", ifname, "mode", "tap"])
        _run(["ip", "-n", self.server_ns, "addr", "add", net + ".1/24", "dev", ifname])
        _run(["ip", "-n", self.server_ns, "link", "set", ifname, "up"])
        return ifname, net

    def add_address(self, ns, addr, dev=None, prefix=24):
        """Adds addr/prefix to interface dev (default: the namespace's veth end)."""
        if dev is None:
            dev = self.server.ifname if ns == self.server_ns else self._link_of(ns).ifname
        _run(["ip", "-n", ns, "addr", "add", "%s/%d" % (addr, prefix), "dev", dev])

    def _link_of(self, ns):
        for link in self.clients:
            if link.ns == ns:
                return link
        raise ValueError("give dev for namespace %s" % ns)

    def run_in(self, ns, argv, check=True):
        """Runs a command inside namespace ns; returns the CompletedProcess."""
        return _run(["ip", "netns", "exec", ns] + list(argv), check=check)

    def neigh(self, ns=None):
        """The neighbour (ARP) entries of ns (default: the server) as dicts
        with dst, dev, lladdr and state."""
        out = _run(["ip", "-4", "-j", "-n", ns or self.server_ns, "neigh", "show"]).stdout
        return json.loads(out or "[]")

    def capture(self, ns, ifname):
        """Starts recording the IPv4 UDP datagrams that cross interface ifname
        of namespace ns, in both directions; returns the Capture."""
        capture = Capture(ns, ifname)
        self._sockets.append(capture.sock)
        return capture

    def set_mtu(self, link, mtu, peer_ns=None):
        """Sets the MTU of both ends of client Link link's veth pair (the
        other end in peer_ns, default the server's namespace)."""
        _run(["ip", "-n", link.ns, "link", "set", "dev", link.ifname, "mtu", str(mtu)])
        _run(["ip", "-n", peer_ns or self.server_ns, "link", "set", "dev", link.peer_if, "mtu",
              str(mtu)])

    def udp_ports(self, ns=None):
        """Local UDP ports with a bound socket in ns (default: the server)."""
        text = self.run_in(ns or self.server_ns, ["cat", "/proc/net/udp"]).stdout
        ports = set()
        for line in text.splitlines()[1:]:
            local = line.split()[1]
            ports.add(int(local.split(":")[1], 16))
        return ports

    # -- configuration
    def write_config(self, text, path=None):
        """Writes the configuration file and moves its mtime forward by at
        least one second, so the daemon sees the change."""
        path = Path(path or self.config_path)
        path.write_text(text)
        self._config_mtime = max(int(time.time()), self._config_mtime + 1)
        os.utime(path, (self._config_mtime, self._config_mtime))
        return path

    def _hosts_text(self, hostname, own_name):
        lines = ["127.0.0.1\tlocalhost"]
        if own_name:
            lines.append("%s\t%s" % (self.server.addr, hostname))
        for name, addr in self.hosts.items():
            lines.append("%s\t%s" % (addr or self.client.addr, name))
        return "\n".join(lines) + "\n"

    # -- the daemon
    def start(self, mode="inetd", debug=3, options=(), port=None, config=True, dump=True,
              progname=None, hostname=None, operands=None, bind_addr="0.0.0.0",
              drop_caps=(), own_name_in_hosts=True, switch=True, wait=True, timeout=10.0,
              env=None, resolv="", log="datagram"):
        """Starts the daemon in the server namespace and returns its Daemon.

        mode: "inetd" (a UDP socket bound to bind_addr:port, default 67, on
        descriptor 0, and -i) or "standalone" (-s; it binds port 67 itself),
        or None (descriptor 0 is /dev/null).  switch: False leaves out -i or
        -s, so the daemon has to detect its mode.  debug: the -d
        level or None.  options: further arguments before the operands.
        operands: replaces the default [config_path, dump_path] (config and
        dump may be switched off one by one).  progname: start the binary
        through a symlink of that name.  drop_caps: capabilities the daemon
        runs without ("dac_override", "dac_read_search").  own_name_in_hosts:
        False leaves the host name out of /etc/hosts.  wait: return only
        once the banner reached the system log and the daemon sits in its
        wait for datagrams, ready for signals (False for a daemon expected
        to end at start-up).  env: variables added to the daemon's environment
        alone.  resolv: the text of the daemon's /etc/resolv.conf (name
        servers must be inside the world).  log: "datagram" or "stream", the kind of
        socket /dev/log is (a stream gets newline-ended lines).  CORVANE_WRAPPER, when set, runs the daemon under that command.
        """
        n = len(self.daemons)
        binary = daemon_binary()
        exe = binary
        if progname:
            link_dir = self.tmp / ("bin%d" % n)
            link_dir.mkdir()
            exe = str(link_dir / progname)
            os.symlink(binary, exe)
        argv = [exe]
        if switch and mode in ("inetd", "standalone"):
            argv.append("-i" if mode == "inetd" else "-s")
        if debug is not None:
            argv += ["-d", str(debug)]
        argv += list(options)
        if operands is None:
            operands = []
            if config:
                operands.append(str(self.config_path))
                if dump:
                    operands.append(str(self.dump_path))
        argv += list(operands)

        hosts_file = self.tmp / ("hosts%d" % n)
        hosts_file.write_text(self._hosts_text(hostname or self.hostname, own_name_in_hosts))
        resolv_file = self.tmp / ("resolv%d.conf" % n)
        resolv_file.write_text(resolv)
        log_path = self.tmp / ("log%d.sock" % n)
        if log == "stream":
            log_socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            log_socket.bind(str(log_path))
            log_socket.listen(8)
        else:
            log_socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            log_socket.bind(str(log_path))
            log_socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        # A daemon that switched to another user still reaches it.
        os.chmod(log_path, 0o666)
        inetd_port = None
        if mode == "inetd":
            inetd_port = port or 67
        run_id = "%s-%d" % (self.base, n)
        plan_file = write_plan(
            self.tmp / ("launch%d.json" % n),
            exe=(shutil.which(WRAPPER[0]) or WRAPPER[0]) if WRAPPER else exe,
            argv=WRAPPER + argv, hostname=hostname or self.hostname, hosts=hosts_file,
            resolv=resolv_file, log=log_path, dev=self.tmp / ("dev%d" % n), run_id=run_id,
            env=env, inetd_port=inetd_port, inetd_addr=bind_addr,
            drop_caps=[CAPABILITIES[c] for c in drop_caps])
        proc = subprocess.Popen(
            launch_argv(self.server_ns, plan_file),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            cwd=str(self.tmp))
        daemon = Daemon(self, proc, inetd_port or port or 67, log_socket, binary, run_id)
        self.daemons.append(daemon)
        if wait:
            daemon.wait_syslog(r"^corvane ", timeout=timeout)
            # A wait for name answers while the file loads looks like the
            # loop's own wait; only the catchers show the loop has begun.
            daemon.wait_catchers(timeout=timeout)
            daemon.wait_idle(timeout=timeout)
        return daemon

    # -- client side
    def client_socket(self, port=68, addr="", ns=None, broadcast=True):
        """A UDP socket in ns (default: the client) bound to addr:port."""
        def make():
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            if broadcast:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
            s.bind((addr, port))
            return s
        sock = in_netns(ns or self.client.ns, make)
        self._sockets.append(sock)
        return sock

    def send(self, sock, data, to=None, port=67):
        """Sends data to to:port (default: the server's address; "broadcast"
        means 255.255.255.255)."""
        if to == "broadcast":
            to = "255.255.255.255"
        sock.sendto(bytes(data), (to or self.server.addr, port))

    @staticmethod
    def receive(sock, timeout=2.0, raw=False):
        """The next datagram on sock as a Message (raw: (octets, sender)),
        or None after timeout seconds."""
        readable, _, _ = select.select([sock], [], [], timeout * SLOW)
        if not readable:
            return None
        data, sender = sock.recvfrom(65536)
        if raw or len(data) < BOOTP_SIZE:
            return data, sender
        return parse_message(data, sender)

    # -- cleanup
    def close(self):
        if self._closed:
            return
        self._closed = True
        for d in self.daemons:
            try:
                d.stop(timeout=1.0)
            except Exception:
                pass
        for s in self._sockets:
            s.close()
        for ns in reversed(self._namespaces):
            remove_namespace(ns)
        shutil.rmtree(self.tmp, ignore_errors=True)
        if self in _open_worlds:
            _open_worlds.remove(self)


def _close_all():
    for w in list(_open_worlds):
        w.close()


atexit.register(_close_all)


class SharedWorld:
    """A mixin for a TestCase class whose tests share one World and one
    daemon (inetd mode, debug level 3).  setUpClass makes the world, calls
    the class's make_world(w), which adds what the class needs and returns
    the configuration text and the number of entries in it, starts the
    daemon on that text, waits until it is read and calls started(w); the
    world is closed with the class, or at once when the set-up fails."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.world = w = World()
        try:
            config, entries = cls.make_world(w)
            w.write_config(config)
            cls.daemon = w.start(mode="inetd", debug=3)
            cls.daemon.wait_stderr(r"read %d entries" % entries)
            cls.started(w)
        except BaseException:
            w.close()
            raise

    @classmethod
    def make_world(cls, w):
        raise NotImplementedError

    @classmethod
    def started(cls, w):
        """What follows once the daemon serves: nothing by default."""

    @classmethod
    def tearDownClass(cls):
        cls.world.close()
        super().tearDownClass()


def run_tests():
    """Entry point of a system-test file: exit 77 when the machine cannot run
    system tests, else the unittest result (0 or 1); every world is removed."""
    reason = prerequisites_missing()
    if reason:
        print("skipped: " + reason, file=sys.stderr)
        sys.exit(SKIP)
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, lambda s, f: sys.exit(128 + s))
    try:
        program = unittest.main(module="__main__", exit=False, verbosity=2)
    finally:
        _close_all()
    sys.exit(0 if program.result.wasSuccessful() else 1)


# ---------------------------------------------------------------------------
# The launcher: runs inside the daemon's new mount and UTS namespaces.


def _mount(source, target, fstype, flags, data=None):
    if _libc.mount(source.encode() if source else None, target.encode(),
                   fstype.encode() if fstype else None, flags,
                   data.encode() if data else None) != 0:
        raise OSError(ctypes.get_errno(), "mount %s on %s" % (source, target))


def _private_dev(stage, log_path):
    """A tmpfs /dev with only the harmless nodes and "log" as the receiver."""
    os.makedirs(stage, exist_ok=True)
    _mount("tmpfs", stage, "tmpfs", 0, "mode=755")
    for node in ("null", "zero", "full", "random", "urandom", "tty"):
        target = os.path.join(stage, node)
        open(target, "w").close()
        _mount("/dev/" + node, target, None, MS_BIND)
    for name, target in (("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"),
                         ("stdout", "/proc/self/fd/1"), ("stderr", "/proc/self/fd/2"),
                         ("log", log_path)):
        os.symlink(target, os.path.join(stage, name))
    os.mkdir(os.path.join(stage, "shm"))
    _mount(stage, "/dev", None, MS_MOVE)


def launch(spec_path):
    with open(spec_path) as f:
        plan = json.load(f)
    try:
        socket.sethostname(plan["hostname"])
        _private_dev(plan["dev"], plan["log"])
        _mount(plan["hosts"], "/etc/hosts", None, MS_BIND)
        _mount(plan["resolv"], "/etc/resolv.conf", None, MS_BIND)
        if plan["inetd_port"] is not None:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((plan["inetd_addr"], plan["inetd_port"]))
            os.dup2(s.fileno(), 0)
            s.close()
        for cap in plan["drop_caps"]:
            if _libc.prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0:
                raise OSError(ctypes.get_errno(), "prctl")
        # Marks the daemon and any child it forks as this run's.
        os.environ[RUN_MARK] = plan["run_id"]
        os.environ.update(plan.get("env") or {})
        if plan.get("stamp"):
            with open(plan["stamp"] + ".part", "w") as f:
                f.write(str(time.time_ns()))
            os.rename(plan["stamp"] + ".part", plan["stamp"])
        os.execv(plan["exe"], plan["argv"])
    except OSError as e:
        print("launcher: %s" % e, file=sys.stderr)
        os._exit(126)


if __name__ == "__main__" and len(sys.argv) == 3 and sys.argv[1] == "launch":
    launch(sys.argv[2])
