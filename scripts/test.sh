#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test.
#   scripts/test.sh            normal build in build/
#   scripts/test.sh --sanitize AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build=build
cmake_args=()
# The plain pass runs every cell of the tables of calls, whatever the caller's environment
# says (a shell left with the sanitizer pass's setting would run one cell of each row).
export CADENZO_TABLE_CELLS=all
if [ "${1:-}" = "--sanitize" ]; then
  build=build-asan
  cmake_args+=(-DCADENZO_SANITIZE=ON -DCADENZO_BUILD_BENCH=OFF)
  supp="$PWD/scripts/lsan.supp"
  # glibc gives a loaded library's thread-local block from malloc; the sanitizer's hook on
  # __tls_get_addr takes a block that lands 16 bytes into a page for the header of an older
  # glibc and records a range read from before it, and the leak check at exit then crashes
  # walking that range (it depends on where the block lands, so on the build). The blocks
  # stay reachable through each thread's table of them, so no leak goes unseen without the hook.
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:detect_stack_use_after_return=1:intercept_tls_get_addr=0"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  export LSAN_OPTIONS="suppressions=$supp:print_suppressions=0"
  # The tables of calls run one cell of each row here (scripts/test-groups.py); the plain
  # pass runs every cell.
  export CADENZO_TABLE_CELLS=rows
fi

# Each step says how long it took, so a slow step shows in CI's log.
step() {
  local name=$1 start=$SECONDS
  shift
  "$@"
  echo "== $name: $((SECONDS - start)) s"
}

step configure cmake -S . -B "$build" -G Ninja "${cmake_args[@]}"
step build cmake --build "$build" -j "$(nproc)"
# Two slots a core: a test that mostly computes takes two, one that mostly waits takes one
# (tests/CMakeLists.txt), so the waits overlap and the cores stay as busy as one test a core.
step tests ctest --test-dir "$build" --output-on-failure -j "$((2 * $(nproc)))" --timeout 900
