#!/usr/bin/env bash
# Builds everything and runs every test: a normal build with all tests, then
# the page tests of the clinics and the scheme office on PostgreSQL, then
# an AddressSanitizer + UndefinedBehaviorSanitizer build of every test (the
# libraries', the server's and the client's pages, offscreen), then a
# ThreadSanitizer build of the tests where threads meet (the server on
# SQLite and on PostgreSQL with its shared connections, and the client's
# connection against scripted peers), then each fuzz harness for a short
# while.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
bash scripts/install-deps.sh

JOBS=${JOBS:-2}
export QT_QPA_PLATFORM=offscreen

cmake -S "$ROOT" -B "$ROOT/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQLNB_BUILD_TESTS=ON
cmake --build "$ROOT/build" -j "$JOBS"
ctest --test-dir "$ROOT/build" --output-on-failure -j "$JOBS"
# The Debian packages: built, linted, their contents, dependencies and
# units checked, the packaged server started.
bash "$ROOT/scripts/check-packages.sh" "$ROOT/build"
# The clinic's and the scheme office's pages once more on PostgreSQL (a
# throw-away cluster on loopback; the server's tests run on both already).
for t in tst_settlement tst_queries tst_delivery; do
  QLNB_TEST_POSTGRES=1 "$ROOT/build/tests/client/$t" >"$ROOT/build/$t-postgres.log" 2>&1 \
    || { cat "$ROOT/build/$t-postgres.log"; echo "$t failed on PostgreSQL"; exit 1; }
  grep -E '^Totals' "$ROOT/build/$t-postgres.log" | sed "s/^/$t on PostgreSQL: /"
done

cmake -S "$ROOT" -B "$ROOT/build-asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQLNB_SANITIZE=ON \
  -DQLNB_BUILD_GUI=ON -DQLNB_BUILD_BENCH=OFF -DQLNB_BUILD_TESTS=ON
cmake --build "$ROOT/build-asan" -j "$JOBS"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$ROOT/build-asan" --output-on-failure -j "$JOBS"

cmake -S "$ROOT" -B "$ROOT/build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQLNB_TSAN=ON \
  -DQLNB_BUILD_GUI=OFF -DQLNB_BUILD_BENCH=OFF -DQLNB_BUILD_TESTS=ON
cmake --build "$ROOT/build-tsan" -j "$JOBS" --target test_server test_exchange test_pg
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 "$ROOT/build-tsan/tests/server/test_server"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 "$ROOT/build-tsan/tests/server/test_pg"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 "$ROOT/build-tsan/tests/vererived/test_exchange"

# Every fuzz harness for a short while on its corpus (its seeds, the
# sample files and the kept regression inputs).
bash scripts/fuzz.sh "${QLNB_FUZZ_SECONDS:-10}"

echo "All tests passed (normal on SQLite and PostgreSQL, address/undefined and thread sanitizer builds, fuzzing)."
