"""cmake --install puts the daemon, the tools, the manuals, the example and
the systemd units where an operator's system looks for them."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path


def install_into(stage, prefix):
    """Installs the build that holds CORVANE_BIN below stage, for prefix."""
    build = Path(os.environ["CORVANE_BIN"]).resolve().parent
    subprocess.run(["cmake", "--install", str(build), "--prefix", prefix],
                   env=dict(os.environ, DESTDIR=stage), check=True,
                   stdout=subprocess.DEVNULL)


class Install(unittest.TestCase):
    def test_install_tree(self):
        with tempfile.TemporaryDirectory() as stage:
            install_into(stage, "/usr")
            root = Path(stage)
            found = {str(p.relative_to(root)) for p in root.rglob("*") if p.is_file()}
            for path in ["usr/sbin/in.corvane", "usr/sbin/corvane-check",
                         "usr/bin/corvane-query",
                         "usr/share/man/man8/in.corvane.8", "usr/share/man/man5/bootptab.5",
                         "usr/share/man/man1/corvane-query.1",
                         "usr/share/man/man8/corvane-check.8",
                         "usr/share/doc/corvane/examples/bootptab",
                         "usr/share/doc/corvane/examples/netboot.bootptab",
                         "usr/share/doc/corvane/examples/inetd.conf"]:
                self.assertIn(path, found)
            # The benchmark's load generator stays in the build tree.
            self.assertFalse([p for p in found if "corvane-load" in p], found)
            units = [p for p in found
                     if p.endswith(("corvane.socket", "corvane-metrics.socket", "corvane.service"))]
            self.assertEqual(len(units), 3, found)
            service = next(root / p for p in units if p.endswith(".service")).read_text()
            self.assertIn("ExecStart=/usr/sbin/in.corvane -i", service)
            # Two sockets are passed as descriptors, not as standard input.
            self.assertNotIn("StandardInput=socket", service)
            metrics = next(root / p for p in units if "metrics" in p).read_text()
            self.assertIn("ListenStream=127.0.0.1:9167\n", metrics)
            self.assertIn("Service=corvane.service\n", metrics)
            for tool in ["usr/sbin/in.corvane", "usr/bin/corvane-query"]:
                self.assertTrue(os.access(root / tool, os.X_OK), tool)

    def test_units_and_inetd_line_name_the_prefix_used(self):
        with tempfile.TemporaryDirectory() as stage:
            install_into(stage, "/opt/cv")
            root = Path(stage) / "opt/cv"
            units = root / "lib/systemd/system"
            texts = {name: (units / name).read_text() for name in
                     ["corvane.socket", "corvane-metrics.socket", "corvane.service",
                      "corvane-check.path",
                      "corvane-check.service"]}
            texts["inetd.conf"] = (root / "share/doc/corvane/examples/inetd.conf").read_text()
            for name, text in texts.items():
                self.assertNotIn("/usr/sbin/", text, name)
            self.assertIn("ExecStart=/opt/cv/sbin/in.corvane -i", texts["corvane.service"])
            self.assertIn("ExecStartPre=-/opt/cv/sbin/corvane-check /etc/bootptab",
                          texts["corvane.service"])
            self.assertIn("ExecStart=/opt/cv/sbin/corvane-check /etc/bootptab",
                          texts["corvane-check.service"])
            self.assertRegex(texts["inetd.conf"],
                             r"(?m)^bootps\s+dgram\s+udp\s+wait\s+root\s+/opt/cv/sbin/in\.corvane\s+in\.corvane\s+-u\s+nobody$")

    @unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze is not installed (systemd)")
    def test_services_are_rated_ok_by_systemd(self):
        with tempfile.TemporaryDirectory() as stage:
            install_into(stage, "/usr")
            for unit, limit in [("corvane.service", 2.5), ("corvane-check.service", 2.5)]:
                path = Path(stage) / "usr/lib/systemd/system" / unit
                out = subprocess.run(["systemd-analyze", "security", "--offline=true",
                                      "--no-pager", str(path)],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True).stdout
                found = re.search(r"Overall exposure level for %s: ([\d.]+)" % re.escape(unit),
                                  out)
                self.assertIsNotNone(found, out)
                self.assertLessEqual(float(found.group(1)), limit, out)


if __name__ == "__main__":
    sys.exit(0 if unittest.main(exit=False).result.wasSuccessful() else 1)
