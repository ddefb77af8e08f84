#!/usr/bin/env bash
# Makes the fuzz targets' seed corpora: tiny WAV, MP3, FLAC, Ogg and tagged files made
# with the ffmpeg program, each a fraction of a second long.
#
#   fuzz/make-seeds.sh OUTPUT_DIR   (writes OUTPUT_DIR/{mp3tag,stream,compare}/)
set -euo pipefail
out=${1:?usage: make-seeds.sh OUTPUT_DIR}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out/mp3tag" "$out/stream" "$out/compare"

ff() { ffmpeg -y -loglevel error -nostdin "$@"; }
tone() { echo "sine=frequency=$1:sample_rate=$2:duration=$3"; }

# Audio files, named by what they hold.
ff -f lavfi -i "$(tone 440 44100 0.1)" -ac 2 -c:a pcm_s16le "$work/sine-44100-stereo-16.wav"
ff -f lavfi -i "$(tone 440 8000 0.1)" -ac 1 -c:a pcm_u8 "$work/sine-8000-mono-8.wav"
ff -f lavfi -i "$(tone 1000 48000 0.05)" -ac 2 -c:a pcm_s24le "$work/sine-48000-stereo-24.wav"
ff -f lavfi -i "$(tone 1000 44100 0.05)" -ac 1 -c:a pcm_f32le "$work/sine-44100-mono-float.wav"
ff -f lavfi -i "$(tone 440 44100 0.1)" -ac 6 -c:a pcm_s16le "$work/sine-44100-6ch-16.wav"
ff -f lavfi -i "$(tone 440 22050 0.2)" -ac 1 -c:a libmp3lame -b:a 32k "$work/sine-22050-mono.mp3"
ff -f lavfi -i "$(tone 440 44100 0.2)" -ac 2 -c:a libmp3lame -b:a 64k -write_xing 0 "$work/sine-44100-stereo-noxing.mp3"
ff -f lavfi -i "$(tone 440 44100 0.1)" -ac 1 -c:a flac "$work/sine-44100-mono.flac"
ff -f lavfi -i "$(tone 440 44100 0.2)" -ac 2 -c:a libvorbis -q:a 0 "$work/sine-44100-stereo.ogg"
ff -f lavfi -i "$(tone 440 48000 0.1)" -ac 1 -c:a libopus -b:a 16k "$work/sine-48000-mono.opus"
# Tagged: an ID3v1 tag at the end (Cyrillic in Windows-1251 through the encoder's
# metadata would be re-encoded, so the tag bytes are written by hand below as well).
ff -f lavfi -i "$(tone 440 44100 0.1)" -ac 1 -c:a libmp3lame -b:a 32k -write_id3v1 1 \
   -metadata title=Title -metadata artist=Artist -metadata album=Album -metadata date=1999 \
   -metadata comment=Comment "$work/tagged-id3v1.mp3"

# Tag reader: the tagged MP3, a bare 128-byte tag, a tag with full-width fields, a tag
# with Windows-1251 bytes and trailing NULs and blanks, and a file shorter than a tag.
cp "$work/tagged-id3v1.mp3" "$work/sine-22050-mono.mp3" "$work/sine-44100-stereo-16.wav" "$out/mp3tag/"
field() { printf '%s' "$1" | head -c "$2"; head -c $(( $2 - ${#1} > 0 ? $2 - ${#1} : 0 )) /dev/zero | tr '\0' "${3:-\\0}"; }
{ printf 'TAG'; field Title 30; field Artist 30 ' '; field Album 30; field 2001 4; field Comment 30; printf '\x0c'; } \
  > "$out/mp3tag/bare-tag"
{ head -c 500 /dev/zero; printf 'TAG'; head -c 125 /dev/zero | tr '\0' 'x'; } > "$out/mp3tag/full-fields"
{ printf 'TAG'; printf '\xcf\xf0\xe8\xe2\xe5\xf2'; head -c 24 /dev/zero; printf 'a b  '; head -c 25 /dev/zero | tr '\0' ' ';
  head -c 64 /dev/zero; printf '\xff'; } > "$out/mp3tag/cp1251-tag"
printf 'TA' > "$out/mp3tag/short"

# Decoding streams: the first byte picks the extension (0 .wav, 1 .mp3, 2 .flac,
# 3 .ogg, 4 .mod, 5 another) and, with 0x80, a playable stream as well.
prefix() { { printf "\\x$(printf %02x "$1")"; cat "$2"; } > "$3"; }
for f in "$work"/*.wav; do prefix 0x80 "$f" "$out/stream/$(basename "$f")"; done
for f in "$work"/*.mp3; do prefix 0x81 "$f" "$out/stream/$(basename "$f")"; done
prefix 0x02 "$work/sine-44100-mono.flac" "$out/stream/sine-44100-mono.flac"
prefix 0x83 "$work/sine-44100-stereo.ogg" "$out/stream/sine-44100-stereo.ogg"
prefix 0x03 "$work/sine-48000-mono.opus" "$out/stream/sine-48000-mono.opus"
# A header that claims more data than the file holds, and one claiming float data.
{ head -c 40 "$work/sine-44100-stereo-16.wav"; printf '\xff\xff\xff\x7f'; tail -c +45 "$work/sine-44100-stereo-16.wav" | head -c 3000; } \
  > "$work/claims-more.wav"
prefix 0x80 "$work/claims-more.wav" "$out/stream/claims-more.wav"
# Hostile inputs: a header claiming 1 Hz (every sample becomes 44,100 frames), an MP3
# followed by zeros, zeros alone named .mp3, a concat list and a playlist named .mp3
# that would open other files.
{ head -c 24 "$work/sine-44100-stereo-16.wav"; printf '\x01\x00\x00\x00\x04\x00\x00\x00';
  tail -c +33 "$work/sine-44100-stereo-16.wav" | head -c 400; } > "$work/one-hertz.wav"
prefix 0x80 "$work/one-hertz.wav" "$out/stream/one-hertz.wav"
{ cat "$work/sine-22050-mono.mp3"; head -c 40000 /dev/zero; } > "$work/then-zeros.mp3"
prefix 0x81 "$work/then-zeros.mp3" "$out/stream/then-zeros.mp3"
head -c 60000 /dev/zero > "$work/zeros.mp3"
prefix 0x81 "$work/zeros.mp3" "$out/stream/zeros.mp3"
printf "ffconcat version 1.0\nfile 'a.wav'\nfile 'b.wav'\n" > "$work/concat-list.mp3"
prefix 0x81 "$work/concat-list.mp3" "$out/stream/concat-list.mp3"
printf '#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:1.0,\nsegment.mp3\n#EXT-X-ENDLIST\n' > "$work/playlist.mp3"
prefix 0x81 "$work/playlist.mp3" "$out/stream/playlist.mp3"

# Comparison: four steering bytes (mode, step, tolerance, split) then 16-bit stereo
# samples. Mode 0x0C: the second recording is the first's own bytes from the split on.
ff -f lavfi -i "$(tone 440 44100 0.03)" -ac 2 -f s16le "$work/a.raw"
ff -f lavfi -i "anoisesrc=sample_rate=44100:duration=0.03:seed=7" -ac 2 -f s16le "$work/b.raw"
steer() { printf "\\x$1\\x$2\\x$3\\x$4"; }
{ steer 0c 05 19 80; cat "$work/b.raw"; } > "$out/compare/noise-clip-step64"
{ steer 0c 00 19 40; cat "$work/a.raw"; } > "$out/compare/sine-clip-step1"
{ steer 00 06 19 80; cat "$work/a.raw" "$work/b.raw"; } > "$out/compare/sine-vs-noise-step100"
{ steer 00 a3 00 80; cat "$work/b.raw" "$work/b.raw"; } > "$out/compare/same-noise-tolerance0"
{ steer 02 05 99 c0; cat "$work/a.raw"; } > "$out/compare/raw-second-file"
{ steer 00 08 19 00; cat "$work/a.raw"; } > "$out/compare/empty-first"
echo "seeds: $(find "$out" -type f | wc -l) files in $out"
