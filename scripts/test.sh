#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite through CTest,
# without a display and without a sound card.
#
# Prints its progress and the summary; when tests fail, their output and the list of
# them, and exits 1. CTest's full output goes to BUILD/test.log.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${PAIRSOUND_BUILD_DIR:-$here/build}"
"$here/scripts/setup.sh"
export QT_QPA_PLATFORM=offscreen
cd "$build"
log="$build/test.log"
echo "Running the tests"
if ctest --output-on-failure -j"$(nproc)" --timeout 900 > "$log" 2>&1; then
  grep -E 'tests passed|Total Test time' "$log"
else
  # Everything but the lines of tests that started or passed: the failing tests'
  # output, and CTest's summary with the list of them.
  grep -vE '^ *Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed ' "$log" >&2 || true
  echo "Tests failed; CTest's full output is in $log" >&2
  exit 1
fi
