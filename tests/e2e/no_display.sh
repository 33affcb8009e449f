#!/usr/bin/env bash
# Without a display the program says so and ends with status 101, opening nothing.
set -uo pipefail
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
out=$(env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" XDG_DATA_HOME="$home/data" ASAN_OPTIONS=detect_leaks=0 "$1" 2>&1)
rc=$?
expected="error while running Zorvi: there is no display to open the window on (DISPLAY or WAYLAND_DISPLAY is unset or unreachable)"
if [ "$rc" -ne 101 ] || ! grep -qxF "$expected" <<<"$out"; then
  echo "status $rc, output:"
  echo "$out"
  echo "0 passed, 1 failed"
  exit 1
fi
echo "1 passed, 0 failed"
