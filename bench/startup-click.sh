#!/usr/bin/env bash
# Launch to the first answered click: starts the program and its peer (an empty Qt window
# built in the same build, bench_startup_peer) in turn, clicks "Setting" again and again from
# the moment the main window is mapped, and stops the clock when the window titled "Setting"
# is visible. The clock starts just before the process is started. The two sides alternate
# which goes first; each round gives the ratio program / peer, and the end the medians.
# Needs xdotool and Xvfb (or a running X server named by DISPLAY; without DISPLAY a private
# Xvfb is started).
# Usage: bench/startup-click.sh <build folder> [rounds] [another build of the program]
set -euo pipefail
build=${1:?build folder}
rounds=${2:-10}
other=${3:-}
home=$(mktemp -d)
xvfb=
cleanup() {
  [[ -n $xvfb ]] && kill "$xvfb" 2>/dev/null
  rm -rf "$home"
}
trap cleanup EXIT
if [[ -z ${DISPLAY:-} ]]; then
  for n in $(seq 150 199); do [[ -e /tmp/.X11-unix/X$n ]] || break; done
  Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  export DISPLAY=":$n"
  for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.05; done
fi
now() { date +%s%N; }

# $1: command, $2: main window title, $3/$4: where "Setting" lies in it. Prints milliseconds.
measure() {
  local start pid win ms
  start=$(now)
  HOME=$home XDG_CONFIG_HOME=$home/.config "$1" >/dev/null 2>&1 &
  pid=$!
  win=$(xdotool search --sync --onlyvisible --name "^$2\$" | head -1)
  # Clicks until one is answered: a window that is still busy queues or drops it.
  until xdotool search --onlyvisible --name '^Setting$' >/dev/null 2>&1; do
    xdotool mousemove --window "$win" "$3" "$4" click 1
    sleep 0.01
  done
  ms=$(( ($(now) - start) / 1000000 ))
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  echo "$ms"
}
peer() { measure "$build/bench/bench_startup_peer" Peer 432 235; }
program() { measure "$build/app/cadenzo" Cadenzo 260 450; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "launch to the first answered click of \"Setting\", ms (DISPLAY=$DISPLAY)"
peers=() programs=() ratios=()
for ((i = 1; i <= rounds; i++)); do
  if ((i % 2)); then p=$(peer); c=$(program); else c=$(program); p=$(peer); fi
  r=$(awk -v c="$c" -v p="$p" 'BEGIN { printf "%.2f", c / p }')
  peers+=("$p") programs+=("$c") ratios+=("$r")
  line="round $i: peer $p, program $c, ratio $r"
  if [[ -n $other ]]; then line+=", other build $(measure "$other" Cadenzo 260 450)"; fi
  echo "$line"
done
echo "median: peer $(printf '%s\n' "${peers[@]}" | median), program $(printf '%s\n' "${programs[@]}" | median)," \
     "ratio $(printf '%s\n' "${ratios[@]}" | median)" \
     "(min $(printf '%s\n' "${ratios[@]}" | sort -n | head -1), max $(printf '%s\n' "${ratios[@]}" | sort -n | tail -1))"
