#!/usr/bin/env python3
"""Runs one group of a GoogleTest program's tests (scripts/test-groups.py made the command) and
fails it unless every test it names ran and reported.

A test that ends its process (exit(0), _exit, a library's abort handler that exits) takes the
tests after it in the group with it, and the process may still end with 0. So the program's
main (tests/common/TestMain.cpp) writes a line to the file CADENZO_TEST_REPORT names after each
test and one more once the run has ended, each by a write of its own, which no way of ending
the process undoes; this script reads them when the process has ended.

  run-test-group.py PROGRAM --gtest_filter=Suite.Test[:Suite.Test]... [other arguments]

The program's exit code is kept (77: every test skipped itself) when the report is whole; a
group whose report lacks a test fails with 1 and names what never ran. A program ended by a
signal is ended here by the same signal, so CTest shows it as it would have. It runs once for every group, so it imports
nothing beyond os and sys (test-groups.py starts it with -I -S as well): the interpreter's
start is most of its cost.
"""
import os
import sys


def named_tests(args):
    for arg in args:
        if arg.startswith("--gtest_filter="):
            return [n for n in arg[len("--gtest_filter="):].split(":") if n]
    sys.exit("run-test-group.py: the command names no tests (--gtest_filter=...)")


def read_report(path):
    ended, done = [], False
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f.read().splitlines():
            kind, _, rest = line.partition(" ")
            if kind == "ended":
                ended.append(rest)
            elif kind == "done":
                done = True
    return ended, done


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    exe, args = sys.argv[1], sys.argv[2:]
    names = named_tests(args)
    report = os.path.join(os.environ.get("TMPDIR") or "/tmp",
                          f"cadenzo-test-report-{os.getpid()}-{os.urandom(4).hex()}")
    os.close(os.open(report, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o600))
    try:
        env = dict(os.environ, CADENZO_TEST_REPORT=report)
        sys.stdout.flush()
        pid = os.posix_spawn(exe, [exe] + args, env)
        rc = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
        ended, done = read_report(report)
    finally:
        os.unlink(report)

    missing = [n for n in names if n not in set(ended)]
    if missing or not done:
        how = f"was ended by signal {-rc}" if rc < 0 else f"exited with {rc}"
        print(f"\nThe group's process {how} before every test it names had reported.",
              flush=True)
        if missing:
            print("Tests that never reported (the process ended during the first, or before it):",
                  flush=True)
            for n in missing:
                print(f"  {n}", flush=True)
    # The interpreter handles SIGINT and SIGPIPE itself; those end it with 128 + the signal.
    if rc < 0 and -rc not in (2, 13):
        os.kill(os.getpid(), -rc)
    if rc < 0:
        return 128 - rc
    if missing or not done:
        return rc if rc not in (0, 77) else 1
    return rc


if __name__ == "__main__":
    sys.exit(main())
