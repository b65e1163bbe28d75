#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
set -euo pipefail
packages=(
  cmake ninja-build g++ pkg-config git
  libasio-dev nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev clang-format
  libwebkit2gtk-4.1-dev libcairo2-dev libpango1.0-dev libfontconfig-dev
  xvfb xauth x11-utils xdotool imagemagick openssl python3 fonts-dejavu-core
  nodejs npm node-typescript dpkg-dev file lintian
  wixl msitools osslsigncode
  chromium iproute2 util-linux
  clang libclang-rt-14-dev
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y "${missing[@]}"
fi
