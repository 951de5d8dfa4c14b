#!/usr/bin/env bash
# Makes the list of statement shapes the clinic program sends
# (server/qlnb-statements.txt): the client's page tests run against servers
# that record the shape of every statement, and the shapes are sorted into
# the list. Run it after changing a statement of the client; the page tests
# fail on a statement that is not on the list.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${QLNB_BUILD_DIR:-$ROOT/build}
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQLNB_BUILD_TESTS=ON > /dev/null
cmake --build "$BUILD" -j "${JOBS:-2}"
RAW=$(mktemp)
trap 'rm -f "$RAW"' EXIT
QLNB_RECORD_SHAPES="$RAW" QT_QPA_PLATFORM=offscreen ctest --test-dir "$BUILD" -R '^tst_' -j "${JOBS:-2}" --output-on-failure
{
  echo "# The statement shapes the clinic program sends (vvserver --shapes, or"
  echo "# [statements] policy=shapes). Made by scripts/record-shapes.sh; one shape a line."
  LC_ALL=C sort -u "$RAW"
} > "$ROOT/server/qlnb-statements.txt"
echo "server/qlnb-statements.txt: $(grep -vc '^#' "$ROOT/server/qlnb-statements.txt") shapes"
