#!/usr/bin/env bash
# Runs every libFuzzer target for FUZZ_SECONDS (default 60) each, JOBS at a
# time, from the seeds in fuzz/corpus/<target>/ with fuzz/dict/<target>.dict
# (or the JSON dictionary). New inputs go to <build>/fuzz-corpus/<target>/,
# findings (crash-*, timeout-*, leak-*, oom-*) to <build>/fuzz-findings/<target>/.
# Prints one line per target: executions, new coverage, findings; exits 1
# when any target found something.
# Usage: scripts/fuzz.sh <fuzz build dir> [target...]
set -uo pipefail

build=${1:?usage: fuzz.sh <fuzz build dir> [target...]}
shift
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-4}
root=$(cd "$(dirname "$0")/.." && pwd)
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for t in "$build"/fuzz/fuzz_*; do targets+=("$(basename "$t")"); done
fi

run_one() {
  local t=$1
  local corpus=$build/fuzz-corpus/$t findings=$build/fuzz-findings/$t log=$build/fuzz-logs/$t.log
  mkdir -p "$corpus" "$findings" "$(dirname "$log")"
  local dict=$root/fuzz/dict/$t.dict
  [ -f "$dict" ] || dict=$root/fuzz/dict/json.dict
  # Hangs count as findings: a single input may take at most 10 s.
  ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-/usr/bin/llvm-symbolizer-15} ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$build/fuzz/$t" "$corpus" "$root/fuzz/corpus/$t" -dict="$dict" -max_total_time="$seconds" \
    -timeout=10 -rss_limit_mb=4096 -max_len=65536 -print_final_stats=1 -artifact_prefix="$findings/" \
    >"$log" 2>&1
  local rc=$?
  local runs cov found
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*')
  found=$(find "$findings" -type f | wc -l)
  printf '%-22s executions %-10s coverage %-6s findings %s%s\n' "$t" "${runs:-?}" "${cov:-?}" "$found" \
    "$([ $rc -ne 0 ] && echo "  (exit $rc, see $log)")"
  [ "$found" -eq 0 ] && [ $rc -eq 0 ]
}
export -f run_one
export build seconds root

status=0
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}' || status=1
exit $status
