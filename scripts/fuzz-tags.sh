#!/usr/bin/env bash
# Builds the ID3v2 reader's libFuzzer target with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs it. Needs the Debian packages clang and
# libclang-rt-14-dev. Not part of the normal build or of CI.
#   scripts/fuzz-tags.sh [seconds]      (default 600; extra arguments go to libFuzzer, such as
#                                        -jobs=3 -workers=3)
#   FUZZ_TAGS_MODE=roundtrip scripts/fuzz-tags.sh ...   whole files: load, save to memory, load
#   FUZZ_BUILD_DIR=...                  another folder for the program, its corpus and logs, so
#                                        that both modes can run at once
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-600}
shift || true

if ! command -v clang++ >/dev/null || ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  echo "fuzz-tags: needs clang and libclang-rt-14-dev (apt-get install clang libclang-rt-14-dev)" >&2
  exit 2
fi

out=${FUZZ_BUILD_DIR:-$root/build-fuzz-tags}
mkdir -p "$out/corpus" "$out/artifacts"
clang++ -std=c++20 -g -O1 -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -I"$root" tests/fuzz/ID3v2LoadFuzz.cpp tags/*.cpp platform/*.cpp -lz -pthread \
  -o "$out/id3v2_load_fuzz"

# Seeds: the tag corpus beside the source tree, when it is there.
corpus_src=${CADENZO_CORPUS_DIR:-$root/../shared/corpus}/tags
if [ -d "$corpus_src" ]; then
  find "$corpus_src" -maxdepth 1 -type f -size -64k ! -name '*.md' \
    -exec cp -n {} "$out/corpus/" \;
fi

# From the build folder: with -jobs, libFuzzer writes each job's log (fuzz-N.log) to the
# working folder.
cd "$out"
exec "$out/id3v2_load_fuzz" "$out/corpus" -dict="$root/tests/fuzz/id3v2.dict" \
  -max_total_time="$seconds" -max_len=16384 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$out/artifacts/" -print_final_stats=1 "$@"
