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
work=$(mktemp -d /tmp/kavri-viscpu.XXXXXX)
. "$(dirname "$0")/desktop.sh"
trap 'desktop_stop; rm -rf "$work"' EXIT
desktop_start "$work"
hz=$(getconf CLK_TCK)

cpu_ticks() {
  thread_ticks "$1" | awk '{t += $2} END {print t + 0}'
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
  player_start "$bin" "$home" \
    "$(printf '{"tracks": ["%s"], "selected": 0, "lang": 1, "vis_mode": 3, "debug_log": true}' "$work/tone.flac")" \
    400 320
  local pid=$player_pid wid=$player_wid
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
  player_stop
  awk -v a="$a" -v b="$b" -v fa="$fa" -v fb="$fb" -v hz="$hz" \
    'BEGIN { printf "%.3f %d\n", (b - a) / hz * 1000 / (fb - fa), fb - fa }'
}

for _ in $(seq 1 "$rounds"); do
  run_one 0 >>"$work/main"
  run_one 1 >>"$work/vis"
done
echo "main alone (ms/frame, frames): $(tr '\n' ' ' <"$work/main")" >&2
echo "with LIVE (ms/frame, frames):  $(tr '\n' ' ' <"$work/vis")" >&2
m=$(awk '{print $1}' "$work/main" | median)
v=$(awk '{print $1}' "$work/vis" | median)
echo "ROW|CPU per frame, visualizer LIVE 480x420 open (peer: main window alone)|$v|$m|ms"
