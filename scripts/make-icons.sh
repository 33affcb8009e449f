#!/usr/bin/env bash
# Draws the packaging icons in icons/ from icons/icon.svg: the PNGs with rsvg-convert, the ICNS
# with png2icns (icnsutils) and the ICO with icotool (icoutils). Run it after changing the SVG.
set -euo pipefail
cd "$(dirname "$0")/../icons"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

draw() { rsvg-convert --width "$1" --height "$1" --format png icon.svg --output "$2"; }

draw 32 32x32.png
draw 128 128x128.png
draw 256 128x128@2x.png
for size in 16 32 48 128 256 512; do draw "$size" "$work/$size.png"; done
png2icns icon.icns "$work/16.png" "$work/32.png" "$work/48.png" "$work/128.png" "$work/256.png" "$work/512.png" >/dev/null
icotool --create --output icon.ico "$work/16.png" "$work/32.png" "$work/48.png" --raw="$work/256.png"
