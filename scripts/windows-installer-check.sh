#!/usr/bin/env bash
# Builds the Windows installer of a Windows build (1.0.0) and of a test build numbered
# 1.0.1 configured the same way, then installs, repairs, upgrades, downgrades and
# removes them under Wine, each case in a fresh Wine prefix (tests/installer/msi_test.py).
#   usage: scripts/windows-installer-check.sh WINDOWS_BUILD_DIR [CASE...]
#          (the folder scripts/windows-check.sh configured and built)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:?usage: windows-installer-check.sh WINDOWS_BUILD_DIR [CASE...]}" && pwd)"
shift
for tool in wixl msiinfo msiextract osslsigncode openssl x86_64-w64-mingw32-windres wineserver; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/install-deps.sh windows" >&2; exit 1; }
done
version="$(sed -n 's/^KESTRO_VERSION:STRING=//p' "$build/CMakeCache.txt")"
[ "$version" = 1.0.0 ] || { echo "$build is numbered ${version:-?}, not 1.0.0" >&2; exit 1; }

# The test build: every option of the given build, but another number (and without the
# window's test double, which no installer carries).
next="$build-1.0.1"
keep='KESTRO_|CMAKE_TOOLCHAIN_FILE|CMAKE_BUILD_TYPE|CMAKE_C_COMPILER_LAUNCHER|CMAKE_CXX_COMPILER_LAUNCHER'
mapfile -t options < <(sed -n -E "s/^(($keep)[A-Z0-9_]*):[A-Z]+=(.*)\$/-D\\1=\\3/p" "$build/CMakeCache.txt" |
  grep -v -E '^-DKESTRO_(VERSION|MSI_[A-Z0-9_]+|WEBVIEW2_DOUBLE)=')
cmake -S "$root" -B "$next" -G Ninja "${options[@]}" -DKESTRO_VERSION=1.0.1 >/dev/null
cmake --build "$build" -j "$(nproc)"
cmake --build "$next" -j "$(nproc)"

cmake --build "$build" --target msi
cmake --build "$next" --target msi
python3 "$root/tests/installer/msi_test.py" "$build/kestro-pos-1.0.0-x64.msi" "$next/kestro-pos-1.0.1-x64.msi" "$@"
