#!/usr/bin/env bash
# Builds the web server's fuzz targets with clang's libFuzzer (ASan + UBSan) and runs each for
# SECONDS (default 20), or for RUNS inputs.
#   fuzz/run.sh [SECONDS] [RUNS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-20}
runs=${2:--1}
out="$root/build-fuzz"
mkdir -p "$out"
cxx=(clang++-14 -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
     -I"$root/src")
"${cxx[@]}" "$root/fuzz/websrv_path_fuzz.cpp" "$root/src/websrv/paths.cpp" -o "$out/websrv_path_fuzz"
"${cxx[@]}" $(pkg-config --cflags cpp-httplib) "$root/fuzz/stream_query_fuzz.cpp" \
  "$root/src/stream_query.cpp" $(pkg-config --libs cpp-httplib) -o "$out/stream_query_fuzz"
for t in websrv_path_fuzz stream_query_fuzz; do
  mkdir -p "$out/corpus-$t"
  "$out/$t" -max_total_time="$secs" -runs="$runs" -max_len=512 -print_final_stats=1 \
    "$out/corpus-$t" 2>&1 | grep -E "stat::number_of_executed_units|ERROR|SUMMARY|Done" || true
  [ "${PIPESTATUS[0]}" -eq 0 ] || { echo "$t failed" >&2; exit 1; }
done
