#!/usr/bin/env bash
# Launch to the first answered click: starts the program and its peer (an empty Qt window,
# bench_startup_peer) in turn on an X display, clicks "Setting" as soon as the main window is
# mapped and stops the clock when the window titled "Setting" is visible. Needs xdotool and a
# running X server with a window manager (for example Xvfb and openbox).
# Usage: DISPLAY=:42 bench/startup-click.sh <build folder> [rounds] [another build of the program]
set -euo pipefail
build=${1:?build folder}
rounds=${2:-5}
other=${3:-}
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
now() { date +%s%N; }

# $1: command, $2: main window title, $3/$4: where "Setting" lies in it. Prints milliseconds.
measure() {
  local start pid win ms
  start=$(now)
  HOME=$home XDG_CONFIG_HOME=$home/.config "$1" >/dev/null 2>&1 &
  pid=$!
  win=$(xdotool search --sync --onlyvisible --name "^$2\$" | head -1)
  # Clicks until one is answered: a window that is still busy may drop or queue it.
  until xdotool search --onlyvisible --name '^Setting$' >/dev/null 2>&1; do
    xdotool mousemove --window "$win" "$3" "$4" click 1
    sleep 0.01
  done
  ms=$(( ($(now) - start) / 1000000 ))
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  echo "$ms"
}

for ((i = 1; i <= rounds; i++)); do
  peer=$(measure "$build/bench/bench_startup_peer" Peer 432 235)
  program=$(measure "$build/app/cadenzo" Cadenzo 260 450)
  line="round $i: peer ${peer} ms, program ${program} ms"
  if [[ -n $other ]]; then line+=", other build $(measure "$other" Cadenzo 260 450) ms"; fi
  echo "$line"
done
