#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/fuzz/) with clang in build-fuzz/ and runs
# each for SECONDS (default 30), starting from its seed corpus.
#   scripts/fuzz.sh          half a minute per target
#   scripts/fuzz.sh 3600     an hour per target
# Fails when a target finds a crash, a leak, a sanitizer report or a broken
# invariant; the input that did it is saved in build-fuzz/fuzz-artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [SECONDS]" >&2
  exit 2
fi
# clang does not pull in its sanitizer and libFuzzer runtimes without recommends.
scripts/install-deps.sh clang-14 libfuzzer-14-dev libclang-rt-14-dev

dir=build-fuzz
scripts/build.sh fuzz

export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=()
for source in tests/fuzz/*_fuzz.cpp; do
  name=$(basename "$source" _fuzz.cpp)
  # libFuzzer adds every input that finds new code to its corpus folder, so it
  # works on a copy in the build folder, which keeps growing from run to run.
  corpus=$dir/fuzz-corpus/$name
  artifacts=$dir/fuzz-artifacts/$name
  log=$dir/fuzz-logs/$name.log
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  cp -r "tests/fuzz/corpus/$name/." "$corpus/"
  options=(-max_total_time="$seconds" -timeout=20 -print_final_stats=1 -artifact_prefix="$artifacts/")
  case "$name" in
    request_head | server | chunked | relay) options+=(-dict=tests/fuzz/http.dict) ;;
  esac
  # libFuzzer stops itself after max_total_time; the outer limit only guards
  # against a process that never gets back to its loop.
  if timeout --kill-after=10 $((seconds + 120)) "$dir/tests/fuzz/${name}_fuzz" "${options[@]}" "$corpus" \
      >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    coverage=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -n 1)
    echo "fuzz $name: ${runs:-?} runs, ${coverage:-no coverage reported}, no findings"
  else
    echo "fuzz $name: FAILED (log: $log)" >&2
    tail -n 60 "$log" >&2
    failed+=("$name")
  fi
done
if ((${#failed[@]})); then
  echo "fuzz targets with findings: ${failed[*]}" >&2
  exit 1
fi
