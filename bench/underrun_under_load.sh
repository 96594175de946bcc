#!/usr/bin/env bash
# Plays through a private PulseAudio daemon while one busy-loop process per core loads the
# machine, and prints the output's underrun count.
#   [KAVRI_DAEMON_RT=0] bench/underrun_under_load.sh BUILD_DIR [SECONDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?build folder holding kavri_bench}
secs=${2:-60}
bench=""
for b in "$build/kavri_bench" "$build/solo_bench"; do
  [ -x "$b" ] && bench=$b && break
done
[ -n "$bench" ] || { echo "no benchmark binary in $build" >&2; exit 1; }
work=$(mktemp -d /tmp/kavri-underrun.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  "$root/scripts/pulse.sh" stop "$work/pulse" || true
  rm -rf "$work"
}
trap cleanup EXIT
eval "$("$root/scripts/pulse.sh" start "$work/pulse")"
# The daemon already runs its device threads real-time; a desktop one also gets rtkit's
# real-time priority for the rest. KAVRI_DAEMON_RT=0 leaves it as started, to tell
# underruns caused by a starved daemon from ours.
if [ "${KAVRI_DAEMON_RT:-1}" != 0 ]; then
  chrt -a -f -p 20 "$(cat "$work/pulse/run/pulse/pid")" || true
fi
for _ in $(seq 1 "$(nproc)"); do
  ( while :; do :; done ) &
  pids+=($!)
done
KAVRI_PLAY_SECS=$secs "$bench" --benchmark_filter=BM_PlayUnderLoad
