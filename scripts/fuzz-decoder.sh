#!/usr/bin/env bash
# Runs the decoder over mutated media files of several containers in the sanitizer build
# (build-asan/), each mutant in a child process; prints runs, files that did not open,
# crashes and the slowest run per container. Not part of CI.
#   scripts/fuzz-decoder.sh [seconds] [mutants per container]   (default 600 and 400)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
per_seed=${2:-400}
build=build-asan
work=${FUZZ_WORK_DIR:-$PWD/build-fuzz-decoder}
mkdir -p "$work/seeds" "$work/mutants"

cmake -S . -B "$build" -G Ninja -DCADENZO_SANITIZE=ON -DCADENZO_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target decoder_fuzz

# Small seeds, so that a mutant decodes in well under a second.
make_seed() {
  local name=$1
  shift
  [ -s "$work/seeds/$name" ] || ffmpeg -nostdin -v error -y "$@" "$work/seeds/$name"
}
v="-f lavfi -i testsrc=size=96x64:rate=10:duration=2"
a="-f lavfi -i sine=frequency=440:duration=2"
make_seed ts.ts $v $a -c:v libx264 -g 5 -c:a mp2 -f mpegts
make_seed mp4.mp4 $v $a -c:v libx264 -g 5 -c:a aac
make_seed mkv.mkv $v $a -c:v libx264 -g 5 -c:a libvorbis
make_seed avi.avi $v $a -c:v mpeg4 -g 5 -c:a mp3
make_seed webm.webm $v $a -c:v libvpx -g 5 -deadline realtime -c:a libopus
make_seed mp3.mp3 $a -c:a libmp3lame
make_seed flac.flac $a -c:a flac
make_seed wav.wav $a -c:a pcm_s16le

supp="$PWD/scripts/lsan.supp"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:intercept_tls_get_addr=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$supp:print_suppressions=0"
exec "$build/tests/decoder_fuzz" "$seconds" "$per_seed" "$work/mutants" "$work"/seeds/*
