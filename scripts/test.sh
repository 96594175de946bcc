#!/usr/bin/env bash
# Installs what is missing, then:
#   1. builds with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test under a
#      private X display and a private PulseAudio daemon;
#   2. builds with ThreadSanitizer and runs the tests that need no GL context;
#   3. builds the fuzz harnesses with clang and runs each for 20 s.
# Step 1 also compiles the benchmarks, so that they keep building.
# With arguments, only step 1 runs and the arguments go to ctest (e.g. -R Player).
# KAVRI_JOBS sets how many compile and test jobs run at once (default: one per core).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build="$root/build-test"
jobs=${KAVRI_JOBS:-$(nproc)}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DKAVRI_SANITIZE=ON -DKAVRI_BENCH=ON >/dev/null
cmake --build "$build" -j"$jobs"
# The browser test drives Debian's chromium through playwright-core (no browser download).
if [ ! -d "$build/node/node_modules/playwright-core" ]; then
  npm install --prefix "$build/node" --no-audit --no-fund --loglevel=error playwright-core@1.66.0 >/dev/null
fi

work=$(mktemp -d /tmp/kavri-test.XXXXXX)
cleanup() {
  "$root/scripts/pulse.sh" stop "$work/pulse" || true
  rm -rf "$work"
}
trap cleanup EXIT
eval "$("$root/scripts/pulse.sh" start "$work/pulse")"
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# xvfb-run -a picks a free display number.
status=0
xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \
  ctest --test-dir "$build" --output-on-failure -j"$jobs" "$@" || status=1
[ $# -eq 0 ] || exit $status

# Thread checks. Suites whose names contain E2E, EndToEnd or Glfw, or end in Gl, open GL windows or start
# the program: Mesa's drivers are not built for ThreadSanitizer, so they run in step 1 only.
tsan="$root/build-tsan"
cmake -S "$root" -B "$tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRI_TSAN=ON -DKAVRI_BENCH=OFF >/dev/null
cmake --build "$tsan" -j"$jobs" --target kavri_tests
TSAN_OPTIONS="suppressions=$root/scripts/tsan.supp halt_on_error=1 second_deadlock_stack=1" \
  xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \
  ctest --test-dir "$tsan" --output-on-failure -j"$jobs" -E 'E2E|EndToEnd|Glfw|Gl\.' || status=1

"$root/scripts/fuzz.sh" 20 || status=1
exit $status
