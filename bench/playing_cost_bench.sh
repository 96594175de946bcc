#!/usr/bin/env bash
# The whole program's cost while it plays, beside Audacious in its own window and mpv without
# video, as ROW lines for scripts/bench.sh (the runs in words on stderr). All run on one
# private desktop (Xvfb with Mesa's software rasteriser, openbox, a private PulseAudio daemon
# with null sinks) and play the same generated 2-minute FLAC; each measured run reads the
# process's processor time from /proc over SECS seconds once playback has settled, and its
# resident memory at the end. Kavri runs at its default 400 x 320, at 900 x 700 and iconified;
# the players take turns within each of PAIRS passes, so a busy spell of the machine touches
# every side. Medians, with the machine's load average over the whole run.
#
#   bench/playing_cost_bench.sh BUILD_DIR [SECS] [PAIRS]     (BUILD_DIR holds kavri; PAIRS
#   defaults to 1, as scripts/bench.sh takes the median over its own passes)
#
# Audacious and mpv are only run when installed (apt-get install audacious mpv).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:?build folder holding kavri}")
secs=${2:-20}
pairs=${3:-1}
[ -x "$build/kavri" ] || { echo "no kavri binary in $build" >&2; exit 1; }
work=$(mktemp -d /tmp/kavri-cost.XXXXXX)
. "$root/bench/desktop.sh"
peer_pid=
peer_stop() {
  [ -n "$peer_pid" ] || return 0
  kill "$peer_pid" 2>/dev/null || true
  wait "$peer_pid" 2>/dev/null || true
  peer_pid=
}
trap 'peer_stop; desktop_stop; rm -rf "$work"' EXIT
desktop_start "$work"
hz=$(getconf CLK_TCK)
load0=$(cut -d' ' -f1 /proc/loadavg)

ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
rss_mb() { awk '/^VmRSS:/ { printf "%.1f\n", $2 / 1024 }' "/proc/$1/status"; }

# Processor share of one core over SECS seconds of process PID; appends it to file OUT_CPU
# and its resident memory at the end to OUT_RSS.
measure() {
  local pid=$1 out=$2
  local a b s0 s1
  a=$(ticks "$pid" 2>/dev/null) || { echo >&2 "  $out: the process is gone"; return 0; }
  s0=$(date +%s.%N)
  sleep "$secs"
  b=$(ticks "$pid" 2>/dev/null) || { echo >&2 "  $out: the process ended during the run"; return 0; }
  s1=$(date +%s.%N)
  awk -v a="$a" -v b="$b" -v hz="$hz" -v s0="$s0" -v s1="$s1" \
    'BEGIN { printf "%.2f\n", 100 * (b - a) / hz / (s1 - s0) }' >>"$work/$out.cpu"
  rss_mb "$pid" >>"$work/$out.rss"
  echo >&2 "  $out: $(tail -n1 "$work/$out.cpu") % of a core, $(tail -n1 "$work/$out.rss") MB"
}

# Kavri playing the tone at WIDTH x HEIGHT (iconified with a third argument).
kavri_run() {
  local w=$1 h=$2 name=$3 iconify=${4:-0}
  player_start "$build/kavri" "$work/home-$RANDOM" \
    "$(printf '{"tracks": ["%s"], "selected": 0}' "$work/tone.flac")" "$w" "$h"
  xdotool key --window "$player_wid" Return
  sleep 2
  if [ "$iconify" = 1 ]; then
    xdotool windowminimize "$player_wid"
    sleep 1
  fi
  measure "$player_pid" "$name"
  if ! kill -0 "$player_pid" 2>/dev/null; then
    echo >&2 "  kavri ended by itself:"
    tail -n5 "$work"/home-*/stderr >&2 2>/dev/null || true
  fi
  player_stop
}

# A peer playing the tone: waits until its stream shows in the sound server.
peer_run() {
  local name=$1
  shift
  local home="$work/home-$RANDOM"
  mkdir -p "$home"
  HOME=$home "$@" >/dev/null 2>&1 &
  peer_pid=$!
  for _ in $(seq 1 100); do
    pactl list sink-inputs short 2>/dev/null | grep -q . && break
    sleep 0.1
  done
  sleep 3
  measure "$peer_pid" "$name"
  peer_stop
}

have_audacious=0
have_mpv=0
command -v audacious >/dev/null && have_audacious=1
command -v mpv >/dev/null && have_mpv=1
for r in $(seq 1 "$pairs"); do
  echo >&2 "pass $r of $pairs"
  kavri_run 400 320 small
  [ "$have_audacious" = 1 ] && peer_run audacious audacious -p "$work/tone.flac"
  kavri_run 900 700 large
  kavri_run 400 320 iconified 1
  [ "$have_mpv" = 1 ] && peer_run mpv mpv --no-video --no-terminal "$work/tone.flac"
done
load1=$(cut -d' ' -f1 /proc/loadavg)

med() { [ -s "$work/$1" ] && median <"$work/$1" || echo "-"; }
echo >&2 "load average $load0 at the start, $load1 at the end; medians of $pairs runs"
echo "ROW|CPU playing, main window 400 x 320 vs Audacious in its own window|$(med small.cpu)|$(med audacious.cpu)|% of a core"
echo "ROW|CPU playing, main window 900 x 700 vs 400 x 320|$(med large.cpu)|$(med small.cpu)|% of a core"
echo "ROW|CPU playing, iconified vs mpv without video|$(med iconified.cpu)|$(med mpv.cpu)|% of a core"
echo "ROW|resident memory playing, 400 x 320 vs Audacious|$(med small.rss)|$(med audacious.rss)|MB"
echo "ROW|resident memory playing, iconified vs mpv without video|$(med iconified.rss)|$(med mpv.rss)|MB"
echo "ROW|load average during the playing-cost runs (start, end)|$load0|$load1|load"
