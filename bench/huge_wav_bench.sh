#!/usr/bin/env bash
# Playing a 3-hour 24-bit stereo WAV (3.1 GB, made here and removed afterwards) beside a
# 1-minute file of the same format, each in a program of its own (bench/tools/
# huge_play_probe.cpp): the process's peak resident memory, the longest frame, the frame that
# started the file and the longest frame that sought. Files above the whole-file size are
# decoded from disk as they play; the small one is read whole. ROW lines for scripts/bench.sh.
# Needs the PulseAudio daemon that bench.sh starts.
#
#   bench/huge_wav_bench.sh BUILD_DIR [SECONDS]
set -euo pipefail
build=$(realpath "$1")
secs=${2:-20}
probe="$build/kavri_huge_play"
work=$(mktemp -d "${KAVRI_BENCH_TMP:-/var/tmp}/kavri-huge-wav.XXXXXX")
trap 'rm -rf "$work"' EXIT
make_wav() {
  ffmpeg -nostdin -hide_banner -loglevel error -f lavfi \
    -i "sine=frequency=440:sample_rate=48000:duration=$2" -ac 2 -c:a pcm_s24le "$work/$1"
}
make_wav small.wav 60
make_wav huge.wav 10800
echo "huge.wav: $(stat -c %s "$work/huge.wav") bytes" >&2
"$probe" "$work/small.wav" "$secs" >"$work/small.txt"
"$probe" "$work/huge.wav" "$secs" >"$work/huge.txt"
cat "$work/small.txt" "$work/huge.txt" >&2
get() { awk -v k="$2" '$1 == k { print $2 }' "$work/$1.txt"; }
small_mb=$(get small peak_rss_mb)
huge_mb=$(get huge peak_rss_mb)
echo "ROW|play 3.1 GB WAV: peak memory above a 1-minute file|$(awk -v a="$huge_mb" -v b="$small_mb" 'BEGIN { printf "%.1f", a - b }')|-|MB"
echo "ROW|play 3.1 GB WAV: peak memory|$huge_mb|-|MB"
echo "ROW|play 1-minute WAV: peak memory|$small_mb|-|MB"
echo "ROW|play 3.1 GB WAV: longest frame|$(get huge longest_ms)|-|ms"
echo "ROW|play 3.1 GB WAV: frame that starts it|$(get huge load_ms)|-|ms"
echo "ROW|play 3.1 GB WAV: longest seeking frame|$(get huge seek_ms)|-|ms"
echo "ROW|play 1-minute WAV: longest frame|$(get small longest_ms)|-|ms"
echo "ROW|play 1-minute WAV: frame that starts it|$(get small load_ms)|-|ms"
