#!/usr/bin/env bash
# Checks tests/single_threaded.txt: runs the suites of each file it lists, from the
# AddressSanitizer build, counting the threads the test process starts; a file whose tests
# start one does not belong on the list (the ThreadSanitizer build leaves those files out).
#   scripts/threads.sh [BUILD]   (default build-test)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-test}
work=$(mktemp -d /tmp/kavri-threads.XXXXXX)
trap 'rm -rf "$work"' EXIT
cc -shared -fPIC -O1 -o "$work/thread_count.so" "$root/tests/tools/thread_count.c" -ldl
status=0
while read -r file; do
  case "$file" in '' | '#'*) continue ;; esac
  suites=$(grep -oE '^TEST(_F|_P)?\(\s*[A-Za-z0-9_]+' "$root/$file" | sed -E 's/.*\(\s*//' | sort -u)
  filter=$(printf '%s.*:' $suites)
  rm -f "$work"/count.*
  LD_PRELOAD="$work/thread_count.so" KAVRI_THREAD_COUNT="$work/count" \
    ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}:verify_asan_link_order=0" \
    "$build/kavri_tests" --gtest_filter="${filter%:}" >"$work/out" 2>&1 &
  pid=$!
  if ! wait $pid; then
    echo "$file: its tests fail" >&2
    cat "$work/out" >&2
    status=1
    continue
  fi
  if grep -q '^\[  SKIPPED \]' "$work/out"; then
    echo "$file: some of its tests were skipped here, so their threads cannot be counted" >&2
    status=1
    continue
  fi
  # Only the test process counts, not the tools it starts (ffmpeg and the like).
  started=$(cat "$work/count.$pid" 2>/dev/null || echo unknown)
  if [ "$started" != 0 ]; then
    echo "$file: its tests start threads ($started); take it off tests/single_threaded.txt" >&2
    status=1
  fi
done <"$root/tests/single_threaded.txt"
[ $status -ne 0 ] || echo "tests/single_threaded.txt: no listed test starts a thread"
exit $status
