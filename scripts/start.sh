#!/usr/bin/env bash
# Installs what is missing, builds, and starts Pairsound with the files given (the
# first loads into slot 0, the second into slot 1). The program needs a display.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Without a display Qt would abort with a page of advice; one line says it.
has_display() {
  case "${QT_QPA_PLATFORM:-}" in offscreen*|minimal*|vnc*) return 0 ;; esac
  [ -n "${WAYLAND_DISPLAY:-}" ] && return 0
  [ -n "${DISPLAY:-}" ] || return 1
  # A local X display (":N" or ":N.S") has its socket; others cannot be checked here.
  if [[ "$DISPLAY" =~ ^:([0-9]+)(\.[0-9]+)?$ ]]; then
    [ -S "/tmp/.X11-unix/X${BASH_REMATCH[1]}" ]
  fi
}
if ! has_display; then
  if [ -n "${DISPLAY:-}" ]; then why="DISPLAY is $DISPLAY, which has no X server"; else why="DISPLAY is not set"; fi
  echo "Pairsound needs a display, and there is none here ($why)." >&2
  exit 1
fi

"$here/scripts/setup.sh"
exec "${PAIRSOUND_BUILD_DIR:-$here/build}/shell/pairsound" "$@"
