#!/usr/bin/env python3
"""Registers a GoogleTest program's tests with CTest in groups, each group one process.

Most of a test's cost on a small machine is its process: the FFmpeg libraries and their
two hundred dependencies are opened anew in each, which takes longer than many tests take.
So the tests of one suite (or one parameterised test: the cells of a table, a row at a
time) run together in one process, a few at a time, and CTest runs the groups side by side.

Run by CTest before it runs the tests (through the include file that the test program's CMake
function writes) whenever the program is newer than the list this script wrote.

  test-groups.py --exe PROGRAM --out FILE --label LABEL --slots N --size N
                 [--alone REGEX]... [--timeout S] [--workdir DIR] [--cells all|rows]

Grouping: the tests are taken in the program's order; a test's key is its suite
("ControlTest") or, for a parameterised test, everything before its parameter's name
("Cells/PlayerCallTable.CellEndsAsTheTableSays"). Consecutive tests of one key form groups of
at most --size tests. A test whose full name matches an --alone expression gets a process of
its own (a test that has to be the first thing its process does).

A group's name is its one test's name, or its key with the first and last parameter or test
names of the group; its command runs exactly its tests (--gtest_filter lists them) through
scripts/run-test-group.py, which fails the group unless every test it names ran and reported:
a test that ends the process must not pass the tests after it unseen. The program's main
returns 77 when every test it ran skipped itself, which CTest shows as a skip. A program that
lists no tests is an error here, not a program of no groups.
"""
import argparse
import os
import re
import subprocess
import sys


def list_tests(exe, workdir):
    out = subprocess.run([exe, "--gtest_list_tests"], cwd=workdir, capture_output=True, text=True,
                         timeout=120)
    if out.returncode != 0:
        sys.exit(f"{exe} --gtest_list_tests failed ({out.returncode}):\n{out.stdout}{out.stderr}")
    names = []
    suite = None
    for line in out.stdout.splitlines():
        if not line.strip() or line.startswith("Running main()"):
            continue
        if not line.startswith(" "):
            suite = line.split("#")[0].strip()
            continue
        test = line.strip().split("#")[0].strip()
        if suite is None:
            sys.exit(f"unexpected line in the test list of {exe}: {line!r}")
        # GoogleTest runs a disabled test only when asked to; a group that named one would wait
        # for a report that never comes.
        if test.startswith("DISABLED_") or suite.startswith("DISABLED_") or "/DISABLED_" in suite:
            continue
        names.append(suite + test)
    if not names:
        sys.exit(f"{exe} --gtest_list_tests lists no tests:\n{out.stdout}{out.stderr}")
    return names


def key_of(name):
    suite, _, test = name.partition(".")
    if "/" in test:
        return suite + "." + test.rsplit("/", 1)[0]
    return suite


def tail_of(name, key):
    rest = name[len(key):]
    return rest.lstrip("./")


# The tables of calls: the parameterised test, how a cell's name splits into its row (with its
# delivery and way of starting) and its column, and the cells that can never run (they skip
# themselves) and so cannot stand for their row.
#   player's call table:       <delivery>_<moment>_<call>, row = delivery and moment
#   player's two callers:      <delivery>_<handler's moment>_<handler's call>; each cell makes
#                              every call of the main thread against the handler's, so every
#                              row of that table is met in each; row = delivery and moment
#   encoder's call table:      <call>_<moment>_<delivery>_<start>, row = call, moment and
#                              delivery (the two deliveries are different code), Start(0) and
#                              Start(n) taken in turn, and one each for the two deliveries of a
#                              call at a moment where both can run (the "pair" of rows)
TABLES = [
    (r"^Cells/PlayerCallTable\.CellEndsAsTheTableSays$",
     r"^(?P<row>.+)_(?P<column>[A-Za-z]+(?:_w_)?)$", None),
    (r"^Cells/PlayerConcurrentCalls\.BothCallsEndAsTheHeaderSays$",
     r"^(?P<row>.+)_(?P<column>[A-Za-z]+(?:_w_)?)$", None),
    (r"^Cells/EncoderCallTableTest\.EveryCallAtEveryMoment$",
     r"^(?P<row>(?P<pair>[A-Za-z]+_[A-Za-z]+)_[A-Za-z]+)_(?P<column>Start[0-9]+)$",
     r"^[A-Za-z]+_DuringRun_[A-Za-z]+_Start0$"),
]


def table_of(key):
    for key_re, cell_re, never in TABLES:
        if re.match(key_re, key):
            return re.compile(cell_re), re.compile(never) if never else None
    return None


def sample_rows(names):
    """One cell of each row of each table, the columns taken in turn; other tests as they are."""
    by_key = {}
    for name in names:
        by_key.setdefault(key_of(name), []).append(name)
    keep = set()
    for key, tests in by_key.items():
        table = table_of(key)
        if table is None:
            keep.update(tests)
            continue
        cell_re, never = table
        rows = {}
        columns = {}
        pair_of = {}
        for name in tests:
            cell = tail_of(name, key)
            m = cell_re.match(cell)
            if not m:
                sys.exit(f"the table {key} has a cell named {cell!r}, which names no row and column")
            if never and never.match(cell):
                continue
            rows.setdefault(m["row"], []).append((m["column"], name))
            pair_of[m["row"]] = m.groupdict().get("pair")
            columns.setdefault(m["column"], []).append(name)
        # A row's column is the one least used by the other row of its pair, then by the rows
        # of its delivery (the row without its pair), then by all rows.
        used = {}
        for row, cells in rows.items():
            pair = pair_of[row]
            rest = row[len(pair):] if pair else None
            column, name = min(cells, key=lambda c: (used.get((pair, c[0]), 0) if pair else 0,
                                                     used.get((rest, c[0]), 0),
                                                     used.get(c[0], 0), list(columns).index(c[0])))
            for k in ((pair, column), (rest, column), column):
                used[k] = used.get(k, 0) + 1
            keep.add(name)
        for column, cells in columns.items():
            if used.get(column, 0) == 0:
                keep.add(cells[0])
    return [n for n in names if n in keep]


def groups_of(names, size, alone):
    groups = []
    current, current_key = [], None
    for name in names:
        if any(a.search(name) for a in alone):
            if current:
                groups.append((current_key, current))
            groups.append((None, [name]))
            current, current_key = [], None
            continue
        k = key_of(name)
        if current and (k != current_key or len(current) >= size):
            groups.append((current_key, current))
            current = []
        current_key = k
        current.append(name)
    if current:
        groups.append((current_key, current))
    return groups


def group_name(key, tests):
    if len(tests) == 1:
        return tests[0]
    first, last = tail_of(tests[0], key), tail_of(tests[-1], key)
    return f"{key}/{first}..{last}"


def bracket(text):
    # A CMake bracket argument whose closing bracket cannot occur in the text.
    eq = "="
    while f"]{eq}]" in text:
        eq += "="
    return f"[{eq}[{text}]{eq}]"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--label", required=True)
    ap.add_argument("--slots", type=int, default=2)
    ap.add_argument("--size", type=int, default=10)
    ap.add_argument("--timeout", type=int, default=1500)
    ap.add_argument("--workdir", default=None)
    ap.add_argument("--alone", action="append", default=[])
    ap.add_argument("--cells", choices=["all", "rows"], default="all")
    ap.add_argument("--runner", default=os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                     "run-test-group.py"))
    args = ap.parse_args()

    alone = [re.compile(a) for a in args.alone]
    names = list_tests(args.exe, args.workdir)
    if args.cells == "rows":
        names = sample_rows(names)
    lines = []
    seen = set()
    for key, tests in groups_of(names, args.size, alone):
        name = group_name(key, tests)
        if name in seen:
            sys.exit(f"two groups of {args.exe} would be named {name}")
        seen.add(name)
        lines.append(f"add_test({bracket(name)} {bracket(sys.executable)} -I -S {bracket(args.runner)} "
                     f"{bracket(args.exe)} {bracket('--gtest_filter=' + ':'.join(tests))})")
        lines.append(f"set_tests_properties({bracket(name)} PROPERTIES LABELS {args.label} "
                     f"PROCESSORS {args.slots} TIMEOUT {args.timeout} SKIP_RETURN_CODE 77"
                     + (f" WORKING_DIRECTORY {bracket(args.workdir)}" if args.workdir else "") + ")")
    with open(args.out + ".tmp", "w") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(args.out + ".tmp", args.out)


if __name__ == "__main__":
    main()
