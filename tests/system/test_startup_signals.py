"""SIGHUP and SIGUSR1 that come while the daemon starts are kept for its first
wait, not fatal: the first load is made slow by a name server that never
answers.
"""

import os
import signal
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from world import World, in_netns, run_tests  # noqa: E402

NAME_SERVER = "127.0.0.1"  # inside the daemon's own network namespace


def silent_name_server():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((NAME_SERVER, 53))
    return s


class StartUp(unittest.TestCase):
    def test_signals_during_the_first_load_are_acted_upon_at_the_first_wait(self):
        with World() as w:
            server = in_netns(w.server_ns, silent_name_server)
            self.addCleanup(server.close)
            # An entry without ip= is looked up by its name, which nobody answers.
            w.write_config("client1:ha=%s:ip=%s:\nunanswered:ha=020000000077:\n"
                           % (w.client.ha, w.client.addr))
            d = w.start(mode="inetd", debug=3, resolv="nameserver %s\n" % NAME_SERVER,
                        wait=False)
            first = d.wait_stderr(r'reading "', timeout=10)
            d.signal(signal.SIGHUP)
            d.signal(signal.SIGUSR1)
            loaded = d.wait_stderr(r"read \d+ entries", timeout=10, start=first.index)
            self.assertTrue(d.alive(), "a signal during start-up ended the daemon")
            # The reload that SIGHUP asked for, and the dump of SIGUSR1.
            d.wait_stderr(r'reading (new )?"', timeout=10, start=loaded.index + 1)
            deadline = time.monotonic() + 10
            while not w.dump_path.exists():
                self.assertLess(time.monotonic(), deadline, "no dump written")
                time.sleep(0.05)
            self.assertTrue(d.alive())


if __name__ == "__main__":
    run_tests()
