"""corvane-check's warnings, in its JSON form as a configuration repository's
pipeline reads it: for each warning its smallest host file, the line, kind
and symbol reported, and the exit status, with and without --strict."""

import json
import os
import shutil
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import world  # noqa: E402
from world import World, run_tests  # noqa: E402

CHECK = str(Path(world.daemon_binary()).resolve().parent / "tools" / "corvane-check")
EXAMPLES = Path(os.environ.get("CORVANE_SOURCE_DIR", Path(__file__).resolve().parents[2])) \
    / "examples"
EXAMPLE = EXAMPLES / "bootptab"
NETBOOT = EXAMPLES / "netboot.bootptab"
PROXY = EXAMPLES / "proxy.bootptab"
PORTS = EXAMPLES / "ports.bootptab"


def addresses(count):
    return " ".join("10.0.1.%d" % (i + 1) for i in range(count))


HOST = "h:ip=10.0.0.5:"
MASKED = HOST + "sm=255.255.255.0:"

# (what, host file, [(line, kind, symbol)], exit status)
CASES = [
    # The entry's own address is refused rather than cut to another's;
    # any other address is cut, and told.
    ("an ip= part above 255", HOST.replace("10.0.0.5", "300.1.1.1") + "\n",
     [(1, "refusal", "ip"), (1, "hint", "ip")], 1),
    ("a cut address part", HOST + "sa=10.0.0.300:\n", [(1, "warning", "sa")], 3),
    ("two address parts", "h:ip=10.1:\n", [(1, "warning", "ip")], 3),
    ("text after a number", HOST + "bs=12x:\n", [(1, "warning", "bs")], 3),
    ("text after a time offset", HOST + "to=-3600x:\n", [(1, "warning", "to")], 3),
    ("a vendor magic by prefix", HOST + "vm=rfc1049:\n", [(1, "warning", "vm")], 3),
    ("an unknown hardware type name", HOST + "ht=etheret:\n", [(1, "warning", "ht")], 3),
    ("octets after a hardware address", HOST + "ha=0800200159C3FF:\n",
     [(1, "warning", "ha")], 3),
    ("text after an address list", HOST + "ds=10.0.0.1;10.0.0.2:\n", [(1, "warning", "ds")], 3),
    ("the symbol's own line", "h:\\\n\t:ip=10.0.0.5:\\\n\t:sm=255.255.255.300:\n",
     [(3, "warning", "sm")], 3),
    ("a missing template", HOST + "tc=.none:\n", [(1, "warning", "tc")], 3),
    ("a name used twice", HOST + "\n" + HOST.replace("5", "6") + "\n",
     [(2, "warning", None)], 3),
    ("a template never used", ".t:bf=x:\n" + HOST + "\n", [(1, "warning", None)], 3),
    ("a shadowed hardware address",
     "a:ha=0800200159C3:ip=10.1.1.5:sm=255.255.255.0:\n"
     "b:ha=0800200159C3:ip=10.1.2.5:sm=255.255.255.0:\n", [(1, "warning", "ha")], 3),
    ("a subnet entry without a mask", "..net1:ip=10.0.0.0:\n", [(1, "warning", "sm")], 3),
    # A port is one entry's, as a hardware address is; two relay agents
    # that name their ports alike serve different subnets.
    ("a port named twice", "a:ci=\"p1\":ip=10.1.1.5:sm=255.255.255.0:\n"
     "b:ci=\"p1\":ip=10.1.1.6:sm=255.255.255.0:\n", [(2, "duplicate", "ci")], 1),
    ("one port name on two subnets", "a:ci=\"p1\":ip=10.1.1.5:sm=255.255.255.0:\n"
     "b:ci=\"p1\":ip=10.1.2.5:sm=255.255.255.0:\n", [], 0),
    ("a port without an address", ".t:ri=\"sw1\":\nslot_1:tc=.t:ci=\"p1\":\n",
     [(2, "warning", "ci")], 3),
    ("bs=auto without the boot file", HOST + "bs=auto:bf=/nonexistent/vmunix:\n",
     [(1, "warning", "bs")], 3),
    ("a gateway list cut", MASKED + "gw=%s:\n" % addresses(14),
     [(1, "warning", "gw"), (1, "warning", "(end)")], 3),
    ("no room for an option", MASKED + "gw=%s:ds=10.0.0.1:\n" % addresses(12),
     [(1, "warning", "ds")], 3),
    ("an entry longer than the reader's buffer",
     HOST + "\n" + "g:ip=10.0.0.6:" + "bf=x:" * 500 + "\n", [(2, "warning", None)], 3),
    # localhost is asked for, so the file is read twice: the warnings of
    # the pass that stands are given once.
    ("a resolved name", "localhost:sm=255.0.0.0:bs=12x:\n", [(1, "warning", "bs")], 3),
    ("a refusal beside a warning", "h:ip=10.1:zz=1:\n",
     [(1, "warning", "ip"), (1, "refusal", "zz")], 1),
    # Boot rules: a name that is neither architecture nor class, and rules
    # that an earlier one always takes first, or that ask for two at once.
    ("an unknown architecture", MASKED + "bc=efi-amd64=x.efi:\n",
     [(1, "warning", "bc"), (1, "hint", "bc")], 3),
    ("rules that never match", ".t:bc=bios=a ipxe+bios=b bios+efi-x64=c:\n" + HOST + "tc=.t:\n",
     [(1, "warning", "bc"), (1, "warning", "bc")], 3),
    ("a rule without a file", MASKED + "bc=bios=:\n", [(1, "refusal", "bc")], 1),
    # px: on a host entry it does nothing; a proxy network gives no address
    # and needs boot files.
    ("px on a host entry", HOST + "px:\n", [(1, "warning", "px")], 3),
    ("a proxy network without boot files", "..net1:ip=10.0.0.0:sm=255.255.255.0:px:\n",
     [(1, "warning", "px")], 3),
    ("an address on a proxy network", "..net1:ip=10.0.0.0:sm=255.255.255.0:px:bf=x:\n" +
     MASKED + "\n", [(2, "warning", "ip")], 3),
    ("nothing to say", MASKED + "gw=10.0.0.1:ds=10.0.0.2:bs=12:to=-3600:vm=rfc1048:"
     "ht=ethernet:ha=0800200159C3:\n", [], 0),
]

# The text form: (what, host file, lines that stdout holds). Each report
# begins with its kind, and a hint follows a likely slip.
TEXT_CASES = [
    ("a one-letter slip", HOST + "gq=10.0.0.1:\n",
     ['refusal: in entry named "h", symbol "gq": unknown symbol',
      'hint: "gq" is no symbol: did you mean "gw"?']),
    ("a slip that the mask value decides", HOST + "sn=255.255.255.0:\n",
     ['hint: "sn" is no symbol: did you mean "sm"?']),
    ("the same slip with an address", HOST + "sn=10.0.0.1:\n",
     ['hint: "sn" is no symbol: did you mean "ns"?']),
    ("an architecture by another name", MASKED + "bc=efi-amd64=x.efi:\n",
     ['warning: in entry named "h", symbol "bc": "efi-amd64" is no architecture or class '
      'name: did you mean "efi-x64"?',
      "hint: names: bios, efi-ia32, efi-x64, efi-arm32, efi-arm64, http-ia32, http-x64, "
      "http-arm32, http-arm64, efi-riscv64, ipxe, http, pxe"]),
    ("a template misspelt", ".rack:sm=255.255.255.0:\n" + HOST + "tc=.racks:\n",
     ['warning: in entry named "h", symbol "tc": can\'t find tc=".racks"',
      'hint: did you mean tc=".rack" (line 1)?']),
    ("bs=auto from a template", ".t:bs=auto:bf=/nonexistent/vmunix:\n" + HOST + "tc=.t:\n",
     ['warning: in entry named "h", symbol "bs": bs=auto, as tc=".t" (line 1) gives: boot '
      'file "/nonexistent/vmunix" is missing']),
    ("an ip= part above 255", "h:ip=10.0.0.300:\ng:ip=10.0.0.6:zz=1:\n",
     ['refusal: in entry named "h", symbol "ip": bad INET address',
      "hint: a part is too large for its place: each part of a dotted quad is 0 to 255",
      ': 0 entries, 0 hosts, 2 refused ("h" line 1, "g" line 2), 0 duplicates, 0 warnings']),
]


class Warnings(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.w = World()

    @classmethod
    def tearDownClass(cls):
        cls.w.close()

    def check(self, path, *args):
        run = subprocess.run(["ip", "netns", "exec", self.w.server_ns, CHECK, "--json"] +
                             list(args) + [str(path)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             timeout=30)
        return run, json.loads(run.stdout)

    def test_each_warning_with_its_line_kind_symbol_and_status(self):
        for number, (what, text, expected, status) in enumerate(CASES):
            with self.subTest(what):
                path = self.w.tmp / ("case%d" % number)
                path.write_text(text)
                run, seen = self.check(path)
                self.assertEqual(run.returncode, status, run.stdout + run.stderr)
                self.assertEqual(seen["status"], status)
                self.assertEqual([(r["line"], r["kind"], r["symbol"]) for r in seen["reports"]],
                                 expected, run.stdout)
                for r in seen["reports"]:
                    self.assertEqual((r["file"], r["entry"] is not None), (str(path), True))
                summary = seen["summary"]
                self.assertEqual(summary["warnings"],
                                 sum(1 for e in expected if e[1] == "warning"))
                self.assertEqual(summary["refused"],
                                 len({e[0] for e in expected if e[1] == "refusal"}))
                # --strict makes warnings count as refusals.
                strict, _ = self.check(path, "--strict")
                self.assertEqual(strict.returncode, 1 if expected else 0)

    def test_each_text_report_says_its_kind_with_a_hint_for_a_slip(self):
        for number, (what, text, lines) in enumerate(TEXT_CASES):
            with self.subTest(what):
                path = self.w.tmp / ("text%d" % number)
                path.write_text(text)
                run = subprocess.run(["ip", "netns", "exec", self.w.server_ns, CHECK, str(path)],
                                     stdout=subprocess.PIPE, text=True, timeout=30)
                for line in lines:
                    self.assertIn(line, run.stdout)

    def test_the_host_directory_is_checked_with_the_file(self):
        path = self.w.tmp / "racked"
        path.write_text(".t:sm=255.255.255.0:\nm1:tc=.t:ht=1:ha=020000000001:ip=10.0.0.1:\n")
        (self.w.tmp / "racked.d").mkdir()
        (self.w.tmp / "racked.d" / "rack1").write_text(
            "d1:tc=.t:ht=1:ha=020000000001:ip=10.0.0.2:\n\nd2:tc=.t:ht=1:ha=020000000003:ip=10.0.0.399:\n")
        (self.w.tmp / "racked.d" / "rack1~").write_text("old:ip=1.2.3.999:\n")
        run = subprocess.run(["ip", "netns", "exec", self.w.server_ns, CHECK, "--json", str(path)],
                             stdout=subprocess.PIPE, text=True, timeout=30)
        reports = json.loads(run.stdout)["reports"]
        rack = str(self.w.tmp / "racked.d" / "rack1")
        self.assertEqual([(r["file"], r["line"], r["kind"]) for r in reports if r["kind"] != "hint"],
                         [(rack, 1, "duplicate"), (rack, 3, "refusal")])
        # Both files are named, as far as the report has room.
        self.assertIn("(%s:1, held by" % rack, reports[0]["message"])
        self.assertEqual(run.returncode, 1)
        # A lookup finds the hosts of the directory and tells where each is.
        (self.w.tmp / "racked.d" / "rack2").write_text("d3:tc=.t:ht=1:ha=020000000004:ip=10.0.0.4:\n")
        run = subprocess.run(["ip", "netns", "exec", self.w.server_ns, CHECK, "--lookup",
                              "02:00:00:00:00:04", str(path)], stdout=subprocess.PIPE, text=True,
                             timeout=30)
        self.assertIn("entry   d3\nfrom    %s:1\n" % (self.w.tmp / "racked.d" / "rack2"), run.stdout)

    def test_a_file_the_service_cannot_read(self):
        path = self.w.tmp / "private"
        path.write_text(HOST + "\n")
        path.chmod(0o600)
        fix = "the service runs as a dynamic user: make the file readable by others, mode 0644"
        # Root reads it, and is told that the service cannot.
        run = subprocess.run([CHECK, str(path)], stdout=subprocess.PIPE, text=True, timeout=30)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stdout.splitlines()[0],
                         "%s: refusal: not readable by others (mode 0600): %s" % (path, fix))
        # The service's user cannot open it at all.
        run = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                              CHECK, str(path)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, timeout=30)
        self.assertEqual(run.returncode, 2)
        self.assertIn("Permission denied\ncorvane-check: %s: %s" % (path, fix),
                      run.stderr)

    def test_a_warning_gives_the_value_that_is_used(self):
        path = self.w.tmp / "value"
        path.write_text("h:\\\n\t:ip=192.168.5O.10:\n")
        run, seen = self.check(path)
        self.assertEqual([(r["line"], r["entry"], r["symbol"], r["value"])
                          for r in seen["reports"]],
                         [(2, "h", "ip", "192.168.0.5"), (2, "h", "ip", "192.168.0.5")])
        self.assertIn('"O.10" after the value is ignored', seen["reports"][1]["message"])
        self.assertEqual(seen["summary"], {"entries": 1, "hosts": 1, "refused": 0,
                                           "duplicates": 0, "warnings": 2})

    def test_the_shipped_example_is_warning_free(self):
        # Its boot files, as a boot server has them.
        root = self.w.tmp / "root"
        (root / "tftpboot").mkdir(parents=True)
        for name in ("vmunix", "xterm.boot"):
            (root / "tftpboot" / name).write_bytes(b"\0" * 1000)
            (root / "tftpboot" / name).chmod(0o644)
        copy = self.w.tmp / "example"
        shutil.copyfile(EXAMPLE, copy)
        run, seen = self.check(copy, "--boot-root", str(root))
        self.assertEqual((run.returncode, seen["reports"]), (0, []), run.stdout)
        self.assertEqual(seen["summary"]["warnings"], 0)

    def test_the_ports_example_by_lookup_through_the_relay(self):
        run, seen = self.check(PORTS)
        self.assertEqual((run.returncode, seen["reports"]), (0, []), run.stdout)
        # The port decides, whatever the hardware address.
        for mac in ("02:00:00:00:00:01", "02:00:00:00:00:02"):
            for relay, switches, address in [
                    ("192.168.80.1", ("-C", "portA"), "192.168.80.50"),
                    ("192.168.81.1", ("-C", "0x706f727442"), "192.168.81.50"),
                    ("192.168.81.1", ("-C", "portB", "-R", "sw1"), "192.168.81.50")]:
                with self.subTest(mac=mac, switches=switches):
                    run, seen = self.check(PORTS, "--lookup", mac, "--relay", relay, *switches)
                    self.assertEqual((seen["yiaddr"], seen["to"], seen["port"]),
                                     (address, relay, 67), run.stdout)
        run, seen = self.check(PORTS, "--lookup", "02:00:00:00:00:01", "-g", "192.168.80.1",
                               "-C", "portC")
        self.assertEqual((run.returncode, seen["entry"], seen["reply"]), (1, None, None))
        for switches, error in [(("-C", "portA"), "go with --lookup, --relay"),
                                (("-g", "192.168.80.1", "-C", "0x7"), "bad id"),
                                (("-g", "192.168.80.1", "-C", "x" * 256), "bad id")]:
            run = subprocess.run(["ip", "netns", "exec", self.w.server_ns, CHECK, "--lookup",
                                  "02:00:00:00:00:01", *switches, str(PORTS)],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 timeout=30)
            self.assertEqual(run.returncode, 2, switches)
            self.assertIn(error, run.stderr)

    def test_the_netboot_example_under_its_boot_root(self):
        root = self.w.tmp / "netroot"
        root.mkdir()
        copy = self.w.tmp / "netboot"
        shutil.copyfile(NETBOOT, copy)
        names = ("boot.ipxe", "undionly.kpxe", "ipxe.efi", "grubaa64.efi")
        for name in names:
            (root / name).write_bytes(b"\0" * 100)
            (root / name).chmod(0o644)
        run, seen = self.check(copy, "--boot-root", str(root))
        self.assertEqual((run.returncode, seen["reports"]), (0, []), run.stdout)
        # A file the rules name and the root lacks is told once, at the template.
        (root / "ipxe.efi").unlink()
        run, seen = self.check(copy, "--boot-root", str(root))
        self.assertEqual([(r["entry"], r["symbol"]) for r in seen["reports"]], [(".rack", "bc")])
        self.assertIn('"ipxe.efi"', seen["reports"][0]["message"])

        # --lookup as the firmware and then iPXE would ask.
        for switches, file in [((), ""), (("-a", "bios"), "undionly.kpxe"),
                               (("-a", "0", "-u", "iPXE"), "boot.ipxe"),
                               (("-a", "efi-x64", "-V", "PXEClient:Arch:00007"), "ipxe.efi"),
                               (("-a", "9"), "ipxe.efi"), (("-a", "EFI-ARM64"), "grubaa64.efi"),
                               (("-a", "efi-ia32"), ""), (("-u", "iPXE"), "boot.ipxe"),
                               # Given again, the last class counts, and a
                               # request is never made larger than its buffer.
                               (("-u", "x" * 32) * 45 + ("-u", "iPXE"), "boot.ipxe"),
                               (("-u", "iPXE", "-u", "x"), "")]:
            with self.subTest(switches=switches):
                run, seen = self.check(copy, "--lookup", "52:54:00:12:34:58", *switches)
                self.assertEqual((seen["yiaddr"], seen["siaddr"], seen["file"]),
                                 ("192.168.79.62", "192.168.79.1", file), run.stdout)
        run = subprocess.run(["ip", "netns", "exec", self.w.server_ns, CHECK, "--lookup",
                              "52:54:00:12:34:58", "-a", "efi-amd64", str(copy)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, timeout=30)
        self.assertEqual(run.returncode, 2)
        self.assertIn("bad architecture", run.stderr)

    def test_the_proxy_example_and_its_offers(self):
        root = self.w.tmp / "proxyroot"
        root.mkdir()
        for name in ("boot.ipxe", "undionly.kpxe", "ipxe.efi", "grubaa64.efi"):
            (root / name).write_bytes(b"\0" * 100)
            (root / name).chmod(0o644)
        run, seen = self.check(PROXY, "--boot-root", str(root))
        self.assertEqual((run.returncode, seen["reports"]), (0, []), run.stdout)
        # --lookup of a request from the proxy network: an offer of no
        # address with the file of the rule, to PXE clients alone.
        where = ("--lookup", "52:54:00:12:34:56", "--relay", "192.168.79.1", "--discover")
        for switches, file in [(("-V", "PXEClient:Arch:00000", "-a", "bios"), "undionly.kpxe"),
                               (("-V", "PXEClient:Arch:00007", "-a", "efi-x64"), "ipxe.efi"),
                               (("-V", "PXEClient", "-a", "efi-arm64"), "grubaa64.efi"),
                               (("-V", "PXEClient", "-a", "efi-x64", "-u", "iPXE"), "boot.ipxe")]:
            with self.subTest(switches=switches):
                run, seen = self.check(PROXY, *where, *switches)
                self.assertEqual((seen["entry"], seen["yiaddr"], seen["siaddr"], seen["file"]),
                                 ("..net79", "0.0.0.0", "192.168.79.1", file), run.stdout)
        run, seen = self.check(PROXY, *where, "-a", "efi-x64")
        self.assertEqual((run.returncode, seen["reply"]), (1, None), run.stdout)


if __name__ == "__main__":
    run_tests()
