# Sourced by the benchmark scripts that run the built player on a desktop of their own: a
# private X server (Xvfb, Mesa's software rasteriser) with openbox, a private PulseAudio
# daemon, and a generated 2-minute tone to play.
#
#   desktop_start WORK   starts the three under the folder WORK: exports DISPLAY and
#                        PULSE_SERVER, writes WORK/tone.flac. desktop_stop ends them (from the
#                        caller's EXIT trap).
#                        DESKTOP_SCREEN (default 1280x1024) sets the screen's size.
#   bare_desktop_start WORK
#                        the X server and the PulseAudio daemon only: no window manager, no
#                        tone (for scripts that click at fixed points of an unmanaged window).
#   player_start BIN HOME STATE_JSON WIDTH HEIGHT
#                        a fresh HOME with that playlist.json and the main window at
#                        WIDTH x HEIGHT at (20, 20); starts BIN, sets player_pid and player_wid
#                        once its window is there and past the splash.
#   player_stop          ends the player.
#   thread_ticks PID     one "name ticks" line per thread of the process (user + system clock
#                        ticks; Mesa's llvmpipe-N threads all named "llvmpipe").
#   median               the median of the numbers on standard input, one a line.

desktop_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
desktop_work=
desktop_xvfb=
desktop_wm=

bare_desktop_start() {
  desktop_work=$1
  exec 3>"$desktop_work/display"
  Xvfb -displayfd 3 -screen 0 "${DESKTOP_SCREEN:-1280x1024}x24" -nolisten tcp >/dev/null 2>&1 &
  desktop_xvfb=$!
  for _ in $(seq 1 100); do [ -s "$desktop_work/display" ] && break; sleep 0.05; done
  exec 3>&-
  export DISPLAY=":$(head -n1 "$desktop_work/display")"
  eval "$("$desktop_root/scripts/pulse.sh" start "$desktop_work/pulse")"
}

desktop_start() {
  bare_desktop_start "$1"
  openbox --sm-disable >/dev/null 2>&1 &
  desktop_wm=$!
  ffmpeg -loglevel error -f lavfi -i "sine=frequency=440:duration=120" "$desktop_work/tone.flac"
}

desktop_stop() {
  player_stop
  [ -n "$desktop_wm" ] && kill "$desktop_wm" 2>/dev/null || true
  [ -n "$desktop_xvfb" ] && kill "$desktop_xvfb" 2>/dev/null || true
  [ -n "$desktop_work" ] && "$desktop_root/scripts/pulse.sh" stop "$desktop_work/pulse" || true
}

player_pid=
player_wid=

player_start() {
  local bin=$1 home=$2 state=$3 w=$4 h=$5
  mkdir -p "$home/.config/kavri"
  printf '%s' "$state" >"$home/.config/kavri/playlist.json"
  printf '{"v": 2, "windows": {"main": {"position": [20.0, 20.0], "inner_size": [%s.0, %s.0]}}}' \
    "$w" "$h" >"$home/.config/kavri/window.json"
  HOME=$home "$bin" >/dev/null 2>"$home/stderr" &
  player_pid=$!
  player_wid=
  for _ in $(seq 1 200); do
    player_wid=$(xdotool search --name '^Kavri$' 2>/dev/null | head -n1 || true)
    [ -n "$player_wid" ] && break
    sleep 0.1
  done
  sleep 4 # the splash, then the main window at its size
}

player_stop() {
  [ -n "$player_pid" ] || return 0
  kill "$player_pid" 2>/dev/null || true
  wait "$player_pid" 2>/dev/null || true
  player_pid=
}

thread_ticks() {
  local t f name
  for t in /proc/"$1"/task/*; do
    read -r -a f < <(sed 's/^.*) //' "$t/stat" 2>/dev/null || true)
    [ ${#f[@]} -gt 12 ] || continue
    name=$(cat "$t/comm" 2>/dev/null || echo "?")
    case "$name" in llvmpipe-*) name=llvmpipe ;; esac
    echo "$name $((f[11] + f[12]))"
  done
}

median() {
  sort -n | awk '{v[NR]=$1} END {print (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2)}'
}
