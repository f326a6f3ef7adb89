#!/usr/bin/env bash
# Runs the player's random control cycles many times under AddressSanitizer and
# UndefinedBehaviorSanitizer (the CI runs only a few), on both deliveries of the events, side
# by side. Every cycle makes one cell of the player's table of calls and moments
# (Src/player/FXPlay.h): each cell at least once when the cycles are enough, then cells at
# random. The main thread's calls against a handler's include Pause, Resume and Step (most
# often against a handler's pause or resume), a quarter of the playbacks are play ranges whose
# own pause at the end meets them, and every playback's states are checked for their order
# (each told once, only when it changed). Not part of the normal build or of CI. Ends with each delivery's counts, the cells
# never made, and the totals: faults (failed checks), hangs (the watchdog's aborts),
# sanitizer reports and the wall time.
#   scripts/player-stress.sh [cycles]      (default 1000, for each delivery)
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
cycles=${1:-1000}
out=${STRESS_BUILD_DIR:-$root/build-asan}
if [ ! -f "$out/build.ninja" ]; then
  cmake -S "$root" -B "$out" -G Ninja -DCADENZO_SANITIZE=ON -DCADENZO_BUILD_BENCH=OFF || exit 1
fi
cmake --build "$out" -j "${JOBS:-4}" --target test_player || exit 1
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:detect_stack_use_after_return=1:intercept_tls_get_addr=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
export CADENZO_PLAYER_STRESS_CYCLES=$cycles
logs=$(mktemp -d)
start=$SECONDS
pids=()
for delivery in MainThread EngineThread; do
  "$out/tests/test_player" --gtest_filter="Deliveries/PlayerStress.*/$delivery" >"$logs/$delivery" 2>&1 &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
wall=$((SECONDS - start))
cat "$logs/MainThread" "$logs/EngineThread"
all=$(cat "$logs/MainThread" "$logs/EngineThread")
faults=$(grep -c 'Failure$' <<<"$all")
hangs=$(grep -c '^dead-lock: no progress' <<<"$all")
reports=$(grep -cE 'ERROR: (Address|Leak)Sanitizer|runtime error:' <<<"$all")
runs=$(grep -c 'delivery, cycles' <<<"$all")
echo
grep -E 'delivery, (cycles|never made)' <<<"$all"
echo "player stress: $runs of 2 deliveries ran $cycles cycles each; faults $faults, hangs $hangs, sanitizer reports $reports; wall time ${wall} s (exit $status)"
rm -rf "$logs"
exit "$status"
