#!/usr/bin/env bash
# The UI thread while the web server runs and no browser asks anything: Kavri under a private
# X server and PulseAudio daemon, idle in its normal view first (the peer), then SETUP →
# WebSrv (clicked with xdotool) and the web-server panel. For each, the UI thread's processor
# time and its voluntary wake-ups over SECONDS seconds, from /proc, printed as rows of
# scripts/bench.sh (the same in words on stderr).
#   bench/websrv_idle_cpu_bench.sh BUILD_DIR [SECONDS]     (BUILD_DIR holds the kavri binary)
# The clicks are at the SETUP header button and the setup window's WebSrv button at 100 %
# (tests/e2e/websrv_e2e_test.cpp finds the same places from the drawn layout); the script
# stops with an error when the server does not come up.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?build folder holding kavri}
secs=${2:-20}
setup_at=${KAVRI_SETUP_AT:-"266 130"}
websrv_at=${KAVRI_WEBSRV_AT:-"36 503"}
[ -x "$build/kavri" ] || { echo "no kavri binary in $build" >&2; exit 1; }
work=$(mktemp -d /tmp/kavri-webidle.XXXXXX)
. "$root/bench/desktop.sh"
trap 'desktop_stop; rm -rf "$work"' EXIT
bare_desktop_start "$work"
mkdir -p "$work/home"
HOME="$work/home" "$build/kavri" >/dev/null 2>&1 &
player_pid=$!

# Waits (up to 60 s) for a window of that exact title and size; prints its id.
wait_window() {
  local title=$1 w=$2 h=$3 id geo
  for _ in $(seq 1 600); do
    id=$(xdotool search --name "^$title\$" 2>/dev/null | head -n1 || true)
    if [ -n "$id" ]; then
      geo=$(xdotool getwindowgeometry --shell "$id" 2>/dev/null || true)
      if echo "$geo" | grep -q "^WIDTH=$w\$" && echo "$geo" | grep -q "^HEIGHT=$h\$"; then
        echo "$id"
        return 0
      fi
    fi
    sleep 0.1
  done
  echo "no window '$title' of $w x $h" >&2
  return 1
}
click() {
  xdotool mousemove --window "$1" $2 $3
  sleep 0.2
  xdotool click 1
}
# UI thread (the process's first thread): clock ticks and voluntary context switches.
ticks() { awk '{ print $14 + $15 }' "/proc/$player_pid/task/$player_pid/stat"; }
wakes() { awk '/^voluntary_ctxt_switches/ { print $2 }' "/proc/$player_pid/task/$player_pid/status"; }
proc_ticks() { awk '{ print $14 + $15 }' "/proc/$player_pid/stat"; }
# Prints "ui_pct wakeups_per_s process_pct" over secs seconds.
measure() {
  local t0 w0 p0 s0 t1 w1 p1 s1 hz
  hz=$(getconf CLK_TCK)
  t0=$(ticks); w0=$(wakes); p0=$(proc_ticks); s0=$(date +%s.%N)
  sleep "$secs"
  t1=$(ticks); w1=$(wakes); p1=$(proc_ticks); s1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" -v c="$w0" -v d="$w1" -v e="$p0" -v f="$p1" -v hz="$hz" \
    -v s0="$s0" -v s1="$s1" 'BEGIN { s = s1 - s0;
      printf "%.3f %.2f %.3f", 100 * (b - a) / hz / s, (d - c) / s, 100 * (f - e) / hz / s }'
}

main=$(wait_window Kavri 400 320)
sleep 3  # the panels settle, the output parks after its silence
read -r idle_ui idle_wakes idle_proc <<<"$(measure)"

click "$main" $setup_at
setup=$(wait_window "Kavri — Setup" 340 620)
sleep 1
click "$setup" $websrv_at
port=""
for _ in $(seq 1 300); do
  for p in $(seq 4780 4800); do
    if curl -s -m 2 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$p/api/playlist" 2>/dev/null | grep -q 200; then
      port=$p
      break 2
    fi
  done
  sleep 0.1
done
[ -n "$port" ] || { echo "the web server did not come up (clicks missed?)" >&2; exit 1; }
sleep 2
read -r web_ui web_wakes web_proc <<<"$(measure)"

echo "UI thread over $secs s: web-server mode $web_ui % of a core, $web_wakes wake-ups/s (process $web_proc %); idle main window $idle_ui %, $idle_wakes wake-ups/s (process $idle_proc %)" >&2
echo "ROW|web-server mode, no request: UI thread (peer: idle main window)|$web_ui|$idle_ui|% of a core"
echo "ROW|web-server mode, no request: UI thread wake-ups (peer: idle main window)|$web_wakes|$idle_wakes|per s"
echo "ROW|web-server mode, no request: whole process (peer: idle main window)|$web_proc|$idle_proc|% of a core"
