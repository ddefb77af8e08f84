#!/usr/bin/env bash
# Renders the program's icon, pairsound.svg, into the PNGs of the hicolor theme's
# usual sizes: icons/SIZExSIZE.png. Run it after editing the SVG and commit the
# PNGs: the program compiles them in as its window icon's fallback, and the build
# then needs neither librsvg nor Qt's SVG module.
#
#   packaging/render-icons.sh            render into packaging/icons/
#   packaging/render-icons.sh --check    exit 1 when a committed PNG differs from a fresh rendering
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
sizes=(16 22 24 32 48 64 128 256)
out="$here/icons"
if [ "${1:-}" = --check ]; then
  out=$(mktemp -d)
  trap 'rm -rf "$out"' EXIT
fi
mkdir -p "$out"
for s in "${sizes[@]}"; do
  rsvg-convert --width "$s" --height "$s" "$here/pairsound.svg" --output "$out/${s}x${s}.png"
done
if [ "${1:-}" = --check ]; then
  status=0
  for s in "${sizes[@]}"; do
    cmp -s "$out/${s}x${s}.png" "$here/icons/${s}x${s}.png" ||
      { echo "packaging/icons/${s}x${s}.png is not the rendering of pairsound.svg: run packaging/render-icons.sh" >&2; status=1; }
  done
  exit $status
fi
