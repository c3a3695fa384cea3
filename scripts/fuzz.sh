#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer, UndefinedBehaviorSanitizer) and runs
# each for the given number of seconds, starting from its seed corpus under fuzz/corpus/.
#   scripts/fuzz.sh SECONDS [NAME...]     (NAME: zun, frame, ...; default every target)
#   scripts/fuzz.sh campaign [NAME...]    a long campaign: every target at once for
#                                         HELI_FUZZ_SECONDS (3600), then what adds coverage
#                                         is merged into fuzz/corpus/NAME/
#   HELI_FUZZ_BUILD_DIR  build tree (build-fuzz)
#   HELI_FUZZ_JOBS       targets run side by side (1; a campaign: all of them)
#   HELI_FUZZ_CPUS       CPUs the targets may use, as taskset takes them ("0-3"; default any)
#   HELI_FUZZ_MAX_LEN    longest input a campaign makes and merges, in bytes (8192)
#   HELI_FUZZ_RSS_MB     memory limit of one target, also its largest allocation (2048)
#   HELI_FUZZ_RUNS       a target also stops after this many executions (no limit)
# Prints the executions of every target and fails when a target finds a crash, a leak, a
# hang, an allocation above the limit or a broken property; its report and the input that
# caused it are kept under the build tree (fuzz-logs/, fuzz-artifacts/). New inputs found
# go to fuzz-corpus/ there; outside a campaign the seed corpus in the source tree is only
# read.
set -euo pipefail
cd "$(dirname "$0")/.."

campaign=0
if [ "${1:-}" = campaign ]; then
  campaign=1
  seconds=${HELI_FUZZ_SECONDS:-3600}
else
  seconds=${1:-}
fi
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
  echo "usage: $0 SECONDS [NAME...] | $0 campaign [NAME...] (HELI_FUZZ_SECONDS)" >&2
  exit 2
fi
shift
if [ -n "${HELI_FUZZ_RUNS:-}" ] && ! [[ "$HELI_FUZZ_RUNS" =~ ^[1-9][0-9]*$ ]]; then
  echo "$0: HELI_FUZZ_RUNS must be a whole number of executions" >&2
  exit 2
fi
build=${HELI_FUZZ_BUILD_DIR:-build-fuzz}
rss_mb=${HELI_FUZZ_RSS_MB:-2048}
max_len=${HELI_FUZZ_MAX_LEN:-8192}
pin=()
[ -n "${HELI_FUZZ_CPUS:-}" ] && pin=(taskset -c "$HELI_FUZZ_CPUS")
src=$(pwd)

CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHELI_FUZZ=ON \
  -DHELI_BENCH=OFF >/dev/null
if [ $# -gt 0 ]; then
  names=("$@")
else
  mapfile -t names < <(sed -n 's/^fuzz_//p' "$build/fuzz_targets.txt")
fi
[ ${#names[@]} -gt 0 ] || { echo "fuzz: no fuzz targets configured" >&2; exit 1; }
if [ "$campaign" = 1 ]; then
  jobs=${HELI_FUZZ_JOBS:-${#names[@]}}
else
  jobs=${HELI_FUZZ_JOBS:-1}
fi
# nproc under taskset counts only the CPUs the targets may use.
"${pin[@]}" cmake --build "$build" -j "$("${pin[@]}" nproc)" --target "${names[@]/#/fuzz_}"

build=$(cd "$build" && pwd)
mkdir -p "$build/fuzz-logs" "$build/fuzz-artifacts" "$build/fuzz-corpus"

# One target: its own corpus directory first (new inputs are written there), the seeds
# after it. The outer time-out only guards against a fuzzer that cannot stop itself. What
# the code under test prints goes to /dev/null (-close_fd_mask): a plotter message for every
# input fills gigabytes of log in minutes; libFuzzer's, the sanitizers' and the targets'
# own reports still reach the log.
run_target() {
  local name=$1 exe="$build/fuzz/fuzz_$1"
  local corpus="$build/fuzz-corpus/$name" seeds="$src/fuzz/corpus/$name"
  local log="$build/fuzz-logs/$name.log"
  mkdir -p "$corpus" "$build/fuzz-artifacts/$name"
  local dirs=("$corpus")
  [ -d "$seeds" ] && dirs+=("$seeds")
  local rc=0 extra=()
  [ "$campaign" = 1 ] && extra=(-max_len="$max_len")
  [ -n "${HELI_FUZZ_RUNS:-}" ] && extra+=(-runs="$HELI_FUZZ_RUNS")
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=0 UBSAN_OPTIONS=print_stacktrace=1 \
    timeout -k 10 $((seconds + 120)) "${pin[@]}" "$exe" "${extra[@]}" -max_total_time="$seconds" -rss_limit_mb="$rss_mb" \
      -malloc_limit_mb="$rss_mb" -timeout=20 -print_final_stats=1 -close_fd_mask=3 \
      -artifact_prefix="$build/fuzz-artifacts/$name/" "${dirs[@]}" >"$log" 2>&1 || rc=$?
  echo "$rc" >"$log.rc"
}

pids=()
for name in "${names[@]}"; do
  if [ ! -x "$build/fuzz/fuzz_$name" ]; then
    echo "fuzz: no target fuzz_$name" >&2
    exit 1
  fi
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  echo "fuzz_$name: running for ${seconds}s${HELI_FUZZ_RUNS:+ or $HELI_FUZZ_RUNS executions}"
  run_target "$name" &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || true; done

# A campaign keeps, of what its targets found, the inputs that reach code the seeds do not
# (edges only, not hit counts: the corpora stay small).
merge_target() {
  local name=$1 exe="$build/fuzz/fuzz_$1" seeds="$src/fuzz/corpus/$1"
  local before after
  mkdir -p "$seeds"
  before=$(find "$seeds" -type f | wc -l)
  ASAN_OPTIONS=detect_leaks=0 "${pin[@]}" "$exe" -merge=1 -use_counters=0 -max_len="$max_len" -rss_limit_mb="$rss_mb" \
    -timeout=20 -close_fd_mask=3 "$seeds" "$build/fuzz-corpus/$name" >"$build/fuzz-logs/$name.merge.log" 2>&1 || true
  after=$(find "$seeds" -type f | wc -l)
  echo $((after - before)) >"$build/fuzz-logs/$name.merged"
}
if [ "$campaign" = 1 ]; then
  for name in "${names[@]}"; do
    [ "$(cat "$build/fuzz-logs/$name.log.rc" 2>/dev/null || echo 1)" = 0 ] && merge_target "$name"
  done
fi

failed=0
printf '\n%-24s %14s %10s %7s  %s\n' target executions "per s" merged result
for name in "${names[@]}"; do
  log="$build/fuzz-logs/$name.log"
  rc=$(cat "$log.rc" 2>/dev/null || echo 1)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  [ -n "$runs" ] || runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  merged=$(cat "$build/fuzz-logs/$name.merged" 2>/dev/null || echo -)
  if [ "$rc" = 0 ]; then
    printf '%-24s %14s %10s %7s  %s\n' "fuzz_$name" "${runs:-?}" "${rate:-?}" "$merged" ok
  else
    printf '%-24s %14s %10s %7s  %s\n' "fuzz_$name" "${runs:-?}" "${rate:-?}" "$merged" "FAILED (exit $rc, see $log)"
    failed=1
  fi
done

if [ "$failed" = 1 ]; then
  for name in "${names[@]}"; do
    log="$build/fuzz-logs/$name.log"
    [ "$(cat "$log.rc" 2>/dev/null || echo 1)" = 0 ] && continue
    echo
    echo "==== fuzz_$name ===="
    grep -E -A40 '^==[0-9]+==ERROR|runtime error|fuzz check failed|ERROR: libFuzzer' "$log" | head -n 60 || tail -n 40 "$log"
    ls "$build/fuzz-artifacts/$name/" 2>/dev/null | sed "s|^|  input: $build/fuzz-artifacts/$name/|"
  done
  exit 1
fi
