#!/usr/bin/env bash
# Start time as a person sees it: RUNS starts (default 3) of Kavri with an empty configuration
# on a private X server with openbox and a private PulseAudio daemon; for each, when the
# splash is first drawn and when the main view is first drawn, in seconds after the launch
# (bench/tools/start_probe.cpp watches the window's pixels). Prints the medians as rows of
# scripts/bench.sh, and each start with the machine's load on stderr.
#   bench/start_time_bench.sh BUILD_DIR [RUNS]   (BUILD_DIR holds kavri and kavri_start_probe)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?build folder holding kavri}
runs=${2:-3}
for b in kavri kavri_start_probe; do
  [ -x "$build/$b" ] || { echo "no $b binary in $build" >&2; exit 1; }
done
work=$(mktemp -d /tmp/kavri-start.XXXXXX)
. "$root/bench/desktop.sh"
trap 'desktop_stop; rm -rf "$work"' EXIT
desktop_start "$work"
: >"$work/splash"
: >"$work/main"
for r in $(seq 1 "$runs"); do
  rm -rf "$work/home"
  mkdir -p "$work/home"
  echo "load: $(uptime | sed 's/.*load average: //')" >&2
  line=$(HOME="$work/home" "$build/kavri_start_probe" "$build/kavri" 2>/dev/null || true)
  echo "start $r: $line" >&2
  read -r _ _ _ splash _ main <<<"$line"
  [ "$splash" != "-" ] && [ -n "$splash" ] && echo "$splash" >>"$work/splash"
  [ "$main" != "-" ] && [ -n "$main" ] && echo "$main" >>"$work/main"
done
[ -s "$work/splash" ] && echo "ROW|start: splash drawn after launch (median of $runs)|$(median <"$work/splash")|-|s"
[ -s "$work/main" ] && echo "ROW|start: main view drawn after launch (median of $runs)|$(median <"$work/main")|-|s"
exit 0
