#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite through CTest,
# without a display and without a sound card.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$here/scripts/setup.sh"
export QT_QPA_PLATFORM=offscreen
cd "${PAIRSOUND_BUILD_DIR:-$here/build}"
ctest --output-on-failure -j"$(nproc)" --timeout 900
