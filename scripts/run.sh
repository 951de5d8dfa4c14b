#!/usr/bin/env bash
# Builds everything and runs the system.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
bash scripts/install-deps.sh

JOBS=${JOBS:-2}
cmake -S "$ROOT" -B "$ROOT/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$ROOT/build" -j "$JOBS"

echo
echo "Built: the data-access libraries, their tests and benchmarks (build/)."
echo "The server and the client programs are not part of the tree yet; nothing else to start."
