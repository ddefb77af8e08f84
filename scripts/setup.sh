#!/usr/bin/env bash
# Installs what Pairsound needs from Debian's packages (only what is missing) and
# builds it into build/. Idempotent: quick when everything is already there.
#
#   scripts/setup.sh [extra cmake arguments]
#
# Prints its own progress only; the full output of the installation and the build
# goes to BUILD/setup.log, named (with the errors) when a step fails.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

packages=(
  cmake g++ make pkg-config
  qt6-base-dev qt6-qpa-plugins qt6-translations-l10n fonts-dejavu-core
  scdoc
  libavformat-dev libavcodec-dev libswresample-dev libavutil-dev
  libfftw3-dev portaudio19-dev libasound2-dev libjack-jackd2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  ffmpeg espeak-ng sox
  libsqlite3-dev libpq-dev postgresql
)

build="${PAIRSOUND_BUILD_DIR:-$here/build}"
mkdir -p "$build"
log="$build/setup.log"
: > "$log"

# Runs a step with its output in the log; on failure prints the step's errors (or
# its last lines when none is marked as one) and where the rest is, and exits.
step() {
  local what=$1
  shift
  if ! "$@" >> "$log" 2>&1; then
    echo "$what failed:" >&2
    if grep -qiE 'error|fatal' "$log"; then
      grep -iE -A3 'error|fatal' "$log" | head -n 60 >&2
    else
      tail -n 30 "$log" >&2
    fi
    echo "The full output is in $log" >&2
    exit 1
  fi
}

missing=$(bash "$here/scripts/install-missing.sh" --list "${packages[@]}")
if [ -n "$missing" ]; then
  echo "Installing: $missing"
  step "Installing packages" bash "$here/scripts/install-missing.sh" $missing
fi

echo "Building in $build"
step "Configuring" cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
step "The build" cmake --build "$build" -j"$(nproc)"
