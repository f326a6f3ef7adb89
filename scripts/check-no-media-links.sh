#!/usr/bin/env bash
# Fails when any program or test binary of a build links FFmpeg, SDL or SoundTouch: those are
# opened at run time only, from the library folder or the system search path.
#   scripts/check-no-media-links.sh <build dir>
set -uo pipefail

build="${1:?usage: $0 <build dir>}"
pattern='lib(avcodec|avdevice|avfilter|avformat|avutil|avresample|postproc|swscale|swresample|SDL|SoundTouch)'

checked=0
failed=0
while IFS= read -r -d '' file; do
  # Executables only: ELF files with the execute bit, not CMake's own probe programs.
  [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
  case "$file" in */CMakeFiles/*) continue ;; esac
  checked=$((checked + 1))
  if ! links="$(ldd "$file" 2>&1)"; then
    echo "ldd failed on $file:" >&2
    echo "$links" >&2
    failed=1
    continue
  fi
  bad="$(grep -E "$pattern" <<<"$links")"
  if [ -n "$bad" ]; then
    echo "$file links media libraries:" >&2
    echo "$bad" >&2
    failed=1
  fi
done < <(find "$build" -type f -perm -u+x ! -name '*.so*' -print0)

if [ "$checked" -eq 0 ]; then
  echo "no binaries found under $build" >&2
  exit 1
fi
echo "checked $checked binaries"
exit "$failed"
