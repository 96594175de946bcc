#!/usr/bin/env bash
# Installs what is missing, builds the player and starts it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build="$root/build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKAVRI_TESTS=OFF -DKAVRI_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target kavri
exec "$build/kavri"
