#!/usr/bin/env bash
# Builds the Debian packages of a build tree and checks them: lintian finds
# no error; the contents and the dependencies are what an installation
# needs; the systemd units pass systemd-analyze verify; and the packaged
# server starts from the packaged settings and statement list.
#   scripts/check-packages.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
cmake --build "$BUILD" --target package
SERVER=$(ls "$BUILD"/vvserver_*_amd64.deb)
CLIENT=$(ls "$BUILD"/qlnb_*_amd64.deb)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

fail() { echo "check-packages: $*" >&2; exit 1; }

# lintian: warnings are shown, errors fail.
lintian --tag-display-limit 0 "$SERVER" "$CLIENT" 2>&1 | grep -v 'running with root privileges' | tee "$WORK/lintian.txt" || true
if grep -q '^E:' "$WORK/lintian.txt"; then fail "lintian reports errors"; fi

# Contents and dependencies.
contains() { dpkg-deb -c "$1" | awk '{print $6}' | grep -qx "$2" || fail "$(basename "$1") lacks $2"; }
for f in ./usr/bin/vvserver ./usr/bin/vvadmin ./etc/vvserver/vvserver.ini ./usr/share/vvserver/qlnb-statements.txt \
         ./lib/systemd/system/vvserver.service ./lib/systemd/system/vvserver-backup.service \
         ./lib/systemd/system/vvserver-backup.timer ./usr/share/doc/vvserver/copyright; do
  contains "$SERVER" "$f"
done
for f in ./usr/bin/qlnb ./usr/bin/tplpos ./usr/lib/qlnb/qlnb ./usr/lib/qlnb/tplpos ./usr/share/qlnb/templates/mzjsd.fr3 \
         ./usr/share/qlnb/templates/mzfp.fr3 ./usr/share/qlnb/templates/mztjd.fr3 ./usr/share/applications/qlnb.desktop \
         ./etc/qlnb/QVCONFIG.ini; do
  contains "$CLIENT" "$f"
done
depends() { dpkg-deb -f "$1" Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//' | grep -qx "$2" || fail "$(basename "$1") does not depend on $2"; }
for d in adduser libsqlite3-0 libpq5 libsystemd0 libssl3 zlib1g libisal2 libpugixml1v5; do depends "$SERVER" "$d"; done
for d in libqt6widgets6 libqt6printsupport6 qt6-qpa-plugins; do depends "$CLIENT" "$d"; done
dpkg-deb -f "$SERVER" Depends | grep -qi 'qt6' && fail "the server package depends on Qt"
for s in postinst prerm postrm conffiles; do
  dpkg-deb -I "$SERVER" "$s" >/dev/null || fail "vvserver has no $s"
done
dpkg-deb -I "$CLIENT" conffiles | grep -qx /etc/qlnb/QVCONFIG.ini || fail "qlnb's settings are no conffile"

# The units, with their programs taken from the unpacked package.
mkdir -p "$WORK/root" "$WORK/units"
dpkg-deb -x "$SERVER" "$WORK/root"
dpkg-deb -x "$CLIENT" "$WORK/root"
for u in vvserver.service vvserver-backup.service vvserver-backup.timer; do
  sed "s|/usr/bin/|$WORK/root/usr/bin/|g" "$WORK/root/lib/systemd/system/$u" >"$WORK/units/$u"
done
systemd-analyze verify "$WORK/units/vvserver.service" "$WORK/units/vvserver-backup.service" \
  "$WORK/units/vvserver-backup.timer" || fail "systemd-analyze verify refuses a unit"

# The packaged server starts from the packaged settings.
"$WORK/root/usr/bin/vvadmin" init "$WORK/county.db" >/dev/null
PORT=$(( 20000 + RANDOM % 10000 ))
sed -e "s|/var/lib/vvserver/county.db|$WORK/county.db|; s|/usr/share/vvserver/|$WORK/root/usr/share/vvserver/|" \
    -e "s|^listen=.*|listen=127.0.0.1|; s|^port=.*|port=$PORT|" \
    "$WORK/root/etc/vvserver/vvserver.ini" >"$WORK/vvserver.ini"
"$WORK/root/usr/bin/vvserver" --config "$WORK/vvserver.ini" 2>"$WORK/server.log" &
PID=$!
for _ in $(seq 100); do grep -q 'listening on' "$WORK/server.log" && break; sleep 0.1; done
kill -TERM "$PID"; wait "$PID" || true
grep -q "listening on 127.0.0.1:$PORT" "$WORK/server.log" || { cat "$WORK/server.log"; fail "the packaged server did not start"; }
"$WORK/root/usr/bin/vvadmin" --help | grep -q 'backup DB FOLDER' || fail "the packaged vvadmin lacks backup"
echo "check-packages: $(basename "$SERVER") and $(basename "$CLIENT") are sound"
