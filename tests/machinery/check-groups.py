#!/usr/bin/env python3
"""Tests of the test machinery itself: the fixture programs of tests/machinery, grouped by
cmake/Cadenzo.cmake and scripts/test-groups.py as every test program is, are run by CTest in
a folder of their own, and each group must end as the table below says.

  check-groups.py --ctest CTEST --dir FOLDER

  A test that ends its process (exit(0), _exit(0)) fails its group, which names the tests
  that never reported, also when it is the group's last test; a group whose tests all pass
  passes, and one whose tests all skip is skipped; a disabled test is in no group; a program that lists no tests is one failing
  test that says so, not a program of no groups.
"""
import argparse
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

# group -> (CTest's status, texts its output must hold)
EXPECTED = {
    "EndsByExit/Passes..FailsAfterIt":
        ("fail", ["EndsByExit.ExitsWithZero", "EndsByExit.FailsAfterIt", "exited with 0"]),
    "EndsByUnderscoreExit/Passes..FailsAfterIt":
        ("fail", ["EndsByUnderscoreExit.ExitsWithZero", "EndsByUnderscoreExit.FailsAfterIt"]),
    "EndsLast/Passes..ExitsWithZero": ("fail", ["EndsLast.ExitsWithZero"]),
    "Whole/Passes..PassesToo": ("run", []),
    "AllSkipped.Skips": ("notrun", []),
    "test_empty_NOT_LISTED": ("fail", ["lists no tests"]),
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ctest", required=True)
    ap.add_argument("--dir", required=True)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="cadenzo-machinery-") as tmp:
        junit = f"{tmp}/groups.xml"
        run = subprocess.run([args.ctest, "--test-dir", args.dir, "-j", "2",
                              "--output-junit", junit], capture_output=True, text=True)
        try:
            cases = ET.parse(junit).getroot().findall("testcase")
        except (OSError, ET.ParseError) as e:
            sys.exit(f"CTest wrote no results ({e}):\n{run.stdout}{run.stderr}")
    got = {c.get("name"): c for c in cases}
    faults = []
    for name, (status, texts) in EXPECTED.items():
        case = got.get(name)
        if case is None:
            faults.append(f"{name}: no such test (CTest ran {sorted(got)})")
            continue
        out = case.findtext("system-out") or ""
        if case.get("status") != status:
            faults.append(f"{name}: {case.get('status')}, expected {status}\n{out}")
        for text in texts:
            if text not in out:
                faults.append(f"{name}: its output does not say {text!r}\n{out}")
    for name in sorted(set(got) - set(EXPECTED)):
        faults.append(f"{name}: a test that is not expected")
    if faults:
        print("\n".join(faults))
        print(run.stdout, run.stderr)
        return 1
    print(f"{len(EXPECTED)} groups ended as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
