#!/usr/bin/env python3
"""Window tests: the real kestro-pos under Xvfb against local HTTPS origins.

usage: e2e_test.py STATE_JSON ARTEFACT_DIR CASE...
Each case prints its checks and the run ends with "N passed, N failed".
"""
import json
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from harness import Desktop, SessionBus, Shell, page  # noqa: E402
from kestro_testing import cases, checks  # noqa: E402
from kestro_testing.cases import DRAWER_PULSE, acl, check_command_jobs, err, job_bytes, ok  # noqa: E402
from kestro_testing.checks import check, check_eq, wait_until  # noqa: E402
from kestro_testing.net import Origin, Printer, free_port  # noqa: E402
from kestro_testing.x11 import Display, geometry, viewable_windows, visible_windows, x_tool  # noqa: E402


class Run(cases.Run):
    """One case's fixtures, closed in reverse order."""

    def __init__(self, state):
        super().__init__()
        self.state = state

    def display(self, width=1920, height=1080):
        return self.add(Display(width, height))

    def desktop(self):
        return self.add(Desktop())

    def pos(self, routes):
        return self.add(Origin(self.state["port"], self.state["cert"], self.state["key"], routes))

    def foreign(self, routes):
        # Same host, another port: trusted by the build's certificate, yet another origin.
        return self.add(Origin(0, self.state["cert"], self.state["key"], routes))

    def shell(self, desktop, display, extra_env=None):
        s = Shell(self.state["binary"], desktop, display, extra_env)
        self.on_close(s.kill)
        return s


def compare_table(results, table, what):
    """The replies runner.html reported, against each call's expectation."""
    checks.compare_table(results, table, what, lambda call: f"{call['name']} {call.get('args', call.get('raw'))!r}")


# ---------------------------------------------------------------- cases

def case_commands(run, artefacts):
    """A POS page calls the printer commands and the host functions; exact replies
    and the exact bytes on the loopback printers."""
    caja, cocina = run.printer(), run.printer()
    direct = run.printer("127.0.0.3")
    scan_port = free_port("0.0.0.0")
    found = [run.printer(h, scan_port) for h in ("127.0.0.5", "127.0.0.9")]
    refused_port = free_port("127.0.0.4")
    desktop, display = run.desktop(), run.display()

    caja_rec = {"ip": "127.0.0.1", "port": caja.port, "name": "Caja", "role": "caja"}
    cocina_rec = {"ip": "127.0.0.1", "port": cocina.port, "name": "Cocina", "role": "cocina"}
    os.makedirs(os.path.dirname(desktop.printers_file()))
    with open(desktop.printers_file(), "w") as f:
        json.dump([caja_rec], f)

    ticket = "Mesa 4\n1 café con leche\n"
    table = [
        ({"name": "get_printers", "args": {}}, ok([caja_rec])),
        ({"name": "set_printers", "args": {"printers": [caja_rec, cocina_rec]}}, ok("2 impresoras configuradas")),
        ({"name": "get_printers", "args": {"extra": 1, "state": "x"}}, ok([caja_rec, cocina_rec])),
        ({"name": "print_ticket", "args": {"text": ticket, "role": "cocina"}}, ok("Impreso OK en Cocina (127.0.0.1)")),
        ({"name": "print_ticket", "args": {"text": "sin rol\n", "role": "nada"}}, ok("Impreso OK en Caja (127.0.0.1)")),
        ({"name": "print_ticket", "args": {"text": "x"}},
         err("invalid args `role` for command `print_ticket`: command print_ticket missing required key role")),
        ({"name": "print_to_ip", "args": {"text": "Directo\n", "ip": "127.0.0.3", "port": direct.port}},
         ok(f"Impreso OK en 127.0.0.3:{direct.port}")),
        ({"name": "print_to_ip", "args": {"text": "x", "ip": "127.0.0.3", "port": 65536}},
         err("invalid args `port` for command `print_to_ip`: invalid value: integer `65536`, expected u16")),
        ({"name": "print_to_ip", "args": {"text": "x", "ip": "127.0.0.4", "port": refused_port}},
         lambda r: r["ok"] is False and r["value"].startswith(f"Error: No se pudo conectar a 127.0.0.4:{refused_port}: ")),
        ({"name": "print_test", "args": {"ip": "127.0.0.3", "port": direct.port}},
         ok(f"Test enviado a 127.0.0.3:{direct.port}")),
        ({"name": "open_drawer", "args": {"ignored": True}}, ok("Cajon abierto")),
        # The queue commands reach the router from the POS origin; this run has no print scheduler.
        ({"name": "print_to_queue", "args": {"text": "x", "queue": "Caja"}},
         lambda r: r["ok"] is False and r["value"].startswith("Error: ")),
        ({"name": "print_to_queue", "args": {"text": "x"}},
         err("invalid args `queue` for command `print_to_queue`: command print_to_queue missing required key queue")),
        ({"name": "printer_status", "args": {"ip": "127.0.0.4", "port": refused_port}},
         lambda r: r["ok"] is False and r["value"].startswith(f"Error: No se pudo conectar a 127.0.0.4:{refused_port}: ")),
        ({"name": "scan_printers", "args": {"port": scan_port}}, ok(["127.0.0.5", "127.0.0.9"])),
        ({"parallel": [{"name": "scan_printers", "args": {"port": scan_port}}] * 2, "name": "2 x scan_printers"},
         [ok(["127.0.0.5", "127.0.0.9"])] * 2),
        ({"name": "scan_printers", "args": {"port": "9100"}},
         err("invalid args `port` for command `scan_printers`: invalid type: string \"9100\", expected u16")),
        ({"name": "Print_ticket", "args": {"text": "x", "role": "caja"}}, err("Command Print_ticket not found")),
        ({"name": "print_ticket ", "args": {"text": "x", "role": "caja"}}, err("Command print_ticket  not found")),
        ({"name": "print_test", "raw": [1, 2, 3]},
         err("invalid args `ip` for command `print_test`: command print_test expected a value for key ip but "
             "the IPC call used a bytes payload")),
        ({"name": "get_printers", "raw": [1]}, ok([caja_rec, cocina_rec])),
        ({"name": "app.name", "args": {}}, ok("Kestro POS")),
        ({"name": "app.version", "args": {}}, ok("1.0.0")),
        ({"name": "app.identifier", "args": {}}, ok("com.kestro.pos")),
        ({"name": "window.title", "args": {}}, ok("Kestro POS - Quimbaral")),
        ({"name": "window.inner_size", "args": {}}, ok({"width": 1280, "height": 800})),
        ({"name": "window.scale_factor", "args": {}}, ok(1)),
        ({"name": "window.set_title", "args": {"title": "otra"}}, acl("window.set_title")),
        ({"name": "window.set_size", "args": {"width": 10, "height": 10}}, acl("window.set_size")),
        ({"name": "window.set_position", "args": {"x": 0, "y": 0}}, acl("window.set_position")),
        ({"name": "window.minimize", "args": {}}, acl("window.minimize")),
        ({"name": "window.close", "args": {}}, acl("window.close")),
        ({"name": "shell.execute", "args": {"program": "sh"}}, acl("shell.execute")),
        ({"name": "webview.print", "args": {}}, acl("webview.print")),
        # Granted, but this host does not provide it.
        ({"name": "window.is_focused", "args": {}}, err("Command window.is_focused not found")),
        ({"name": "window.title", "args": {}}, ok("Kestro POS - Quimbaral")),
    ]
    pos = run.pos({"/": page("runner.html", CALLS=[c for c, _ in table])})
    shell = run.shell(desktop, display)
    results = pos.report("results", 90)
    compare_table(results, table, "commands")

    check_command_jobs(caja, cocina, direct, found, ticket)

    check_eq(shell.close_window(), 0, "exit status after closing the window")
    with open(desktop.printers_file()) as f:
        check_eq(json.load(f), [caja_rec, cocina_rec], "printers.json after the run")


def case_frames(run, artefacts):
    """Callers that are not the POS page are refused, however they dress up."""
    printer = run.printer()
    desktop, display = run.desktop(), run.display()
    job = {"ip": "127.0.0.1", "port": printer.port}
    foreign = run.foreign({})
    pos_url = f"https://127.0.0.1:{run.state['port']}"
    pos = run.pos({
        "/": page("frames.html", FOREIGN=foreign.url, JOB=job),
        "/child.html": page("child.html", JOB=job),
    })
    foreign.routes.update({
        "/child.html": page("child.html", JOB=job),
        "/forge.html": page("forge.html", POS=pos_url, JOB=job),
    })
    shell = run.shell(desktop, display)
    frames = pos.report("frames", 60)
    print("  frames:", json.dumps(frames))
    allowed = ok(f"Impreso OK en 127.0.0.1:{printer.port}")
    check_eq(frames["same"]["result"], allowed, "same-origin frame")
    check_eq(frames["foreign"]["result"], acl("print_to_ip"), "foreign frame")
    check_eq(frames["foreign"]["parent_bridge"]["ok"], False, "foreign frame using its parent's bridge")
    check_eq(frames["sandboxed"]["result"], acl("print_to_ip"), "sandboxed frame")
    check_eq(frames["sandboxed"]["origin"], "null", "sandboxed frame's origin")
    check_eq(frames["data"]["result"], acl("print_to_ip"), "data: frame")
    check(frames["about_blank"]["ok"] in (True, None), f"about:blank child: {frames['about_blank']!r}")
    if frames["about_blank"]["ok"]:
        check_eq(frames["about_blank"]["value"], "Kestro POS", "about:blank child shares the POS origin")
    check_eq(frames["kept_reference"]["ok"], False, f"kept reference settles: {frames['kept_reference']!r}")

    forged = foreign.report("forgeries", 60)
    check_eq(forged.pop("webkit_in_page_world"), "undefined", "no window.webkit in the page's world")
    check_eq(forged.pop("globals"), ["__kestro"], "the only global of the bridge")
    expected = {
        "plain": acl("print_to_ip"),
        "command_get_printers": acl("get_printers"),
        "queue_print": acl("print_to_queue"),
        "queue_list": acl("list_system_printers"),
        "host_function": acl("app.name"),
        "shell_open": acl("shell.open"),
        "origin_field": acl("print_to_ip"),
        "window_origin": acl("print_to_ip"),
        "fake_webkit": acl("print_to_ip"),
        "patched_json": acl("print_to_ip"),
        "raw_event": acl("print_to_ip"),
    }
    for k, v in expected.items():
        check_eq(forged.get(k), v, f"forgery {k}")
    check_eq(printer.wait_jobs(1), [job_bytes("same frame\n")], "only the POS frame printed")
    time.sleep(0.5)
    check_eq(len(printer.jobs), 1, "jobs after the forgeries")
    check_eq(desktop.opened(), [], "addresses opened")
    check_eq(shell.close_window(), 0, "exit status")


def click(display, window, rect):
    x = window["x"] + int(rect["x"] + rect["width"] / 2)
    y = window["y"] + int(rect["y"] + rect["height"] / 2)
    rc, _ = x_tool(display, "xdotool", "mousemove", "--sync", str(x), str(y), "click", "1")
    check_eq(rc, 0, "xdotool click")


def case_links(run, artefacts):
    """Real clicks on `_blank` links, and shell.open under the open rule."""
    desktop, display = run.desktop(), run.display()
    foreign = run.foreign({})
    pos = run.pos({"/": page("links.html", NEXT=foreign.url + "/links.html")})
    foreign.routes["/links.html"] = page("links.html", NEXT=None)
    shell = run.shell(desktop, display)
    opens = pos.report("open_calls", 60)
    rule_error = "does not match the open rule"
    check_eq(opens["file"]["ok"], False, "shell.open file:///etc/passwd")
    check(rule_error in opens["file"]["value"], f"validation error: {opens['file']!r}")
    check_eq(opens["short"]["ok"], False, "shell.open https://x")
    check(rule_error in opens["short"]["value"], f"validation error: {opens['short']!r}")
    check_eq(opens["no_url"], err("invalid args `url` for command `shell.open`: command shell.open missing "
                                  "required key url"), "shell.open without url")
    check_eq(opens["mailto"], ok(None), "shell.open mailto:")
    check_eq(desktop.wait_opened(1), ["mailto:caja@kestro.example"], "opened by shell.open")

    rects = pos.report("rects")
    window = geometry(display, shell.window_id())
    click(display, window, rects["blank"])
    check_eq(pos.report("clicked"), {"id": "blank", "prevented": True, "href": pos.url + "/"},
             "the page stays after a _blank click")
    check_eq(desktop.wait_opened(2)[1], "https://kestro.example/carta?mesa=4", "opened by the _blank link")
    click(display, window, rects["nested"])
    check_eq(pos.report("clicked")["prevented"], True, "a click inside a _blank link")
    check_eq(desktop.wait_opened(3)[2], "tel:600123456", "opened by a nested click")
    # Without `_blank` the web view follows the link itself: to the foreign page.
    click(display, window, rects["plain"])
    check_eq(pos.report("clicked"), {"id": "plain", "prevented": False, "href": pos.url + "/"}, "plain link")
    frects = foreign.report("rects", 30)
    click(display, window, frects["blank"])
    check_eq(foreign.report("clicked"), {"id": "blank", "prevented": True, "href": foreign.url + "/links.html"},
             "the foreign page's _blank click is cancelled")
    check_eq(foreign.report("open_calls")["mailto"], acl("shell.open"), "shell.open from a foreign page")
    time.sleep(1.5)
    check_eq(len(desktop.opened()), 3, f"nothing more opened: {desktop.opened()!r}")
    check_eq(shell.close_window(), 0, "exit status")


def window_state(display, window_id):
    return x_tool(display, "xprop", "-id", str(window_id), "_NET_WM_STATE")[1]


def case_window(run, artefacts):
    """Geometry, title and icon from outside, a screenshot, a cookie and the
    printer list across a restart, exit status 0 after each close."""
    desktop, display = run.desktop(), run.display()
    printers = [{"ip": "127.0.0.7", "port": 9100, "name": "Barra", "role": "barra"},
                {"ip": "127.0.0.8", "port": 9101, "name": "Caja", "role": "caja"}]
    visits = []

    def root(handler):
        visits.append(handler.headers.get("Cookie", ""))
        return (page("window.html", PRINTERS=printers),
                [("Set-Cookie", "kestro_server=1; Max-Age=86400; Path=/; Secure; HttpOnly")])

    pos = run.pos({"/": root})
    shell = run.shell(desktop, display)
    first = pos.report("window", 60)
    check_eq(first["inner"], [1280, 800], "innerWidth x innerHeight")
    check_eq(first["cookie"], "", "cookies at the first start")
    check_eq(first["printers"], [ok([]), ok("2 impresoras configuradas")], "printer list at the first start")
    wid = shell.window_id()
    g = geometry(display, wid)
    check_eq((g["width"], g["height"]), (1280, 800), "window size")
    check_eq((g["x"], g["y"]), ((1920 - 1280) // 2, (1080 - 800) // 2), "window centred")
    rc, out = x_tool(display, "xprop", "-id", str(wid), "_NET_WM_NAME", "WM_NAME", "WM_CLASS")
    check('_NET_WM_NAME(UTF8_STRING) = "Kestro POS - Quimbaral"' in out, f"title: {out}")
    check("_NET_WM_STATE_FULLSCREEN" not in window_state(display, wid), "a framed window, not full screen")
    rc, out = x_tool(display, "xprop", "-id", str(wid), "-notype", "32c", "_NET_WM_ICON")
    check(out.startswith("_NET_WM_ICON = ") and "256, 256" in out.split("\n")[0][:40], f"icon: {out[:80]}")
    time.sleep(1)
    shot = os.path.join(artefacts, "window.png")
    rc, _ = x_tool(display, "import", "-window", "root", shot)
    check(rc == 0 and os.path.getsize(shot) > 0, "screenshot")
    print(f"  screenshot: {shot}")
    check_eq(shell.close_window(), 0, "exit status after the first run")

    shell = run.shell(desktop, display)
    second = pos.report("window", 60)
    check("kestro_page=1" in second["cookie"], f"page cookie after a restart: {second['cookie']!r}")
    check("kestro_server=1" in visits[-1], f"server cookie after a restart: {visits!r}")
    check_eq(second["printers"][0], ok(printers), "printer list after a restart")
    check_eq(shell.close_window(), 0, "exit status after the second run")


def case_scaled(run, artefacts):
    """On a display scaled by 2 the inner size stays 1280 x 800 logical pixels,
    twice that in physical ones. (GTK3 on X11 scales by whole factors only.)"""
    desktop, display = run.desktop(), run.display(2880, 1800)
    table = [({"name": "window.inner_size", "args": {}}, ok({"width": 1280, "height": 800})),
             ({"name": "window.scale_factor", "args": {}}, ok(2))]
    pos = run.pos({"/": page("runner.html", CALLS=[c for c, _ in table])})
    shell = run.shell(desktop, display, {"GDK_SCALE": "2"})
    compare_table(pos.report("results", 60), table, "scaled")
    g = geometry(display, shell.window_id())
    check_eq((g["width"], g["height"], g["x"], g["y"]), (2560, 1600, 160, 100), "physical size and position")
    check_eq(shell.close_window(), 0, "exit status")


def press(display, window, *keys):
    """Key presses as a person makes them, with the pointer (and so the focus) on the window."""
    # No --sync: it waits for a motion, and there is none when the pointer is there already.
    rc, _ = x_tool(display, "xdotool", "mousemove", str(window["x"] + 640), str(window["y"] + 400))
    check_eq(rc, 0, "xdotool mousemove")
    rc, _ = x_tool(display, "xdotool", "key", "--delay", "100", *keys)
    check_eq(rc, 0, f"xdotool key {' '.join(keys)}")


def case_stalled(run, artefacts):
    """While a ticket waits on a printer that accepts and never reads, the window
    takes input: a click and key presses reach the page before the ticket's reply,
    and a get_printers called meanwhile is answered at once, since the list never
    waits for a printer. Then a burst of 50 print_to_ip and get_printers interleaved:
    the prints in call order, each list read answered."""
    stalled = run.add(Printer("127.0.0.12", stalled=True))
    direct = run.printer("127.0.0.13")
    desktop, display = run.desktop(), run.display()
    caja = {"ip": "127.0.0.12", "port": stalled.port, "name": "Caja", "role": "caja"}
    pos = run.pos({"/": page("stalled.html", STALLED=caja, DIRECT={"ip": "127.0.0.13", "port": direct.port})})
    shell = run.shell(desktop, display)
    check_eq(pos.report("printing", 60), True, "the ticket is on its way")
    stalled.wait_connections(1, "the stalled printer holds the job")
    check_eq(stalled.connections, 1, "the stalled printer holds the job")
    window = geometry(display, shell.window_id())
    click(display, window, {"x": 200, "y": 300, "width": 0, "height": 0})
    press(display, window, "a", "b")
    compact = lambda v: json.dumps(v, separators=(",", ":"), ensure_ascii=False)  # noqa: E731
    ticket = "ticket " + compact(err("Error imprimiendo: write timed out"))
    listed = "list " + compact(ok([caja]))
    # Generous: the job ends about 10 s after its last progress.
    events = pos.report("events", 90)
    check_eq(events, [listed, "click", "key a 1280x800 1", "key b 1280x800 1", ticket],
             "what reached the page, in order")
    printed = compact(ok(f"Impreso OK en 127.0.0.13:{direct.port}"))
    burst = pos.report("burst", 60)
    check_eq([line for line in burst if line.startswith("print ")], [f"print {i} {printed}" for i in range(50)],
             "the burst's prints settle in call order")
    check_eq(sorted(line for line in burst if line.startswith("list ")), sorted(f"list {i} true" for i in range(50)),
             "each list read of the burst is answered")
    check_eq(direct.wait_jobs(50), [job_bytes(f"Ticket {i}\n") for i in range(50)], "the burst's tickets")
    check_eq(shell.close_window(), 0, "exit status")


def case_lanes(run, artefacts):
    """A stalled kitchen printer (accepts, never reads) with five kitchen tickets
    waiting holds up only the kitchen: the drawer, a cash-desk ticket and the list
    answer within a second; once the printer reads again, the kitchen's tickets
    print and answer in call order."""
    caja, cocina = run.printer("127.0.0.14"), run.add(Printer("127.0.0.15", stalled=True))
    desktop, display = run.desktop(), run.display()
    printers = [{"ip": "127.0.0.14", "port": caja.port, "name": "Caja", "role": "caja"},
                {"ip": "127.0.0.15", "port": cocina.port, "name": "Cocina", "role": "cocina"}]
    pos = run.pos({"/": page("lanes.html", PRINTERS=printers)})
    shell = run.shell(desktop, display)
    fast = pos.report("fast", 60)
    cocina.release()
    compact = lambda v: json.dumps(v, separators=(",", ":"), ensure_ascii=False)  # noqa: E731
    print("answered while the kitchen stalled: " + ", ".join(f"{t['name']} {t['ms']} ms" for t in fast), flush=True)
    check_eq([(t["name"], t["r"]) for t in fast],
             [("open_drawer", ok("Cajon abierto")), ("print_ticket", ok("Impreso OK en Caja (127.0.0.14)")),
              ("get_printers", ok(printers))], "the other stations' replies")
    for t in fast:
        check(t["ms"] < 1000, f"{t['name']} answered within a second while the kitchen stalled: {t['ms']} ms")
    kitchen = pos.report("kitchen", 120)
    printed = compact(ok("Impreso OK en Cocina (127.0.0.15)"))
    check_eq(kitchen, ["fast"] + [f"cocina {i} {printed}" for i in range(5)],
             "the kitchen's tickets answer after the others, in call order")
    jobs = cocina.wait_jobs(5, 60)
    check_eq([j[2:11] for j in jobs], [f"Comanda {i}".encode() for i in range(5)], "the kitchen's tickets in order")
    check_eq(caja.wait_jobs(2), [DRAWER_PULSE, job_bytes("Cuenta mesa 4\n")], "the cash desk's jobs")
    check_eq(shell.close_window(), 0, "exit status")


def case_events(run, artefacts):
    """The page hears each state of an outbox job as it happens, through the page
    client's onJob; a foreign frame that asks is refused."""
    cocina = run.printer("127.0.0.16")
    desktop, display = run.desktop(), run.display()
    printers = [{"ip": "127.0.0.16", "port": cocina.port, "name": "Cocina", "role": "cocina"}]
    foreign = run.foreign({"/listener.html": "<script>window.__kestro.invoke('next_events', {}).then("
                           "(v) => parent.postMessage({ok: true, value: v}, '*'),"
                           "(e) => parent.postMessage({ok: false, value: e}, '*'))</script>"})
    with open(os.path.join(os.path.dirname(__file__), "..", "..", "client", "kestro.global.js")) as f:
        client = f.read()
    events = page("events.html", PRINTERS=printers, FOREIGN=foreign.url).replace("{{CLIENT}}", client)
    pos = run.pos({"/": events})
    shell = run.shell(desktop, display)
    heard = pos.report("events", 60)
    check_eq(heard["heard"], ["queued", "sending", "delivered"], "the job's states, in order")
    check_eq((heard["last"]["id"], heard["last"]["printer"]), (heard["id"], "Cocina"), "the job heard")
    check_eq(heard["foreign"], acl("next_events"), "a foreign frame's wait for events")
    # The outbox asks for the printer's status after the job; this printer never answers.
    check_eq(cocina.wait_jobs(1), [job_bytes("Comanda 7\n") + b"\x1d\x72\x01"], "the ticket on the kitchen printer")
    check_eq(shell.close_window(), 0, "exit status")


def case_reload(run, artefacts):
    """A till started while its POS server was down recovers with F5; Ctrl+R
    reloads too; the zoom keys stay off."""
    desktop, display = run.desktop(), run.display()
    shell = run.shell(desktop, display)  # nothing listens yet: the web view shows its error page
    window = geometry(display, shell.window_id())
    time.sleep(2)
    pos = run.pos({"/": page("reload.html")})
    press(display, window, "F5")
    check(isinstance(pos.report("loaded", 30), str), "F5 loads the POS page once its server is up")
    press(display, window, "ctrl+r")
    check_eq(pos.report("loaded", 30), "reload", "Ctrl+R reloads it")
    press(display, window, "ctrl+plus", "ctrl+minus", "z")
    # The zoom keys pass by to the page, and its size does not change.
    seen = [pos.report("key", 10) for _ in range(3)]
    check_eq(seen, ["+ 1280x800 1", "- 1280x800 1", "z 1280x800 1"], "no zoom")
    check_eq(shell.close_window(), 0, "exit status")


def case_dev_origin(run, artefacts):
    """A development build on a web developer's own plain-HTTP server at
    http://localhost:PORT: its page prints, and the title bar names the origin."""
    origin = run.state["origin"]
    check(origin.startswith("http://localhost:"), f"not a development build's state: {origin}")
    caja = run.printer()
    desktop, display = run.desktop(), run.display()
    rec = {"ip": "127.0.0.1", "port": caja.port, "name": "Caja", "role": "caja"}
    table = [
        ({"name": "set_printers", "args": {"printers": [rec]}}, ok("1 impresoras configuradas")),
        ({"name": "print_ticket", "args": {"text": "Mesa 1\n", "role": "barra"}}, ok("Impreso OK en Caja (127.0.0.1)")),
        ({"name": "app.name", "args": {}}, ok("Kestro POS")),
    ]
    pos = run.add(Origin(run.state["port"], None, None, {"/": page("runner.html", CALLS=[c for c, _ in table])}))
    shell = run.shell(desktop, display)
    title = f"Kestro POS - Quimbaral [desarrollo: {origin}]"
    # xdotool takes the title as a regular expression.
    shell.TITLE = "".join("\\" + c if c in "[].\\" else c for c in title)
    compare_table(pos.report("results", 90), table, "dev origin")
    check_eq(caja.wait_jobs(1), [job_bytes("Mesa 1\n")], "printer bytes")
    rc, out = x_tool(display, "xprop", "-id", str(shell.window_id()), "_NET_WM_NAME")
    check(f'"{title}"' in out, f"title: {out}")
    # This build is also KESTRO_FULLSCREEN's: it asks for the whole screen, undecorated.
    check("_NET_WM_STATE_FULLSCREEN" in window_state(display, shell.window_id()), "asks for full screen")
    rc, out = x_tool(display, "xprop", "-id", str(shell.window_id()), "_MOTIF_WM_HINTS")
    hints = out.split("=")[-1].split(",")  # flags, functions, decorations, ...
    check(rc == 0 and len(hints) > 2 and int(hints[2], 0) == 0, f"no decorations: {out}")


def case_recovery(run, artefacts):
    """A page whose web process is killed is loaded again at its last POS address
    and answers; the ticket in flight then ends and is logged, its reply dropped.
    A web process that hangs is replaced the same way. After the network process
    is killed, F5 still loads the page of a build with a pinned certificate."""
    stalled = run.add(Printer("127.0.0.14", stalled=True))
    desktop, display = run.desktop(), run.display()
    visits = []

    def caja(handler):
        visits.append(handler.path)
        if len(visits) == 1:
            return page("till.html", STEP={"stall": {"text": "x" * (1 << 20), "ip": "127.0.0.14",
                                                     "port": stalled.port}})
        return page("till.html", STEP={"call": "get_printers"})

    pos = run.pos({"/": page("till.html", STEP={"go": "/caja?mesa=4"}), "/caja": caja})
    shell = run.shell(desktop, display)
    check_eq(pos.report("loaded", 60), "/", "the first page")
    check_eq(pos.report("loaded"), "/caja?mesa=4", "the till's page")
    check_eq(pos.report("in_flight"), True, "a ticket on its way")
    stalled.wait_connections(1, "the stalled printer holds the ticket")
    check_eq(stalled.connections, 1, "the stalled printer holds the ticket")

    os.kill(shell.child("WebKitWebProcess"), signal.SIGKILL)
    killed = time.monotonic()
    check_eq(pos.report("loaded", 20), "/caja?mesa=4", "the last POS address, loaded again")
    print(f"  loaded again {time.monotonic() - killed:.1f} s after the kill")
    # Its own call, with the same id as the dead page's ticket: the ticket's reply must not take its place.
    check_eq(pos.report("answer", 60), ok([]), "the new page's call")
    # The ticket ends when its write times out.
    wait_until("the ticket in flight is logged", lambda: any(" print_to_ip " in x for x in desktop.log_lines()),
             60)
    lines = desktop.log_lines()
    reloads = [line for line in lines if " page_reload " in line]
    check_eq(len(reloads), 1, f"one log line for the crash: {lines!r}")
    check('note="crashed"' in reloads[0] and "/caja?mesa=4" in reloads[0], f"the crash's line: {reloads[0]}")
    ticket = [line for line in lines if " print_to_ip " in line]
    check(len(ticket) == 1 and " error " in ticket[0], f"the ticket in flight is logged: {lines!r}")

    # A web process that stops answering is ended and replaced too; a key press
    # is what makes the engine notice.
    hung = shell.child("WebKitWebProcess")
    os.kill(hung, signal.SIGSTOP)
    press(display, geometry(display, shell.window_id()), "h")
    check_eq(pos.report("loaded", 40), "/caja?mesa=4", "the page, loaded again after its process hung")
    check_eq(pos.report("answer", 60), ok([]), "a call after the hang")
    reloads = [line for line in desktop.log_lines() if " page_reload " in line]
    check(len(reloads) == 2 and 'note="hung"' in reloads[1], f"the hang's line: {reloads!r}")
    wait_until("the hung process ended", lambda: not os.path.exists(f"/proc/{hung}") or
             open(f"/proc/{hung}/stat").read().split()[2] == "Z")

    os.kill(shell.child("WebKitNetworkProcess"), signal.SIGKILL)
    time.sleep(1)
    press(display, geometry(display, shell.window_id()), "F5")
    check_eq(pos.report("loaded", 30), "/caja?mesa=4", "F5 after the network process died")
    check_eq(pos.report("answer", 60), ok([]), "a call after the network process died")
    check_eq(shell.close_window(), 0, "exit status")


def case_till(run, artefacts):
    """A till's input: right clicks open no menu, the back keys and buttons stay
    on the page, Alt+Home comes back from a foreign page, keys reach the page
    after another window had the focus, a minimized window hides the page, and
    a second start hands over to the running one and ends with 0."""
    desktop, display = run.desktop(), run.display()
    bus = run.add(SessionBus(desktop.root))
    env = {"DBUS_SESSION_BUS_ADDRESS": bus.address}
    foreign = run.foreign({"/fuera": page("till.html", STEP={})})
    root_visits = []

    def root(handler):
        root_visits.append(handler.path)
        return page("till.html", STEP={"go": "/caja"} if len(root_visits) == 1 else {})

    pos = run.pos({"/": root, "/caja": page("till.html", STEP={"go_on_key": foreign.url + "/fuera"})})
    shell = run.shell(desktop, display, env)
    check_eq(pos.report("loaded", 60), "/", "the first page")
    check_eq(pos.report("loaded"), "/caja", "the second page")
    wid = shell.window_id()
    window = geometry(display, wid)

    # Keys go to the focused window, wherever the pointer is.
    other = subprocess.Popen(["xmessage", "-geometry", "+0+0", "otra ventana"], env={**os.environ, **display.env()},
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run.add(type("P", (), {"close": lambda _: other.kill()})())
    other_id = wait_until("the other window appeared", lambda: x_tool(
        display, "xdotool", "search", "--onlyvisible", "--class", "xmessage")[1].split(), 20)[0]
    x_tool(display, "xdotool", "mousemove", "5", "5")
    for target, key in ((other_id, "k"), (str(wid), "j")):
        check_eq(x_tool(display, "xdotool", "windowfocus", "--sync", target)[0], 0, "xdotool windowfocus")
        check_eq(x_tool(display, "xdotool", "key", key)[0], 0, "xdotool key")
    check_eq(pos.report("key", 10), "j", "the key pressed after the focus came back, and only that one")

    before = len(viewable_windows(display))
    x, y = str(window["x"] + 640), str(window["y"] + 400)
    check_eq(x_tool(display, "xdotool", "mousemove", "--sync", x, y, "click", "3")[0], 0, "right click")
    check_eq(pos.report("contextmenu", 10), True, "the page sees the right click")
    time.sleep(1)
    check_eq(len(viewable_windows(display)), before, "windows on screen after the right click")
    for button in ("8", "9"):
        check_eq(x_tool(display, "xdotool", "click", button)[0], 0, f"mouse button {button}")
    press(display, window, "alt+Left", "XF86Back", "alt+Right", "x")
    check_eq(pos.report("key", 10), "x", "the page still there after the back keys and buttons")
    check_eq([r for r in pos._kept if r.get("key") == "loaded"], [], "no navigation by keys or buttons")

    press(display, window, "g")
    check_eq(foreign.report("loaded", 30), "/fuera", "a foreign page")
    press(display, window, "alt+Home")
    check_eq(pos.report("loaded", 30), "/", "Alt+Home goes back to the POS root")

    # Unmapped as a window manager does when it minimizes; shown again after.
    x_tool(display, "xdotool", "windowunmap", "--sync", str(wid))
    check_eq(pos.report("visibility", 10), "hidden", "a minimized window hides the page")
    x_tool(display, "xdotool", "windowmap", "--sync", str(wid))
    check_eq(pos.report("visibility", 10), "visible", "shown again")

    second = run.shell(desktop, display, env)
    started = time.monotonic()
    check_eq(second.wait(20), 0, "exit status of a second start")
    print(f"  the second start ended after {time.monotonic() - started:.1f} s")
    check_eq(len(visible_windows(display, f"^{Shell.TITLE}$")), 1, "windows after a second start")
    check(shell.proc.poll() is None, "the first one still runs")
    check_eq(shell.close_window(), 0, "exit status")


def case_no_display(run, artefacts):
    """Without a display the program ends with 101 and says why."""
    desktop = run.desktop()
    shell = run.shell(desktop, None)
    check_eq(shell.wait(30), 101, "exit status")
    text = shell.errors()
    check(text.startswith("Error al iniciar Kestro POS: "), f"message: {text!r}")
    check_eq(text.count("\n"), 1, f"one line: {text!r}")


CASES = {"commands": case_commands, "frames": case_frames, "links": case_links, "window": case_window,
         "scaled": case_scaled, "stalled": case_stalled, "lanes": case_lanes, "reload": case_reload,
         "recovery": case_recovery, "till": case_till, "no_display": case_no_display,
         "dev_origin": case_dev_origin, "events": case_events}


def main():
    with open(sys.argv[1]) as f:
        state = json.load(f)
    artefacts = os.path.abspath(sys.argv[2])
    os.makedirs(artefacts, exist_ok=True)
    sys.exit(1 if cases.run_cases(sys.argv[3:], lambda name: CASES[name], lambda: Run(state), artefacts) else 0)


if __name__ == "__main__":
    main()
