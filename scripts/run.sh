#!/usr/bin/env bash
# Builds the bridge and starts it with its console on http://127.0.0.1:8765 (Ctrl+C stops it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZANDREL_BUILD_TESTS=OFF
cmake --build "$build" -j "$(nproc)" --target zandrel-bridge

export ZANDREL_BRIDGE_DATA_DIR="${ZANDREL_BRIDGE_DATA_DIR:-$root/build/data}"
export ZANDREL_BRIDGE_AUTO_OPEN="${ZANDREL_BRIDGE_AUTO_OPEN:-1}"
echo "Zandrel Device Bridge: console on http://127.0.0.1:${ZANDREL_BRIDGE_PORT:-8765}/ (data in $ZANDREL_BRIDGE_DATA_DIR)"
cd "$build/bridge"
exec ./zandrel-bridge
