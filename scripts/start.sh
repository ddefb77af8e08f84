#!/usr/bin/env bash
# Installs what is missing, builds, and starts Pairsound with the files given (the
# first loads into slot 0, the second into slot 1).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$here/scripts/setup.sh"
exec "${PAIRSOUND_BUILD_DIR:-$here/build}/shell/pairsound" "$@"
