#!/usr/bin/env bash
# Installs the Debian packages named that are not installed yet, non-interactively
# (as root, or through sudo); does nothing when all are there.
#
#   scripts/install-missing.sh PACKAGE...
#   scripts/install-missing.sh --list PACKAGE...    only print the missing ones
set -euo pipefail
list=0
if [ "${1:-}" = --list ]; then list=1; shift; fi
missing=()
for p in "$@"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -gt 0 ] || exit 0
if [ $list -eq 1 ]; then
  echo "${missing[*]}"
  exit 0
fi
echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" < /dev/null
