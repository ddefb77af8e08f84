#!/usr/bin/env bash
# The test suite under the sanitizers, as CI runs it after the normal suite:
#   asan  the whole suite under AddressSanitizer + UndefinedBehaviorSanitizer (gcc);
#   tsan  the threaded tests (audio layer, level scan, comparison engine) under
#         ThreadSanitizer, built with clang so that the comparison's OpenMP runtime is
#         LLVM's, whose synchronisation the sanitizer understands.
#
#   scripts/sanitize.sh [asan|tsan|all]        (default all)
#
# Build folders: $PAIRSOUND_SANITIZE_BUILD_DIR-asan and -tsan (default build-asan,
# build-tsan). Jobs: $PAIRSOUND_JOBS (default the number of cores). Exit status 1 when
# a test fails or a sanitizer reports anything.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
what=${1:-all}
prefix=${PAIRSOUND_SANITIZE_BUILD_DIR:-$here/build}
jobs=${PAIRSOUND_JOBS:-$(nproc)}
export QT_QPA_PLATFORM=offscreen

# The ThreadSanitizer build needs clang and LLVM's OpenMP runtime beyond what the set-up
# script installs; install them when missing, as the set-up script does its own.
need=()
for p in clang libomp-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
if [ ${#need[@]} -gt 0 ] && [ "$what" != asan ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

# Suppressions, only for faults inside system libraries, each with its reason.
write_suppressions() {
  cat > "$1/lsan.supp" <<'SUPP'
# D-Bus keeps a message buffer for the life of the process once Qt has asked it for the session bus.
leak:libdbus-1.so.3
# Fontconfig's cache of the system's fonts lives until exit; Qt never finalises it.
leak:libfontconfig.so.1
SUPP
  cat > "$1/tsan.supp" <<'SUPP'
# LLVM's OpenMP runtime calls malloc, free, memset and pthread mutexes on its own memory from its worker threads, uninstrumented.
called_from_lib:libomp.so.5
# Qt's own thread pool and GLib's event dispatcher synchronise inside these uninstrumented libraries.
called_from_lib:libQt6Core.so.6
called_from_lib:libQt6Gui.so.6
called_from_lib:libglib-2.0.so.0
# PortAudio's ALSA and JACK back ends probe devices on threads of their own, inside the libraries.
called_from_lib:libasound.so.2
called_from_lib:libjack.so.0
SUPP
}

configure() {  # build-folder, extra cmake arguments...
  local build=$1
  shift
  cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON "$@" > /dev/null ||
    return 1
  write_suppressions "$build"
}

run_asan() {
  local build=$prefix-asan
  # (set -e does not reach into a function called with ||: each step says so itself.)
  configure "$build" -DPAIRSOUND_SANITIZE=address,undefined || return 1
  cmake --build "$build" -j"$jobs" || return 1
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0
  export LSAN_OPTIONS=suppressions=$build/lsan.supp:print_suppressions=0
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  (cd "$build" && ctest --output-on-failure -j"$jobs" --timeout 900) || return 1
}

# The threaded tests: the audio layer's, the level scan (its loop and the program's
# workers), the comparison engine, a short soak of the running program (scans of
# both slots, playback and comparisons together), and pairsound-cli's status line
# (drawn by a thread of its own; a report on the terminal fails the test).
tsan_targets=(audio_decode_test audio_store_cache_test audio_frame_test audio_playback_test audio_module_test audio_bad_input_test
              waveform_core_test waveform_window_test compare_core_test compare_window_test reliability_soak
              library_indexing_test library_window_test cli_progress_test)
declare -A tsan_args=([reliability_soak]="--opens 100 --round 50")

run_tsan() {
  local build=$prefix-tsan
  CC=clang CXX=clang++ configure "$build" -DPAIRSOUND_SANITIZE=thread || return 1
  cmake --build "$build" -j"$jobs" --target "${tsan_targets[@]}" || return 1
  export TSAN_OPTIONS="suppressions=$build/tsan.supp:halt_on_error=0:exitcode=66:second_deadlock_stack=1"
  # Run the executables themselves (only these were built, so CTest's discovery of the
  # others would fail), all at once; each case's log is kept.
  mkdir -p "$build/tsan-logs"
  local failed=0
  local pids=() names=()
  for t in "${tsan_targets[@]}"; do
    local exe
    exe=$(find "$build/tests" -type f -name "$t" -perm -u+x | head -1)
    # shellcheck disable=SC2086
    (cd "$(dirname "$exe")" && "$exe" ${tsan_args[$t]:-} > "$build/tsan-logs/$t.log" 2>&1) &
    pids+=($!)
    names+=("$t")
    # Keep at most $jobs programs running.
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 1; done
  done
  for i in "${!pids[@]}"; do
    local log=$build/tsan-logs/${names[$i]}.log
    if wait "${pids[$i]}" && ! grep -q 'WARNING: ThreadSanitizer' "$log"; then
      echo "tsan ${names[$i]}: clean ($(grep -o -e '[0-9]* tests\? from [0-9]* test suites\? ran' -e '^opens: [0-9]*' "$log" | head -1))"
    else
      echo "tsan ${names[$i]}: FAILED ($(grep -c 'WARNING: ThreadSanitizer' "$log") reports); see $log"
      failed=1
    fi
  done
  return $failed
}

status=0
case $what in
  asan) run_asan || status=1 ;;
  tsan) run_tsan || status=1 ;;
  all)
    run_asan || status=1
    run_tsan || status=1
    ;;
  *) echo "usage: $0 [asan|tsan|all]" >&2; exit 2 ;;
esac
exit $status
