#!/usr/bin/env bash
# Installs what is missing (scripts/install-deps.sh, then playwright-core with npm), then:
#   1. builds with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test under a
#      private X display and a private PulseAudio daemon;
#   2. builds the suites that start threads with ThreadSanitizer and runs them (the files of
#      tests/single_threaded.txt, whose tests start no thread, are left out);
#   3. builds the fuzz harnesses with clang and runs each for 20 s, several at once.
# Step 1 also compiles the benchmarks, so that they keep building.
# With arguments, only step 1 runs and the arguments go to ctest (e.g. -R Player).
# KAVRI_JOBS sets how many compile and test jobs run at once (default: one per core).
# KAVRI_STAGES picks steps by name (default "asan tsan fuzz").
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build="$root/build-test"
jobs=${KAVRI_JOBS:-$(nproc)}
stages=${KAVRI_STAGES:-asan tsan fuzz}
[ $# -eq 0 ] || stages=asan
has() { [[ " $stages " == *" $1 "* ]]; }

work=$(mktemp -d /tmp/kavri-test.XXXXXX)
cleanup() {
  "$root/scripts/pulse.sh" stop "$work/pulse" || true
  rm -rf "$work"
}
trap cleanup EXIT
eval "$("$root/scripts/pulse.sh" start "$work/pulse")"
# Mesa's software rasteriser compiles the program's shaders at every start; the tests give
# every process a home of its own, so the compiled shaders are kept here for all of them.
export MESA_SHADER_CACHE_DIR="$work/mesa-shaders"
# Line tables are all that the sanitizers' reports need, and they build much faster than full
# debugging information: a build tree this script makes gets only those (a tree made by hand
# keeps its own flags).
debug_flags() {  # TREE CONFIG FLAGS...
  local tree=$1 config=$2
  shift 2
  [ -f "$tree/CMakeCache.txt" ] && return 0
  printf "%s\n" "-DCMAKE_CXX_FLAGS_$config=$*" "-DCMAKE_C_FLAGS_$config=$*"
}
status=0

if has asan; then
  mapfile -t flags < <(debug_flags "$build" DEBUG -g1)
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DKAVRI_SANITIZE=ON -DKAVRI_BENCH=ON \
    "${flags[@]}" >/dev/null
  cmake --build "$build" -j"$jobs"
  # The browser test drives Debian's chromium through playwright-core (no browser download).
  if [ ! -d "$build/node/node_modules/playwright-core" ]; then
    npm install --prefix "$build/node" --no-audit --no-fund --loglevel=error playwright-core@1.66.0 >/dev/null
  fi
  export ASAN_OPTIONS=detect_leaks=0:abort_on_error=0
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  # xvfb-run -a picks a free display number.
  xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \
    ctest --test-dir "$build" --output-on-failure -j"$jobs" "$@" || status=1
  [ $# -eq 0 ] || exit $status
fi

if has tsan; then
  # Thread checks, on the suites that start threads (CMakeLists.txt leaves the others out of
  # this build). Suites whose names contain E2E, EndToEnd or Glfw, or end in Gl, open GL
  # windows or start the program: Mesa's drivers are not built for ThreadSanitizer, so they
  # run in step 1 only. The fixtures step 1 made are used again.
  tsan="$root/build-tsan"
  mapfile -t flags < <(debug_flags "$tsan" RELWITHDEBINFO -O1 -g1 -DNDEBUG)
  cmake -S "$root" -B "$tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRI_TSAN=ON -DKAVRI_BENCH=OFF \
    "${flags[@]}" -DKAVRI_FIXTURES_DIR="$build/fixtures" >/dev/null
  cmake --build "$tsan" -j"$jobs" --target kavri_tests
  TSAN_OPTIONS="suppressions=$root/scripts/tsan.supp halt_on_error=1 second_deadlock_stack=1" \
    xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \
    ctest --test-dir "$tsan" --output-on-failure -j"$jobs" -E 'E2E|EndToEnd|Glfw|Gl\.' || status=1
fi

if has fuzz; then
  "$root/scripts/fuzz.sh" 20 || status=1
fi
exit $status
