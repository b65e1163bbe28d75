#!/usr/bin/env bash
# Fetches the WebView2 SDK (the NuGet package Microsoft.Web.WebView2, at the
# version pinned in scripts/webview2-sdk/webview2-sdk.csproj) with `dotnet restore`
# into NuGet's package folder, and prints the package's folder, which CMake
# takes as KESTRO_WEBVIEW2_SDK. A second run finds it there and fetches nothing.
#   usage: scripts/fetch-webview2-sdk.sh
set -euo pipefail
here="$(cd "$(dirname "$0")/webview2-sdk" && pwd)"
export DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1
version="$(sed -n 's/.*Include="Microsoft.Web.WebView2" Version="\[\([0-9.]*\)\]".*/\1/p' "$here/webview2-sdk.csproj")"
[ -n "$version" ] || { echo "no pinned version in $here/webview2-sdk.csproj" >&2; exit 1; }
packages="${NUGET_PACKAGES:-$HOME/.nuget/packages}"
sdk="$packages/microsoft.web.webview2/$version"
if [ ! -f "$sdk/build/native/include/WebView2.h" ] || [ ! -f "$sdk/runtimes/win-x64/native/WebView2Loader.dll" ]; then
  command -v dotnet >/dev/null || { echo "dotnet is needed to fetch the WebView2 SDK" >&2; exit 1; }
  # Restored from a copy, so no obj/ folder lands in the source tree.
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  cp "$here/webview2-sdk.csproj" "$work/"
  dotnet restore "$work/webview2-sdk.csproj" --packages "$packages" >"$work/restore.log" 2>&1 ||
    { cat "$work/restore.log" >&2; exit 1; }
fi
[ -f "$sdk/build/native/include/WebView2.h" ] || { echo "the WebView2 SDK is not in $sdk" >&2; exit 1; }
echo "$sdk"
