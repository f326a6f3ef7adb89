#!/usr/bin/env bash
# Converts mutated media files of many formats to MP3 with the main window's option string in
# the sanitizer build (build-asan/), each conversion in its own process under a 60 s limit.
# Prints, per format and in total: runs, finished, failed, hangs, crashes, sanitizer reports,
# outputs left behind by failed tasks that hold no audio, outputs shorter than the ffmpeg
# tool's for the same input and options by more than one MP3 frame (1152 samples), and the
# verdicts that differ from the tool's exit status (a task that finished where the tool failed,
# and one that failed where the tool succeeded). Not part of CI.
#   scripts/fuzz-engine.sh [mutants per seed] [parallel runs]   (default 30 and 4)
set -euo pipefail
cd "$(dirname "$0")/.."
per_seed=${1:-30}
jobs=${2:-4}
build=build-asan
work=${FUZZ_WORK_DIR:-$PWD/build-fuzz-engine}
rm -rf "$work/mutants" "$work/out" "$work/logs"
mkdir -p "$work/seeds" "$work/mutants" "$work/out" "$work/logs"

cmake -S . -B "$build" -G Ninja -DCADENZO_SANITIZE=ON -DCADENZO_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target engine_fuzz -- -j "${FUZZ_BUILD_JOBS:-3}"
driver=$PWD/$build/tests/engine_fuzz

# Short seeds, so that a mutant converts in a few seconds even under the sanitizers.
make_seed() {
  local name=$1
  shift
  [ -s "$work/seeds/$name" ] || ffmpeg -nostdin -v error -y "$@" "$work/seeds/$name"
}
v="-f lavfi -i testsrc=size=96x64:rate=10:duration=2"
a="-f lavfi -i sine=frequency=440:duration=2 -ac 2"
make_seed mp3.mp3 $a -c:a libmp3lame
make_seed aac.m4a $a -c:a aac
make_seed flac.flac $a -c:a flac
make_seed wavpack.wv $a -c:a wavpack
make_seed alac.m4a $a -c:a alac
make_seed vorbis.ogg $a -c:a libvorbis
make_seed opus.opus $a -c:a libopus
make_seed s16.wav $a -c:a pcm_s16le
make_seed float.wav $a -c:a pcm_f32le
make_seed rf64.wav $a -c:a pcm_s24le -rf64 always
make_seed mp4.mp4 $v $a -c:v libx264 -g 5 -c:a aac
make_seed mkv.mkv $v $a -c:v libx264 -g 5 -c:a libvorbis
make_seed avi.avi $v $a -c:v mpeg4 -g 5 -c:a libmp3lame
make_seed ts.ts $v $a -c:v libx264 -g 5 -c:a mp2 -f mpegts

supp="$PWD/scripts/lsan.supp"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:detect_stack_use_after_return=1:intercept_tls_get_addr=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$supp:print_suppressions=0"

# Each seed's mutants depend only on its name, so that adding a seed leaves the others' alone.
for seed in "$work"/seeds/*; do
  base=$(basename "$seed")
  mkdir -p "$work/mutants/${base%.*}"
  "$driver" mutate "$seed" "$per_seed" "$work/mutants/${base%.*}" "$(printf %s "$base" | cksum | cut -d' ' -f1)"
done

# One conversion: its status and what it printed go to logs/<format>-<name>.{rc,log}.
convert_one() {
  local in=$1 work=$2 driver=$3
  local fmt name out
  fmt=$(basename "$(dirname "$in")")
  name=$(basename "$in")
  out="$work/out/$fmt-$name.mp3"
  local rc=0
  timeout -s KILL 60 "$driver" convert "$in" "$out" >"$work/logs/$fmt-$name.log" 2>&1 || rc=$?
  echo "$rc" >"$work/logs/$fmt-$name.rc"
}
export -f convert_one
find "$work/mutants" -type f | sort | xargs -P "$jobs" -I{} bash -c 'convert_one "$@"' _ {} "$work" "$driver"

# The tool on the same input with the same options; both outputs' samples per channel go to
# logs/<format>-<name>.samples ("ours tools", -1 for a missing or unreadable output), its exit
# status to logs/<format>-<name>.toolrc.
samples_of() {
  [ -s "$1" ] || { echo -1; return; }
  local bytes
  bytes=$(timeout -s KILL 60 ffmpeg -nostdin -v quiet -i "$1" -map 0:a:0 -f s16le -ac 2 - 2>/dev/null | wc -c) || true
  echo $((bytes / 4))
}
compare_one() {
  local in=$1 work=$2
  local fmt name
  fmt=$(basename "$(dirname "$in")")
  name=$(basename "$in")
  local rc=0
  timeout -s KILL 60 ffmpeg -nostdin -v quiet -y -i "$in" -vn -b:a 192k -ac 2 -ar 44100 -c:a libmp3lame \
    "$work/out/$fmt-$name.tool.mp3" >/dev/null 2>&1 || rc=$?
  echo "$rc" >"$work/logs/$fmt-$name.toolrc"
  echo "$(samples_of "$work/out/$fmt-$name.mp3") $(samples_of "$work/out/$fmt-$name.tool.mp3")" \
    >"$work/logs/$fmt-$name.samples"
}
export -f samples_of compare_one
find "$work/mutants" -type f | sort | xargs -P "$jobs" -I{} bash -c 'compare_one "$@"' _ {} "$work"

# The counts. A failed task may leave its output only when audio made it into the file.
total_runs=0 total_fin=0 total_fail=0 total_hang=0 total_crash=0 total_san=0 total_left=0 total_short=0
total_okbad=0 total_badok=0
printf "%-8s %5s %8s %6s %5s %6s %10s %11s %6s %12s %12s\n" format runs finished failed hangs crashes sanitizer \
  left-behind short ok-tool-fail fail-tool-ok
for dir in "$work"/mutants/*/; do
  fmt=$(basename "$dir")
  runs=0 fin=0 fail=0 hang=0 crash=0 san=0 left=0 short=0 okbad=0 badok=0
  for in in "$dir"*; do
    name=$(basename "$in")
    rc=$(cat "$work/logs/$fmt-$name.rc")
    log="$work/logs/$fmt-$name.log"
    out="$work/out/$fmt-$name.mp3"
    runs=$((runs + 1))
    read -r ours tools <"$work/logs/$fmt-$name.samples"
    toolrc=$(cat "$work/logs/$fmt-$name.toolrc")
    if [ "$rc" = 0 ] && [ "$toolrc" != 0 ]; then
      okbad=$((okbad + 1)); echo "FINISHED $in: the tool ends with $toolrc" >&2
    elif [ "$rc" = 3 ] && [ "$toolrc" = 0 ]; then
      badok=$((badok + 1)); echo "FAILED $in: the tool succeeds" >&2
    fi
    if [ "$tools" -gt 0 ] && [ "$ours" -lt $((tools - 1152)) ]; then
      short=$((short + 1)); echo "SHORT $in: $ours samples against the tool's $tools" >&2
    fi
    if grep -qE "ERROR: (Address|Leak)Sanitizer|runtime error:" "$log"; then
      san=$((san + 1)); echo "SANITIZER $in" >&2
    fi
    case $rc in
      0) fin=$((fin + 1)) ;;
      3) fail=$((fail + 1))
         if [ -e "$out" ]; then
           packets=$(ffprobe -v error -select_streams a -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$out" 2>/dev/null | head -1)
           if [ -z "$packets" ] || [ "$packets" = 0 ]; then left=$((left + 1)); echo "LEFT $in" >&2; fi
         fi ;;
      137) hang=$((hang + 1)); echo "HANG $in" >&2 ;;
      *) crash=$((crash + 1)); echo "CRASH $in (status $rc)" >&2 ;;
    esac
  done
  printf "%-8s %5d %8d %6d %5d %6d %10d %11d %6d %12d %12d\n" "$fmt" $runs $fin $fail $hang $crash $san $left \
    $short $okbad $badok
  total_runs=$((total_runs + runs)) total_fin=$((total_fin + fin)) total_fail=$((total_fail + fail))
  total_hang=$((total_hang + hang)) total_crash=$((total_crash + crash)) total_san=$((total_san + san))
  total_left=$((total_left + left)) total_short=$((total_short + short))
  total_okbad=$((total_okbad + okbad)) total_badok=$((total_badok + badok))
done
printf "%-8s %5d %8d %6d %5d %6d %10d %11d %6d %12d %12d\n" total $total_runs $total_fin $total_fail $total_hang \
  $total_crash $total_san $total_left $total_short $total_okbad $total_badok
[ $((total_hang + total_crash + total_san + total_left + total_short)) -eq 0 ]
