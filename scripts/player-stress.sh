#!/usr/bin/env bash
# Runs the player's random control cycles many times under AddressSanitizer and
# UndefinedBehaviorSanitizer (the CI runs only a few). Not part of the normal build or of CI.
#   scripts/player-stress.sh [cycles]      (default 1000)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
cycles=${1:-1000}
out=${STRESS_BUILD_DIR:-$root/build-asan}
if [ ! -f "$out/build.ninja" ]; then
  cmake -S "$root" -B "$out" -G Ninja -DCADENZO_SANITIZE=ON -DCADENZO_BUILD_BENCH=OFF
fi
cmake --build "$out" -j "${JOBS:-4}" --target test_player
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
export CADENZO_PLAYER_STRESS_CYCLES=$cycles
exec "$out/tests/test_player" --gtest_filter='PlayerStress.*'
