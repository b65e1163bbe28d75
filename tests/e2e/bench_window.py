#!/usr/bin/env python3
"""Start-up and memory of the kestro-pos window beside Debian's chromium --app
on the same local page, in the same run, for this build's engine settings and for
each candidate setting of the web engine, one row each. Prints figures and
ratios; asserts nothing.

usage: bench_window.py STATE_JSON [ROUNDS [SHOTS_DIR]]

Time: from just before the process starts to the page's DOMContentLoaded (the
page reports Date.now(), same clock). Memory: once the page has loaded and
settled, the sum over the whole process tree (the shell or browser and every
helper process it started) of PSS, and of RSS. PSS splits the pages of a shared
library among every process that maps it, so other WebKit or chromium programs
running at the same time lower it. Every round runs each row and
chromium once, in an order that turns by one each round, so that other work on
the machine falls on all of them alike; the table gives medians.

Look: in the last round, after the memory is read, each row's window is
photographed (SHOTS_DIR/<row>.png), scrolled with the mouse wheel and
photographed again (<row>-scrolled.png); both are compared with the first
row's (the engine's own defaults) and the page must report that it scrolled.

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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from harness import Desktop, Shell  # noqa: E402
from kestro_testing.checks import Failure  # noqa: E402
from kestro_testing.net import Origin  # noqa: E402
from kestro_testing.process import base_env  # noqa: E402
from kestro_testing.x11 import Display, x_tool  # noqa: E402

PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Kestro POS</title>
<style>body{margin:0;font:18px sans-serif} header{background:#1d3557;color:#fff;padding:16px}
.grid{display:grid;grid-template-columns:repeat(4,1fr);gap:12px;padding:16px}
.item{background:#e6eef5;padding:24px;border-radius:6px}</style>
<script>const report = (key, value) => navigator.sendBeacon('/report', JSON.stringify({key, value}));
document.addEventListener('DOMContentLoaded', () => report('dcl', Date.now()));
// Two frames after load: the page has been drawn once.
addEventListener('load', () => requestAnimationFrame(() => requestAnimationFrame(() => report('drawn', 1))));
let settle;
addEventListener('scroll', () => { clearTimeout(settle); settle = setTimeout(() => report('scroll', scrollY), 500); });
</script></head>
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


# Each row: a name, the engine settings of kestro-pos-engine-bench (see
# src/host/gtk/engine_bench_row.cpp), and environment variables for what the engine
# offers no call for. The last row is the real kestro-pos of this build.
ROWS = [
    ("engine defaults (before)", "", {}),
    ("gpu compositing off", "gpu=off", {}),
    ("dma-buf renderer off (env)", "", {"WEBKIT_DISABLE_DMABUF_RENDERER": "1"}),
    ("cache: document browser", "cache=document", {}),
    ("cache: document viewer", "cache=viewer", {}),
    ("memory limit 512 MiB", "memory=512", {}),
    ("webgl, page cache off", "lean", {}),
    ("all of the above (api)", "gpu=off,cache=document,memory=512,lean", {}),
    ("kestro-pos (this build)", None, {}),
]
CHROMIUM = "chromium --app"


def slug(name):
    return "".join(c if c.isalnum() else "-" for c in name).strip("-")


def photograph(display, wid, path, timeout=10):
    """The window into path, once it shows more than a blank surface."""
    deadline = time.monotonic() + timeout
    while True:
        x_tool(display, "import", "-window", str(wid), path)
        rc, colours = x_tool(display, "identify", "-format", "%k", path)
        if rc == 0 and colours.strip().isdigit() and int(colours) > 8 or time.monotonic() > deadline:
            return
        time.sleep(0.3)


def look(shell, display, pos, shots, name):
    """Photograph the window, wheel it down, photograph it again; the scroll
    position the page reported (0 if it reported none)."""
    wid = shell.window_id()
    base = os.path.join(shots, slug(name))
    photograph(display, wid, base + ".png")
    x_tool(display, "xdotool", "mousemove", "--window", str(wid), "640", "400", "click", "--repeat", "4",
           "--delay", "50", "5")
    scrolled = 0
    try:
        scrolled = pos.report("scroll", 10)
        while True:  # a smooth scroll on a busy machine may pause and go on
            scrolled = pos.report("scroll", 2)
    except Failure:
        pass
    time.sleep(0.5)
    photograph(display, wid, base + "-scrolled.png")
    return scrolled


def one_kestro(state, pos, display, row, shots=None):
    name, engine, env = row
    binary = state["binary"] if engine is None else os.path.join(os.path.dirname(state["binary"]),
                                                                 "kestro-pos-engine-bench")
    extra = dict(env)
    if engine is not None:
        extra["KESTRO_BENCH_ENGINE"] = engine
    desktop = Desktop()
    try:
        start = time.time() * 1000
        shell = Shell(binary, desktop, display, extra)
        dcl = pos.report("dcl", 60)
        pos.report("drawn", 60)
        time.sleep(2)
        pss, rss, n = memory_kib(shell.proc.pid)
        scrolled = look(shell, display, pos, shots, name) if shots else None
        shell.close_window()
        shell.kill()
        return dcl - start, pss, rss, n, scrolled
    finally:
        desktop.close()


def one_chromium(state, pos, display, spki):
    profile = tempfile.mkdtemp(prefix="kestro-bench-chromium-")
    try:
        env = {**base_env("LD_LIBRARY_PATH"), "DISPLAY": display.name, "HOME": profile, "DBUS_SESSION_BUS_ADDRESS": "disabled:"}
        start = time.time() * 1000
        proc = subprocess.Popen(["chromium", f"--app={pos.url}/", f"--user-data-dir={profile}/data",
                                 f"--ignore-certificate-errors-spki-list={spki}", *CHROMIUM_FLAGS],
                                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True)
        dcl = pos.report("dcl", 60)
        pos.report("drawn", 60)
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
        return dcl - start, pss, rss, n, None
    finally:
        shutil.rmtree(profile, ignore_errors=True)


SCROLLBAR = 16  # px at the right edge: the overlay scroll bar fades on a timer of its own


def differing_pixels(a, b):
    """Pixels of b that differ from a by more than 2 % (ImageMagick), the
    scroll bar's strip left out; None without both pictures."""
    if not (os.path.exists(a) and os.path.exists(b)):
        return None
    size = subprocess.run(["identify", "-format", "%w %h", a], capture_output=True, text=True).stdout.split()
    if len(size) != 2:
        return None
    keep = f"{int(size[0]) - SCROLLBAR}x{size[1]}+0+0"
    out = subprocess.run(["compare", "-metric", "AE", "-fuzz", "2%", "-extract", keep, a, b, "null:"],
                         capture_output=True, text=True)
    try:
        return int(float(out.stderr.split()[0]))
    except (IndexError, ValueError):
        return None


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main():
    if os.environ.get("KESTRO_BENCH_NETNS") != "1":
        # Loopback only: the namespace has no other interface and no route.
        os.execvp("unshare", ["unshare", "--net", "sh", "-c",
                              'ip link set lo up && KESTRO_BENCH_NETNS=1 exec "$0" "$@"', sys.executable,
                              *sys.argv])
    with open(sys.argv[1]) as f:
        state = json.load(f)
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    shots = sys.argv[3] if len(sys.argv) > 3 else tempfile.mkdtemp(prefix="kestro-bench-shots-")
    os.makedirs(shots, exist_ok=True)
    spki = spki_hash(state["cert"])
    display = Display()
    pos = Origin(state["port"], state["cert"], state["key"], {"/": PAGE})
    names = [r[0] for r in ROWS] + [CHROMIUM]
    results = {name: [] for name in names}
    scrolled = {}
    loads = [load_average()]
    try:
        for i in range(rounds):
            last = i == rounds - 1
            order = names[i % len(names):] + names[:i % len(names)]
            for name in order:
                if name == CHROMIUM:
                    r = one_chromium(state, pos, display, spki)
                else:
                    r = one_kestro(state, pos, display, ROWS[names.index(name)], shots if last else None)
                    if last:
                        scrolled[name] = r[4]
                results[name].append(r)
            print(f"round {i + 1}/{rounds}: " + ", ".join(f"{n} {results[n][-1][0]:.0f} ms" for n in names),
                  flush=True)
            loads.append(load_average())
    finally:
        pos.close()
        display.close()

    def med(name, k):
        return statistics.median(r[k] for r in results[name])

    base = slug(ROWS[0][0])
    print(f"\nwindow start-up and memory, {rounds} rounds, every row once a round in turn; medians")
    print(f"{'':28}{'start ms':>9}{'PSS MiB':>9}{'RSS MiB':>9}{'procs':>6}{'PSS/chr':>8}{'start/chr':>10}"
          f"{'look':>8}{'scrolled':>10}{'look after':>11}")
    c_start, c_pss = med(CHROMIUM, 0), med(CHROMIUM, 1)
    for name in names:
        start, pss, rss, n = med(name, 0), med(name, 1), med(name, 2), med(name, 3)
        line = (f"{name:28}{start:9.0f}{pss / 1024:9.1f}{rss / 1024:9.1f}{n:6.0f}{pss / c_pss:8.2f}"
                f"{start / c_start:10.2f}")
        if name != CHROMIUM:
            s = slug(name)
            same = differing_pixels(os.path.join(shots, base + ".png"), os.path.join(shots, s + ".png"))
            after = differing_pixels(os.path.join(shots, base + "-scrolled.png"),
                                     os.path.join(shots, s + "-scrolled.png"))
            moved = differing_pixels(os.path.join(shots, s + ".png"), os.path.join(shots, s + "-scrolled.png"))
            look_text = "?" if same is None else ("same" if same == 0 else f"{same}px")
            after_text = "?" if after is None else ("same" if after == 0 else f"{after}px")
            scroll_text = f"{scrolled.get(name) or 0:.0f}px" + ("" if moved else " (no change)")
            line += f"{look_text:>8}{scroll_text:>10}{after_text:>11}"
        print(line)
    first = {n: results[n][0][0] for n in names}
    print("first round start-up (cold), ms: " + ", ".join(f"{n} {first[n]:.0f}" for n in names))
    print(f"load average (1, 5, 15 min) at the start and after each round: {' | '.join(loads)}")
    print(f"screenshots: {shots}; look, look after: pixels that differ from the first row's by more than 2 %,"
          f" the {SCROLLBAR} px scroll-bar strip left out; scrolled: the page's scrollY after four wheel clicks")


if __name__ == "__main__":
    main()
