#!/usr/bin/env bash
# CPU of the player while it plays a file: each build given is started with a fresh HOME on a
# private X server (Xvfb, Mesa's software rasteriser, openbox) and a private PulseAudio daemon,
# its main window at the given size, Enter plays a generated 2-minute tone, and the CPU time of
# every thread is read from /proc over the measured span. Builds are measured in turn, A B A B.
#
#   bench/play_cpu.sh [-s WxH] [-t SECONDS] [-r ROUNDS] [--iconify] BINARY [BINARY ...]
#
# Prints, per run, the whole process's share of one core and the shares of its busiest threads
# (llvmpipe-N threads summed as "llvmpipe"), then the median per build.
set -euo pipefail
size=900x700
secs=20
rounds=2
iconify=0
bins=()
while [ $# -gt 0 ]; do
  case "$1" in
  -s) size=$2; shift 2 ;;
  -t) secs=$2; shift 2 ;;
  -r) rounds=$2; shift 2 ;;
  --iconify) iconify=1; shift ;;
  *) bins+=("$(realpath "$1")"); shift ;;
  esac
done
[ ${#bins[@]} -gt 0 ] || { echo "usage: $0 [-s WxH] [-t SECONDS] [-r ROUNDS] [--iconify] BINARY..." >&2; exit 2; }
w=${size%x*}
h=${size#*x}
work=$(mktemp -d /tmp/kavri-playcpu.XXXXXX)
. "$(dirname "$0")/desktop.sh"
trap 'desktop_stop; rm -rf "$work"' EXIT
desktop_start "$work"
hz=$(getconf CLK_TCK)

# One measured run of a build; prints "TOTAL threads…" and appends the total to a file.
run_one() {
  local bin=$1 out=$2
  player_start "$bin" "$work/home-$RANDOM" \
    "$(printf '{"tracks": ["%s"], "selected": 0}' "$work/tone.flac")" "$w" "$h"
  xdotool key --window "$player_wid" Return
  sleep 2
  [ "$iconify" = 1 ] && { xdotool windowminimize "$player_wid"; sleep 1; }
  local a b
  a=$(thread_ticks "$player_pid")
  sleep "$secs"
  b=$(thread_ticks "$player_pid")
  player_stop
  local per
  per=$(awk -v secs="$secs" -v hz="$hz" '
    NR == FNR { a[$1] += $2; next }
    { b[$1] += $2 }
    END { for (k in b) printf "%s %.1f\n", k, (b[k] - a[k]) / hz / secs * 100 }' \
    <(echo "$a") <(echo "$b") | sort -k2,2nr)
  local total
  total=$(echo "$per" | awk '{t += $2} END {printf "%.1f", t}')
  echo "$total" >>"$out"
  printf "%6s %%   %s\n" "$total" "$(echo "$per" | head -n5 | awk '$2 >= 0.1 {printf "%s %s  ", $1, $2}')"
}

echo "main window ${w}x${h}, ${secs} s per run, $rounds rounds$([ "$iconify" = 1 ] && echo ', iconified')"
for r in $(seq 1 "$rounds"); do
  for k in "${!bins[@]}"; do
    printf "%-32s " "${bins[$k]: -32}"
    run_one "${bins[$k]}" "$work/totals-$k"
  done
done
echo "median whole-process CPU (% of one core):"
for k in "${!bins[@]}"; do
  printf "  %-40s %s\n" "${bins[$k]}" "$(median <"$work/totals-$k")"
done
