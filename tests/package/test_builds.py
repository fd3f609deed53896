"""Builds that packagers make: two builds of one tree in different
directories give the same daemon, a build without tests needs neither
GoogleTest nor python3 and still installs everything (and without
systemd notifications, a unit that waits for no readiness), and the version is
one number everywhere it is written.

    python3 tests/package/test_builds.py [-v]

Makes two Release builds in temporary directories (the daemon and the tools
only); tests/run-all runs it after its release build.
"""

import os
import re
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]
JOBS = str(os.cpu_count() or 2)
EPOCH = "1699000000"             # Fri Nov  3 08:26:40 UTC 2023: a one-digit day
STAMP = "Nov  3 2023 08:26:40"
WHO = "builder@buildhost:/build/corvane"


def project_version():
    text = (SOURCE / "CMakeLists.txt").read_text()
    return re.search(r"project\(corvane VERSION ([\d.]+)", text).group(1)


class Builds(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="corvane-builds-")
        root = Path(cls.tmp.name)
        # Another time zone must not change a reproducible stamp.
        env = dict(os.environ, SOURCE_DATE_EPOCH=EPOCH, TZ="America/New_York")
        cls.builds = []
        for n, targets in enumerate([["all"], ["in.corvane"]]):
            build = root / ("tree%d" % n) / "build"
            subprocess.run(["cmake", "-S", str(SOURCE), "-B", str(build),
                            "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF",
                            "-DCORVANE_WITH_SYSTEMD=OFF",
                            "-DCORVANE_WERROR=ON", "-DCORVANE_BUILD_WHO=" + WHO],
                           env=env, check=True, stdout=subprocess.DEVNULL)
            subprocess.run(["cmake", "--build", str(build), "-j", JOBS, "--target"] + targets,
                           env=env, check=True, stdout=subprocess.DEVNULL)
            cls.builds.append(build)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_two_builds_give_one_daemon(self):
        first, second = ((b / "in.corvane").read_bytes() for b in self.builds)
        self.assertTrue(first == second, "in.corvane differs between the two builds")
        banner = "corvane %s #21: %s\n\t%s\n" % (project_version(), STAMP, WHO)
        self.assertIn(banner.encode() + b"\0", first)

    def test_without_tests_nothing_of_them_is_looked_for(self):
        cache = (self.builds[0] / "CMakeCache.txt").read_text()
        for name in ["GTest", "gtest", "PYTHON3", "python"]:
            self.assertNotIn(name, cache)
        self.assertFalse((self.builds[0] / "tests").exists())
        with tempfile.TemporaryDirectory() as stage:
            subprocess.run(["cmake", "--install", str(self.builds[0]), "--prefix", "/usr"],
                           env=dict(os.environ, DESTDIR=stage), check=True,
                           stdout=subprocess.DEVNULL)
            root = Path(stage)
            for path in ["usr/sbin/in.corvane", "usr/sbin/corvane-check",
                         "usr/bin/corvane-query", "usr/share/man/man8/in.corvane.8",
                         "usr/lib/systemd/system/corvane.service"]:
                self.assertTrue((root / path).is_file(), path)
            # Built without systemd notifications, the server never tells it of readiness.
            service = (root / "usr/lib/systemd/system/corvane.service").read_text()
            self.assertIn("\nType=simple\n", service)
            self.assertNotIn("NotifyAccess", service)

    def test_one_version_everywhere(self):
        version = project_version()
        for page in sorted((SOURCE / "man").glob("*.[0-9]")):
            th = next(l for l in page.read_text().splitlines() if l.startswith(".TH "))
            self.assertIn('"corvane %s"' % version, th, page.name)
        changelog = (SOURCE / "debian" / "changelog").read_text().splitlines()[0]
        self.assertRegex(changelog, r"^corvane \(%s\) " % re.escape(version))


if __name__ == "__main__":
    sys.exit(0 if unittest.main(exit=False).result.wasSuccessful() else 1)
