#!/bin/sh
# Draws the glyphs again from the installed fonts and compares them with the files in git.
# Usage: regenerate.sh MAP_GLYPHS FONT_DIR LICENCE_FILE COMMITTED_DIR
tool=$1 fonts=$2 licence=$3 committed=$4
if [ ! -f "$fonts/NotoSans-Medium.ttf" ] || [ ! -f "$licence" ]; then
  echo "The Noto fonts are not installed (Debian's fonts-noto-core and fonts-noto-extra)"
  [ "$CI" = true ] && exit 1
  exit 77
fi
out=$(mktemp -d) || exit 1
trap 'rm -rf "$out"' EXIT
ASAN_OPTIONS=detect_leaks=0 "$tool" "$fonts" "$licence" "$out" || exit 1
if ! diff -r "$committed" "$out"; then
  echo "ui/public/map/glyphs differs from what map-glyphs draws: run cmake --build <dir> --target map_glyphs"
  exit 1
fi
