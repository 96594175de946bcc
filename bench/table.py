#!/usr/bin/env python3
"""Prints one table from the runs of scripts/bench.sh.

Inputs: Google Benchmark JSON files (one per run of kavri_bench) and ROW files written by
the bench/*_bench.sh scripts (one line per figure: ROW|measure|kavri|peer|unit, peer "-"
when there is none). Each figure is the median over the runs.

A benchmark pair is listed in PAIRS: (measure, our benchmark, the peer's benchmark, field).
The field is "real_time" or a counter name; a peer may also be a counter of our own
benchmark ("counter:NAME"). Benchmarks not listed here are printed without a peer.
"""
import json
import statistics
import sys
from collections import defaultdict

PAIRS = [
    ("decode FLAC 5 min (ms) vs ffmpeg CLI", "BM_Decode/flac", "BM_FfmpegCli/flac", "real_time"),
    ("decode MP3 5 min (ms) vs ffmpeg CLI", "BM_Decode/mp3", "BM_FfmpegCli/mp3", "real_time"),
    ("decode FLAC, ffmpeg on 1 thread (ms)", "BM_DecodeVsFfmpeg/flac_1thread",
     "counter:ffmpeg_ms", "counter:kavri_ms"),
    ("decode MP3, ffmpeg on 1 thread (ms)", "BM_DecodeVsFfmpeg/mp3_1thread",
     "counter:ffmpeg_ms", "counter:kavri_ms"),
    ("loudness 16 tracks (ms) vs ffmpeg ebur128", "BM_Loudness_Ours",
     "BM_Loudness_FfmpegEbur128", "real_time"),
    ("main window frame, 10,000 stations + 2,000 favourites vs 10,000 files (ms CPU)",
     "BM_MainWindow10kEntries/1", "BM_MainWindow10kEntries/0", "cpu_time"),
    ("main + setup window frame, 10k entries, VBAN rows (ms CPU) vs main window alone",
     "BM_SetupWindowFrame10k", "BM_MainWindowFrame10k", "cpu_time"),
    ("setup slider drag frame, 10k entries (ms CPU) vs main window alone",
     "BM_SetupSliderDrag10k", "BM_MainWindowFrame10k", "cpu_time"),
    ("setup slider drag: playlist.json writes during the drag (peer: at release)",
     "BM_SetupSliderDrag10k", "counter:writes_at_release", "counter:writes_during_drag"),
    ("VBAN sender CPU at 44.1 kHz (% of a core) vs floor sender", "BM_VbanPacing/44100",
     "BM_FloorPacing/44100", "counter:cpu_pct"),
    ("VBAN sender CPU at 44.1 kHz (% of a core) vs ffmpeg -re udp", "BM_VbanPacing/44100",
     "BM_FfmpegUdp", "counter:cpu_pct"),
    ("VBAN sender CPU at 44.1 kHz beside the floor at the same time (% of a core)",
     "BM_VbanCpuBesideFloor/44100", "counter:floor_cpu_pct", "counter:cpu_pct"),
    ("VBAN sender CPU at 48 kHz beside the floor at the same time (% of a core)",
     "BM_VbanCpuBesideFloor/48000", "counter:floor_cpu_pct", "counter:cpu_pct"),
    ("scene texture upload at 640 x 360 (ms CPU) vs memcpy of its bytes",
     "BM_SceneTextureUpload/0/process_time", "BM_Memcpy/0", "cpu_time"),
    ("scene texture upload at 1920 x 1080 (ms CPU) vs memcpy of its bytes",
     "BM_SceneTextureUpload/1/process_time", "BM_Memcpy/1", "cpu_time"),
    ("scene texture upload at 3840 x 2160 (ms CPU) vs memcpy of its bytes",
     "BM_SceneTextureUpload/2/process_time", "BM_Memcpy/2", "cpu_time"),
]


def main(paths):
    runs = defaultdict(list)  # benchmark name -> list of dicts
    rows = defaultdict(lambda: ([], [], ""))
    for p in paths:
        with open(p, encoding="utf-8") as f:
            text = f.read()
        if p.endswith(".json"):
            for b in json.loads(text).get("benchmarks", []):
                if b.get("run_type") == "aggregate" or b.get("error_occurred"):
                    continue
                runs[b["name"].split("/iterations:")[0].split("/real_time")[0]].append(b)
        else:
            for line in text.splitlines():
                parts = line.split("|")
                if len(parts) != 5 or parts[0] != "ROW":
                    continue
                ours, peers, _ = rows[parts[1]]
                ours.append(float(parts[2]))
                if parts[3] != "-":
                    peers.append(float(parts[3]))
                rows[parts[1]] = (ours, peers, parts[4])

    def value(name, field):
        bs = runs.get(name)
        if not bs:
            return None
        if field.startswith("counter:"):
            key = field[len("counter:"):]
            vals = [b[key] for b in bs if key in b]
        else:
            vals = [b[field] for b in bs if field in b]
        return statistics.median(vals) if vals else None

    table = []
    used = set()
    for measure, ours_name, peer, field in PAIRS:
        if peer.startswith("counter:"):
            ours = value(ours_name, field)
            theirs = value(ours_name, peer)
        else:
            ours = value(ours_name, field)
            theirs = value(peer, field)
        # Two benchmarks compared on one counter keep their other counters in the table.
        if not (field.startswith("counter:") and not peer.startswith("counter:")):
            used.add(ours_name)
            used.add(peer)
        if ours is not None:
            table.append((measure, ours, theirs))
    for name, bs in sorted(runs.items()):
        if name in used:
            continue
        unit = bs[0].get("time_unit", "ns")
        table.append((f"{name} ({unit})", value(name, "real_time"), None))
        for key in sorted(k for k in bs[0] if k not in SKIP_KEYS):
            if isinstance(bs[0][key], (int, float)):
                table.append((f"{name} {key}", value(name, key), None))
    for measure, (ours, peers, unit) in rows.items():
        table.append((f"{measure} ({unit})", statistics.median(ours),
                      statistics.median(peers) if peers else None))

    width = max(len(m) for m, _, _ in table) if table else 10
    print(f"{'measure':<{width}}  {'Kavri':>12}  {'peer':>12}  {'ratio':>7}")
    for measure, ours, theirs in table:
        o = f"{ours:12.3f}" if ours is not None else f"{'-':>12}"
        t = f"{theirs:12.3f}" if theirs is not None else f"{'-':>12}"
        r = f"{ours / theirs:7.2f}" if ours is not None and theirs else f"{'-':>7}"
        print(f"{measure:<{width}}  {o}  {t}  {r}")


SKIP_KEYS = {"name", "run_name", "run_type", "family_index", "per_family_instance_index",
             "repetitions", "repetition_index", "threads", "iterations", "real_time",
             "cpu_time", "time_unit", "aggregate_name", "aggregate_unit", "label",
             "error_occurred", "error_message"}

if __name__ == "__main__":
    main(sys.argv[1:])
