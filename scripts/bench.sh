#!/usr/bin/env bash
# Builds Release and runs every benchmark with its peer side by side, then prints one table:
# measure, Kavri, peer, ratio (medians over the runs).
#   scripts/bench.sh [RUNS] [FILTER]
# RUNS (default 3): whole passes; within a pass each of our benchmarks runs next to its
# peer, and passes alternate, so a slow spell of the machine touches both sides.
# FILTER: a Google Benchmark regular expression (default: all but the long load test and the
# ten-minute memory run, BM_SendAndRecordMemory).
# Every bench/*_bench.sh script also runs once per pass; it prints lines
# "ROW|measure|kavri|peer|unit" (peer "-" when none) that join the table.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-3}
filter=${2:--BM_PlayUnderLoad|BM_SendAndRecordMemory}
"$root/scripts/install-deps.sh"
build="$root/build-bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKAVRI_TESTS=OFF -DKAVRI_BENCH=ON >/dev/null
cmake --build "$build" -j"${KAVRI_JOBS:-$(nproc)}" --target kavri kavri_bench kavri_new_count kavri_start_probe kavri_radio_probe kavri_radio_ui kavri_radio_parse kavri_capture_latency kavri_huge_play
out=$(mktemp -d /tmp/kavri-bench-runs.XXXXXX)
work=$(mktemp -d /tmp/kavri-bench-pulse.XXXXXX)
cleanup() {
  "$root/scripts/pulse.sh" stop "$work/pulse" || true
  rm -rf "$work"
}
trap cleanup EXIT
eval "$("$root/scripts/pulse.sh" start "$work/pulse")"
for r in $(seq 1 "$runs"); do
  echo "pass $r of $runs" >&2
  xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \
    "$build/kavri_bench" --benchmark_filter="$filter" --benchmark_format=json \
    >"$out/run$r.json" 2>"$out/run$r.err" || echo "kavri_bench failed, see $out/run$r.err" >&2
  for s in "$root"/bench/*_bench.sh; do
    [ -e "$s" ] || continue
    "$s" "$build" >"$out/$(basename "$s" .sh)-$r.rows" 2>>"$out/scripts.err" ||
      echo "$(basename "$s") failed, see $out/scripts.err" >&2
  done
done
python3 "$root/bench/table.py" "$out"/*.json $(ls "$out"/*.rows 2>/dev/null || true)
echo "raw results: $out" >&2
