#!/usr/bin/env bash
# Installs the Debian 12 (bookworm) packages one use of this repository needs.
#   usage: scripts/install-deps.sh [GROUP...]
#     build    build the shell, the tools and the .deb packages (what a restaurant's build needs)
#     demo     build, and run the demo (./run.sh)
#     tests    demo, and build and run every test and benchmark (./run-tests.sh, CI); the default
#     windows  tests, and the Windows cross-build, its installer and the Wine suite
set -euo pipefail
build=(
  cmake ninja-build g++ pkg-config
  libasio-dev nlohmann-json3-dev libsqlite3-dev libwebkit2gtk-4.1-dev libcairo2-dev libpng-dev libpango1.0-dev libzint-dev
  libfontconfig-dev fonts-dejavu-core dpkg-dev file
)
# The demo's origin gets a certificate of its own; its page is served by Python and gets its
# receipt encoder from the npm registry; without a display the window runs under Xvfb.
demo=(openssl python3 npm xvfb xauth xdotool imagemagick dbus-daemon)
tests=(
  git libgtest-dev libgmock-dev libbenchmark-dev clang-format clang-tidy
  zbar-tools x11-utils nodejs node-typescript lintian
  chromium iproute2 util-linux
  clang libclang-rt-14-dev
)
# googletest brings the sources the cross-built unit tests compile gtest from; wine the
# wineserver command the Wine suite ends each prefix with; wixl, msitools and osslsigncode
# make, read and sign the installer. The WebView2 SDK comes from NuGet
# (scripts/fetch-webview2-sdk.sh needs dotnet).
windows=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64 googletest wixl msitools osslsigncode)

[ $# -gt 0 ] || set -- tests
packages=()
for group in "$@"; do
  case "$group" in
    build) packages+=("${build[@]}") ;;
    demo) packages+=("${build[@]}" "${demo[@]}") ;;
    tests) packages+=("${build[@]}" "${demo[@]}" "${tests[@]}") ;;
    windows) packages+=("${build[@]}" "${demo[@]}" "${tests[@]}" "${windows[@]}") ;;
    *) echo "install-deps.sh: unknown group $group (known: build demo tests windows)" >&2; exit 2 ;;
  esac
done
# The system printer queues: libcups to build against, and a CUPS scheduler, its
# admin tools and backends for the tests' own schedulers. Without recommends, so no
# mDNS daemon comes along to advertise anything.
quiet_packages=(libcups2-dev cups-daemon cups-client cups)
missing=()
for p in "${packages[@]}"; do
  if [ "$p" = npm ]; then
    # Some images bring a Node.js build that has npm inside and conflicts with Debian's npm.
    command -v npm >/dev/null 2>&1 || missing+=(npm)
  elif ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
quiet_missing=()
for p in "${quiet_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || quiet_missing+=("$p")
done
if [ $((${#missing[@]} + ${#quiet_missing[@]})) -gt 0 ]; then
  # Each package once, in the order first named.
  [ ${#missing[@]} -eq 0 ] || mapfile -t missing < <(printf '%s\n' "${missing[@]}" | awk '!seen[$0]++')
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update
  [ ${#missing[@]} -eq 0 ] || DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y "${missing[@]}"
  [ ${#quiet_missing[@]} -eq 0 ] ||
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y --no-install-recommends "${quiet_missing[@]}"
fi
