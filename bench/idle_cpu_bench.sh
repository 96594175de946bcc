#!/usr/bin/env bash
# Processor use of the idle player: starts Kavri with an empty configuration under a private
# X server and a private PulseAudio daemon (which suspends sinks idle for 1 s), waits until
# the splash is over and things settle, then reads the process's user+system time from /proc
# over SECONDS seconds and prints it as a share of one core, with the sink's state, as rows
# of scripts/bench.sh (the same in words on stderr).
#   bench/idle_cpu_bench.sh BUILD_DIR [SECONDS]     (BUILD_DIR holds the kavri binary)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?build folder holding kavri}
secs=${2:-20}
[ -x "$build/kavri" ] || { echo "no kavri binary in $build" >&2; exit 1; }
work=$(mktemp -d /tmp/kavri-idle.XXXXXX)
. "$root/bench/desktop.sh"
trap 'desktop_stop; rm -rf "$work"' EXIT
bare_desktop_start "$work"
pactl load-module module-suspend-on-idle timeout=1 >/dev/null
mkdir -p "$work/home"
HOME="$work/home" "$build/kavri" >/dev/null 2>&1 &
player_pid=$!
sleep 6  # the 2 s splash, then the driver parks after half a second of silence
ticks() { awk '{ print $14 + $15 }' "/proc/$player_pid/stat"; }
t0=$(ticks)
s0=$(date +%s.%N)
sleep "$secs"
t1=$(ticks)
s1=$(date +%s.%N)
hz=$(getconf CLK_TCK)
pct=$(awk -v a="$t0" -v b="$t1" -v hz="$hz" -v s0="$s0" -v s1="$s1" \
  'BEGIN { printf "%.3f", 100 * (b - a) / hz / (s1 - s0) }')
state=$(pactl list sinks short | awk '$2 == "out0" { print $NF }')
echo "idle processor use: $pct % of one core over $secs s; sink state: $state" >&2
echo "ROW|idle player after the splash, ${secs} s|$pct|-|% of a core"
echo "ROW|idle player: output sink suspended (1 yes, 0 no)|$([ "$state" = SUSPENDED ] && echo 1 || echo 0)|-|flag"
