#!/usr/bin/env bash
# Fetches SQLite's Windows build (the NuGet package SQLite, at the version pinned
# in scripts/sqlite/sqlite.csproj) with `dotnet restore` into NuGet's package
# folder, and prints the package's folder, which CMake takes as KESTRO_SQLITE.
# A second run finds it there and fetches nothing.
#   usage: scripts/fetch-sqlite.sh
set -euo pipefail
here="$(cd "$(dirname "$0")/sqlite" && pwd)"
export DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1
version="$(sed -n 's/.*Include="SQLite" Version="\[\([0-9.]*\)\]".*/\1/p' "$here/sqlite.csproj")"
[ -n "$version" ] || { echo "no pinned version in $here/sqlite.csproj" >&2; exit 1; }
packages="${NUGET_PACKAGES:-$HOME/.nuget/packages}"
pkg="$packages/sqlite/$version"
dll="$pkg/runtimes/win-x64/native/e_sqlite3.dll"
if [ ! -f "$dll" ]; then
  command -v dotnet >/dev/null || { echo "dotnet is needed to fetch SQLite" >&2; exit 1; }
  # Restored from a copy, so no obj/ folder lands in the source tree.
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  cp "$here/sqlite.csproj" "$work/"
  dotnet restore "$work/sqlite.csproj" --packages "$packages" >"$work/restore.log" 2>&1 ||
    { cat "$work/restore.log" >&2; exit 1; }
fi
[ -f "$dll" ] || { echo "SQLite's e_sqlite3.dll is not in $pkg" >&2; exit 1; }
echo "$pkg"
