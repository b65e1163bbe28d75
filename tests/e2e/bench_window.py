#!/usr/bin/env python3
"""Start-up and memory of the kestro-pos window beside Debian's chromium --app
on the same local page, in the same run. Prints figures and ratios; asserts nothing.

usage: bench_window.py STATE_JSON [ROUNDS]

Time: from just before the process starts to the page's DOMContentLoaded (the
page reports Date.now(), same clock). Memory: once the page has loaded and
settled, the sum over the whole process tree (the shell or browser and every
helper process it started) of PSS, and of RSS.

Runs itself inside a new network namespace with only loopback, so neither
program can reach past this machine whatever it tries.
"""
import base64
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Desktop, Display, Origin, Shell, base_env  # noqa: E402

PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Kestro POS</title>
<style>body{margin:0;font:18px sans-serif} header{background:#1d3557;color:#fff;padding:16px}
.grid{display:grid;grid-template-columns:repeat(4,1fr);gap:12px;padding:16px}
.item{background:#e6eef5;padding:24px;border-radius:6px}</style>
<script>document.addEventListener('DOMContentLoaded', () => navigator.sendBeacon('/report',
  JSON.stringify({key: 'dcl', value: Date.now()})));</script></head>
<body><header>Kestro POS - Quimbaral</header><div class="grid">%s</div></body></html>
""" % "".join(f'<div class="item">Producto {i}</div>' for i in range(48))

CHROMIUM_FLAGS = ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--no-default-browser-check", "--disable-default-apps", "--disable-extensions",
                  "--password-store=basic", "--disable-breakpad", "--window-size=1280,800"]


def tree(pid):
    """pid and all its descendants."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def memory_kib(pid):
    pss = rss = 0
    procs = tree(pid)
    for p in procs:
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        pss += int(line.split()[1])
                    elif line.startswith("Rss:"):
                        rss += int(line.split()[1])
        except OSError:
            pass
    return pss, rss, len(procs)


def spki_hash(cert):
    pub = subprocess.run(["openssl", "x509", "-pubkey", "-noout", "-in", cert], capture_output=True,
                         check=True).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=pub, capture_output=True,
                         check=True).stdout
    digest = subprocess.run(["openssl", "dgst", "-sha256", "-binary"], input=der, capture_output=True,
                            check=True).stdout
    return base64.b64encode(digest).decode()


def one_kestro(state, pos, display):
    desktop = Desktop()
    try:
        start = time.time() * 1000
        shell = Shell(state["binary"], desktop, display)
        dcl = pos.report("dcl", 60)
        time.sleep(2)
        pss, rss, n = memory_kib(shell.proc.pid)
        shell.close_window()
        shell.kill()
        return dcl - start, pss, rss, n
    finally:
        desktop.close()


def one_chromium(state, pos, display, spki):
    profile = tempfile.mkdtemp(prefix="kestro-bench-chromium-")
    try:
        env = {**base_env(), "DISPLAY": display.name, "HOME": profile, "DBUS_SESSION_BUS_ADDRESS": "disabled:"}
        start = time.time() * 1000
        proc = subprocess.Popen(["chromium", f"--app={pos.url}/", f"--user-data-dir={profile}/data",
                                 f"--ignore-certificate-errors-spki-list={spki}", *CHROMIUM_FLAGS],
                                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True)
        dcl = pos.report("dcl", 60)
        time.sleep(2)
        pss, rss, n = memory_kib(proc.pid)
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(15)
        except subprocess.TimeoutExpired:
            pass
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()
        return dcl - start, pss, rss, n
    finally:
        shutil.rmtree(profile, ignore_errors=True)


def main():
    if os.environ.get("KESTRO_BENCH_NETNS") != "1":
        # Loopback only: the namespace has no other interface and no route.
        os.execvp("unshare", ["unshare", "--net", "sh", "-c",
                              'ip link set lo up && KESTRO_BENCH_NETNS=1 exec "$0" "$@"', sys.executable,
                              *sys.argv])
    with open(sys.argv[1]) as f:
        state = json.load(f)
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    spki = spki_hash(state["cert"])
    display = Display()
    pos = Origin(state["port"], state["cert"], state["key"], {"/": PAGE})
    results = {"kestro-pos": [], "chromium --app": []}
    try:
        for i in range(rounds):
            results["kestro-pos"].append(one_kestro(state, pos, display))
            results["chromium --app"].append(one_chromium(state, pos, display, spki))
            print(f"round {i + 1}: kestro-pos {results['kestro-pos'][-1][0]:.0f} ms, "
                  f"chromium {results['chromium --app'][-1][0]:.0f} ms", flush=True)
    finally:
        pos.close()
        display.close()

    def med(name, k):
        return statistics.median(r[k] for r in results[name])

    print(f"\nwindow start-up, {rounds} rounds each, alternating; medians")
    print(f"{'':28}{'kestro-pos':>14}{'chromium --app':>16}{'ratio':>9}")
    rows = [("start to DOMContentLoaded, ms", 0, 1), ("memory PSS, MiB", 1, 1024), ("memory RSS, MiB", 2, 1024)]
    for label, k, div in rows:
        a, b = med("kestro-pos", k) / div, med("chromium --app", k) / div
        print(f"{label:28}{a:14.1f}{b:16.1f}{a / b:9.2f}")
    print(f"{'processes':28}{med('kestro-pos', 3):14.0f}{med('chromium --app', 3):16.0f}")
    first_k, first_c = results["kestro-pos"][0][0], results["chromium --app"][0][0]
    print(f"first round start-up (cold), ms: kestro-pos {first_k:.0f}, chromium {first_c:.0f}")


if __name__ == "__main__":
    main()
