#!/usr/bin/env bash
# The program's radio figures as ROW lines for scripts/bench.sh (see
# bench/tools/radio_ui_probe.cpp): the App with its real engine in a headless host, against a
# scripted directory and stations on 127.0.0.1, its output on a null sink of its own:
#   - the longest frame while the directory takes 15 s to answer or stalls mid-answer, one
#     station says nothing after the connection and another stalls mid-stream;
#   - from the click on a search result to its tone on the sink, beside the server's time to
#     send the 32 KiB start threshold (a station paced from the first byte, and one that
#     sends a 64 KiB burst first);
#   - from a stalled station's last byte to the previous entry heard again.
# Needs the PulseAudio daemon that bench.sh starts.
#
#   bench/radio_ui_bench.sh BUILD_DIR [RUNS]
set -euo pipefail
build=$(realpath "$1")
runs=${2:-5}
probe="$build/kavri_radio_ui"
"$probe" stall
"$probe" tone "$runs"
"$probe" fallback "$runs"
