#!/usr/bin/env bash
# Random control of the task component (Start, Stop, Pause, Resume, ClearTasks at random
# moments and from its handlers) in the sanitizer build (build-asan/), with a watchdog; prints
# what ran and every fault. Not part of CI.
#   scripts/stress-encoder-control.sh [cycles] [seed]   (default 1000)
set -euo pipefail
cd "$(dirname "$0")/.."
cycles=${1:-1000}
seed=${2:-20261214}
build=build-asan
work=${STRESS_WORK_DIR:-$PWD/build-stress-encoder}
mkdir -p "$work"

cmake -S . -B "$build" -G Ninja -DCADENZO_SANITIZE=ON -DCADENZO_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target encoder_control_stress

a="-f lavfi -i sine=frequency=440:sample_rate=44100:duration=0.5"
[ -s "$work/a.wav" ] || ffmpeg -nostdin -v error -y $a -ac 2 "$work/a.wav"
[ -s "$work/b.mp3" ] || ffmpeg -nostdin -v error -y $a -c:a libmp3lame -b:a 128k "$work/b.mp3"
# The second half of an MP3 overwritten with noise: it opens, and decoding meets errors.
if [ ! -s "$work/damaged.mp3" ]; then
  ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:duration=1 -c:a libmp3lame "$work/damaged.mp3"
  size=$(stat -c %s "$work/damaged.mp3")
  dd if=/dev/urandom of="$work/damaged.mp3" bs=1 seek=$((size / 2)) count=$((size / 2)) conv=notrunc status=none
fi
rm -f "$work/missing.wav"

supp="$PWD/scripts/lsan.supp"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$supp:print_suppressions=0"
# The program's own watchdog ends a hung cycle; this limit catches a hang outside the cycles.
exec timeout --signal=ABRT $((cycles * 20 + 600)) "$build/tests/encoder_control_stress" "$cycles" "$work" "$seed"
