#!/usr/bin/env bash
# Sets up this machine and runs the shell on a local demo POS origin with two
# virtual receipt printers (caja on 127.0.0.10, cocina on 127.0.0.11). Nothing
# leaves this machine: the origin and the printers are on loopback, and the
# scan is pinned to 127.0.0.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh demo
exec tools/demo/run-demo.sh "$@"
