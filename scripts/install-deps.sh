#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need.
#   usage: scripts/install-deps.sh            the Linux build, its tests and the demo
#          scripts/install-deps.sh windows    also the Windows cross-build and Wine
set -euo pipefail
packages=(
  cmake ninja-build g++ pkg-config git
  libasio-dev nlohmann-json3-dev libsqlite3-dev libgtest-dev libgmock-dev libbenchmark-dev clang-format
  libwebkit2gtk-4.1-dev libcairo2-dev libpng-dev libpango1.0-dev libzint-dev zbar-tools libfontconfig-dev
  xvfb xauth x11-utils xdotool imagemagick openssl python3 fonts-dejavu-core
  nodejs node-typescript dpkg-dev file lintian
  wixl msitools osslsigncode
  chromium iproute2 util-linux
  clang libclang-rt-14-dev
)
for group in "$@"; do
  case "$group" in
    # googletest brings the sources the cross-built unit tests compile gtest from;
    # wine the wineserver command the Wine suite ends each prefix with. The WebView2
    # SDK and SQLite's Windows build come from NuGet (scripts/fetch-webview2-sdk.sh and
    # scripts/fetch-sqlite.sh need dotnet).
    windows) packages+=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64 googletest) ;;
    *) echo "install-deps.sh: unknown group $group (known: windows)" >&2; exit 2 ;;
  esac
done
# The system printer queues: libcups to build against, and a CUPS scheduler, its
# admin tools and backends for the tests' own schedulers. Without recommends, so no
# mDNS daemon comes along to advertise anything.
quiet_packages=(libcups2-dev cups-daemon cups-client cups)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
quiet_missing=()
for p in "${quiet_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || quiet_missing+=("$p")
done
# Some images bring a Node.js build that has npm inside and conflicts with Debian's npm.
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ $((${#missing[@]} + ${#quiet_missing[@]})) -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update
  [ ${#missing[@]} -eq 0 ] || DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y "${missing[@]}"
  [ ${#quiet_missing[@]} -eq 0 ] ||
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y --no-install-recommends "${quiet_missing[@]}"
fi
