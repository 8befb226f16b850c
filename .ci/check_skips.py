#!/usr/bin/env python3
"""Fails, naming each, when a test skipped that the allowed patterns do not
name: CTest counts a skip as a pass.

    .ci/check_skips.py <preset> <ctest JUnit results> ["<preset> <regex>"...]

Each allowed pattern is a preset's name and a regular expression that must
match a test's whole name (what GoogleTest's discovery adds after a space,
the parameter, left out)."""
import re
import sys
import xml.etree.ElementTree as ElementTree

preset, results, allowed = sys.argv[1], sys.argv[2], sys.argv[3:]
patterns = [rule.split(" ", 1)[1] for rule in allowed if rule.split(" ", 1)[0] == preset]
ran = 0
unexpected = []
for case in ElementTree.parse(results).getroot().iter("testcase"):
    ran += 1
    skipped = case.find("skipped")
    if skipped is None:
        continue
    name = case.get("name", "").split(" ", 1)[0]
    if any(re.fullmatch(pattern, name) for pattern in patterns):
        continue
    # The reason: GoogleTest prints it on the line after "<file>:<line>:
    # Skipped", the scripts on a line that names the skip.
    said = (case.findtext("system-out") or "").splitlines() + [""]
    why = skipped.get("message", "")
    for i, line in enumerate(said):
        if line.endswith(": Skipped"):
            why = said[i + 1] or line
            break
        if "skip" in line.lower():
            why = line
            break
    unexpected.append("  %s: %s" % (name, why.strip()))
if ran == 0:
    sys.exit("%s: no test results" % results)
if unexpected:
    print("%d test(s) of the %s preset skipped:" % (len(unexpected), preset))
    print("\n".join(unexpected))
    sys.exit(1)
