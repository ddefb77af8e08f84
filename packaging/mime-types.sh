#!/usr/bin/env bash
# Prints the desktop entry's MimeType list: the audio types of the files that the
# decoder's demuxer whitelist (audio/bass/Decoder.cpp) accepts.
#
# Each whitelisted demuxer's file extensions (and those of FFmpeg's muxer of the same
# name, which the wav and asf demuxers lack) come from `ffmpeg -h demuxer=NAME`; the
# shared MIME database maps each extension to its types (globs2), and each declared
# type is taken with the types below it (subclasses), so desktops that do not walk
# the type tree still offer the program for Ogg Vorbis and Opus files. Only audio/*
# types are kept: the containers that also hold video (MP4, Matroska, ASF) are offered
# for their audio kinds only.
#
#   packaging/mime-types.sh            the list, as the MimeType= value
#   packaging/mime-types.sh --check    exit 1 when pairsound.desktop's list differs
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
mime=${XDG_MIME_DIR:-/usr/share/mime}

demuxers=$(sed -n -E '/k(Stream|Module)Demuxers *=/,/;/{s/.*= *//; s/[" ;]//g; p}' "$here/audio/bass/Decoder.cpp" | tr ',' '\n')
[ -n "$demuxers" ] || { echo "no demuxer whitelist found in audio/bass/Decoder.cpp" >&2; exit 1; }

extensions=$(for d in $demuxers; do
  for kind in demuxer muxer; do
    ffmpeg -hide_banner -h "$kind=$d" 2>/dev/null | sed -n -E 's/^ *Common extensions: (.*)\.$/\1/p' | tr ',' '\n'
  done
done | sort -u)

types=$(awk -F: -v list="$extensions" '
  BEGIN { n = split(list, e, "\n"); for (i = 1; i <= n; i++) want["*." e[i]] = 1 }
  $2 ~ /^audio\// && ($3 in want) { print $2 }' "$mime/globs2" | sort -u)
# The types below the declared ones, until no new one turns up.
while :; do
  more=$(awk -v list="$types" 'BEGIN { n = split(list, t, "\n"); for (i = 1; i <= n; i++) have[t[i]] = 1 }
    $1 ~ /^audio\// && ($2 in have) && !($1 in have) { print $1 }' "$mime/subclasses" | sort -u)
  [ -n "$more" ] || break
  types=$(printf '%s\n%s\n' "$types" "$more" | sort -u)
done
list=$(printf '%s;' $types)

if [ "${1:-}" = --check ]; then
  entry=$(sed -n 's/^MimeType=//p' "$here/packaging/pairsound.desktop")
  [ "$entry" = "$list" ] && exit 0
  echo "pairsound.desktop's MimeType differs from what the decoder accepts; packaging/mime-types.sh gives:" >&2
  echo "$list" >&2
  exit 1
fi
echo "$list"
