#!/usr/bin/env bash
# Links one program against every library of the project, each taken whole, and runs it, as
# the windows will link them. Fails on a global name that two libraries both define.
#   scripts/check-link-all.sh <build dir> <program> <library targets...>
# Exit 77 (a skip) when the only problem is a name some library uses but nobody defines yet:
# a library still being written; the duplicate check has run by then.
set -uo pipefail

build="${1:?usage: $0 <build dir> <program> <libraries...>}"
program="${2:?usage: $0 <build dir> <program> <libraries...>}"
shift 2

# The duplicate check reads the archives directly, so it holds however far the link gets.
declare -A owner=()
failed=0
for lib in "$@"; do
  archive=$(find "$build" -name "lib$lib.a" -not -path '*/CMakeFiles/*' | head -n 1)
  [ -n "$archive" ] || continue
  while read -r name; do
    if [ -n "${owner[$name]:-}" ] && [ "${owner[$name]}" != "$lib" ]; then
      echo "$(c++filt <<<"$name") is defined by both ${owner[$name]} and $lib" >&2
      failed=1
    fi
    owner[$name]=$lib
  done < <(nm --defined-only --extern-only "$archive" 2>/dev/null |
           awk 'NF == 3 && $2 ~ /^[TDBRG]$/ { print $3 }' | sort -u)
done
[ "$failed" -eq 0 ] || exit 1
echo "no global name is defined twice in: $*"

out="$(cmake --build "$build" --target link_all_libraries 2>&1)"
status=$?
if grep -q 'multiple definition' <<<"$out"; then
  grep 'multiple definition' <<<"$out" >&2
  exit 1
fi
if [ $status -ne 0 ]; then
  missing="$(grep -oE "undefined reference to \`[^']+'" <<<"$out" | sort -u)"
  others="$(grep -E 'error' <<<"$out" | grep -vE 'undefined reference|ld returned|collect2|FAILED|ninja: build stopped')"
  if [ -n "$missing" ] && [ -z "$others" ]; then
    echo "not linked yet: names used but defined by no library:" >&2
    echo "$missing" >&2
    exit 77
  fi
  echo "$out" >&2
  echo "linking every library into one program failed" >&2
  exit 1
fi
if ! "$program"; then
  echo "$program linked but did not run" >&2
  exit 1
fi
echo "linked and ran $program"
