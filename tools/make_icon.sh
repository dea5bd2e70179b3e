#!/bin/sh
# Renders assets/icon.svg to the committed assets/icon.png (512 x 512).
# Needs rsvg-convert (Debian package librsvg2-bin); only for changing the icon, not for building.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
command -v rsvg-convert >/dev/null 2>&1 || { echo "rsvg-convert is missing: apt-get install librsvg2-bin" >&2; exit 1; }
rsvg-convert --width 512 --height 512 --format png --output "$root/assets/icon.png" "$root/assets/icon.svg"
echo "wrote $root/assets/icon.png"
