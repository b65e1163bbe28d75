#!/usr/bin/env python3
"""The demo, scripted: the real window on the demo POS origin with three virtual
printers. The page scans, saves two printers, prints the test page, the ticket
of its text box and a receipt made by a receipt encoder from the npm registry
(as `bytes`) on caja, a ticket on cocina, "Café 3,00 €" twice on a printer set
to cp858 (as sent, then with `encoding`), and opens the drawer; the virtual
printers' transcripts and pictures must show exactly those jobs, the receipt's
QR code and barcode must decode from its picture, the replies must list the
newest first under their own numbers, and the screenshot, the window made as
tall as the page, shows the receipts.

usage: demo_test.py STATE_JSON ARTEFACTS VIRTUAL_PRINTER SOURCE_DIR
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from harness import Desktop, Shell  # noqa: E402
from kestro_testing.cases import END_JOB, INIT, job_bytes  # noqa: E402
from kestro_testing.checks import check, check_eq, wait_until  # noqa: E402
from kestro_testing.net import free_port_on  # noqa: E402
from kestro_testing.x11 import Display, x_tool  # noqa: E402

STATIONS = ("127.0.0.10", "127.0.0.11")
CP858_PRINTER = "127.0.0.12"


def first_report(path, timeout):
    wait_until("a report from the demo page", lambda: os.path.exists(path) and os.path.getsize(path) > 0,
               timeout, 0.2)
    with open(path) as f:
        return json.loads(f.readline())


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    check(head[:8] == b"\x89PNG\r\n\x1a\n", f"{path} is not a PNG")
    return int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")


def jobs_of(receipts, host, port):
    folder = os.path.join(receipts, f"{host}_{port}")
    names = sorted(n for n in os.listdir(folder) if n.endswith(".txt")) if os.path.isdir(folder) else []
    return [(open(os.path.join(folder, n), encoding="utf-8").read(), os.path.join(folder, n[:-4] + ".png"))
            for n in names]


def main():
    state_path, artefacts, virtual_printer, source = sys.argv[1:5]
    with open(state_path) as f:
        state = json.load(f)
    os.makedirs(artefacts, exist_ok=True)
    work = tempfile.mkdtemp(prefix="kestro-demo-")
    receipts, report = os.path.join(work, "receipts"), os.path.join(work, "report.jsonl")
    port = free_port_on(STATIONS + (CP858_PRINTER,))
    # The receipt encoder from the npm registry, installed once beside the e2e build.
    encoder = os.path.join(os.path.dirname(os.path.abspath(state_path)), "demo-npm")
    subprocess.run([os.path.join(source, "tools", "demo", "setup-encoder.sh"), encoder], check=True)
    procs, display, desktop, shell = [], None, None, None
    try:
        procs.append(subprocess.Popen(
            [virtual_printer, "--listen", f"{STATIONS[0]}:{port}", "--listen", f"{STATIONS[1]}:{port}",
             "--out", receipts], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        procs.append(subprocess.Popen(
            [virtual_printer, "--listen", f"{CP858_PRINTER}:{port}", "--code-page", "cp858", "--out", receipts],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        procs.append(subprocess.Popen(
            [sys.executable, os.path.join(source, "tools", "demo", "server.py"), "--listen",
             f"127.0.0.1:{state['port']}", "--cert", state["cert"], "--key", state["key"], "--receipts", receipts,
             "--printer-port", str(port), "--encoder", encoder, "--code-page-printer", f"{CP858_PRINTER}:{port}",
             "--auto", "--report", report] + (["--verbose"] if os.environ.get("DEMO_VERBOSE") else [])))
        time.sleep(0.5)
        # Tall enough for the whole page once the window is made as tall as it.
        display, desktop = Display(1600, 2600), Desktop()
        # Xvfb has no GPU: with compositing on, the web view draws nothing a screenshot can read.
        shell = Shell(state["binary"], desktop, display, extra_env={"WEBKIT_DISABLE_COMPOSITING_MODE": "1"})
        got = first_report(report, 90)
        results = {r["what"]: r for r in got["results"]}
        found = results[f"scan_printers {port}"]
        check(found["ok"], f"scan: {found}")
        check_eq([ip for ip in found["value"] if ip in STATIONS], list(STATIONS), "stations found by the scan")
        expected = {
            "set_printers": "2 impresoras configuradas",
            "print_test caja": f"Test enviado a 127.0.0.10:{port}",
            "print_ticket caja": "Impreso OK en Caja (127.0.0.10)",
            "print_ticket bytes caja": "Impreso OK en Caja (127.0.0.10)",
            "print_ticket cocina": "Impreso OK en Cocina (127.0.0.11)",
            "print_to_ip cp858 text": f"Impreso OK en {CP858_PRINTER}:{port}",
            "print_to_ip cp858 encoding": f"Impreso OK en {CP858_PRINTER}:{port}",
            "open_drawer": "Cajon abierto",
            "printer_status caja": {"online": True, "cover_open": False, "paper": "ok", "error": False,
                                    "drawer_open": False},
            "printer_status cocina": {"online": True, "cover_open": False, "paper": "ok", "error": False,
                                      "drawer_open": False},
        }
        for what, text in expected.items():
            check_eq((results[what]["ok"], results[what]["value"]), (True, text), what)
        with open(desktop.printers_file(), encoding="utf-8") as f:
            check_eq([(p["ip"], p["role"]) for p in json.load(f)],
                     [("127.0.0.10", "caja"), ("127.0.0.11", "cocina")], "printers.json")

        # Newest first, each reply under the number it got when it came.
        replies = got["replies"]
        check_eq([n for n, _ in replies], list(range(len(replies), 0, -1)), "reply numbers")
        check(len(replies) >= len(got["results"]), f"every step has its reply: {replies}")
        check(replies[0][1].startswith("open_drawer") and replies[-1][1].startswith("get_printers"),
              f"newest reply first: {replies}")

        # Give the last job time to be drawn.
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and len(jobs_of(receipts, STATIONS[0], port)) < 4:
            time.sleep(0.2)
        caja, cocina = jobs_of(receipts, STATIONS[0], port), jobs_of(receipts, STATIONS[1], port)
        cp858 = jobs_of(receipts, CP858_PRINTER, port)
        check_eq(len(caja), 4, "jobs on caja (test page, ticket, encoder receipt, drawer pulse)")
        check_eq(len(cocina), 1, "jobs on cocina (ticket)")
        check_eq(len(cp858), 2, "jobs on the cp858 printer (as sent, with encoding)")
        check("KESTRO POS" in caja[0][0] and f"IP: 127.0.0.10:{port}" in caja[0][0], "test page transcript")
        check("Impresora detectada!" in caja[0][0] and "CAJA / COCINA / BARRA" in caja[0][0], "test page text")
        # The ticket of the text box, accents included, byte for byte as UTF-8.
        ticket = got["ticket"]
        check("Café con leche" in ticket and "¡Gracias por su visita!" in ticket, f"the text box: {ticket!r}")
        with open(caja[1][1][:-4] + ".bin", "rb") as f:
            check_eq(f.read(), job_bytes(ticket), "caja ticket bytes")
        for line in ("2 x Café con leche", "TOTAL", "¡Gracias por su visita!"):
            check(line in caja[1][0], f"caja ticket transcript lacks {line!r}: {caja[1][0]}")
        # The encoder's receipt: exactly its bytes (the fixture the same library and version
        # made), its accents, € and rules right, its QR code and barcode readable on the picture.
        with open(caja[2][1][:-4] + ".bin", "rb") as f, \
                open(os.path.join(source, "tests", "data", "receipt-encoder", "receipt.bin"), "rb") as fixture:
            check_eq(f.read(), fixture.read(), "encoder receipt bytes")
        for line in ("Bar Kestro", "Café con leche", "1,80 €", "2,50 €", "───", "¡Gracias! Vuelva pronto, señor."):
            check(line in caja[2][0], f"encoder receipt transcript lacks {line!r}: {caja[2][0]}")
        zbar = subprocess.run(["zbarimg", "--quiet", caja[2][1]], capture_output=True, text=True, timeout=60)
        rc, symbols = zbar.returncode, zbar.stdout
        check(rc == 0 and "QR-Code:https://pos.example/ticket/1042" in symbols and "EAN-13:4006381333931" in symbols,
              f"the receipt's QR code and barcode from its picture: {symbols!r}")
        check("KESTRO POS" not in caja[3][0] and not os.path.exists(caja[3][1]), "the pulse prints nothing")
        check("pulse" in caja[3][0].lower(), f"drawer pulse transcript: {caja[3][0]}")
        check("Comanda cocina" in cocina[0][0] and "2 x Tortilla" in cocina[0][0], "cocina ticket transcript")
        # The cp858 printer: UTF-8 as two wrong glyphs a letter, then right once converted.
        check("Caf├® 3,00 Ôé¼" in cp858[0][0], f"cp858 printer, text as sent: {cp858[0][0]}")
        check("Café 3,00 €" in cp858[1][0], f"cp858 printer, with encoding: {cp858[1][0]}")
        with open(cp858[1][1][:-4] + ".bin", "rb") as f:
            check_eq(f.read(), INIT + b"\x1bt\x13Caf\x82 3,00 \xd5\n" + END_JOB, "cp858 job bytes")
        for text, picture in caja[:3] + cocina + cp858:
            width, height = png_size(picture)
            check(width in (384, 576) and height > 0, f"{picture}: {width}x{height}")

        # The receipts panel shows the last pictures of each printer, the newest first.
        shown = {r["station"]: [os.path.basename(p) for p in r["pictures"]] for r in got["receipts"]}
        names = lambda jobs: [os.path.basename(picture) for _, picture in reversed(jobs)]  # noqa: E731
        check_eq(shown, {f"{STATIONS[0]}_{port}": names(caja[:3]), f"{STATIONS[1]}_{port}": names(cocina),
                         f"{CP858_PRINTER}_{port}": names(cp858)}, "pictures on the page")

        # The whole page in one picture: the window made as tall as the page.
        window = shell.window_id()
        height = min(int(got["page"]["height"]), 2600)
        rc, _ = x_tool(display, "xdotool", "windowmove", str(window), "0", "0", "windowsize", str(window), "1280",
                       str(height))
        check(rc == 0, "moving and resizing the window")
        time.sleep(2)
        shot = os.path.join(artefacts, "demo.png")
        rc, _ = x_tool(display, "import", "-window", "root", "-crop", f"1280x{height}+0+0", "+repage", shot)
        check(rc == 0, "screenshot")
        check_eq(png_size(shot), (1280, height), "screenshot size: the whole page")
        # Not a blank window: the bottom of the page, where the receipts are, has the pictures' ink.
        rc, colours = x_tool(display, "convert", shot, "-crop", f"1280x400+0+{height - 400}", "-format", "%k", "info:")
        check(rc == 0 and int(colours.strip() or 0) > 20, f"the receipts panel in the screenshot is blank ({colours})")
        for _, picture in caja[:3] + cocina + cp858:
            shutil.copy(picture, os.path.join(artefacts, "demo-" + os.path.basename(os.path.dirname(picture)) +
                                              "-" + os.path.basename(picture)))
        check_eq(shell.close_window(), 0, "exit status after closing the window")
        print(f"PASS demo (screenshot: {shot})")
        print("1 passed, 0 failed")
    except Exception as e:  # noqa: BLE001 - report, then fail
        print(f"FAIL demo: {e}")
        if shell:
            print(shell.errors())
        print("0 passed, 1 failed")
        sys.exit(1)
    finally:
        if shell:
            shell.kill()
        for p in procs:
            p.terminate()
            p.wait(10)
        if display:
            display.close()
        if desktop:
            desktop.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
