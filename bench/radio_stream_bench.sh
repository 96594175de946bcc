#!/usr/bin/env bash
# Radio stream figures as ROW lines for scripts/bench.sh, against the tests' loopback stream
# server (see bench/tools/radio_stream_probe.cpp):
#   - CPU of the stream's own threads over SECS of a 128 kbit/s MP3 and a 96 kbit/s AAC
#     station paced in real time, beside `ffmpeg -nostdin -i URL -f null -` reading the same
#     station at the same time;
#   - the start latency after the start threshold, the reconnection delays against the rule,
#     the time from a title block to its new recording file and where the split lies;
#   - resident memory while a station is served at full speed (and, with RADIO_LIVE=1, over
#     ten minutes of a live station).
#
#   bench/radio_stream_bench.sh BUILD_DIR [SECS]
set -euo pipefail
build=$(realpath "$1")
secs=${2:-60}
probe="$build/kavri_radio_probe"
work=$(mktemp -d /tmp/kavri-radio-bench.XXXXXX)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

len=$((secs + 30))
tone() { ffmpeg -nostdin -loglevel error -f lavfi -i "sine=frequency=440:duration=$len" -ac 2 -ar 44100 "$@"; }
tone -c:a libmp3lame -b:a 128k -f mp3 "$work/t.mp3"
tone -c:a aac -b:a 96k -f adts "$work/t.aac"

# cpu_row FILE BYTES_PER_SEC LABEL
cpu_row() {
  mkfifo "$work/in"
  "$probe" serve "$1" "$2" 16000 <"$work/in" >"$work/port" &
  server_pid=$!
  exec 7>"$work/in"
  for _ in $(seq 1 100); do [ -s "$work/port" ] && break; sleep 0.05; done
  local url="http://127.0.0.1:$(head -n1 "$work/port")/stream"
  "$probe" listen "$url" "$secs" >"$work/ours" &
  local ours=$!
  /usr/bin/time -f '%U %S' -o "$work/peer" \
    timeout -s INT "$secs" ffmpeg -nostdin -loglevel error -i "$url" -f null - || true
  wait "$ours"
  exec 7>&-
  wait "$server_pid" || true
  server_pid=
  rm -f "$work/in" "$work/port"
  local peer
  peer=$(awk 'END { print $1 + $2 }' "$work/peer")
  echo "ROW|radio stream threads CPU over ${secs} s, $3 (s) vs ffmpeg|$(cut -d' ' -f1 "$work/ours")|$peer|s"
}
# served FILE BYTES_PER_SEC MODE SECS: a probe mode against the station served by a process
# of its own (0 bytes/s: full speed), so the server's buffers are not counted.
served() {
  mkfifo "$work/in"
  "$probe" serve "$1" "$2" 16000 <"$work/in" >"$work/port" &
  server_pid=$!
  exec 7>"$work/in"
  for _ in $(seq 1 100); do [ -s "$work/port" ] && break; sleep 0.05; done
  "$probe" "$3" "http://127.0.0.1:$(head -n1 "$work/port")/stream" "$4"
  exec 7>&-
  wait "$server_pid" || true
  server_pid=
  rm -f "$work/in" "$work/port"
}
cpu_row "$work/t.mp3" 16000 "MP3 128 kbit/s"
cpu_row "$work/t.aac" 12000 "AAC 96 kbit/s"
"$probe" start "$work/t.mp3" 5
"$probe" reconnect "$work/t.mp3"
"$probe" title "$work/t.mp3"
served "$work/t.mp3" 0 memory 20
served "$work/t.mp3" 16000 memory-paced 20
# Ten minutes of a live station: RADIO_LIVE=1 bench/radio_stream_bench.sh BUILD_DIR
if [ "${RADIO_LIVE:-0}" = 1 ]; then
  served "$work/t.mp3" 16000 live 600
  served "$work/t.aac" 12000 live 600
fi
