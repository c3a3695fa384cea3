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
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 300)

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
