#!/usr/bin/env bash
# Installs what is missing, builds with the sanitizers and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
build=build/test
./scripts/configure-test.sh
cmake --build "$build"
# The decoders' and the script reader's fuzz targets, run for a bounded time.
./scripts/fuzz.sh "$build"
# Leaks that are the libraries' own at exit, not the program's.
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
# Tests that need a session bus, a keyring or a display get them from this wrapper. Many tests spend
# most of their time waiting on a radio simulator, a window or a timer, so a couple more run than
# there are cores.
exec ./scripts/test-session.sh ctest --test-dir "$build" --output-on-failure -j "$(($(nproc) + 2))"
