#!/usr/bin/env bash
# Takes the README's screenshot: Pairsound under Xvfb with two generated files loaded,
# after the level scans have finished. Needs xvfb and imagemagick; with openbox
# installed the windows get their frames and captions.
#
#   scripts/screenshot.sh OUTPUT.png FILE1 FILE2
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=$1; shift
display=:57
Xvfb $display -screen 0 1290x1000x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill $app $xvfb 2>/dev/null || true' EXIT
sleep 1
wm=""
if command -v openbox >/dev/null; then DISPLAY=$display openbox >/dev/null 2>&1 & wm=$!; sleep 1; fi
trap 'kill $app $wm $xvfb 2>/dev/null || true' EXIT
DISPLAY=$display "${PAIRSOUND_BUILD_DIR:-$here/build}/shell/pairsound" "$@" &
app=$!
sleep "${PAIRSOUND_SCREENSHOT_WAIT:-4}"
DISPLAY=$display /usr/bin/import -window root "$out"
