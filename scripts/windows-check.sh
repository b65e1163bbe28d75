#!/usr/bin/env bash
# Cross-builds the Windows program with mingw-w64 into build-windows/ (the window
# over WebView2 in bin/, kestro-pos-cli, the unit tests of the host, the code pages
# and base64, and the Wine suite's test copy beside the runtime double in
# wine-test/), runs the unit tests and the CLI under Wine against virtual printers
# on loopback (Winsock, APPDATA, UTF-8 arguments, binary stdin, the page's byte and
# code-page jobs), then the window's Wine suite (tests/wine/) under Xvfb.
#   usage: scripts/windows-check.sh LINUX_BUILD_DIR
# LINUX_BUILD_DIR gives the build machine's kestro-virtual-printer, kestro-pos-cli
# and kestro-icon-embed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
linux_build="$(cd "${1:?usage: windows-check.sh LINUX_BUILD_DIR}" && pwd)"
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
"$linux_build/tools/virtual-printer/kestro-virtual-printer" --listen 127.0.0.70:9100 --out "$work/out" \
  >"$work/printer.log" 2>&1 &
printer=$!
# The byte-exact and code-page jobs, on a port the scan does not look at: .71 takes them
# from Windows, .72 the same jobs from Linux.
"$linux_build/tools/virtual-printer/kestro-virtual-printer" --listen 127.0.0.71:9101 --listen 127.0.0.72:9101 \
  --out "$work/out" >"$work/printer-jobs.log" 2>&1 &
jobs_printer=$!
# A USB printer behind the system's queue: a CUPS scheduler of this check's own, on a Unix
# socket only (no port, no browsing, no sharing), whose raw queue hands its jobs to a virtual
# printer on .73. Wine's spooler gives Windows programs the queues of the CUPS that
# CUPS_SERVER names, so the Windows program's spooler path ends there. Started before the
# first Wine program, so the prefix lists the queue from the start.
"$linux_build/tools/virtual-printer/kestro-virtual-printer" --listen 127.0.0.73:9101 --out "$work/out" \
  >"$work/printer-usb.log" 2>&1 &
usb_printer=$!
cups="$work/cups"
mkdir -p "$cups/spool" "$cups/cache" "$cups/state" "$cups/tmp" "$cups/log"
chmod 755 "$work" "$cups"
chmod 1777 "$cups/tmp"
printf '%s\n' "Listen $cups/cups.sock" "Browsing No" "BrowseLocalProtocols none" "DefaultShared No" \
  "WebInterface No" "<Location />" "  Order allow,deny" "  Allow all" "</Location>" >"$cups/cupsd.conf"
printf '%s\n' "ServerRoot $cups" "RequestRoot $cups/spool" "CacheDir $cups/cache" "StateDir $cups/state" \
  "TempDir $cups/tmp" "ErrorLog $cups/log/error_log" "AccessLog $cups/log/access_log" \
  "PageLog $cups/log/page_log" "FileDevice No" >"$cups/cups-files.conf"
/usr/sbin/cupsd -f -c "$cups/cupsd.conf" -s "$cups/cups-files.conf" &
cupsd=$!
trap 'kill $printer $jobs_printer $usb_printer $cupsd 2>/dev/null; wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT
export CUPS_SERVER="$cups/cups.sock"
for _ in $(seq 100); do [ -S "$CUPS_SERVER" ] && break; sleep 0.1; done
/usr/sbin/lpadmin -p Caja -E -v socket://127.0.0.73:9101 -m raw 2>/dev/null
/usr/sbin/lpadmin -d Caja
sleep 0.5

passed=0 failed=0
for unit in host code_page base64; do
  if timeout 300 "$wine" "$root/build-windows/tests/${unit}_test.exe" >"$work/${unit}_test.log" 2>&1; then
    passed=$((passed + 1)); echo "PASS $unit unit tests: $(grep -a 'PASSED' "$work/${unit}_test.log" | tr -d '\r')"
  else
    failed=$((failed + 1)); echo "FAIL $unit unit tests:"
    tr -d '\r' <"$work/${unit}_test.log" | grep -a -B3 -A12 'FAILED\|Failure' | head -60
  fi
done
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

# Jobs as the page's `bytes` and `encoding` make them. Every byte value arrives unchanged,
# and each code page converts to the same bytes as on Linux.
all_bytes="$(python3 -c 'import base64; print(base64.b64encode(bytes(range(256))).decode())')"
expect "print_to_ip with bytes" '{"ok":"Impreso OK en 127.0.0.71:9101"}' \
  print_to_ip "{\"bytes\":\"$all_bytes\",\"ip\":\"127.0.0.71\",\"port\":9101}"
expect "print_ticket with bytes" '{"ok":"Impreso OK en Caja (127.0.0.70)"}' \
  print_ticket "{\"bytes\":\"$all_bytes\",\"role\":\"caja\"}"
text='Café ñ Ñ ¿¡ áéíóú ü € ☃ 😀\n'
pages=(cp437 cp850 cp858 cp1252 iso-8859-15)
for page in "${pages[@]}"; do
  expect "print_to_ip with encoding $page" '{"ok":"Impreso OK en 127.0.0.71:9101"}' \
    print_to_ip "{\"text\":\"$text\",\"encoding\":\"$page\",\"ip\":\"127.0.0.71\",\"port\":9101}"
  "$linux_build/tools/kestro-pos-cli" print_to_ip \
    "{\"text\":\"$text\",\"encoding\":\"$page\",\"ip\":\"127.0.0.72\",\"port\":9101}" >/dev/null
done
refused() {  # refused COMMAND KEY REASON ARGS
  expect "$1 refuses: $3" "{\"err\":\"invalid args \`$2\` for command \`$1\`: $3\"}" "$1" "$4"
}
names='cp437, cp850, cp858, cp1252, iso-8859-15'
refused print_to_ip bytes 'give exactly one of `text` and `bytes`, not both' \
  '{"text":"x","bytes":"eA==","ip":"127.0.0.71","port":9101}'
refused print_ticket bytes 'not standard base64 (RFC 4648, padding required)' '{"bytes":"eA","role":"caja"}'
refused print_ticket encoding "unknown code page \\\"CP858\\\", expected one of $names" \
  '{"text":"x","encoding":"CP858","role":"caja"}'
refused print_to_ip encoding "applies only to \`text\`, not to \`bytes\`; with \`text\` expected one of $names" \
  '{"bytes":"eA==","encoding":"cp858","ip":"127.0.0.71","port":9101}'
sleep 0.5
if python3 - "$work/out" "${#pages[@]}" <<'PY'
import pathlib, sys
out, pages = pathlib.Path(sys.argv[1]), int(sys.argv[2])
windows = sorted((out / "127.0.0.71_9101").glob("job-*.bin"))
linux = sorted((out / "127.0.0.72_9101").glob("job-*.bin"))
ticket = sorted((out / "127.0.0.70_9100").glob("job-*.bin"))
assert len(windows) == 1 + pages and len(linux) == pages, (windows, linux)
assert windows[0].read_bytes() == bytes(range(256)), "print_to_ip bytes"
assert any(t.read_bytes() == bytes(range(256)) for t in ticket), "print_ticket bytes"
for w, l in zip(windows[1:], linux):
    assert w.read_bytes() == l.read_bytes(), (w, l)
# cp858, the third: ESC t 19, the letters and the euro in its bytes, '?' for what it lacks.
body = "Café ñ Ñ ¿¡ áéíóú ü € ".encode("cp858") + b"? ?\n"
assert windows[3].read_bytes() == b"\x1b\x40\x1b\x74\x13" + body + b"\x1b\x64\x03\x1d\x56\x01", windows[3]
PY
then passed=$((passed + 1)); echo "PASS the jobs' bytes on the wire"
else failed=$((failed + 1)); echo "FAIL the jobs' bytes on the wire"; fi

# The spooler path: OpenPrinterW, StartDocPrinterW with RAW, WritePrinter, EndDocPrinter, and
# EnumPrintersW for the list, all through Wine's spooler to the check's CUPS queue.
if ss -ltnup 2>/dev/null | grep -q "pid=$cupsd,"; then
  failed=$((failed + 1)); echo "FAIL the check's CUPS listens on a network port"
fi
queues="$(timeout 120 "$wine" "$root/build-windows/tools/kestro-pos-cli.exe" list_system_printers </dev/null 2>/dev/null || true)"
queue="$(python3 -c 'import json, sys
names = [q["name"] for q in json.loads(sys.argv[1])["ok"]]
print(next(n for n in names if n.split(":")[-1] == "Caja"))' "$queues" 2>/dev/null || true)"
if [ -n "$queue" ]; then passed=$((passed + 1)); echo "PASS list_system_printers lists the CUPS queue as $queue"
else failed=$((failed + 1)); echo "FAIL list_system_printers: $queues"; fi
queue_json="$(python3 -c 'import json, sys; print(json.dumps(sys.argv[1]))' "${queue:-Caja}")"
expect "print_to_queue with bytes through the spooler" "{\"ok\":\"Impreso OK en ${queue:-Caja}\"}" \
  print_to_queue "{\"bytes\":\"$all_bytes\",\"queue\":$queue_json}"
expect "print_to_queue names a missing queue" '{"err":"Error: La cola Nada no existe"}' \
  print_to_queue '{"text":"x","queue":"Nada"}'
# CUPS hands the job on after the spooler's part is over: wait for it to land.
for _ in $(seq 100); do ls "$work"/out/127.0.0.73_9101/job-*.bin >/dev/null 2>&1 && break; sleep 0.1; done
sleep 0.5
if python3 - "$work/out" <<'PY'
import pathlib, sys
jobs = sorted((pathlib.Path(sys.argv[1]) / "127.0.0.73_9101").glob("job-*.bin"))
assert len(jobs) == 1 and jobs[0].read_bytes() == bytes(range(256)), jobs
PY
then passed=$((passed + 1)); echo "PASS every byte value reached the USB printer through the spooler"
else failed=$((failed + 1)); echo "FAIL the spooler job's bytes: $(ls "$work"/out/127.0.0.73_9101 2>&1)"; fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]

# The window, over the WebView2 runtime double, one Wine prefix per case.
python3 "$root/tests/wine/wine_test.py" "$root/build-windows" "$cert"
