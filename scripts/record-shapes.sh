#!/usr/bin/env bash
# Makes the list of statement shapes the clinic program sends
# (server/qlnb-statements.txt). The list is generated from the client's
# statement module (client/statements), where every statement the client
# sends is made from its page's choices: qlnb-shapes writes the shape of
# each, sorted, once. Run it after changing a statement of the client;
# test_statement_shapes fails while the list differs from the module.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${QLNB_BUILD_DIR:-$ROOT/build}
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQLNB_BUILD_TESTS=ON > /dev/null
cmake --build "$BUILD" -j "${JOBS:-2}" --target qlnb-shapes
"$BUILD/client/statements/qlnb-shapes" --write "$ROOT/server/qlnb-statements.txt"
