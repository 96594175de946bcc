#!/usr/bin/env bash
# Capture-to-output latency as ROW lines for scripts/bench.sh: a click a second through the
# destination route, the core-mixer route and VBAN packets, beside `module-loopback` at its
# defaults (see bench/tools/capture_latency.cpp). Needs the PulseAudio daemon bench.sh starts.
#
#   bench/capture_latency_bench.sh BUILD_DIR [SECS]
set -euo pipefail
build=$(realpath "$1")
"$build/kavri_capture_latency" "${2:-60}"
