#!/usr/bin/env bash
# Builds the Debian package (build-package/pairsound_VERSION_ARCH.deb) and checks it:
# its file list is exactly the programs, pairsound-cli's modules and their desktop files (no test, benchmark or
# fuzz binary), no file and no RPATH/RUNPATH names a build or source folder, the
# run-time dependencies were computed, the desktop entry and the AppStream metainfo
# validate, the manual pages render without a warning, and pairsound-cli's manual page
# and bash completion know every command and option the built pairsound-cli has.
#
#   scripts/package.sh [--try-install] [extra cmake arguments]
#
# --try-install then installs the package with apt-get, runs pairsound-cli from
# /usr/bin, finds its manual page, purges the package, and fails when anything of it
# is left under /usr, /etc, /opt or /var/lib/dpkg/info (a disposable machine only: it
# changes the system, and the dependencies apt installs stay).
# Build folder: $PAIRSOUND_PACKAGE_BUILD_DIR (default build-package/).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
try_install=0
if [ "${1:-}" = --try-install ]; then try_install=1; shift; fi
build=${PAIRSOUND_PACKAGE_BUILD_DIR:-$here/build-package}

bash "$here/scripts/install-missing.sh" dpkg-dev desktop-file-utils appstream man-db librsvg2-bin \
  bash-completion file
# The project's own build dependencies, and the build: no tests or benchmarks, the
# same compiler flags as the tested build, installed under /usr.
PAIRSOUND_BUILD_DIR=$build bash "$here/scripts/setup.sh" -DBUILD_TESTING=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON -DCMAKE_INSTALL_PREFIX=/usr "$@" > /dev/null

failures=0
fail() { echo "package: $*" >&2; failures=$((failures + 1)); }

rm -f "$build"/pairsound_*.deb
(cd "$build" && cpack -G DEB > /dev/null)
deb=$(ls "$build"/pairsound_*.deb)
echo "Built $deb"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root="$work/root"
dpkg-deb -x "$deb" "$root"

# The control fields.
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
version=$(cache_value CMAKE_PROJECT_VERSION)
[ "$(dpkg-deb -f "$deb" Package)" = pairsound ] || fail "the package is not named pairsound"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version $(dpkg-deb -f "$deb" Version), project version $version"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libqt6widgets6 libavformat libavcodec libswresample libportaudio2 libfftw3-single3; do
  [[ $depends == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done
if [ -n "$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -v -E '^\./(control|md5sums)?$')" ]; then
  fail "the package has maintainer scripts or other control files: $(dpkg-deb --ctrl-tarfile "$deb" | tar -t | tr '\n' ' ')"
fi

# The file list, exactly.
id=$(cache_value PAIRSOUND_APPSTREAM_ID)
{
  echo usr/bin/pairsound
  echo usr/bin/pairsound-cli
  for module in audio library picture spectral; do echo "usr/$(cache_value CMAKE_INSTALL_LIBDIR)/pairsound/pairsound-cli-$module.so"; done
  echo "usr/$(cache_value CMAKE_INSTALL_LIBDIR)/pairsound/pairsound-cli-confirm"
  echo usr/share/applications/pairsound.desktop
  echo usr/share/bash-completion/completions/pairsound-cli
  echo usr/share/icons/hicolor/scalable/apps/pairsound.svg
  for png in "$here"/packaging/icons/*.png; do echo "usr/share/icons/hicolor/$(basename "$png" .png)/apps/pairsound.png"; done
  echo usr/share/man/man1/pairsound.1.gz
  echo usr/share/man/man1/pairsound-cli.1.gz
  echo "usr/share/metainfo/$id.metainfo.xml"
} | sort > "$work/expected"
(cd "$root" && find . -type f -o -type l | sed 's#^\./##' | sort) > "$work/files"
diff -u "$work/expected" "$work/files" > "$work/files.diff" || fail "the file list differs from the expected one:
$(cat "$work/files.diff")"
elves=$(cd "$root" && find . -type f -exec file {} + | grep ELF | cut -d: -f1 | sed 's#^\./##' | sort | tr '\n' ' ')
modules=$(cd "$root" && ls usr/"$(cache_value CMAKE_INSTALL_LIBDIR)"/pairsound/* | tr '\n' ' ')
[ "$elves" = "usr/bin/pairsound usr/bin/pairsound-cli $modules" ] ||
  fail "executables other than the two programs, pairsound-cli's modules and its confirming helper: $elves"

# No build or source folder in any file (the manual page unpacked), nor in RPATH/RUNPATH.
for f in "$root"/usr/bin/* "$root"/usr/lib/*/pairsound/* "$root"/usr/lib/pairsound/*; do
  [ -e "$f" ] || continue
  if readelf -d "$f" | grep -q -E 'RPATH|RUNPATH'; then fail "$(basename "$f") has $(readelf -d "$f" | grep -E 'RPATH|RUNPATH')"; fi
done
# pairsound-cli finds each of its modules where the package puts them (the same
# place relative to the program unpacked here as installed): one command of each.
mkdir "$work/music"
ffmpeg -loglevel error -f lavfi -i sine=frequency=440:duration=1 "$work/music/tone.wav"
"$root/usr/bin/pairsound-cli" info "$work/music/tone.wav" > /dev/null || fail "pairsound-cli info (audio module) fails"
"$root/usr/bin/pairsound-cli" waveform "$work/music/tone.wav" -o "$work/tone.png" ||
  fail "pairsound-cli waveform (picture module) fails"
"$root/usr/bin/pairsound-cli" index --db "$work/library.db" "$work/music" > /dev/null ||
  fail "pairsound-cli index (library module) fails"
# compare --no-robust on two PCM WAVs: the spectral module, and FFmpeg's confirmation by
# pairsound-cli-confirm, which finds the audio module beside itself.
ffmpeg -loglevel error -f lavfi -i sine=frequency=440:duration=2 -ac 2 "$work/stereo.wav"
ffmpeg -loglevel error -i "$work/stereo.wav" -ss 0.5 -t 1 "$work/stereo-clip.wav"
"$root/usr/bin/pairsound-cli" compare --no-robust "$work/stereo.wav" "$work/stereo-clip.wav" > /dev/null ||
  fail "pairsound-cli compare --no-robust (spectral module) fails"
"$root/usr/$(cache_value CMAKE_INSTALL_LIBDIR)/pairsound/pairsound-cli-confirm" "$work/stereo.wav" "$work/stereo-clip.wav" \
  > /dev/null || fail "pairsound-cli-confirm does not confirm two PCM WAVs"
for page in pairsound pairsound-cli; do gunzip -c "$root/usr/share/man/man1/$page.1.gz" > "$work/$page.1"; done
for dir in "$build" "$here"; do
  hits=$(grep -r -l -a -F "$dir" "$root" "$work"/*.1 || true)
  [ -z "$hits" ] || fail "files that name $dir: $hits"
done

# The desktop files.
# desktop-file-validate exits 0 on some errors ("will be fatal in the future"): any
# message fails.
validation=$(desktop-file-validate "$root/usr/share/applications/pairsound.desktop" 2>&1) && [ -z "$validation" ] ||
  fail "desktop-file-validate: $validation"
bash "$here/packaging/mime-types.sh" --check || fail "the desktop entry's MimeType list"
bash "$here/packaging/render-icons.sh" --check || fail "the icon's PNGs"
appstreamcli validate --no-net "$root/usr/share/metainfo/$id.metainfo.xml" > "$work/appstream.log" ||
  fail "appstreamcli validate: $(cat "$work/appstream.log")"
# With a published screenshot the metainfo describes it: validate that form too.
cmake -DMETAINFO_OUT="$work/$id.metainfo.xml" -DPAIRSOUND_APPSTREAM_ID="$id" \
  -DPAIRSOUND_SCREENSHOT_URL=https://example.org/screenshot.png -P "$here/packaging/metainfo.cmake"
grep -q '<screenshot ' "$work/$id.metainfo.xml" || fail "the metainfo has no screenshot when given its address"
appstreamcli validate --no-net "$work/$id.metainfo.xml" > "$work/appstream.log" ||
  fail "appstreamcli validate, with a screenshot: $(cat "$work/appstream.log")"

# The manual pages render without a warning.
for page in pairsound pairsound-cli; do
  LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$work/$page.1" > "$work/$page.txt" 2> "$work/man.err" ||
    fail "man -l $page.1 failed"
  [ ! -s "$work/man.err" ] || fail "the manual page $page.1 renders with warnings: $(cat "$work/man.err")"
done

# Every command and option that the built pairsound-cli's --help lists is described in
# the manual page (the tool's options under OPTIONS, a command's in its own section) and
# offered by the completion, which offers no command the tool lacks.
cli="$root/usr/bin/pairsound-cli"
# The options of a --help text: the terms of its "Options:" list.
help_options() {
  sed -n '/^Options:/,/^$/p' | awk 'NR > 1 && /^  -/ { split(substr($0, 3), term, /  +/); print term[1] }' |
    grep -o -E -- '--?[a-z][a-z0-9-]*' | sort -u
}
commands=$("$cli" --help | sed -n '/^Commands:/,/^$/p' | awk 'NR > 1 && /^  [a-z]/ { print $1 }')
[ -n "$commands" ] || fail "no commands in pairsound-cli --help"
man_section() { sed -n -E "/^(   |)$1\$/,/^(   [a-z]|[A-Z])/p" "$work/pairsound-cli.txt" | sed 1d; }
# The terms of a section's option list: the lines that begin with an option.
man_terms() { grep -E '^ {7}-' <<< "$1" | grep -o -E -- '--?[a-z][a-z0-9-]*'; }
completes() {
  bash -c 'source /usr/share/bash-completion/bash_completion; source "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
    _pairsound_cli pairsound-cli; printf "%s\n" "${COMPREPLY[@]}"' _ "$root/usr/share/bash-completion/completions/pairsound-cli" "$@" |
    sort -u
}
tool_options=$("$cli" --help | help_options)
for o in $tool_options; do
  man_terms "$(man_section OPTIONS)" | grep -q -x -F -- "$o" || fail "the manual page's OPTIONS do not describe $o"
done
expected=$(printf '%s\n' $commands $tool_options | sort -u)
offered=$(completes pairsound-cli "")
[ "$offered" = "$expected" ] || fail "the completion offers $(echo $offered) for a command, pairsound-cli has $(echo $expected)"
for c in $commands; do
  section=$(man_section "$c")
  [ -n "$section" ] || fail "the manual page has no section for the command $c"
  offered=$(completes pairsound-cli "$c" -)
  for o in $("$cli" "$c" --help | help_options); do
    grep -q -x -F -- "$o" <<< "$offered" || fail "the completion does not offer $c $o"
    # -h and --help, the same for every command, are described once under OPTIONS.
    case $o in -h | --help) continue ;; esac
    man_terms "$section" | grep -q -x -F -- "$o" || fail "the manual page's section $c does not describe $o"
  done
done
[ "$(completes pairsound-cli co)" = compare ] || fail "completion of 'pairsound-cli co': $(completes pairsound-cli co)"

if [ $try_install -eq 1 ] && [ $failures -eq 0 ]; then
  snapshot() { find /usr /etc /opt /var/lib/dpkg/info -xdev \( -type f -o -type l \) 2>/dev/null | sort; }
  snapshot > "$work/before"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" < /dev/null > "$work/apt.log" 2>&1 ||
    fail "apt-get install: $(tail "$work/apt.log")"
  /usr/bin/pairsound-cli --help > /dev/null || fail "the installed pairsound-cli does not run"
  /usr/bin/pairsound-cli info "$work/music/tone.wav" > /dev/null || fail "the installed pairsound-cli finds no module"
  [ "$(man -w pairsound-cli)" = /usr/share/man/man1/pairsound-cli.1.gz ] || fail "man does not find pairsound-cli"
  DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq pairsound < /dev/null >> "$work/apt.log" 2>&1 ||
    fail "apt-get purge: $(tail "$work/apt.log")"
  snapshot > "$work/after"
  # The dependencies apt brought stay (and their postinst scripts make files of their
  # own); no file that was there may go, nothing named after the program may stay, and
  # dpkg must have forgotten it.
  gone=$(comm -23 "$work/before" "$work/after")
  [ -z "$gone" ] || fail "files gone after install and purge: $gone"
  left=$(comm -13 "$work/before" "$work/after" | grep -i pairsound || true)
  [ -z "$left" ] || fail "left behind after purge: $left"
  if dpkg-query -W -f='${Status}' pairsound 2>/dev/null | grep -q -v not-installed; then
    fail "dpkg still knows pairsound: $(dpkg-query -W -f='${Status}' pairsound)"
  fi
  for cache in /usr/share/applications/mimeinfo.cache /usr/share/icons/hicolor/icon-theme.cache; do
    if [ -f "$cache" ] && grep -q -a pairsound "$cache"; then fail "$cache still names pairsound"; fi
  done
fi

if [ $failures -gt 0 ]; then
  echo "package: $failures check(s) failed" >&2
  exit 1
fi
echo "Package checks passed: $deb"
