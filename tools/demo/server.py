#!/usr/bin/env python3
"""The demo POS origin: serves the demo page over HTTPS on a loopback address,
and the receipts the virtual printers drew, so a person sees what came out."""

import argparse
import http.server
import json
import os
import pathlib
import ssl
import sys

HERE = pathlib.Path(__file__).resolve().parent
CLIENT = HERE.parent.parent / "client"
ENCODER_BUNDLE = "node_modules/@point-of-sale/receipt-printer-encoder/dist/receipt-printer-encoder.esm.js"
# How many of its newest pictures each printer shows.
PICTURES_SHOWN = 3

TYPES = {".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
         ".css": "text/css; charset=utf-8", ".png": "image/png", ".txt": "text/plain; charset=utf-8",
         ".json": "application/json"}


def make_handler(options):
    receipts = pathlib.Path(options.receipts).resolve()

    class Handler(http.server.BaseHTTPRequestHandler):
        server_version = "KestroDemo/1.0"

        def log_message(self, fmt, *args):
            if options.verbose:
                sys.stderr.write("demo: " + fmt % args + "\n")

        def send_bytes(self, status, body, content_type):
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            self.wfile.write(body)

        def send_file(self, path):
            try:
                body = path.read_bytes()
            except OSError:
                return self.send_bytes(404, b"not found", "text/plain")
            self.send_bytes(200, body, TYPES.get(path.suffix, "application/octet-stream"))

        def do_GET(self):
            path = self.path.split("?", 1)[0]
            if path == "/":
                return self.send_file(HERE / "site" / "index.html")
            if path == "/config.js":
                config = {"printerPort": options.printer_port, "auto": options.auto}
                if options.code_page_printer:
                    ip, _, port = options.code_page_printer.rpartition(":")
                    config["codePagePrinter"] = {"ip": ip, "port": int(port)}
                body = ("export const config = " + json.dumps(config) + ";\n").encode()
                return self.send_bytes(200, body, TYPES[".js"])
            if path == "/kestro.js":
                return self.send_file(CLIENT / "kestro.js")
            if path == "/vendor/receipt-printer-encoder.js" and options.encoder:
                # The browser build of the receipt encoder, as npm installed it (setup-encoder.sh).
                return self.send_file(pathlib.Path(options.encoder) / ENCODER_BUNDLE)
            if path == "/vendor/licenses.txt" and options.encoder:
                # The encoder's bundle holds its dependencies too: their notices go with it.
                return self.send_bytes(200, encoder_notices(pathlib.Path(options.encoder)).encode(), TYPES[".txt"])
            if path in ("/app.js", "/style.css"):
                return self.send_file(HERE / "site" / path[1:])
            if path == "/api/receipts":
                return self.send_bytes(200, json.dumps(latest_receipts(receipts)).encode(), TYPES[".json"])
            if path.startswith("/receipts/"):
                # Only files inside the receipts folder, never a path that climbs out.
                target = (receipts / path[len("/receipts/"):]).resolve()
                if receipts in target.parents and target.suffix in (".png", ".txt"):
                    return self.send_file(target)
            return self.send_bytes(404, b"not found", "text/plain")

        def do_POST(self):
            if self.path != "/api/report" or not options.report:
                return self.send_bytes(404, b"not found", "text/plain")
            length = int(self.headers.get("Content-Length", "0"))
            data = self.rfile.read(min(length, 1 << 20))
            with open(options.report, "ab") as out:
                out.write(data.replace(b"\n", b" ") + b"\n")
            return self.send_bytes(204, b"", "text/plain")

    return Handler


def encoder_notices(folder):
    """Name, version, licence and licence file of each package npm installed for the encoder."""
    parts = []
    for manifest in sorted((folder / "node_modules").glob("**/package.json")):
        package = manifest.parent
        scoped = package.parent.name.startswith("@") and package.parent.parent.name == "node_modules"
        if package.parent.name != "node_modules" and not scoped:
            continue  # a package's own inner files, not a package
        try:
            info = json.loads(manifest.read_text(encoding="utf-8"))
        except (OSError, ValueError):
            continue
        if "name" not in info:
            continue
        text = f"{info['name']} {info.get('version', '')}: {info.get('license', 'see its package')}\n"
        for notice in sorted(package.glob("LICEN[CS]E*")):
            text += "\n" + notice.read_text(encoding="utf-8", errors="replace").strip() + "\n"
        parts.append(text)
    return ("\n" + "=" * 72 + "\n\n").join(parts)


def latest_receipts(folder):
    """The newest picture and transcript of each virtual printer, and its last few pictures."""
    found = []
    if not folder.is_dir():
        return found
    for station in sorted(p for p in folder.iterdir() if p.is_dir()):
        pictures = sorted(station.glob("job-*.png"))
        if not pictures:
            continue
        newest = pictures[-1]
        transcript = newest.with_suffix(".txt")
        found.append({
            "station": station.name,
            "jobs": len(pictures),
            "picture": f"/receipts/{station.name}/{newest.name}",
            "pictures": [f"/receipts/{station.name}/{p.name}" for p in reversed(pictures[-PICTURES_SHOWN:])],
            "transcript": transcript.read_text(errors="replace") if transcript.exists() else "",
        })
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--listen", default="127.0.0.1:8443", help="loopback ADDR:PORT to serve on")
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--receipts", required=True, help="the virtual printers' output folder")
    parser.add_argument("--printer-port", type=int, default=9100, help="the port the page scans")
    parser.add_argument("--code-page-printer", help="ADDR:PORT of the printer set to cp858")
    parser.add_argument("--encoder", help="the folder setup-encoder.sh installed the receipt encoder in")
    parser.add_argument("--auto", action="store_true", help="the page runs the whole demo by itself")
    parser.add_argument("--report", help="file that receives the page's reports (one JSON line each)")
    parser.add_argument("--verbose", action="store_true")
    options = parser.parse_args()

    host, _, port = options.listen.rpartition(":")
    if not host.startswith("127."):
        parser.error("the demo origin listens on loopback only")
    server = http.server.ThreadingHTTPServer((host, int(port)), make_handler(options))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(options.cert, options.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(f"demo POS origin on https://{options.listen}/", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
