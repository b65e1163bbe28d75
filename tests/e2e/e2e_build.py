#!/usr/bin/env python3
"""Makes the build that the window tests run: kestro-pos with its POS origin on a
local HTTPS port and a certificate made here, trusted by that build only.

usage: e2e_build.py [--dev] SOURCE_DIR WORK_DIR [CXX_COMPILER [TARGET...]]
Builds kestro-pos and any further TARGETs of the same build.
Writes WORK_DIR/state.json: {"port", "cert", "key", "binary"}. Reuses the
certificate and the port of an earlier run while the port is still free, so
a second run rebuilds nothing.
With --dev it makes a web developer's build instead: Debug, KESTRO_DEV_BUILD,
and the POS origin http://localhost:PORT, plain HTTP, with no certificate.
"""
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from kestro_testing.net import port_free  # noqa: E402


def pick_port(first):
    # Away from the ephemeral range, so a client socket does not take it later.
    for port in range(first, first + 1000, 7):
        if port_free(port):
            return port
    raise SystemExit("no free port for the POS origin")


def main():
    argv = [a for a in sys.argv[1:] if a != "--dev"]
    dev = len(argv) < len(sys.argv) - 1
    source, work = os.path.abspath(argv[0]), os.path.abspath(argv[1])
    compiler = [f"-DCMAKE_CXX_COMPILER={argv[2]}"] if len(argv) > 2 else []
    targets = argv[3:]
    os.makedirs(work, exist_ok=True)
    state_path = os.path.join(work, "state.json")
    state = {}
    if os.path.exists(state_path):
        with open(state_path) as f:
            state = json.load(f)
    cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
    if not (os.path.exists(cert) and os.path.exists(key)):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "3650",
                        "-keyout", key, "-out", cert, "-subj", "/CN=127.0.0.1",
                        "-addext", "subjectAltName=IP:127.0.0.1"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # The dev build's origin runs beside the HTTPS build's cases: its own range,
    # so the two never bind one port.
    first = 19443 if dev else 18443
    port = state.get("port")
    if not port or not port_free(port) or not first <= port < first + 1000:
        port = pick_port(first)
    build = os.path.join(work, "build")
    if dev:
        origin = f"http://localhost:{port}"
        # Full screen too, so the till's option is tried without a third build.
        kind = ["-DCMAKE_BUILD_TYPE=Debug", "-DKESTRO_DEV_BUILD=ON", f"-DKESTRO_POS_ORIGIN={origin}",
                "-DKESTRO_FULLSCREEN=ON"]
    else:
        origin = f"https://127.0.0.1:{port}"
        kind = ["-DCMAKE_BUILD_TYPE=Release", f"-DKESTRO_POS_ORIGIN={origin}", f"-DKESTRO_TRUSTED_CERT={cert}"]
    subprocess.run(["cmake", "-S", source, "-B", build, "-G", "Ninja", "-DKESTRO_BUILD_TESTS=OFF",
                    "-DKESTRO_SCAN_SUBNET=127.0.0", *kind, *compiler], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "--target", "kestro-pos", *targets, "--", "-j2"], check=True)
    state = {"port": port, "cert": cert, "key": key, "origin": origin,
             "binary": os.path.join(build, "src", "kestro-pos", "kestro-pos")}
    with open(state_path, "w") as f:
        json.dump(state, f)
    print(f"e2e build ready: POS origin {origin}")


if __name__ == "__main__":
    main()
