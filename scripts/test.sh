#!/usr/bin/env bash
# Builds everything and runs every test: a normal build with all tests, then
# an AddressSanitizer + UndefinedBehaviorSanitizer build of the libraries'
# and the server's tests, then a ThreadSanitizer build of the tests where
# threads meet (the server, and the client's connection against scripted
# peers), then each fuzz harness for a short while.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
bash scripts/install-deps.sh

JOBS=${JOBS:-2}
export QT_QPA_PLATFORM=offscreen

cmake -S "$ROOT" -B "$ROOT/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQLNB_BUILD_TESTS=ON
cmake --build "$ROOT/build" -j "$JOBS"
ctest --test-dir "$ROOT/build" --output-on-failure -j "$JOBS"

cmake -S "$ROOT" -B "$ROOT/build-asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQLNB_SANITIZE=ON \
  -DQLNB_BUILD_GUI=OFF -DQLNB_BUILD_BENCH=OFF -DQLNB_BUILD_TESTS=ON
cmake --build "$ROOT/build-asan" -j "$JOBS"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$ROOT/build-asan" --output-on-failure -j "$JOBS"

cmake -S "$ROOT" -B "$ROOT/build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQLNB_TSAN=ON \
  -DQLNB_BUILD_GUI=OFF -DQLNB_BUILD_BENCH=OFF -DQLNB_BUILD_TESTS=ON
cmake --build "$ROOT/build-tsan" -j "$JOBS" --target test_server test_exchange
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 "$ROOT/build-tsan/tests/server/test_server"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 "$ROOT/build-tsan/tests/vererived/test_exchange"

# Every fuzz harness for a short while on its corpus (its seeds, the
# sample files and the kept regression inputs).
bash scripts/fuzz.sh "${QLNB_FUZZ_SECONDS:-10}"

echo "All tests passed (normal, address/undefined and thread sanitizer builds, fuzzing)."
