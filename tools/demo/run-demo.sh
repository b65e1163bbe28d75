#!/usr/bin/env bash
# The demo: a build of the shell whose POS origin is https://127.0.0.1:8443,
# that origin served from tools/demo, and virtual printers (caja, cocina, and a
# third one set to cp858 instead of UTF-8). With no display it
# runs under Xvfb, takes a screenshot and says where it is.
# Without a display the page also runs the whole demo by itself (scan, save two
# printers, their status, the test page, the ticket of its text box on caja, one on
# cocina, the drawer) before a screenshot of the whole page, receipts included.
#   DEMO_OUT (default out/demo)  DEMO_SECONDS (no display: longest wait for the page, default 60)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
out="${DEMO_OUT:-$root/out/demo}"
origin_port=8443
# Each run starts its receipts afresh: the page counts and shows this run's jobs only.
rm -rf "$out/receipts"
mkdir -p "$out/receipts" "$out/appdata"

# A certificate for the demo origin, made once and trusted by the demo build only.
if [ ! -f "$out/cert.pem" ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=127.0.0.1" \
    -addext "subjectAltName=IP:127.0.0.1" -keyout "$out/key.pem" -out "$out/cert.pem" 2>/dev/null
fi

# The receipt encoder the page builds its receipt with, from the npm registry as
# tools/demo/package-lock.json pins it; the page gets it from the demo's server.
"$root/tools/demo/setup-encoder.sh" "$out/npm" ||
  echo "demo: the receipt encoder could not be installed; the page's receipt button will say so" >&2

cmake -S "$root" -B "$root/build-demo" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRO_BUILD_TESTS=OFF \
  -DKESTRO_POS_ORIGIN="https://127.0.0.1:$origin_port" -DKESTRO_TRUSTED_CERT="$out/cert.pem" \
  -DKESTRO_SCAN_SUBNET=127.0.0 >/dev/null
cmake --build "$root/build-demo" -j "$(nproc)"

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT

# Their state can be changed while the demo runs, for example
#   echo paper-level=out > out/demo/printer-state   (then "Actualizar estado" on the page)
rm -f "$out/printer-state"
# One program per printer, so that each tells the setup screen a serial number of its own.
for station in 10 11; do
  "$root/build-demo/tools/virtual-printer/kestro-virtual-printer" --listen "127.0.0.$station:9100" \
    --serial "KVP000$station" --out "$out/receipts" --state-file "$out/printer-state" \
    >"$out/virtual-printer-$station.log" 2>&1 &
  pids+=($!)
done
# A printer whose own table is cp858, as many restaurant printers are: UTF-8 prints wrong on it.
"$root/build-demo/tools/virtual-printer/kestro-virtual-printer" --listen 127.0.0.12:9100 --code-page cp858 \
  --model KVP-80-858 --serial KVP00012 --out "$out/receipts" >"$out/virtual-printer-cp858.log" 2>&1 &
pids+=($!)
auto=()
report="$out/report.jsonl"
rm -f "$report"
[ -n "${DISPLAY:-}" ] || auto=(--auto --report "$report")
python3 "$root/tools/demo/server.py" --listen "127.0.0.1:$origin_port" --cert "$out/cert.pem" \
  --key "$out/key.pem" --receipts "$out/receipts" --encoder "$out/npm" --code-page-printer 127.0.0.12:9100 \
  "${auto[@]}" >"$out/server.log" 2>&1 &
pids+=($!)
sleep 1
for p in "${pids[@]}"; do
  kill -0 "$p" 2>/dev/null || { echo "demo: a helper did not start; see $out/*.log" >&2; cat "$out"/*.log >&2; exit 1; }
done

# The demo keeps its own printer list, apart from the user's.
export APPDATA="$out/appdata"
shell="$root/build-demo/src/kestro-pos/kestro-pos"
echo "Demo POS origin: https://127.0.0.1:$origin_port/  ·  virtual printers: 127.0.0.10:9100 (caja), 127.0.0.11:9100 (cocina), 127.0.0.12:9100 (cp858)"
echo "Receipts drawn by the virtual printers: $out/receipts"
echo "Printer state: write words such as 'paper-level=near-end cover-open' to $out/printer-state"
echo "Job log of the shell: $out/appdata/KestroPOS/logs/kestro-pos.log"
if [ -n "${DISPLAY:-}" ]; then
  "$shell"
else
  shot="$out/screenshot.png"
  # The screen is tall enough for the whole page: once the page has run the demo,
  # the window is made as tall as the page it reported, and the shot is of it.
  # Xvfb has no GPU: with compositing on, the web view draws nothing a screenshot can read.
  WEBKIT_DISABLE_COMPOSITING_MODE=1 xvfb-run -a -s "-screen 0 1600x2600x24" bash -c '
    "$1" & shell=$!
    for _ in $(seq $(( $2 * 5 ))); do [ -s "$4" ] && break; sleep 0.2; done
    height=$(python3 -c "import json,sys; print(min(int(json.loads(open(sys.argv[1]).readline())[\"page\"][\"height\"]), 2600))" "$4" 2>/dev/null || echo 800)
    window=$(xdotool search --onlyvisible --pid $shell 2>/dev/null | head -n1)
    if [ -n "$window" ]; then
      xdotool windowmove "$window" 0 0 windowsize "$window" 1280 "$height"
      sleep 2
      import -window "$window" "$3"
    else
      import -window root "$3"
    fi
    kill $shell; wait $shell 2>/dev/null || true' _ "$shell" "${DEMO_SECONDS:-60}" "$shot" "$report"
  echo "No display here: the window ran under Xvfb and the page ran the demo by itself."
  if [ -s "$report" ]; then
    python3 -c 'import json,sys
for r in json.loads(open(sys.argv[1]).readline())["results"]:
    print(("  ok   " if r["ok"] else "  err  ") + r["what"] + ": " + json.dumps(r["value"], ensure_ascii=False))' "$report"
  fi
  echo "Screenshot: $shot"
fi
