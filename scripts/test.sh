#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every test under a private X display and a private PulseAudio daemon.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build="$root/build-test"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DKAVRI_SANITIZE=ON -DKAVRI_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)"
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
xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \
  ctest --test-dir "$build" --output-on-failure -j"$(nproc)" "$@"
