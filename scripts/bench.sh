#!/usr/bin/env bash
# Builds the release configuration and runs the benchmarks.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZANDREL_BUILD_TESTS=OFF -DZANDREL_BUILD_BENCH=ON \
      -DZANDREL_BUILD_LAUNCHER=OFF
cmake --build build/bench -j "$(nproc)" --target bridge_bench
build/bench/bench/bridge_bench "$@"
