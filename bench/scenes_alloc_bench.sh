#!/usr/bin/env bash
# Calls of operator new per frame in the running player, its scene window in full screen on a
# 3840 × 2160 display (Xvfb, Mesa's software rasteriser, openbox), playing a tone, once the
# scene has settled. bench/tools/new_count.cpp, preloaded, counts every call, apart those made
# by the player's own code (not inside Mesa, GLFW or Xlib) and of them those on the thread that
# runs the frames; it counts the frames too (turns of the event loop). The debug log stays off
# (its lines are formatted on the heap). One processor scene per run, each with a fresh HOME:
# the scene is chosen in playlist.json, the window opened by a click on DUVEZA and put in full
# screen by F1.
#
#   bench/scenes_alloc_bench.sh BUILD_DIR [SECONDS]
#
# Prints "ROW|measure|kavri|peer|unit" lines (no peer); on stderr, per scene, the calls since
# the start (the counter at work) and the player's own call sites of the span measured, if
# any, for addr2line.
set -euo pipefail
build=$(realpath "$1")
secs=${2:-6}
bin="$build/kavri"
shim="$build/libkavri_new_count.so"
work=$(mktemp -d /tmp/kavri-scenealloc.XXXXXX)
. "$(dirname "$0")/desktop.sh"
trap 'desktop_stop; rm -rf "$work"' EXIT
DESKTOP_SCREEN=3840x2160 desktop_start "$work"

# All calls, the player's own, its own on the frame thread and the frames so far, then its
# call sites as "offset:calls".
read_counts() {
  python3 - "$1" <<'PY'
import struct, sys
b = open(sys.argv[1], "rb").read(4096)
print(*struct.unpack_from("<QQQQ", b, 0), end=" ")
sites = [struct.unpack_from("<QQ", b, 32 + 16 * i) for i in range(250)]
print(" ".join(f"{o:x}:{c}" for o, c in sites if o))
PY
}

for mode in 0 1 2 18; do
  name=$(printf 'VAGUES\nDUVEZA BARS\nCHECKER 4C' | sed -n "$((mode + 1))p")
  [ "$mode" = 18 ] && name=CREDITS
  home="$work/home-$mode"
  export KAVRI_NEW_COUNT="$work/counts-$mode"
  LD_PRELOAD="$shim" player_start "$bin" "$home" \
    "$(printf '{"tracks": ["%s"], "selected": 0, "lang": 1, "copper_mode": %d}' \
      "$work/tone.flac" "$mode")" 400 320
  xdotool key --window "$player_wid" Return
  xdotool mousemove --window "$player_wid" 366 11 click 1
  sid=
  for _ in $(seq 1 100); do
    sid=$(xdotool search --name 'Kavri — Duveza' 2>/dev/null | head -n1 || true)
    [ -n "$sid" ] && break
    sleep 0.1
  done
  [ -n "$sid" ] || { echo "no scene window" >&2; exit 1; }
  sleep 0.5
  xdotool windowfocus "$sid" 2>/dev/null || true
  xdotool key --window "$sid" F1
  sleep 4
  geom=$(xdotool getwindowgeometry "$sid" | awk '/Geometry/ {print $2}')
  read -r ta oa ua fa sites_a < <(read_counts "$KAVRI_NEW_COUNT")
  sleep "$secs"
  read -r tb ob ub fb sites < <(read_counts "$KAVRI_NEW_COUNT")
  player_stop
  echo "$name at $geom: $((fb - fa)) frames, operator new $((tb - ta)): $((ob - oa)) own," \
    "$((ub - ua)) of them on the frame thread; since the start $tb ($ob own)" >&2
  grown=$(python3 -c '
import sys
a = dict(p.split(":") for p in sys.argv[1].split())
print(" ".join(f"{o}:{int(c) - int(a.get(o, 0))}" for o, c in (p.split(":") for p in sys.argv[2].split()) if int(c) > int(a.get(o, 0))))
' "$sites_a" "$sites")
  [ -z "$grown" ] || echo "  own call sites meanwhile (offset in the executable:calls): $grown" >&2
  per() { awk -v n="$1" -v f=$((fb - fa)) 'BEGIN {printf "%.3f", n / f}'; }
  row="scene $name full screen $geom"
  echo "ROW|$row, own operator new per frame on the frame thread|$(per $((ub - ua)))|-|calls"
  echo "ROW|$row, own operator new per frame, all threads|$(per $((ob - oa)))|-|calls"
  echo "ROW|$row, all operator new per frame|$(per $((tb - ta)))|-|calls"
done
