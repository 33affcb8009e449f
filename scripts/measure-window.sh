#!/usr/bin/env bash
# Builds Zorvi as run.sh does and measures its window's start time and idle memory under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORVI_TESTS=OFF -DZORVI_BENCH=OFF
cmake --build "$build" --target zorvi
exec /usr/bin/python3 tests/support/private_display.py --bus dbus-run-session -- --run \
  /usr/bin/python3 tests/e2e/measure_window.py "$build/src/app/zorvi" "${1:-5}"
