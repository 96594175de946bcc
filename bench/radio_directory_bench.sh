#!/usr/bin/env bash
# A 16 MiB station directory answer read into station records, beside Python's json module
# reading the same file (both whole processes): wall time and peak memory, as ROW lines for
# scripts/bench.sh. The answer is made once per run from a fixed seed.
#
#   bench/radio_directory_bench.sh BUILD_DIR [RUNS]
set -euo pipefail
build=$(realpath "$1")
runs=${2:-5}
work=$(mktemp -d /tmp/kavri-radio-dir.XXXXXX)
trap 'rm -rf "$work"' EXIT
python3 - "$work/stations.json" <<'PY'
import json, random, sys
random.seed(14)
words = ["jazz", "rock", "pop", "classique", "news", "talk", "électro", "ambient", "鉄道", "радио"]
out, size, k = [], 0, 0
while size < 16 * 1024 * 1024:
    s = {"changeuuid": "%032x" % random.getrandbits(128), "stationuuid": "%032x" % random.getrandbits(128),
         "name": " ".join(random.choice(words) for _ in range(3)) + " %d" % k,
         "url": "http://radio%d.example.org:8000/stream" % k,
         "url_resolved": "https://radio%d.example.org/live.mp3" % k,
         "homepage": "https://radio%d.example.org/" % k, "favicon": "", "tags": ",".join(random.sample(words, 3)),
         "country": "France", "countrycode": "FR", "state": "", "language": "french", "votes": random.randint(0, 50000),
         "lastchangetime": "2024-01-01 12:00:00", "codec": random.choice(["MP3", "AAC", "OGG"]),
         "bitrate": random.choice([64, 96, 128, 192, 320]), "hls": 0, "lastcheckok": 1,
         "clickcount": random.randint(0, 9999), "clicktrend": random.randint(-50, 50), "geo_lat": None, "geo_long": None}
    text = json.dumps(s, ensure_ascii=False)
    size += len(text.encode()) + 1
    out.append(text)
    k += 1
with open(sys.argv[1], "w", encoding="utf-8") as f:
    f.write("[" + ",".join(out) + "]")
PY
body_mib=$(python3 -c "import os,sys; print(os.path.getsize(sys.argv[1]) / 1048576)" "$work/stations.json")
for r in $(seq 1 "$runs"); do
  /usr/bin/time -f '%e %M' -a -o "$work/ours" "$build/kavri_radio_parse" "$work/stations.json" >/dev/null
  /usr/bin/time -f '%e %M' -a -o "$work/peer" \
    python3 -c 'import json,sys; json.load(open(sys.argv[1]))' "$work/stations.json"
done
med() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ours_s=$(awk '{ print $1 * 1000 }' "$work/ours" | med)
peer_s=$(awk '{ print $1 * 1000 }' "$work/peer" | med)
ours_m=$(awk '{ print $2 / 1024 }' "$work/ours" | med)
peer_m=$(awk '{ print $2 / 1024 }' "$work/peer" | med)
echo "ROW|parse a ${body_mib:0:5} MiB station answer (ms) vs python json.load|$ours_s|$peer_s|ms"
echo "ROW|peak RSS parsing it (MiB; target under 4x the body) vs python|$ours_m|$peer_m|MiB"
