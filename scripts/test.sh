#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
#   (also the picture writer's tests built without libdeflate, in build-zlib/)
#   HELI_SANITIZE=1  also builds and runs the suite with AddressSanitizer and UBSan
#   HELI_FUZZ_SECONDS=N  also runs each fuzz target for N seconds
#   HELI_JOBS=N      builds and tests with N jobs at once (default: every processor)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=${HELI_JOBS:-$(nproc)}
build=${HELI_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHELI_TESTS=ON >/dev/null
cmake --build "$build" -j "$jobs"
# skip_reasons LOG: one line per skipped test with its reason, from CTest's log of the run
# (CTest lists skipped tests by name only).  A test skips with a line "skipped: WHY", or as
# GoogleTest does, a line ending in ": Skipped" followed by the reason.
skip_reasons() {
  awk '/^[0-9]+\/[0-9]+ Test: / { name = $3; next }
       /^skipped: / { print "  " name ": " substr($0, 10); next }
       after { print "  " name ": " ($0 == "" ? "(no reason given)" : $0); after = 0; next }
       /: Skipped$/ { after = 1 }' "$1"
}
status=0
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 300) || status=$?
reasons=$(skip_reasons "$build/Testing/Temporary/LastTest.log" 2>/dev/null || true)
[ -z "$reasons" ] || printf 'Skipped, and why:\n%s\n' "$reasons"
[ "$status" -eq 0 ] || exit "$status"

# The picture writer compresses with libdeflate when it is installed, which the set-up always
# does; this small build keeps its zlib path compiled and tested too.
cmake -S . -B build-zlib -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHELI_LIBDEFLATE=OFF -DHELI_BENCH=OFF >/dev/null
cmake --build build-zlib -j "$jobs" --target pngwriter_tests
build-zlib/pngwriter_tests --gtest_brief=1

if [ "${HELI_SANITIZE:-0}" = 1 ]; then
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DHELI_SANITIZE=ON -DHELI_TESTS=ON -DHELI_BENCH=OFF >/dev/null
  cmake --build build-asan -j "$jobs"
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
     ctest --output-on-failure -j "$jobs" --timeout 600)
fi

if [ -n "${HELI_FUZZ_SECONDS:-}" ] && [ -x scripts/fuzz.sh ]; then
  scripts/fuzz.sh "$HELI_FUZZ_SECONDS"
fi
