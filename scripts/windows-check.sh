#!/usr/bin/env bash
# Cross-builds the Windows program with mingw-w64 into build-windows/ (the window
# over WebView2 in bin/, kestro-pos-cli, the unit tests of the host, the code pages
# and base64, and the Wine suite's test copy beside the runtime double in
# wine-test/), runs the unit tests and the CLI's test table under Wine against
# printers on loopback, then the window's Wine suite (tests/wine/) under Xvfb.
#   usage: scripts/windows-check.sh LINUX_BUILD_DIR
# LINUX_BUILD_DIR gives the build machine's kestro-icon-embed and the CLI's test
# table (tests/integration/cli_test), which runs there against the Windows CLI.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
linux_build="$(cd "${1:?usage: windows-check.sh LINUX_BUILD_DIR}" && pwd)"
[ -x "$linux_build/tests/integration/cli_test" ] ||
  { echo "FAIL no CLI test table in $linux_build (cmake --build $linux_build --target cli_test)"; exit 1; }
"$root/scripts/install-deps.sh" windows >/dev/null

sdk="$("$root/scripts/fetch-webview2-sdk.sh")"
sqlite="$("$root/scripts/fetch-sqlite.sh")"
# A test build: the scan pinned to loopback and a certificate of its own pinned for
# the POS origin's host (the Wine suite checks that only that host accepts it).
# Tests on: in a cross-build those are the unit tests run below.
mkdir -p "$root/build-windows"
cert="$root/build-windows/test-cert.pem"
[ -s "$cert" ] || openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -keyout /dev/null -out "$cert" \
  -subj /CN=pos.kestro.example -addext subjectAltName=DNS:pos.kestro.example 2>/dev/null
cmake -S "$root" -B "$root/build-windows" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DKESTRO_BUILD_TOOLS=OFF -DKESTRO_BUILD_TESTS=ON -DKESTRO_WERROR=ON -DKESTRO_SCAN_SUBNET=127.0.0 \
  -DKESTRO_WEBVIEW2_SDK="$sdk" -DKESTRO_SQLITE="$sqlite" -DKESTRO_ICON_EMBED="$linux_build/tools/icon-gen/kestro-icon-embed" \
  -DKESTRO_TRUSTED_CERT="$cert" -DKESTRO_WEBVIEW2_DOUBLE=ON >/dev/null
cmake --build "$root/build-windows" -j "$(nproc)"

# The program needs nothing but Windows' own DLLs (the C++ runtime is linked in)
# and SQLite's e_sqlite3.dll beside it; WebView2Loader.dll is loaded by full path
# at run time, beside it in bin/.
imports="$(x86_64-w64-mingw32-objdump -p "$root/build-windows/bin/kestro-pos.exe" | sed -n 's/^\s*DLL Name: //p')"
for dll in $imports; do
  case "${dll,,}" in
    kernel32.dll | user32.dll | gdi32.dll | ole32.dll | shell32.dll | shlwapi.dll | ws2_32.dll | mswsock.dll | \
      msvcrt.dll | advapi32.dll | oleaut32.dll | comctl32.dll | winspool.drv | iphlpapi.dll | e_sqlite3.dll) ;;
    *) echo "FAIL kestro-pos.exe imports $dll"; exit 1 ;;
  esac
done
[ -f "$root/build-windows/bin/WebView2Loader.dll" ] || { echo "FAIL no WebView2Loader.dll in bin/"; exit 1; }
[ -f "$root/build-windows/bin/e_sqlite3.dll" ] || { echo "FAIL no e_sqlite3.dll in bin/"; exit 1; }
echo "PASS kestro-pos.exe imports only system DLLs: $(echo $imports)"

# Functions newer than Windows 10 1507 are found at run time: imported by name,
# one stops the program on an older Windows before any message of ours.
late_list="$root/config/windows/late-functions.txt"
late_imports() {  # the listed functions that the program $1 imports by name
  x86_64-w64-mingw32-objdump -p "$1" | awk '/DLL Name:/ { in_dll = 1; next } in_dll && NF >= 3 && $1 ~ /^[0-9a-f]+$/ { print $NF }' |
    grep -Fx -f <(grep -v '^#' "$late_list" | sed '/^$/d') || true
}
late="$(late_imports "$root/build-windows/bin/kestro-pos.exe")"
[ -z "$late" ] || { echo "FAIL kestro-pos.exe imports functions newer than Windows 10 1507: $(echo $late)"; exit 1; }
# The check itself: a probe that imports one listed function must fail it.
probe_dir="$(mktemp -d)"
printf '#include <windows.h>\nint main() { return (int)GetDpiForWindow(GetDesktopWindow()); }\n' >"$probe_dir/probe.c"
x86_64-w64-mingw32-gcc -D_WIN32_WINNT=0x0A00 -o "$probe_dir/probe.exe" "$probe_dir/probe.c" -luser32
probe_late="$(late_imports "$probe_dir/probe.exe")"
rm -rf "$probe_dir"
[ "$probe_late" = GetDpiForWindow ] || { echo "FAIL the import check misses GetDpiForWindow in a probe"; exit 1; }
echo "PASS kestro-pos.exe imports nothing newer than Windows 10 1507 (a probe importing GetDpiForWindow fails)"

work="$(mktemp -d)"
export WINEPREFIX="$work/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine="$(command -v wine64 || command -v wine)"
trap 'wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT

passed=0 failed=0
for unit in host code_page base64; do
  if timeout 300 "$wine" "$root/build-windows/tests/${unit}_test.exe" >"$work/${unit}_test.log" 2>&1; then
    passed=$((passed + 1)); echo "PASS $unit unit tests: $(grep -a 'PASSED' "$work/${unit}_test.log" | tr -d '\r')"
  else
    failed=$((failed + 1)); echo "FAIL $unit unit tests:"
    tr -d '\r' <"$work/${unit}_test.log" | grep -a -B3 -A12 'FAILED\|Failure' | head -60
  fi
done

# The CLI: the native CLI test table (tests/integration/cli_test.cpp) with the Windows
# kestro-pos-cli.exe in the place of the Linux one, against the same loopback printers and a
# CUPS scheduler of each case's own, which Wine's spooler hands the queue jobs to (Winsock,
# APPDATA, UTF-8 arguments, binary stdin, the page's byte and code-page jobs, the spooler).
# Under Wine the CLI's APPDATA is the prefix's, which the table empties before each case.
appdata="$(find "$WINEPREFIX/drive_c/users" -mindepth 3 -maxdepth 3 -path '*/AppData/Roaming' ! -path '*/Public/*' | head -1)"
status=0
KESTRO_CLI_COMMAND="$wine $root/build-windows/tools/kestro-pos-cli.exe" KESTRO_CLI_APPDATA="$appdata" \
  timeout 900 "$linux_build/tests/integration/cli_test" >"$work/cli_test.log" 2>&1 || status=$?
sed -n -e 's/^\[       OK \] \(.*\) (.*/PASS CLI under Wine: \1/p' \
  -e 's/^\[  SKIPPED \] \(.*\) (.*/SKIP CLI under Wine: \1 (the same code on both systems: checked on Linux)/p' \
  "$work/cli_test.log"
passed=$((passed + $(grep -ac '^\[       OK \]' "$work/cli_test.log" || true)))
if [ "$status" -ne 0 ]; then
  failed=$((failed + 1)); echo "FAIL the CLI test table under Wine (exit status $status):"
  grep -a -B3 -A12 'FAILED\|Failure' "$work/cli_test.log" | head -80
fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]

# The window, over the WebView2 runtime double, one Wine prefix per case.
python3 "$root/tests/wine/wine_test.py" "$root/build-windows" "$cert"
