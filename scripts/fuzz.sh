#!/usr/bin/env bash
# Builds the libFuzzer harnesses (clang, with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each in turn on its corpus.
#
#   scripts/fuzz.sh [SECONDS] [HARNESS...]
#
# SECONDS is the time of each harness (default 60); HARNESS names some of
# message, compstream, rowset, dialect, shapes, request, fr3 (default all). New
# inputs gather in build-fuzz/corpus/NAME; a crash, leak or time-out stops
# the run and leaves its input in build-fuzz/artifacts/ (keep it as a
# regression case in fuzz/regressions/NAME/ once it is fixed).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
EACH=${1:-60}
shift || true
NAMES=("$@")
[ ${#NAMES[@]} -gt 0 ] || NAMES=(message compstream rowset dialect shapes request fr3)
BUILD=${QLNB_FUZZ_DIR:-$ROOT/build-fuzz}
SAMPLES=${QLNB_SAMPLES_DIR:-$ROOT/../shared/samples}

CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQLNB_FUZZ=ON \
  -DQLNB_BUILD_GUI=OFF -DQLNB_BUILD_BENCH=OFF -DQLNB_BUILD_TESTS=OFF > /dev/null
targets=(make_seeds)
for n in "${NAMES[@]}"; do targets+=("fuzz_$n"); done
cmake --build "$BUILD" -j "${JOBS:-2}" --target "${targets[@]}"
"$BUILD/fuzz/make_seeds" "$BUILD/seeds"
mkdir -p "$BUILD/artifacts"

for n in "${NAMES[@]}"; do
  corpus="$BUILD/corpus/$n"
  mkdir -p "$corpus"
  dirs=()
  for d in "$ROOT/fuzz/regressions/$n" "$BUILD/seeds/$n"; do
    [ -d "$d" ] && dirs+=("$d")
  done
  case $n in
    rowset) [ -d "$SAMPLES/adoxml" ] && dirs+=("$SAMPLES/adoxml") ;;
    shapes) dirs+=("$BUILD/seeds/dialect") ;;
    fr3) dirs+=("$ROOT/templates"); [ -d "$SAMPLES/fr3" ] && dirs+=("$SAMPLES/fr3") ;;
  esac
  echo "== fuzz_$n for ${EACH}s"
  log="$BUILD/fuzz_$n.log"
  status=0
  "$BUILD/fuzz/fuzz_$n" -max_total_time="$EACH" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=256 -max_len=65536 \
    -print_final_stats=1 -artifact_prefix="$BUILD/artifacts/$n-" "$corpus" "${dirs[@]}" > "$log" 2>&1 || status=$?
  grep -E "^(stat::|==|#[0-9]+ *DONE|SUMMARY|ERROR|Test unit written)" "$log" || true
  if [ "$status" -ne 0 ]; then
    echo "fuzz_$n failed (exit $status); its input is in $BUILD/artifacts/, its log in $log" >&2
    exit 1
  fi
done
echo "Fuzzing finished without a crash, leak or time-out."
