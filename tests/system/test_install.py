"""cmake --install puts the daemon, the tools, the manuals, the example and
the systemd units where an operator's system looks for them."""

import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path


class Install(unittest.TestCase):
    def test_install_tree(self):
        build = Path(os.environ["CORVANE_BIN"]).resolve().parent
        with tempfile.TemporaryDirectory() as stage:
            subprocess.run(["cmake", "--install", str(build), "--prefix", "/usr"],
                           env=dict(os.environ, DESTDIR=stage), check=True,
                           stdout=subprocess.DEVNULL)
            root = Path(stage)
            found = {str(p.relative_to(root)) for p in root.rglob("*") if p.is_file()}
            for path in ["usr/sbin/in.corvane", "usr/sbin/corvane-check",
                         "usr/bin/corvane-query", "usr/bin/corvane-load",
                         "usr/share/man/man8/in.corvane.8", "usr/share/man/man5/bootptab.5",
                         "usr/share/man/man1/corvane-query.1",
                         "usr/share/man/man8/corvane-check.8",
                         "usr/share/doc/corvane/bootptab", "usr/share/doc/corvane/inetd.conf"]:
                self.assertIn(path, found)
            units = [p for p in found if p.endswith(("corvane.socket", "corvane.service"))]
            self.assertEqual(len(units), 2, found)
            service = next(root / p for p in units if p.endswith(".service")).read_text()
            self.assertIn("ExecStart=/usr/sbin/in.corvane -i", service)
            self.assertIn("StandardInput=socket", service)
            for tool in ["usr/sbin/in.corvane", "usr/bin/corvane-query"]:
                self.assertTrue(os.access(root / tool, os.X_OK), tool)


if __name__ == "__main__":
    sys.exit(0 if unittest.main(exit=False).result.wasSuccessful() else 1)
