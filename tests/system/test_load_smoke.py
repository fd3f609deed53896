"""The benchmark's load generator against the real daemon: a few hundred
relayed requests must all come back correct, and the generator's own checks
must flag wrong and missing replies, so that a benchmark figure of zero bad
and zero lost means something."""

import os
import unittest
from pathlib import Path

from world import World, run_tests

HOSTS = 200
BASE = "10.200.0.0"          # client i gets 10.200.0.0 + i, as corvane-load derives it
MASK, ROUTER, DNS = "255.255.0.0", "10.200.0.1", "10.200.0.53,10.200.0.54"
BOOT_FILE = "pxelinux.0"


def load_binary():
    path = os.environ.get("CORVANE_LOAD")
    if not path:
        path = str(Path(os.environ.get("CORVANE_BIN", "build/in.corvane")).parent
                   / "bench" / "corvane-load")
    return path


def bootptab(siaddr):
    lines = [".bench:sm=%s:gw=%s:ds=%s:bf=%s:hn:sa=%s:"
             % (MASK, ROUTER, DNS.replace(",", " "), BOOT_FILE, siaddr)]
    for i in range(HOSTS):
        lines.append("h%d:tc=.bench:ha=020000%06X:ip=10.200.%d.%d:" % (i, i, i >> 8, i & 255))
    return "\n".join(lines) + "\n"


def summary(text):
    return {k: v for k, v in (w.split("=", 1) for w in text.split() if "=" in w)}


class LoadSmoke(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.load = load_binary()
        if not os.access(cls.load, os.X_OK):
            raise AssertionError("no load generator at %s (build target corvane-load)"
                                 % cls.load)
        cls.world = World()
        cls.world.write_config(bootptab(cls.world.server.addr))
        cls.daemon = cls.world.start(mode="inetd", debug=None)

    @classmethod
    def tearDownClass(cls):
        cls.world.close()

    def run_load(self, *extra, clients=HOSTS, mask=MASK):
        w = self.world
        argv = [self.load, "-l", w.client.addr, "-s", w.server.addr, "-n", str(clients),
                "-a", BASE, "-T", "0.3", "-t", "20", "--mask", mask, "--router", ROUTER,
                "--dns", DNS, "--file", BOOT_FILE, "--siaddr", w.server.addr,
                "--hostname"] + list(extra)
        result = w.run_in(w.client.ns, argv)
        return summary(result.stdout)

    def test_every_reply_is_correct(self):
        for extra, sent in ((["-k", "16", "-c", "400"], 400),      # closed loop
                            (["-k", "1", "-c", "100"], 100),       # latency mode
                            (["-R", "-k", "64", "-c", str(HOSTS)], HOSTS)):  # each host once
            with self.subTest(extra=extra):
                r = self.run_load(*extra)
                self.assertEqual((int(r["sent"]), int(r["replies"]), int(r["bad"]),
                                  int(r["lost"])), (sent, sent, 0, 0), r)
                self.assertGreater(float(r["p50"]), 0)
        r = self.run_load("-w", "-t", "5")
        self.assertNotEqual(r["startup"], "none")
        self.assertEqual(r["bad"], "0")

    def test_wrong_and_missing_replies_are_counted(self):
        r = self.run_load("-k", "8", "-c", "50", mask="255.0.0.0")
        self.assertEqual((r["replies"], r["bad"], r["lost"]), ("0", "50", "0"), r)
        # Clients beyond the configured hosts get no reply from the daemon.
        r = self.run_load("-R", "-k", "8", "-c", str(HOSTS + 20), clients=HOSTS + 20)
        self.assertEqual((r["replies"], r["bad"], r["lost"]), (str(HOSTS), "0", "20"), r)


if __name__ == "__main__":
    run_tests()
