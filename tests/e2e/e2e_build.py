#!/usr/bin/env python3
"""Makes the build that the window tests run: kestro-pos with its POS origin on a
local HTTPS port and a certificate made here, trusted by that build only.

usage: e2e_build.py SOURCE_DIR WORK_DIR [CXX_COMPILER [TARGET...]]
Builds kestro-pos and any further TARGETs of the same build.
Writes WORK_DIR/state.json: {"port", "cert", "key", "binary"}. Reuses the
certificate and the port of an earlier run while the port is still free, so
a second run rebuilds nothing.
"""
import json
import os
import socket
import subprocess
import sys


def port_free(port):
    for host in ("127.0.0.1", "0.0.0.0"):
        s = socket.socket()
        try:
            s.bind((host, port))
        except OSError:
            return False
        finally:
            s.close()
    return True


def pick_port():
    # Away from the ephemeral range, so a client socket does not take it later.
    for port in range(18443, 19443, 7):
        if port_free(port):
            return port
    raise SystemExit("no free port for the POS origin")


def main():
    source, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    compiler = [f"-DCMAKE_CXX_COMPILER={sys.argv[3]}"] if len(sys.argv) > 3 else []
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
    port = state.get("port")
    if not port or not port_free(port):
        port = pick_port()
    build = os.path.join(work, "build")
    subprocess.run(["cmake", "-S", source, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DKESTRO_BUILD_TESTS=OFF", "-DKESTRO_SCAN_SUBNET=127.0.0",
                    f"-DKESTRO_POS_ORIGIN=https://127.0.0.1:{port}", f"-DKESTRO_TRUSTED_CERT={cert}", *compiler],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "--target", "kestro-pos", *sys.argv[4:], "--", "-j2"], check=True)
    state = {"port": port, "cert": cert, "key": key, "binary": os.path.join(build, "src", "kestro-pos", "kestro-pos")}
    with open(state_path, "w") as f:
        json.dump(state, f)
    print(f"e2e build ready: POS origin https://127.0.0.1:{port}")


if __name__ == "__main__":
    main()
