#!/usr/bin/env bash
# Installs the receipt encoder the demo page builds its receipt with, from the
# npm registry, as pinned in tools/demo/package-lock.json, into DIR/node_modules.
# The demo's server hands its browser build to the page; the page fetches
# nothing from the internet. Run again only when the lock file changed.
#   usage: setup-encoder.sh DIR
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
dir="${1:?usage: setup-encoder.sh DIR}"
mkdir -p "$dir"
bundle="$dir/node_modules/@point-of-sale/receipt-printer-encoder/dist/receipt-printer-encoder.esm.js"
if [ -f "$bundle" ] && cmp -s "$here/package-lock.json" "$dir/package-lock.json"; then
  exit 0
fi
cp "$here/package.json" "$here/package-lock.json" "$dir/"
(cd "$dir" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error >/dev/null)
[ -f "$bundle" ] || { echo "setup-encoder: $bundle is missing after npm ci" >&2; exit 1; }
