#!/usr/bin/env bash
# The library folder scan beside MPD's database update and two floors, on one generated tree
# of 20,000 files, in one run:
#   - ours: kavri_bench's BM_Scan_First (cached and cold), BM_Scan_Rescan, BM_Floor_Heads;
#   - MPD: a private daemon (null output, 127.0.0.1, a free port, no automatic update) that
#     starts on an empty database, timed around `mpc update --wait` for the first scan
#     (cached, then cold after restoring the empty database) and for the rescan; its CPU time
#     and peak memory are read from /proc;
#   - the stat floor: find DIR -type f -printf '%s %T@ %p\n'.
# "Cold" drops every file's pages first (fdatasync, then posix_fadvise DONTNEED per file).
#   bench/library_scan_vs_mpd.sh BUILD_DIR      (a Release build holding kavri_bench)
# Needs the Debian packages mpd and mpc (installed here when missing, for this bench only).
set -euo pipefail
build=${1:?Release build folder holding kavri_bench}
bench="$build/kavri_bench"
[ -x "$bench" ] || { echo "no kavri_bench in $build" >&2; exit 1; }
base=${KAVRI_BENCH_DIR:-/tmp/kavri-bench}
export KAVRI_BENCH_DIR=$base
if ! command -v mpd >/dev/null || ! command -v mpc >/dev/null; then
  apt-get install -y mpd mpc >/dev/null
fi

if [ "${KAVRI_SKIP_OURS:-0}" != 1 ]; then
  echo "== ours (the tree is generated on the first run)"
  "$bench" --benchmark_filter='BM_Scan_First/20000|BM_Scan_Rescan|BM_Floor_Heads' \
    --benchmark_counters_tabular=true
fi
tree="$base/scan20000"
[ -f "$tree/.complete" ] || { echo "tree missing" >&2; exit 1; }

work=$(mktemp -d /tmp/kavri-mpd.XXXXXX)
pid=""
stop_mpd() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  pid=""
}
trap 'stop_mpd; rm -rf "$work"' EXIT
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/empty"
write_conf() {  # $1 music directory
  cat >"$work/mpd.conf" <<EOF
music_directory "$1"
db_file "$work/mpd.db"
log_file "$work/mpd.log"
bind_to_address "127.0.0.1"
port "$port"
auto_update "no"
audio_output {
  type "null"
  name "null"
}
EOF
}
start_mpd() {
  mpd --no-daemon "$work/mpd.conf" &
  pid=$!
  for _ in $(seq 100); do mpc -h 127.0.0.1 -p "$port" status >/dev/null 2>&1 && return; sleep 0.1; done
  echo "mpd did not start" >&2; cat "$work/mpd.log" >&2; exit 1
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
drop_pages() {
  /usr/bin/python3 - "$tree" <<'EOF'
import os, sys
for root, dirs, files in os.walk(sys.argv[1]):
    for f in files:
        p = os.path.join(root, f)
        fd = os.open(p, os.O_RDONLY)
        os.fdatasync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        os.close(fd)
EOF
}
warm_pages() { find "$tree" -type f -exec head -c 262144 {} + >/dev/null; }
timed_update() {  # prints wall seconds, daemon CPU seconds
  local c0 t0 t1 c1
  c0=$(cpu_ticks); t0=$(date +%s.%N)
  mpc -h 127.0.0.1 -p "$port" update --wait >/dev/null
  t1=$(date +%s.%N); c1=$(cpu_ticks)
  echo "$(echo "$t1 - $t0" | bc -l) $(echo "($c1 - $c0) / $(getconf CLK_TCK)" | bc -l)"
}

# An empty database first, so the daemon never scans at start.
write_conf "$work/empty"
start_mpd
mpc -h 127.0.0.1 -p "$port" update --wait >/dev/null
stop_mpd
[ -f "$work/mpd.db" ] || { echo "mpd wrote no database" >&2; cat "$work/mpd.log" >&2; exit 1; }
cp "$work/mpd.db" "$work/empty.db"
write_conf "$tree"

echo "== MPD $(mpd --version | head -1)"
for mode in cached cold; do
  cp "$work/empty.db" "$work/mpd.db"
  if [ "$mode" = cold ]; then drop_pages; else warm_pages; fi
  start_mpd
  read -r wall cpu < <(timed_update)
  printf 'first scan %-6s  %6.2f s wall  %6.2f s CPU (daemon)\n' "$mode" "$wall" "$cpu"
  if [ "$mode" = cached ]; then
    for i in 1 2 3; do
      read -r wall cpu < <(timed_update)
      printf 'rescan %d          %6.3f s wall  %6.3f s CPU (daemon)\n' "$i" "$wall" "$cpu"
    done
  fi
  echo "daemon peak memory: $(awk '/VmHWM/ {print $2/1024 " MB"}' "/proc/$pid/status")"
  stop_mpd
done

echo "== stat floor: find -printf"
for i in 1 2 3; do
  t0=$(date +%s.%N)
  find "$tree" -type f -printf '%s %T@ %p\n' >/dev/null
  t1=$(date +%s.%N)
  printf 'find %d  %6.3f s\n' "$i" "$(echo "$t1 - $t0" | bc -l)"
done
