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
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/kavri-playcpu.XXXXXX)
xvfb_pid=
wm_pid=
cleanup() {
  [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  "$root/scripts/pulse.sh" stop "$work/pulse" || true
  rm -rf "$work"
}
trap cleanup EXIT

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=":$(head -n1 "$work/display")"
openbox --sm-disable >/dev/null 2>&1 &
wm_pid=$!
eval "$("$root/scripts/pulse.sh" start "$work/pulse")"
ffmpeg -loglevel error -f lavfi -i "sine=frequency=440:duration=120" "$work/tone.flac"
hz=$(getconf CLK_TCK)

# Per-thread CPU ticks of a process: "name ticks" lines.
ticks() {
  for t in /proc/"$1"/task/*; do
    read -r -a f < <(sed 's/^.*) //' "$t/stat" 2>/dev/null || true)
    [ ${#f[@]} -gt 12 ] || continue
    name=$(cat "$t/comm" 2>/dev/null || echo "?")
    case "$name" in llvmpipe-*) name=llvmpipe ;; esac
    echo "$name $((f[11] + f[12]))"
  done
}

# One measured run of a build; prints "TOTAL threads…" and appends the total to a file.
run_one() {
  local bin=$1 out=$2
  local home="$work/home-$RANDOM"
  mkdir -p "$home/.config/kavri"
  printf '{"tracks": ["%s"], "selected": 0}' "$work/tone.flac" >"$home/.config/kavri/playlist.json"
  printf '{"v": 2, "windows": {"main": {"position": [20.0, 20.0], "inner_size": [%s.0, %s.0]}}}' \
    "$w" "$h" >"$home/.config/kavri/window.json"
  HOME=$home "$bin" >/dev/null 2>"$home/stderr" &
  local pid=$!
  local wid=
  for _ in $(seq 1 200); do
    wid=$(xdotool search --name '^Kavri$' 2>/dev/null | head -n1 || true)
    [ -n "$wid" ] && break
    sleep 0.1
  done
  sleep 4  # the splash, then the main window at its size
  xdotool key --window "$wid" Return
  sleep 2
  [ "$iconify" = 1 ] && { xdotool windowminimize "$wid"; sleep 1; }
  local a b
  a=$(ticks "$pid")
  sleep "$secs"
  b=$(ticks "$pid")
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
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
  printf "  %-40s %s\n" "${bins[$k]}" "$(sort -n "$work/totals-$k" | awk '{v[NR]=$1} END {print (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2)}')"
done
