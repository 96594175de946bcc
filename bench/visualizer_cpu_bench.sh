#!/usr/bin/env bash
# Whole-process CPU per frame of the player playing a tone, with the main window alone and with
# the visualizer open on its LIVE view at its default size: a private X server (Xvfb, Mesa's
# software rasteriser, openbox) and a private PulseAudio daemon, a fresh HOME per run, the
# VISUALIZER button clicked at its place in a 400 × 320 main window. CPU ticks of every thread
# (GL rasteriser threads included) are read from /proc and divided by the frames the debug log
# counts over the same span. The two set-ups run in turn, A B A B.
#
#   bench/visualizer_cpu_bench.sh BUILD_DIR [SECONDS] [ROUNDS]
#
# Prints "ROW|measure|kavri|peer|unit" lines: the visualizer's run as "kavri", the main window
# alone as "peer".
set -euo pipefail
build=$(realpath "$1")
secs=${2:-10}
rounds=${3:-2}
bin="$build/kavri"
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/kavri-viscpu.XXXXXX)
xvfb_pid=
wm_pid=
cleanup() {
  [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  "$root/scripts/pulse.sh" stop "$work/pulse" || true
  rm -rf "$work"
}
trap cleanup EXIT

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=":$(head -n1 "$work/display")"
openbox --sm-disable >/dev/null 2>&1 &
wm_pid=$!
eval "$("$root/scripts/pulse.sh" start "$work/pulse")"
ffmpeg -loglevel error -f lavfi -i "sine=frequency=440:duration=120" "$work/tone.flac"
hz=$(getconf CLK_TCK)

cpu_ticks() {
  local t=0
  for s in /proc/"$1"/task/*/stat; do
    read -r -a f < <(sed 's/^.*) //' "$s" 2>/dev/null || true)
    [ ${#f[@]} -gt 12 ] && t=$((t + f[11] + f[12]))
  done
  echo "$t"
}
# Frames counted so far by the last "[perf] … : N frames" line of the debug log.
frames() {
  grep -o '\] [0-9]* s : [0-9]* frames' "$1" 2>/dev/null | tail -n1 | awk '{print $5}'
}

# Waits for the next "[perf]" line (one every 120 frames), so the CPU ticks read right after
# it belong to the frames it counts; sets counted.
counted=0
next_count() {
  local before
  before=$(frames "$1")
  for _ in $(seq 1 400); do
    counted=$(frames "$1")
    [ -n "$counted" ] && [ "$counted" != "$before" ] && return
    sleep 0.01
  done
}

# One run; prints milliseconds of CPU per frame. $1 = 1: with the visualizer.
run_one() {
  local vis=$1
  local home="$work/home-$RANDOM"
  mkdir -p "$home/.config/kavri"
  printf '{"tracks": ["%s"], "selected": 0, "lang": 1, "vis_mode": 3, "debug_log": true}' \
    "$work/tone.flac" >"$home/.config/kavri/playlist.json"
  printf '{"v": 2, "windows": {"main": {"position": [20.0, 20.0], "inner_size": [400.0, 320.0]}}}' \
    >"$home/.config/kavri/window.json"
  HOME=$home "$bin" >/dev/null 2>"$home/stderr" &
  local pid=$!
  local wid=
  for _ in $(seq 1 200); do
    wid=$(xdotool search --name '^Kavri$' 2>/dev/null | head -n1 || true)
    [ -n "$wid" ] && break
    sleep 0.1
  done
  sleep 4
  xdotool key --window "$wid" Return
  if [ "$vis" = 1 ]; then
    xdotool mousemove --window "$wid" 196 129 click 1
    sleep 1
    xdotool search --name 'Kavri — Visualizer' >/dev/null || { echo "no visualizer window" >&2; exit 1; }
  fi
  sleep 3
  local log="$home/.config/kavri/kavri_debug.log"
  local a fa b fb
  next_count "$log"; fa=$counted; a=$(cpu_ticks "$pid")
  sleep "$secs"
  next_count "$log"; fb=$counted; b=$(cpu_ticks "$pid")
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  awk -v a="$a" -v b="$b" -v fa="$fa" -v fb="$fb" -v hz="$hz" \
    'BEGIN { printf "%.3f %d\n", (b - a) / hz * 1000 / (fb - fa), fb - fa }'
}

median() { sort -n | awk '{v[NR]=$1} END {print (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2)}'; }
for _ in $(seq 1 "$rounds"); do
  run_one 0 >>"$work/main"
  run_one 1 >>"$work/vis"
done
echo "main alone (ms/frame, frames): $(tr '\n' ' ' <"$work/main")" >&2
echo "with LIVE (ms/frame, frames):  $(tr '\n' ' ' <"$work/vis")" >&2
m=$(awk '{print $1}' "$work/main" | median)
v=$(awk '{print $1}' "$work/vis" | median)
echo "ROW|CPU per frame, visualizer LIVE 480x420 open (peer: main window alone)|$v|$m|ms"
