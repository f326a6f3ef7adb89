#!/usr/bin/env python3
"""The cells of the tables of calls that the sanitizer pass runs (scripts/test-groups.py
--cells rows), taken from the test programs as built, are those that .ci/run says it runs:

  encoder's call table: every call at every moment on both deliveries (main thread and own
                        thread), each in one of Start(0) and Start(n); a call at a moment
                        where both deliveries can start either way meets each way once.
  player's two tables:  on each delivery, each moment once; every call at least once.

  check-table-cells.py ENGINE_TEST_PROGRAM PLAYER_TEST_PROGRAM
"""
import collections
import importlib.util
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location(
    "test_groups", os.path.join(here, "..", "..", "scripts", "test-groups.py"))
tg = importlib.util.module_from_spec(spec)
spec.loader.exec_module(tg)

ENCODER = "Cells/EncoderCallTableTest.EveryCallAtEveryMoment"
PLAYER = ["Cells/PlayerCallTable.CellEndsAsTheTableSays",
          "Cells/PlayerConcurrentCalls.BothCallsEndAsTheHeaderSays"]


def cells(names, key):
    return [tg.tail_of(n, key) for n in names if tg.key_of(n) == key]


def check_encoder(all_names, kept, faults):
    every, sampled = cells(all_names, ENCODER), cells(kept, ENCODER)
    if not every:
        faults.append(f"{ENCODER}: the program has no such cells")
        return
    runnable = collections.defaultdict(set)  # (call, moment, delivery) -> starts
    for cell in every:
        call, moment, delivery, start = cell.split("_")
        if not (moment == "DuringRun" and start == "Start0"):  # skips itself: nothing runs then
            runnable[(call, moment, delivery)].add(start)
    met = collections.defaultdict(list)
    for cell in sampled:
        call, moment, delivery, start = cell.split("_")
        met[(call, moment, delivery)].append(start)
    for key in sorted(runnable):
        if len(met.get(key, [])) != 1:
            faults.append(f"{ENCODER}: {'_'.join(key)} runs {len(met.get(key, []))} times, not once")
    for (call, moment) in sorted({(c, m) for c, m, _ in runnable}):
        both = [runnable[(call, moment, d)] for d in ("MainThread", "OwnThread")]
        starts = [s for d in ("MainThread", "OwnThread") for s in met.get((call, moment, d), [])]
        if all(len(b) == 2 for b in both) and sorted(starts) != ["Start0", "Start1"]:
            faults.append(f"{ENCODER}: {call}_{moment} meets {starts}, not each start once")


def check_player(all_names, kept, faults):
    for key in PLAYER:
        every, sampled = cells(all_names, key), cells(kept, key)
        if not every:
            faults.append(f"{key}: the program has no such cells")
            continue
        # <delivery>_<moment>_<call>, the call's name ending in "_w_" for a waiting one
        cell_re = tg.table_of(key)[0]
        split = lambda c: (cell_re.match(c)["row"], cell_re.match(c)["column"])
        rows = collections.Counter(split(c)[0] for c in sampled)
        for r in sorted({split(c)[0] for c in every}):
            if rows[r] != 1:
                faults.append(f"{key}: the row {r} runs {rows[r]} times, not once")
        calls = {split(c)[1] for c in sampled}
        for c in sorted({split(c)[1] for c in every} - calls):
            faults.append(f"{key}: the call {c} never runs")


def main():
    engine, player = sys.argv[1:3]
    faults = []
    for exe, check in ((engine, check_encoder), (player, check_player)):
        names = tg.list_tests(exe, os.path.dirname(exe))
        check(names, tg.sample_rows(names), faults)
    print("\n".join(faults) if faults else "the sampled cells are those .ci/run names")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
