"""The Debian package in a booted Debian 12 system, as an administrator meets it.

A minimal root (debootstrap --variant=minbase, kept under
/var/cache/corvane-tests between runs) boots with systemd in
systemd-nspawn, without a network of its own; the package is installed, and
a client in a network namespace inside the container asks the server over a
veth pair that the container alone sees.  The host's own name has no line in
the container's /etc/hosts, and procps is not installed.

    python3 tests/package/test_container.py [-v] corvane_VERSION_ARCH.deb

Exit status 77 (skipped), with a message, where the root cannot be made or
nspawn cannot boot it.  CORVANE_TEST_CACHE changes the cache directory
(an empty one makes the test start as on a fresh machine),
CORVANE_DEBIAN_MIRROR the archive (default deb.debian.org).  A failure
prints the units' status and the journal's last lines from inside the
container.
"""

import contextlib

import fcntl
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

DEB = None
SUITE = "bookworm"
MIRROR = os.environ.get("CORVANE_DEBIAN_MIRROR", "http://deb.debian.org/debian")
CACHE = Path(os.environ.get("CORVANE_TEST_CACHE", "/var/cache/corvane-tests"))
# systemd to boot, ip for the client's namespace, and the package's own
# libraries, since the container has no network to fetch them.
INCLUDE = "systemd-sysv,iproute2,libc-ares2,libcap-ng0,libmicrohttpd12,libsystemd0"
BOOT_SECONDS = 90
COMMAND_SECONDS = 60
UNITS = ("corvane.socket corvane-metrics.socket corvane.service corvane-check.service "
         "corvane-check.path")
JOURNAL_LINES = 60
HOSTNAME = "corvane-ct"
CLIENT_MAC = "02:cf:23:00:00:02"
CLIENT_ADDR = "10.223.0.2"
SERVER_ADDR = "10.223.0.1"
ENTRY = "client:ha=%s:ip=%s:sm=255.255.255.0:\n" % (CLIENT_MAC.replace(":", ""), CLIENT_ADDR)
# A host put through the control socket by an operator, and the group and
# users that show who may put it.
PUT_MAC = "02:cf:23:00:00:07"
PUT_ADDR = "10.223.0.7"
PUT_ENTRY = "node7:ha=%s:ip=%s:sm=255.255.255.0:" % (PUT_MAC.replace(":", ""), PUT_ADDR)
PUT_FILE = "/var/lib/corvane/hosts.d/node7"
OPERATORS = "bootops"
SOCKET_DROP_IN = "/etc/systemd/system/corvane.socket.d/operators.conf"
PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
UNREADABLE_FIX = ("the service runs as a dynamic user: make the file readable by others, "
                  "mode 0644")


class Skip(unittest.SkipTest):
    pass


def root_is_sound(root):
    """A finished root that boots as a fresh one does: debootstrap's own
    marker of an unfinished run gone, systemd there, and "/" open to every
    user (a service with DynamicUser=yes cannot even change into a 0700
    root, and dies with status 200/CHDIR)."""
    try:
        status = root.stat()
    except FileNotFoundError:
        return False
    return (status.st_uid == 0 and (status.st_mode & 0o7777) == 0o755 and
            (root / "usr/lib/systemd/systemd").exists() and not (root / "debootstrap").exists()
            and (CACHE / (root.name + ".done")).exists())


def cached_root():
    """The minbase root for this archive and package list, made once; a
    cached root that is not sound is made again."""
    key = hashlib.sha256(("%s %s %s" % (SUITE, MIRROR, INCLUDE)).encode()).hexdigest()[:12]
    root = CACHE / ("%s-minbase-%s" % (SUITE, key))
    done = CACHE / (root.name + ".done")
    CACHE.mkdir(parents=True, exist_ok=True)
    with open(CACHE / ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if root_is_sound(root):
            return root
        if root.exists() or done.exists():
            print("container root %s is unfinished or has mode %o: made again"
                  % (root, root.stat().st_mode & 0o7777 if root.exists() else 0),
                  file=sys.stderr)
            done.unlink(missing_ok=True)
            shutil.rmtree(root, ignore_errors=True)
        # mkdtemp makes the directory 0700; the root gets the mode of "/".
        building = Path(tempfile.mkdtemp(prefix=root.name + ".", dir=CACHE))
        building.chmod(0o755)
        result = subprocess.run(["debootstrap", "--variant=minbase", "--include=" + INCLUDE,
                                 SUITE, str(building), MIRROR],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                timeout=900)
        if result.returncode != 0:
            shutil.rmtree(building, ignore_errors=True)
            raise Skip("debootstrap from %s failed:\n%s" % (MIRROR, result.stdout[-2000:]))
        building.chmod(0o755)
        building.rename(root)
        done.write_text(MIRROR + "\n")
        return root


def descendants(pid):
    found = []
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                for child in f.read().split():
                    found.append(int(child))
                    found += descendants(int(child))
    except OSError:
        pass
    return found


class Container:
    """A copy of the cached root, booted; run() executes inside it."""

    def __init__(self, root):
        self.tmp = Path(tempfile.mkdtemp(prefix="corvane-ct-"))
        self.root = self.tmp / "root"
        subprocess.run(["cp", "-a", "--reflink=auto", str(root), str(self.root)], check=True)
        # A name the host's tables do not know, as on many minimal images.
        (self.root / "etc/hostname").write_text(HOSTNAME + "\n")
        (self.root / "etc/hosts").write_text("127.0.0.1\tlocalhost\n")
        shutil.copy(DEB, self.root / "root/corvane.deb")
        self.console = open(self.tmp / "console.log", "w")
        self.nspawn = subprocess.Popen(
            ["systemd-nspawn", "-q", "-b", "--register=no", "--keep-unit",
             "--private-network", "--console=read-only", "-D", str(self.root)],
            stdin=subprocess.DEVNULL, stdout=self.console, stderr=subprocess.STDOUT)
        self.leader = None

    def console_tail(self):
        self.console.flush()
        return (self.tmp / "console.log").read_text(errors="replace")[-3000:]

    def boot(self):
        """Waits for the container's systemd to finish booting."""
        deadline = time.monotonic() + BOOT_SECONDS
        own_pid_ns = os.readlink("/proc/self/ns/pid")
        while self.leader is None:
            if self.nspawn.poll() is not None or time.monotonic() > deadline:
                raise Skip("systemd-nspawn cannot boot a container here:\n" + self.console_tail())
            for pid in descendants(self.nspawn.pid):
                try:
                    comm = Path("/proc/%d/comm" % pid).read_text().strip()
                    ns = os.readlink("/proc/%d/ns/pid" % pid)
                except OSError:
                    continue
                if comm == "systemd" and ns != own_pid_ns:
                    self.leader = pid
                    break
            time.sleep(0.1)
        left = max(1, int(deadline - time.monotonic()))
        state = self.run("timeout %d systemctl is-system-running --wait" % left, check=False)
        if state.stdout.strip() not in ("running", "degraded"):
            raise Skip("the container did not boot (%s):\n%s"
                       % (state.stdout.strip(), self.console_tail()))

    def run(self, script, check=True, timeout=COMMAND_SECONDS):
        """Runs a shell script inside the container; the finished run."""
        result = subprocess.run(
            ["nsenter", "-t", str(self.leader), "-a", "--", "/usr/bin/env", "-i",
             "PATH=" + PATH, "LANG=C.UTF-8", "SYSTEMD_PAGER=", "SYSTEMD_COLORS=0",
             "/bin/sh", "-c", script],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=timeout)
        if check and result.returncode != 0:
            raise AssertionError("%r exited %d:\n%s%s" % (script, result.returncode,
                                                          result.stdout, result.stderr))
        return result

    def out(self, script):
        return self.run(script).stdout.strip()

    def wait_for(self, script, test, what, seconds=20):
        """Runs script until test(its output) holds; its last output."""
        deadline = time.monotonic() + seconds
        while True:
            text = self.run(script, check=False).stdout
            if test(text):
                return text
            if time.monotonic() > deadline:
                raise AssertionError("%s: not seen in %d s; last output:\n%s"
                                     % (what, seconds, text))
            time.sleep(0.2)

    def diagnosis(self):
        """What an operator would look at: the units' status and the
        journal's last lines."""
        status = self.run("systemctl status --no-pager --full %s 2>&1" % UNITS, check=False)
        journal = self.run("journalctl --no-pager -n %d 2>&1" % JOURNAL_LINES, check=False)
        return ("--- systemctl status %s, in the container:\n%s"
                "--- the container's journal, last %d lines:\n%s---"
                % (UNITS, status.stdout, JOURNAL_LINES, journal.stdout))

    @contextlib.contextmanager
    def diagnosed(self):
        """Prints the diagnosis when the block fails."""
        try:
            yield
        except BaseException:
            try:
                print(self.diagnosis(), file=sys.stderr)
            except Exception as error:  # a failure while diagnosing hides nothing
                print("no diagnosis: %s" % error, file=sys.stderr)
            raise

    def close(self):
        if self.nspawn.poll() is None:
            # nspawn shuts a booted container down on SIGTERM.
            self.nspawn.send_signal(signal.SIGTERM)
            try:
                self.nspawn.wait(30)
            except subprocess.TimeoutExpired:
                self.nspawn.kill()
                self.nspawn.wait()
        self.console.close()
        shutil.rmtree(self.tmp, ignore_errors=True)


class BootedSystem(unittest.TestCase):
    """One container, walked through as an administrator would: each step
    builds on the one before it."""

    @classmethod
    def setUpClass(cls):
        cls.ct = Container(cached_root())
        try:
            cls.ct.boot()
        except BaseException:
            cls.ct.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.ct.close()

    def journal(self, *args):
        return self.ct.out("journalctl --no-pager -o cat %s" % " ".join(args))

    def query(self, mac=CLIENT_MAC, options=""):
        result = self.ct.run("ip netns exec client corvane-query -j -t 2 -r 2 -i veth-client "
                             "-a %s %s" % (mac, options), check=False)
        if result.returncode != 0:
            self.fail("no reply:\n%s%s\nthe server's journal:\n%s"
                      % (result.stdout, result.stderr,
                         self.journal("-u corvane.socket -u corvane.service")))
        return json.loads(result.stdout)

    def scrape(self):
        """GET /metrics from the metrics socket, through bash's own /dev/tcp:
        the root has no HTTP client."""
        return self.ct.out("bash -c 'exec 3<>/dev/tcp/127.0.0.1/9167 && "
                           "printf \"GET /metrics HTTP/1.0\\r\\n\\r\\n\" >&3 && cat <&3'")

    def ctl_as(self, user, args):
        """corvane-ctl run by user with the groups /etc/group gives it."""
        return self.ct.run("setpriv --reuid=%s --regid=%s --init-groups corvane-ctl %s"
                           % (user, user, args), check=False)

    def operators_group(self):
        """The socket given to an operators' group by the drop-in its
        comment shows: a member puts a host, which is served at once from a
        file of the state directory; another user cannot ask at all."""
        ct = self.ct
        ct.run("groupadd %s && useradd -M -G %s netops && useradd -M stranger"
               % (OPERATORS, OPERATORS))
        ct.run("mkdir -p %s && printf '[Socket]\\nSocketGroup=%s\\nSocketMode=0660\\n' > %s && "
               "systemctl daemon-reload && systemctl restart corvane.socket"
               % (os.path.dirname(SOCKET_DROP_IN), OPERATORS, SOCKET_DROP_IN))
        self.assertEqual(ct.out("stat -c '%U %G %a %F' /run/corvane-ctl/control"),
                         "root %s 660 socket" % OPERATORS)
        put = self.ctl_as("netops", "host-put '%s'" % PUT_ENTRY)
        self.assertEqual(put.returncode, 0, put.stdout + put.stderr)
        self.assertIn("wrote %s" % PUT_FILE, put.stdout)
        self.assertEqual(ct.out("cat %s" % PUT_FILE).strip(), PUT_ENTRY)
        # Served before the answer came: the next request gets it.
        self.assertEqual(self.query(PUT_MAC, "-b")["yiaddr"], PUT_ADDR)
        got = self.ctl_as("netops", "host-get node7")
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertIn("# %s:1\n" % PUT_FILE, got.stdout)
        self.assertIn(":ip=%s:" % PUT_ADDR, got.stdout)
        # No member, no answer: exit status 2, and nothing is put.
        for args in ("host-put 'node8:ha=02cf23000008:ip=10.223.0.8:'", "host-delete node7"):
            refused = self.ctl_as("stranger", args)
            self.assertEqual(refused.returncode, 2, refused.stdout + refused.stderr)
            self.assertIn("Permission denied", refused.stderr)
        self.assertEqual(ct.out("ls /var/lib/corvane/hosts.d"), "node7")

    def main_pid(self):
        return int(self.ct.out("systemctl show -P MainPID corvane.service"))

    def test_package_life(self):
        with self.ct.diagnosed():
            self.package_life()

    def package_life(self):
        ct = self.ct
        # A client network inside the container, seen by nothing outside it.
        ct.run("ip netns add client && "
               "ip link add veth-server type veth peer name veth-client netns client && "
               "ip -n client link set veth-client address %s && "
               "ip addr add %s/24 dev veth-server && ip link set veth-server up && "
               "ip -n client addr add %s/24 dev veth-client && "
               "ip -n client link set veth-client up && ip -n client link set lo up"
               % (CLIENT_MAC, SERVER_ADDR, CLIENT_ADDR))
        self.assertFalse(ct.run("test -e /bin/kill || test -e /usr/bin/kill", check=False)
                         .returncode == 0, "the root has a kill program: procps crept in")

        # Installed without /etc/bootptab, nothing listens, and it says so.
        install = ct.run("dpkg -i /root/corvane.deb")
        self.assertIn("no /etc/bootptab", install.stderr)
        verify = ct.run("systemd-analyze verify --man=no corvane.socket corvane-metrics.socket "
                        "corvane.service corvane-check.path corvane-check.service 2>&1")
        self.assertEqual(verify.stdout.strip(), "")
        self.assertEqual(ct.out("systemctl is-enabled corvane.socket corvane-check.path"),
                         "enabled\nenabled")
        # The postinst tried the socket: its status says why it does not listen.
        self.assertEqual(ct.out("systemctl show -P ConditionResult corvane.socket"), "no")
        self.assertEqual(ct.run("systemctl is-active corvane.socket", check=False).stdout.strip(),
                         "inactive")
        self.assertIn("ConditionPathExists=/etc/bootptab was not met",
                      ct.run("systemctl status --no-pager corvane.socket", check=False).stdout)

        # A host table the service's user cannot read: the check says what
        # to do, in the journal and to root, and nothing listens yet.
        ct.run("umask 077 && printf '%%s' '%s' > /etc/bootptab" % ENTRY)
        ct.wait_for("journalctl --no-pager -o cat -u corvane-check.service",
                    lambda t: UNREADABLE_FIX in t, "the check's fix for an unreadable file")
        self.assertEqual(ct.out("systemctl is-failed corvane-check.service"), "failed")
        by_root = ct.run("corvane-check /etc/bootptab", check=False)
        self.assertEqual(by_root.returncode, 1)
        self.assertIn("/etc/bootptab: refusal: not readable by others (mode 0600): " +
                      UNREADABLE_FIX, by_root.stdout)
        self.assertEqual(ct.run("systemctl is-active corvane.socket", check=False).stdout.strip(),
                         "inactive")

        # Readable, it passes its check and the socket listens by itself; the
        # first request starts the server, which answers although its own
        # name does not resolve.
        ct.run("chmod 644 /etc/bootptab")
        ct.wait_for("systemctl is-active corvane.socket", lambda t: t.strip() == "active",
                    "the socket started after the check passed")
        reply = self.query()
        self.assertEqual(reply["yiaddr"], CLIENT_ADDR)
        self.assertEqual(reply["siaddr"], SERVER_ADDR)
        self.assertEqual(ct.out("systemctl is-active corvane.service"), "active")
        self.assertEqual(self.query()["yiaddr"], CLIENT_ADDR)
        log = self.journal("-t corvane")
        self.assertEqual(log.count("own host name %s does not resolve" % HOSTNAME), 1, log)
        self.assertNotIn("Can not get my IP address", log)
        # One identity for all the service writes, whichever way it goes.
        idents = ct.out("journalctl --no-pager -o export _SYSTEMD_UNIT=corvane.service | "
                        "grep -a '^SYSLOG_IDENTIFIER=' | sort -u")
        self.assertEqual(idents, "SYSLOG_IDENTIFIER=corvane")

        # A user of its own, with CAP_NET_ADMIN alone.
        pid = self.main_pid()
        status = dict(line.split(":\t", 1) for line in
                      ct.out("cat /proc/%d/status" % pid).splitlines() if ":\t" in line)
        self.assertNotEqual(status["Uid"].split()[0], "0")
        self.assertNotEqual(status["Gid"].split()[0], "0")
        for field in ("CapEff", "CapPrm", "CapBnd"):
            self.assertEqual(int(status[field], 16), 1 << 12, field)  # CAP_NET_ADMIN

        # Reload without procps; the same process goes on serving.
        ct.run("systemctl reload corvane.service")
        self.assertEqual(self.main_pid(), pid)
        self.assertEqual(self.query()["yiaddr"], CLIENT_ADDR)

        # The control socket, passed by corvane.socket: root's alone.
        self.assertEqual(ct.out("stat -c '%U %G %a %F' /run/corvane-ctl/control"),
                         "root root 600 socket")
        by_root = ct.run("corvane-ctl host-get %s" % CLIENT_MAC, check=False)
        self.assertEqual(by_root.returncode, 0, by_root.stderr)
        self.assertIn(":ip=%s:" % CLIENT_ADDR, by_root.stdout)
        by_nobody = ct.run("setpriv --reuid=nobody --regid=nogroup --clear-groups "
                           "corvane-ctl counters", check=False)
        self.assertEqual(by_nobody.returncode, 2, by_nobody.stdout + by_nobody.stderr)
        self.assertIn("Permission denied", by_nobody.stderr)

        # The dump on SIGUSR1, and a line with every count beside it.
        ct.run("systemctl kill -s USR1 corvane.service")
        dump = ct.wait_for("cat /run/corvane/corvane.dump", lambda t: "client:" in t,
                           "the dump file")
        self.assertIn("ip=%s" % CLIENT_ADDR, dump)
        line = ct.wait_for("journalctl --no-pager -o cat -t corvane", lambda t: "counters:" in t,
                           "the counter line")
        self.assertRegex(line, r"counters: (\d+) requests, \1 replies \(\1 BOOTP, 0 OFFER, "
                               r"0 ACK, 0 NAK\), 0 unknown, 0 ignored, 0 refused, "
                               r"0 held for a name, 0 dropped as hostile, 0 log lines lost, "
                               r"1 reloads, 0 declines refused, 0 heard requests evicted, "
                               r"0 option 82 from unrelayed clients")
        # Type=notify: the status line systemd shows.
        ct.wait_for("systemctl status --no-pager corvane.service",
                    lambda t: re.search(r'Status: "\d+ requests, \d+ replies, 0 unknown, '
                                        r'0 log lines lost"', t), "STATUS= in systemctl status")

        # The control socket given to an operators' group (it restarts the
        # server).
        self.operators_group()

        # The metrics socket, off until enabled, and enabled with the server
        # stopped (systemd starts no socket of a running service): the next
        # server takes both passed sockets, answers on port 67 and serves the
        # page with the same counts.
        self.assertEqual(ct.run("systemctl is-enabled corvane-metrics.socket",
                                check=False).stdout.strip(), "disabled")
        ct.run("systemctl stop corvane.service && "
               "systemctl enable --now corvane-metrics.socket")
        self.assertEqual(self.query()["yiaddr"], CLIENT_ADDR)
        page = self.scrape()
        self.assertRegex(page.splitlines()[0], r"^HTTP/1\.[01] 200 ")
        self.assertRegex(page, r'\ncorvane_requests_received_total ([1-9]\d*)\r?\n'
                               r'(?:.*\n)*corvane_requests_total\{outcome="replied"\} \1\r?\n')
        # A scrape that finds the server stopped starts it.
        ct.run("systemctl stop corvane.service")
        self.assertIn("corvane_requests_received_total 0", self.scrape())
        self.assertEqual(ct.out("systemctl is-active corvane.service"), "active")

        # Installed again, as an upgrade is: the sockets stay, the running
        # server gives way to the new one, and nothing is said of failures.
        pid = self.main_pid()
        again = ct.run("dpkg -i /root/corvane.deb")
        self.assertNotIn("did not", again.stderr)
        self.assertEqual(ct.out("systemctl is-active corvane.socket"), "active")
        self.assertEqual(ct.out("systemctl is-enabled corvane-metrics.socket"), "enabled")
        self.assertEqual(ct.out("systemctl is-active corvane-metrics.socket"), "active")
        self.assertNotEqual(self.main_pid(), pid)
        self.assertEqual(self.query()["yiaddr"], CLIENT_ADDR)
        # The operators' drop-in holds, and the put host outlives the
        # restart, until a member deletes it.
        self.assertEqual(ct.out("stat -c '%G %a' /run/corvane-ctl/control"), OPERATORS + " 660")
        self.assertEqual(self.query(PUT_MAC, "-b")["yiaddr"], PUT_ADDR)
        deleted = self.ctl_as("netops", "host-delete node7")
        self.assertEqual(deleted.returncode, 0, deleted.stdout + deleted.stderr)
        self.assertEqual(ct.out("ls -A /var/lib/corvane/hosts.d"), "")
        self.assertEqual(self.ctl_as("netops", "host-get node7").returncode, 1)
        ct.run("rm -r %s && systemctl daemon-reload" % os.path.dirname(SOCKET_DROP_IN))

        # The check after an edit: a refusal fails the check unit ...
        ct.run("printf '%s' 'bad:ha=zz.zz:ip=10.223.0.9:' >> /etc/bootptab")
        ct.wait_for("systemctl is-failed corvane-check.service", lambda t: t.strip() == "failed",
                    "the check's failure after a refused entry")
        self.assertIn("bad hardware address", self.journal("-u corvane-check.service"))
        # ... warnings alone leave it succeeded, and still reach the journal.
        ct.run("printf '%%s' '%swarned:ha=02cf23000009:ip=10.223.0.9:bs=12x:\n' > /etc/bootptab"
               % ENTRY)
        ct.wait_for("journalctl --no-pager -o cat -u corvane-check.service",
                    lambda t: '"x" after the value is ignored' in t, "the check's warning")
        ct.wait_for("systemctl show -P Result,ActiveState corvane-check.service",
                    lambda t: t.split() == ["success", "inactive"], "the check's success")
        # A file of /etc/bootptab.d is checked after its change too, by its
        # own name and line, and its removal passes again.
        ct.run("mkdir /etc/bootptab.d && "
               "printf '%s' 'dbad:ha=zz.zz:ip=10.223.0.8:\n' > /etc/bootptab.d/dbad")
        ct.wait_for("systemctl is-failed corvane-check.service", lambda t: t.strip() == "failed",
                    "the check's failure after a refused entry in /etc/bootptab.d")
        self.assertIn("/etc/bootptab.d/dbad:1: refusal:", self.journal("-u corvane-check.service"))
        ct.run("rm -r /etc/bootptab.d")
        ct.wait_for("systemctl show -P Result,ActiveState corvane-check.service",
                    lambda t: t.split() == ["success", "inactive"], "the check's success again")

        # The server itself, started on a file its user cannot read, says
        # what to do.
        ct.run("chmod 600 /etc/bootptab && systemctl restart corvane.service")
        ct.wait_for("journalctl --no-pager -o cat -u corvane.service",
                    lambda t: "\n/etc/bootptab: Permission denied: " + UNREADABLE_FIX in t,
                    "the server's fix")
        ct.run("chmod 644 /etc/bootptab")

        # Remove and purge leave nothing behind: the running server and its
        # socket are stopped by the removal itself.
        ct.run("dpkg -r corvane")
        # Removed, the units are gone and none is left running or failed; the
        # enabling links stay, as the rest of the configuration does, until
        # the purge.
        self.assertEqual(ct.out("systemctl list-unit-files --no-legend 'corvane*' || true"), "")
        self.assertEqual(ct.out("systemctl list-units --all --no-legend --plain "
                                "--state=active,activating,failed 'corvane*'"), "")
        ct.run("dpkg -P corvane")
        self.assertEqual(ct.out("systemctl list-units --all --no-legend --plain 'corvane*'"), "")
        self.assertEqual(ct.out("systemctl list-unit-files --no-legend 'corvane*' || true"), "")
        left = ct.out("ls -d /run/corvane /var/lib/corvane /var/lib/private/corvane "
                      "/usr/share/doc/corvane /usr/sbin/in.corvane "
                      "/var/lib/systemd/deb-systemd-helper-enabled/*corvane* "
                      "$(find /etc/systemd -name '*corvane*') 2>/dev/null || true")
        self.assertEqual(left, "")
        status = ct.run("dpkg-query -W -f '${db:Status-Status}' corvane", check=False)
        self.assertIn(status.stdout.strip(), ("", "not-installed"))

def main():
    global DEB
    if len(sys.argv) < 2 or not sys.argv[-1].endswith(".deb"):
        print("usage: python3 tests/package/test_container.py [-v] corvane_VERSION_ARCH.deb",
              file=sys.stderr)
        return 2
    DEB = os.path.abspath(sys.argv.pop())
    missing = [tool for tool in ("debootstrap", "systemd-nspawn", "nsenter")
               if not shutil.which(tool)]
    if missing or os.geteuid() != 0:
        print("container test skipped: needs root and %s (apt-get install debootstrap "
              "systemd-container)" % ", ".join(missing or ["root"]), file=sys.stderr)
        return 77
    started = time.monotonic()
    try:
        result = unittest.main(exit=False).result
    finally:
        print("container test: %.0f s" % (time.monotonic() - started), file=sys.stderr)
    if result.skipped and result.wasSuccessful():
        print("container test skipped: " + result.skipped[0][1], file=sys.stderr)
        return 77
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
