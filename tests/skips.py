"""Prints the tests that a ctest run skipped, one line each, with the reason.

    python3 tests/skips.py STAGE JUNIT.xml

A test is skipped as a whole (ctest's "notrun": its script exited 77) or in
part (a unittest method skipped inside a test script that passed); the
reason is the script's last "skipped: ..." line or unittest's own text.
"""

import re
import sys
import xml.etree.ElementTree as ET

UNITTEST_SKIP = re.compile(r"^(\w+) \(([\w.]+)\)(?:\n.*?)? \.\.\. skipped '(.*)'$", re.M)


def main(stage, path):
    try:
        cases = ET.parse(path).getroot().iter("testcase")
    except (OSError, ET.ParseError) as e:
        print("%s: cannot read %s: %s" % (stage, path, e))
        return
    for case in cases:
        name = case.get("name")
        out = case.findtext("system-out") or ""
        if case.get("status") == "notrun":
            lines = [l for l in out.splitlines() if l.strip()]
            reasons = [l for l in lines if l.startswith("skipped:")]
            reason = (reasons or lines or ["no reason given"])[-1]
            print("%s: %s -- %s" % (stage, name, reason.removeprefix("skipped:").strip()))
            continue
        for method, _, reason in UNITTEST_SKIP.findall(out):
            print("%s: %s %s -- %s" % (stage, name, method, reason))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
