#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and UndefinedBehaviorSanitizer
# on) and runs each for a given time, all at once, on corpora that start from the seeds
# fuzz/make-seeds.sh generates. Run by hand; not part of CI.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]      (default 600 s; fuzz_mp3tag fuzz_stream fuzz_compare)
#
# Build folder: $PAIRSOUND_FUZZ_BUILD_DIR (default build-fuzz/). Each target's corpus
# grows in BUILD/corpus/TARGET; crashes, hangs and leaks are written to BUILD/artifacts/
# and the script exits 1 when any target found one. Logs: BUILD/logs/TARGET.log.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-600}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_mp3tag fuzz_stream fuzz_compare)
build=${PAIRSOUND_FUZZ_BUILD_DIR:-$here/build-fuzz}
jobs=${PAIRSOUND_FUZZ_BUILD_JOBS:-8}

CC=clang CXX=clang++ cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPAIRSOUND_FUZZ=ON \
  -DBUILD_TESTING=OFF -DPAIRSOUND_SANITIZE=address,undefined \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link > /dev/null
cmake --build "$build" -j"$jobs" --target "${targets[@]}"

seeds="$build/seeds"
rm -rf "$seeds"
bash "$here/fuzz/make-seeds.sh" "$seeds"
mkdir -p "$build/artifacts" "$build/logs"

# Per target: the largest input worth trying, and what the search may use. One
# thread for the comparison's parallel loops keeps three fuzzers from crowding the machine.
max_len() {
  case $1 in fuzz_mp3tag) echo 4096 ;; fuzz_stream) echo 65536 ;; fuzz_compare) echo 8192 ;; esac
}
export OMP_NUM_THREADS=${OMP_NUM_THREADS:-1}
# A small decoded cache, well below the fuzzer's memory limit (a tiny header claiming
# 1 Hz decodes to gigabytes, of which only the cache stays in memory).
export PAIRSOUND_DECODED_CACHE_MB=${PAIRSOUND_DECODED_CACHE_MB:-16}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export TMPDIR=$(mktemp -d)
trap 'rm -rf "$TMPDIR"' EXIT

pids=()
for t in "${targets[@]}"; do
  corpus="$build/corpus/$t"
  mkdir -p "$corpus"
  subdir=${t#fuzz_}
  cp -n "$seeds/$subdir"/* "$corpus/" 2>/dev/null || true
  # -timeout: an input that takes longer than 30 s counts as a hang (some hostile WAV
  # headers make FFmpeg itself allocate and touch 2 GB, several seconds under ASan).
  "$build/fuzz/$t" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -max_len="$(max_len "$t")" \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" "$corpus" > "$build/logs/$t.log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then result=clean; else result="FOUND A FAULT (see $build/logs/$t.log)"; status=1; fi
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/logs/$t.log" | grep -o '[0-9]*$' || echo '?')
  rate=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$build/logs/$t.log" | grep -o '[0-9]*$' || echo '?')
  units=$(ls "$build/corpus/$t" | wc -l)
  echo "$t: $result; $execs executions in ${seconds} s ($rate/s), corpus $units files"
done
ls "$build/artifacts" 2>/dev/null | sed 's/^/artifact: /'
exit $status
