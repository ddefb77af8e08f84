#!/usr/bin/env bash
# Installs what Pairsound needs from Debian's packages (only what is missing) and
# builds it into build/. Idempotent: quick when everything is already there.
#
#   scripts/setup.sh [extra cmake arguments]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

packages=(
  cmake g++ make pkg-config
  qt6-base-dev qt6-qpa-plugins qt6-translations-l10n fonts-dejavu-core
  libavformat-dev libavcodec-dev libswresample-dev libavutil-dev
  libfftw3-dev portaudio19-dev libasound2-dev libjack-jackd2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  ffmpeg espeak-ng
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

build="${PAIRSOUND_BUILD_DIR:-$here/build}"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" > /dev/null
cmake --build "$build" -j"$(nproc)"
