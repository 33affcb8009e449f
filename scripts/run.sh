#!/usr/bin/env bash
# Installs what is missing, builds Zorvi and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORVI_TESTS=OFF -DZORVI_BENCH=OFF
cmake --build "$build" --target zorvi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "Zorvi is built ($build/src/app/zorvi) but there is no display to open its window on." >&2
  echo "Run this from a desktop session, or under xvfb-run for a virtual one." >&2
  exit 1
fi
exec "$build/src/app/zorvi"
