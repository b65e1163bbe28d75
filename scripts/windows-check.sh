#!/usr/bin/env bash
# Cross-builds the core, kestro_host and kestro-pos-cli for Windows with
# mingw-w64, runs the host's unit tests under Wine, and runs the CLI under Wine
# against a virtual printer on loopback: the Windows side of the platform layer
# (Winsock, APPDATA, UTF-8 arguments, binary stdin) and of the host keeps working.
#   usage: scripts/windows-check.sh LINUX_BUILD_DIR   (for its kestro-virtual-printer)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
linux_build="$(cd "${1:?usage: windows-check.sh LINUX_BUILD_DIR}" && pwd)"
"$root/scripts/install-deps.sh" windows >/dev/null

# Tests on: in a cross-build that is the host's unit tests alone.
cmake -S "$root" -B "$root/build-windows" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DKESTRO_BUILD_WINDOW=OFF -DKESTRO_BUILD_TOOLS=OFF -DKESTRO_BUILD_TESTS=ON -DKESTRO_WERROR=ON \
  -DKESTRO_SCAN_SUBNET=127.0.0 >/dev/null
cmake --build "$root/build-windows" -j "$(nproc)"

work="$(mktemp -d)"
export WINEPREFIX="$work/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine="$(command -v wine64 || command -v wine)"
"$linux_build/tools/virtual-printer/kestro-virtual-printer" --listen 127.0.0.70:9100 --out "$work/out" \
  >"$work/printer.log" 2>&1 &
printer=$!
trap 'kill $printer 2>/dev/null; wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT
sleep 0.5

passed=0 failed=0
if timeout 300 "$wine" "$root/build-windows/tests/host_test.exe" >"$work/host_test.log" 2>&1; then
  passed=$((passed + 1)); echo "PASS host unit tests: $(grep -a 'PASSED' "$work/host_test.log" | tr -d '\r')"
else
  failed=$((failed + 1)); echo "FAIL host unit tests:"; tr -d '\r' <"$work/host_test.log" | grep -a -B3 -A12 'FAILED\|Failure' | head -60
fi
expect() {  # expect WHAT EXPECTED ARGS...
  local what=$1 expected=$2; shift 2
  local got
  got="$(timeout 120 "$wine" "$root/build-windows/tools/kestro-pos-cli.exe" "$@" </dev/null 2>/dev/null || true)"
  if [ "$got" = "$expected" ]; then passed=$((passed + 1)); echo "PASS $what"
  else failed=$((failed + 1)); echo "FAIL $what: expected $expected, got $got"; fi
}
expect "set_printers" '{"ok":"1 impresoras configuradas"}' \
  set_printers '{"printers":[{"ip":"127.0.0.70","port":9100,"name":"Caja","role":"caja"}]}'
expect "get_printers reads the saved file" \
  '{"ok":[{"ip":"127.0.0.70","port":9100,"name":"Caja","role":"caja"}]}' get_printers
expect "print_ticket with accented text" '{"ok":"Impreso OK en Caja (127.0.0.70)"}' \
  print_ticket '{"text":"Cañas y café\n","role":"caja"}'
expect "open_drawer" '{"ok":"Cajon abierto"}' open_drawer
expect "scan finds the printer" '{"ok":["127.0.0.70"]}' scan_printers '{"port":9100}'
expect "strict address parse" '{"err":"Error: IP invalida: invalid socket address syntax"}' \
  print_to_ip '{"text":"x","ip":"127.0.0.070","port":9100}'
expect "printer_status" \
  '{"ok":{"online":true,"cover_open":false,"paper":"ok","error":false,"drawer_open":false}}' \
  printer_status '{"ip":"127.0.0.70","port":9100}'
last="$(timeout 120 "$wine" "$root/build-windows/tools/kestro-pos-cli.exe" log --lines 1 </dev/null 2>/dev/null || true)"
if [[ "$last" =~ \ printer_status\ printer=\"\"\ address=\"127\.0\.0\.70:9100\"\ bytes=12\ ms=[0-9]+\ ok\ \{\"online\":true ]]; then
  passed=$((passed + 1)); echo "PASS the job log under %APPDATA%"
else
  failed=$((failed + 1)); echo "FAIL the job log under %APPDATA%: $last"
fi
# A ticket too long for one argument comes from a file; its name is UTF-8 like every argument.
printf '{"ip":"127.0.0.70","port":9100}' >"$work/Año.json"
expect "arguments from a file with an accented name" '{"ok":"Test enviado a 127.0.0.70:9100"}' \
  print_test "@$work/Año.json"
sleep 0.5
if grep -q "Cañas y café" "$work"/out/127.0.0.70_9100/job-0001.txt 2>/dev/null; then
  passed=$((passed + 1)); echo "PASS the ticket's UTF-8 reached the printer"
else
  failed=$((failed + 1)); echo "FAIL the ticket's UTF-8 reached the printer"
fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
