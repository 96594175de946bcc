#!/usr/bin/env bash
# Plays a file through a private PulseAudio daemon's null sink while the library scans the
# 20,000-file tree cold (BM_Scan_First/20000/1: pages dropped, then a first scan in a process
# of its own, three times), and prints the output's underrun count over the whole time.
#   bench/library_scan_underrun.sh BUILD_DIR [SECONDS]
# SECONDS (default 60) must cover the three scans; the playback starts two seconds before.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?Release build folder holding kavri_bench}
secs=${2:-60}
[ -x "$build/kavri_bench" ] || { echo "no kavri_bench in $build" >&2; exit 1; }
work=$(mktemp -d /tmp/kavri-scan-underrun.XXXXXX)
player=""
cleanup() {
  if [ -n "$player" ]; then kill "$player" 2>/dev/null || true; fi
  "$root/scripts/pulse.sh" stop "$work/pulse" || true
  rm -rf "$work"
}
trap cleanup EXIT
eval "$("$root/scripts/pulse.sh" start "$work/pulse")"
KAVRI_PLAY_SECS=$secs "$build/kavri_bench" --benchmark_filter=BM_PlayUnderLoad \
  --benchmark_counters_tabular=true >"$work/play.txt" 2>&1 &
player=$!
sleep 2
"$build/kavri_bench" --benchmark_filter='BM_Scan_First/20000/1' --benchmark_counters_tabular=true
wait "$player"
player=""
grep -E 'underrun|Benchmark|BM_PlayUnderLoad' "$work/play.txt"
