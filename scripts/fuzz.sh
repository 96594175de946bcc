#!/usr/bin/env bash
# Builds the libFuzzer harnesses (clang 14) and runs each one.
#   scripts/fuzz.sh [SECONDS]          each harness for SECONDS (default 20)
#   scripts/fuzz.sh --runs N           each harness for N inputs
# Seed corpora are made from the test fixtures in build-fuzz/seeds/<harness>; what the
# fuzzer finds interesting stays in build-fuzz/corpus/<harness> between runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
limit=(-max_total_time="${1:-20}")
if [ "${1:-}" = "--runs" ]; then limit=(-runs="$2"); fi
"$root/scripts/install-deps.sh"
build="$root/build-fuzz"
CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKAVRI_FUZZ=ON >/dev/null
cmake --build "$build" -j"${KAVRI_JOBS:-$(nproc)}"

seeds="$build/seeds"
if [ ! -d "$seeds" ]; then
  mkdir -p "$seeds"/{state,window,tags,xing}
  cp "$root"/tests/ui/data/*.json "$seeds/state/"
  printf '{}' >"$seeds/state/empty.json"
  printf '{"tracks":[],"volume":0.5,"copper_mode":3,"q3_presets":[null,null,null]}' \
    >"$seeds/state/small.json"
  printf '{"v":2,"windows":{"main":{"position":[300,150],"inner_size":[1200,900]},"help":{"position":[-5,0],"inner_size":[500,400]}}}' \
    >"$seeds/window/v2.json"
  printf '{"windows":{"main":{"position":[300,150],"inner_size":[1200,900]}}}' >"$seeds/window/v1.json"
  printf '{"position":[10,20],"inner_size":[60,60]}' >"$seeds/window/v0.json"
  tmp=$(mktemp -d)
  ffmpeg -v error -f lavfi -i "sine=frequency=440:duration=1" -ac 2 -b:a 128k \
    -metadata artist="Ärtist" -metadata title="Title" -metadata album="Album" \
    -metadata REPLAYGAIN_TRACK_GAIN="-6.53 dB" -id3v2_version 4 "$tmp/v4.mp3"
  ffmpeg -v error -f lavfi -i "sine=frequency=440:duration=1" -q:a 4 \
    -metadata artist="Artist" -id3v2_version 3 "$tmp/v3vbr.mp3"
  ffmpeg -v error -f lavfi -i "sine=frequency=440:duration=1" -write_xing 0 "$tmp/noxing.mp3"
  for f in "$tmp"/*.mp3; do
    head -c 4096 "$f" >"$seeds/tags/$(basename "$f")"
    cp "$seeds/tags/$(basename "$f")" "$seeds/xing/"
  done
  rm -rf "$tmp"
fi
if [ ! -d "$seeds/icy" ]; then
  mkdir -p "$seeds"/{icy,adts,radio_json}
  tmp=$(mktemp -d)
  ffmpeg -v error -f lavfi -i "sine=frequency=440:duration=1" -ac 2 -b:a 128k -f mp3 "$tmp/tone.mp3"
  ffmpeg -v error -f lavfi -i "sine=frequency=660:duration=1" -ac 2 -c:a aac -b:a 96k \
    -f adts "$tmp/tone.aac"
  ffmpeg -v error -f lavfi -i "sine=frequency=880:duration=1" -ac 2 -c:a libvorbis -f ogg \
    "$tmp/tone.ogg"
  for f in "$tmp"/tone.*; do head -c 8192 "$f" >"$seeds/adts/$(basename "$f")"; done
  # ICY seeds: two header bytes of interval, two of chunking seed, then the stream as a
  # server sends it (a metadata block after every `interval` audio bytes).
  python3 - "$tmp/tone.mp3" "$seeds/icy" <<'PY'
import sys
audio = open(sys.argv[1], "rb").read()[:12000]
def block(text):
    b = text.encode()
    n = (len(b) + 15) // 16
    return bytes([n]) + b.ljust(16 * n, b"\0")
for interval, seed, titles in ((1000, 7, ["StreamTitle='Artiste - Titre';", ""]),
                               (2999, 300, ["StreamTitle='Caf\u00e9 ''live'';StreamUrl='';"]),
                               (0, 1, [])):
    out = bytearray(interval.to_bytes(2, "big") + seed.to_bytes(2, "little"))
    if interval == 0:
        out += audio[:4000]
    else:
        for k, at in enumerate(range(0, len(audio), interval)):
            out += audio[at:at + interval]
            out += block(titles[k % len(titles)])
    open(f"{sys.argv[2]}/icy_{interval}.bin", "wb").write(out)
PY
  printf '%s' '[{"stationuuid":"u1","name":"A","url":"http://a","url_resolved":"http://r","codec":"MP3","bitrate":128,"votes":-3,"country":"France","tags":"jazz,pop","extra":{"x":[1,2]},"clickcount":5},{"stationuuid":"u2","name":"B","url":"http://b"}]' \
    >"$seeds/radio_json/stations.json"
  printf '%s' '[{"name":"France","iso_3166_1":"FR","stationcount":900}]' \
    >"$seeds/radio_json/countries.json"
  printf '%s' '{"uuid":"u","name":"N\u00e4me \"q\"","url":"http://x","codec":"MP3","bitrate":128,"country":"France","tags":"a,b","status":"Working"}' \
    >"$seeds/radio_json/meta.json"
  rm -rf "$tmp"
fi

if [ ! -d "$seeds/id3_text" ]; then
  # A first byte of 0x80: the harness reads the rest as a whole file head.
  mkdir -p "$seeds/id3_text"
  for f in "$seeds"/tags/*.mp3; do
    { printf '\200'; cat "$f"; } >"$seeds/id3_text/whole_$(basename "$f")"
  done
fi

# The harnesses run side by side, KAVRI_JOBS (default: one per core) at a time; each one's
# summary is printed in order once all have ended.
jobs=${KAVRI_JOBS:-$(nproc)}
rm -f "$build"/*.status
names=()
for src in "$root"/fuzz/*_fuzz.cpp; do
  name=$(basename "$src" _fuzz.cpp)
  names+=("$name")
  mkdir -p "$build/corpus/$name" "$seeds/$name"
done
run_one() {
  local name=$1
  if "$build/fuzz/${name}_fuzz" "${limit[@]}" -print_final_stats=1 -max_len=65536 \
    "$build/corpus/$name" "$seeds/$name" 2>"$build/${name}.log"; then
    echo 0 >"$build/${name}.status"
  else
    echo 1 >"$build/${name}.status"
  fi
}
running=0
for name in "${names[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_one "$name" &
  running=$((running + 1))
done
wait

status=0
for name in "${names[@]}"; do
  echo "== ${name}_fuzz"
  grep -E "stat::number_of_executed_units|ERROR|SUMMARY" "$build/${name}.log" || true
  [ "$(cat "$build/${name}.status" 2>/dev/null)" = 0 ] || status=1
done
exit $status
