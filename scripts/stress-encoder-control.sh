#!/usr/bin/env bash
# Random control of the task component (Start, Stop, Pause, Resume, ClearTasks at random
# moments and from its handlers, freeing the component from its final handler, a new run
# started from a final handler, and in every cycle one cell of the table of calls and moments
# in Src/engine/FFEncode.h, the cycles going through every reachable cell in shuffled passes,
# freeing the component and UnloadAVLib included) in the sanitizer build (build-asan/), with a
# watchdog; prints what ran, every fault and any cell never made. Not part of CI.
#   scripts/stress-encoder-control.sh [cycles] [seed] [first cycle]   (default 1000 cycles)
# A failing cycle is replayed alone with: scripts/stress-encoder-control.sh 1 <seed> <cycle>
# (STRESS_TRACE=1 prints each cycle's choices; STRESS_BUILD=build runs the plain build).
set -euo pipefail
cd "$(dirname "$0")/.."
cycles=${1:-1000}
seed=${2:-20261214}
first=${3:-0}
build=${STRESS_BUILD:-build-asan}
work=${STRESS_WORK_DIR:-$PWD/build-stress-encoder}
mkdir -p "$work"

if [ "$build" = build-asan ]; then
  cmake -S . -B "$build" -G Ninja -DCADENZO_SANITIZE=ON -DCADENZO_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$build" -j 3 --target encoder_control_stress

a="-f lavfi -i sine=frequency=440:sample_rate=44100:duration=0.5"
[ -s "$work/a.wav" ] || ffmpeg -nostdin -v error -y $a -ac 2 "$work/a.wav"
[ -s "$work/b.mp3" ] || ffmpeg -nostdin -v error -y $a -c:a libmp3lame -b:a 128k "$work/b.mp3"
# The second half of an MP3 overwritten with fixed noise: it opens, and decoding meets errors
# (the same bytes on every run, so that a cycle replays).
if [ ! -s "$work/damaged.mp3" ]; then
  ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:duration=1 -c:a libmp3lame "$work/damaged.mp3"
  python3 - "$work/damaged.mp3" <<'EOF'
import random, sys
data = bytearray(open(sys.argv[1], "rb").read())
noise = random.Random(24)
for i in range(len(data) // 2, len(data)):
    data[i] = noise.randrange(256)
open(sys.argv[1], "wb").write(data)
EOF
fi
rm -f "$work/missing.wav"

supp="$PWD/scripts/lsan.supp"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:detect_stack_use_after_return=1:intercept_tls_get_addr=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$supp:print_suppressions=0"
start=$(date +%s)
# The program's own watchdog ends a hung cycle; this limit catches a hang outside the cycles.
status=0
timeout --signal=ABRT $((cycles * 20 + 600)) "$build/tests/encoder_control_stress" \
  "$cycles" "$work" "$seed" "$first" || status=$?
echo "wall time $(( $(date +%s) - start )) s, exit status $status"
exit $status
