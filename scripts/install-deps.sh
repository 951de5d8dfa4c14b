#!/usr/bin/env bash
# Installs every Debian package the build, the run and the tests need.
# Run as root (or with sudo available) on Debian 12; safe to run again.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  zlib1g-dev libisal-dev libpugixml-dev libsqlite3-dev sqlite3 libssl-dev
  libpq-dev postgresql
  libsystemd-dev systemd prometheus-cpp-dev
  dpkg-dev fakeroot lintian
  libgtest-dev libgmock-dev
  clang libclang-rt-14-dev
  qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins libqt6opengl6-dev qt6-translations-l10n
  libgl-dev libxkbcommon-dev
  fonts-wqy-zenhei
  python3-xlrd python3-olefile
  xvfb xauth imagemagick poppler-utils
  iproute2 procps
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
