#!/usr/bin/env bash
# The README's test command runs every cell of the tables of calls whatever the caller's
# environment holds, and its --sanitize pass one cell of each row. scripts/test.sh runs here in
# a copy of the scripts folder with stand-ins for the package installer, CMake and CTest; the
# stand-in CTest records the cells it was given (none or empty: all, as the groups read it).
set -euo pipefail
src=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/tree/scripts" "$tmp/bin"
cp "$src/scripts/test.sh" "$tmp/tree/scripts/"
: > "$tmp/tree/scripts/install-deps.sh"
printf '#!/bin/sh\nexit 0\n' > "$tmp/bin/cmake"
printf '#!/bin/sh\necho "${CADENZO_TABLE_CELLS:-all}" >> "%s"\n' "$tmp/seen" > "$tmp/bin/ctest"
chmod +x "$tmp/bin/cmake" "$tmp/bin/ctest"

fail=0
# inherited value | arguments | the cells CTest must be given
while IFS='|' read -r inherited args expected; do
  : > "$tmp/seen"
  if [ "$inherited" = unset ]; then
    env -u CADENZO_TABLE_CELLS PATH="$tmp/bin:$PATH" bash "$tmp/tree/scripts/test.sh" $args >/dev/null
  else
    CADENZO_TABLE_CELLS=$inherited PATH="$tmp/bin:$PATH" bash "$tmp/tree/scripts/test.sh" $args >/dev/null
  fi
  seen=$(cat "$tmp/seen")
  if [ "$seen" != "$expected" ]; then
    echo "CADENZO_TABLE_CELLS=$inherited scripts/test.sh $args: CTest was given '$seen', not '$expected'"
    fail=1
  fi
done <<'CASES'
unset||all
rows||all
all||all
unset|--sanitize|rows
all|--sanitize|rows
CASES
exit $fail
