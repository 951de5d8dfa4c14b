#!/usr/bin/env bash
# Builds everything, makes the demo database when it is missing, starts the
# server vvserver on 127.0.0.1 in the background and then the client qlnb,
# which opens logged out on its login page. Closing the client stops the
# server.
#
# Environment: JOBS (build jobs, default 2), QLNB_PORT (server port, default
# 8008), QLNB_BUILD_DIR (build folder, default build/).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
bash scripts/install-deps.sh

JOBS=${JOBS:-2}
PORT=${QLNB_PORT:-8008}
BUILD=${QLNB_BUILD_DIR:-$ROOT/build}
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD" -j "$JOBS"

RUN="$ROOT/run"
mkdir -p "$RUN"

# The demo county, made once; its logins are kept beside it.
if [ ! -f "$RUN/demo.db" ]; then
  echo
  echo "Creating the demo database run/demo.db"
  "$BUILD/admin/vvadmin" demo "$RUN/demo.db" > "$RUN/demo-logins.txt.new"
  mv "$RUN/demo-logins.txt.new" "$RUN/demo-logins.txt"
fi
# The two web panels of the client show these pages; the about box shows
# the support address.
cp "$ROOT/scripts/demo/banner.html" "$ROOT/scripts/demo/side.html" "$RUN/"
"$BUILD/admin/vvadmin" set "$RUN/demo.db" "pic1=file://$RUN/banner.html" "pic2=file://$RUN/side.html" \
  "qt1=http://www.example.com/qlnb/" > /dev/null

# The client reads QVCONFIG.ini beside its executable and is started from
# the folder that holds it.
cp -f "$BUILD/client/qlnb" "$RUN/qlnb"
# The invoice template editor works on the mzfp.fr3 of the folder it is
# started in, the one the client prints with.
cp -f "$BUILD/tplpos/tplpos" "$RUN/tplpos"
# The statement shapes of the client: the server runs only these (--shapes).
cp -f "$ROOT/server/qlnb-statements.txt" "$RUN/qlnb-statements.txt"
# The client finds its print templates in its current directory; the
# defaults go there once and never replace a copy someone has edited.
for t in mzjsd.fr3 mzfp.fr3 mztjd.fr3; do
  [ -f "$RUN/$t" ] || cp "$ROOT/templates/$t" "$RUN/$t"
done
cat > "$RUN/QVCONFIG.ini" <<INI
[Database]
ServerName=127.0.0.1
; the server's TCP port
Password=$PORT
DatabaseName=dori_qlnb

[Client]
; RegionKey=   key of the region code in the settings row (default: the built-in key, as vvadmin uses)
; MakerSite=   named in the message that asks for a new version
; NoticePage=  address the notice window loads in its hidden panel

[Print]
; PdfFolder=pdf   keep a PDF of every slip, invoice, report and list printed (folder beside this file)
INI

if ss -ltn 2>/dev/null | grep -q "127.0.0.1:$PORT \|\*:$PORT \|0.0.0.0:$PORT "; then
  echo "run.sh: port $PORT is already in use; stop what listens there or choose another: QLNB_PORT=8009 bash scripts/run.sh" >&2
  exit 1
fi

"$BUILD/server/vvserver" --listen 127.0.0.1 --port "$PORT" --db "dori_qlnb=$RUN/demo.db" \
  --shapes "$RUN/qlnb-statements.txt" --log "$RUN/vvserver.log" &
SERVER_PID=$!
trap 'kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true' EXIT

for _ in $(seq 1 50); do
  if ss -ltn 2>/dev/null | grep -q "127.0.0.1:$PORT "; then break; fi
  if ! kill -0 "$SERVER_PID" 2>/dev/null; then
    echo "run.sh: vvserver did not start; see run/vvserver.log" >&2
    exit 1
  fi
  sleep 0.1
done

echo
echo "vvserver is serving run/demo.db on 127.0.0.1:$PORT (log: run/vvserver.log)."
echo
sed -n '/^Logins/,$p' "$RUN/demo-logins.txt"
echo
echo "Log in with an institution code and the password of its role, for example"
echo "0100 (township hospital), 0101 (village clinic), 0001 (scheme office) or 0002 (drug delivery)."
echo "These logins are kept in run/demo-logins.txt."
echo

cd "$RUN"
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  ./qlnb
elif command -v xvfb-run > /dev/null; then
  echo "run.sh: no display (DISPLAY is not set): the client runs on a virtual X display (xvfb-run),"
  echo "        where nobody can see it. Run this from a desktop session to use it; stop it with Ctrl+C."
  xvfb-run -a -s "-screen 0 1280x800x24" ./qlnb
else
  echo "run.sh: no display and no xvfb-run: the client runs without a screen (QT_QPA_PLATFORM=offscreen);"
  echo "        stop it with Ctrl+C."
  QT_QPA_PLATFORM=offscreen ./qlnb
fi
