#!/usr/bin/env bash
# Sets up this machine, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh tests
# The scan is pinned to loopback: tests never probe a real network.
cmake -S . -B build -G Ninja -DKESTRO_SCAN_SUBNET=127.0.0 -DKESTRO_WERROR=ON "$@"
cmake --build build -j "$(nproc)"
ctest --test-dir build --output-on-failure -j "$(nproc)"
