#!/usr/bin/env bash
# Installs every Debian package that building, running and testing the bridge and the launcher need.
# Idempotent and non-interactive; run as root (or through sudo when it is there).
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost-dev libboost-system-dev
  nlohmann-json3-dev libsqlite3-dev sqlite3 libssl-dev libcurl4-openssl-dev
  libspdlog-dev libfmt-dev libzip-dev libudev-dev libavahi-compat-libdnssd-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  curl python3 socat zip unzip procps iproute2
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev
  wine wine64 xvfb xauth imagemagick
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
