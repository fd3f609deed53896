"""What the Debian package puts on a system: unpacked into a throwaway root,
it holds exactly the daemon, the tools, the manuals, the documentation and
the systemd units; no live /etc/bootptab; and its maintainer scripts enable
and start the socket and the path unit, never the services themselves.

    python3 tests/package/test_deb.py [-v] corvane_VERSION_ARCH.deb
"""

import re
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

DEB = None

FILES = {
    "lib/systemd/system/corvane.socket",
    "lib/systemd/system/corvane-metrics.socket",
    "lib/systemd/system/corvane.service",
    "lib/systemd/system/corvane-check.path",
    "lib/systemd/system/corvane-check.service",
    "usr/sbin/in.corvane",
    "usr/sbin/corvane-check",
    "usr/sbin/corvane-ctl",
    "usr/bin/corvane-query",
    "usr/share/man/man8/in.corvane.8.gz",
    "usr/share/man/man8/corvane-check.8.gz",
    "usr/share/man/man8/corvane-ctl.8.gz",
    "usr/share/man/man5/bootptab.5.gz",
    "usr/share/man/man1/corvane-query.1.gz",
    "usr/share/doc/corvane/examples/bootptab",
    "usr/share/doc/corvane/examples/netboot.bootptab",
    "usr/share/doc/corvane/examples/proxy.bootptab",
    "usr/share/doc/corvane/examples/ports.bootptab",
    "usr/share/doc/corvane/examples/inetd.conf",
    "usr/share/doc/corvane/changelog.gz",
    "usr/share/doc/corvane/copyright",
    "usr/share/lintian/overrides/corvane",
}


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="corvane-deb-")
        cls.root = Path(cls.tmp.name) / "root"
        cls.control = Path(cls.tmp.name) / "control"
        subprocess.run(["dpkg-deb", "-x", DEB, str(cls.root)], check=True)
        subprocess.run(["dpkg-deb", "-e", DEB, str(cls.control)], check=True)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def unit(self, name):
        return (self.root / "lib/systemd/system" / name).read_text()

    def test_file_list(self):
        found = {str(p.relative_to(self.root)) for p in self.root.rglob("*")
                 if not p.is_dir()}
        self.assertEqual(found, FILES)
        for tool in ["usr/sbin/in.corvane", "usr/sbin/corvane-check", "usr/sbin/corvane-ctl",
                     "usr/bin/corvane-query"]:
            self.assertTrue((self.root / tool).stat().st_mode & 0o111, tool)
        # An operator's /etc/bootptab is never shipped, so never replaced.
        self.assertFalse((self.root / "etc").exists())
        self.assertFalse((self.control / "conffiles").exists())

    def test_units_name_the_installed_programs(self):
        service = self.unit("corvane.service")
        self.assertIn("ExecStart=/usr/sbin/in.corvane -i /etc/bootptab "
                      "/run/corvane/corvane.dump\n", service)
        self.assertIn("ExecStartPre=-/usr/sbin/corvane-check /etc/bootptab\n", service)
        self.assertIn("DynamicUser=yes\n", service)
        self.assertIn("RuntimeDirectory=corvane\n", service)
        # Where host-put writes: the sandbox keeps /etc read-only.
        self.assertIn("StateDirectory=corvane\n", service)
        self.assertIn("ExecStart=/usr/sbin/corvane-check /etc/bootptab\n",
                      self.unit("corvane-check.service"))
        check_path = self.unit("corvane-check.path")
        self.assertIn("PathChanged=/etc/bootptab\n", check_path)
        self.assertIn("PathChanged=/etc/bootptab.d\n", check_path)
        inetd = (self.root / "usr/share/doc/corvane/examples/inetd.conf").read_text()
        self.assertRegex(inetd, r"(?m)^bootps\s.*\s/usr/sbin/in\.corvane\s+in\.corvane\s+-u\s+nobody$")

    def test_socket_and_path_enabled_services_not_started(self):
        postinst = (self.control / "postinst").read_text()
        enabled = set(re.findall(r"deb-systemd-helper enable '([^']+)'", postinst))
        # The metrics socket stays as the operator left it: enabled again on
        # an upgrade only when it was enabled.
        self.assertIn("if deb-systemd-helper --quiet was-enabled 'corvane-metrics.socket'; then\n"
                      "\t\t\t# Create new symlinks, if any.\n"
                      "\t\t\tdeb-systemd-helper enable 'corvane-metrics.socket'", postinst)
        enabled.discard("corvane-metrics.socket")
        self.assertEqual(enabled, {"corvane.socket", "corvane-check.path"})
        started = set()
        for line in re.findall(r"deb-systemd-invoke (?:\$_dh_action|start|restart) (.*)", postinst):
            started |= set(re.findall(r"'?(corvane[\w.-]*)'?", line))
        self.assertEqual(started, {"corvane.socket", "corvane-check.path",
                                   "corvane-metrics.socket"})
        # The metrics socket, stopped for an upgrade, starts again only where
        # it is enabled.
        self.assertRegex(postinst, r"&& deb-systemd-helper --quiet is-enabled "
                                   r"corvane-metrics.socket; then\n"
                                   r"\s+deb-systemd-invoke start corvane-metrics.socket \|\|\n"
                                   r"\s+echo .*did not start")
        # The socket's start is the postinst's own, and a failure is said.
        self.assertRegex(postinst, r"elif ! deb-systemd-invoke start corvane.socket; then\n"
                                   r"\s+echo .*did not start")
        # Only the start tried without /etc/bootptab, which cannot listen, has
        # its failure left unsaid.
        self.assertEqual(len(re.findall(r"start corvane.socket.*\|\| true", postinst)), 1)
        self.assertRegex(postinst, r"if \[ ! -e /etc/bootptab \]; then\n(\s+#.*\n)*"
                                   r"\s+deb-systemd-invoke start corvane.socket \|\| true\n")

    def test_purge_removes_the_runtime_and_state_directories(self):
        # The state directory is the dynamic user's, behind a link.
        postrm = (self.control / "postrm").read_text()
        self.assertRegex(postrm, r'if \[ "\$1" = purge \]; then\n(\s+#.*\n)*\s+rm -rf /run/corvane '
                                 r'/var/lib/corvane /var/lib/private/corvane\n')

if __name__ == "__main__":
    if len(sys.argv) < 2 or not sys.argv[-1].endswith(".deb"):
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        sys.exit(2)
    DEB = sys.argv.pop()
    sys.exit(0 if unittest.main(exit=False).result.wasSuccessful() else 1)
