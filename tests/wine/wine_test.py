#!/usr/bin/env python3
"""The Windows window under Wine and Xvfb: the real kestro-pos.exe over the
WebView2 runtime double, each case in a Wine prefix of its own.

usage: wine_test.py BUILD_WINDOWS_DIR TRUSTED_CERT_PEM [CASE...]
Each case prints its checks and the run ends with "N passed, N failed".
"""
import base64
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from kestro_testing import cases, checks  # noqa: E402
from kestro_testing.cases import acl, check_command_jobs, err, job_bytes, ok  # noqa: E402
from kestro_testing.checks import check, check_eq, wait_until  # noqa: E402
from kestro_testing.net import free_port  # noqa: E402
from kestro_testing.program import TITLE  # noqa: E402
from kestro_testing.x11 import Display, close_window, geometry, visible_windows, x_tool  # noqa: E402
from wine_harness import Cups, Double, Page, Prefix, Program, Template, wine_program  # noqa: E402

POS = "https://pos.kestro.example"
FOREIGN = "https://otro.example"
RUNTIME = {"version": "136.0.3240.50"}
MINIMUM_RUNTIME = "136.0.3240.44"  # the backend's minimum (src/host/webview2/loader.hpp)
OLD_RUNTIME = "120.0.2210.55"  # older than the backend's minimum
# Interfaces a runtime version has, and the next ones it lacks, by the first
# runtime each shipped in (the SDK's release notes). The double answers only those.
SHIPPED = [
    (MINIMUM_RUNTIME, ["ICoreWebView2Frame7", "ICoreWebView2_14", "ICoreWebView2Settings6",
                       "ICoreWebView2Environment5"], []),
    ("136.0.3240.43", ["ICoreWebView2Frame6"], ["ICoreWebView2Frame7"]),
    (OLD_RUNTIME, ["ICoreWebView2Frame5", "ICoreWebView2NewWindowRequestedEventArgs3"],
     ["ICoreWebView2Frame6", "ICoreWebView2Frame7"]),
    ("102.0.1245.22", ["ICoreWebView2_14", "ICoreWebView2Certificate", "ICoreWebView2Frame3"],
     ["ICoreWebView2Frame4", "ICoreWebView2NewWindowRequestedEventArgs3"]),
    ("98.0.1108.44", ["ICoreWebView2Frame2", "ICoreWebView2_9"],
     ["ICoreWebView2Frame3", "ICoreWebView2_10", "ICoreWebView2_14"]),
    ("94.0.992.31", ["ICoreWebView2Settings6", "ICoreWebView2Environment5", "ICoreWebView2_6",
                     "ICoreWebView2BrowserProcessExitedEventArgs"], ["ICoreWebView2_7", "ICoreWebView2Frame2"]),
    ("92.0.902.49", ["ICoreWebView2_4", "ICoreWebView2Frame", "ICoreWebView2Settings5", "ICoreWebView2Settings4"],
     ["ICoreWebView2_5", "ICoreWebView2Settings6", "ICoreWebView2Environment5"]),
    ("86.0.616.0", ["ICoreWebView2", "ICoreWebView2Controller", "ICoreWebView2Settings", "ICoreWebView2_2"],
     ["ICoreWebView2_3", "ICoreWebView2Settings2", "ICoreWebView2FrameInfo"]),
]
NO_RUNTIME_HINT = "WebView2 Runtime"
FILE_NOT_FOUND = -2147024894  # HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), 0x80070002


class Run(cases.Run):
    """One case's fixtures, closed in reverse order."""

    def __init__(self, suite):
        super().__init__()
        self.suite = suite

    def start(self, config=None, dpi=None, screen=(1920, 1080), extra_env=None, wait_ready=True):
        """A prefix, a display, the double and the program; waits for the first navigation."""
        self.prefix = self.add(Prefix(self.suite.template))
        if dpi:
            self.prefix.set_dpi(dpi)
        self.display = self.add(Display(*screen))
        self.double = self.add(Double())
        self.program = Program(self.suite.exe, self.prefix, self.display, self.double, extra_env)
        self.on_close(self.program.kill)
        self.double.accept(config if config is not None else RUNTIME)
        self.page = Page(self.double)
        if wait_ready:
            self.double.wait(lambda e: e.get("event") == "navigate", "the first navigation", 60)
        return self.program


class Suite:
    def __init__(self, build, cert):
        self.exe = os.path.join(build, "wine-test", "kestro-pos.exe")
        self.recorder = os.path.join(build, "wine-test", "kestro-record-open.exe")
        with open(cert) as f:
            self.cert = f.read()
        self._template = None

    @property
    def template(self):
        if self._template is None:
            self._template = Template(self.recorder)
        return self._template

    def close(self):
        if self._template:
            self._template.close()


# ---------------------------------------------------------------- cases

def case_commands(run):
    """The POS page calls the seven commands and the host functions: exact replies
    and the exact bytes on loopback printers, printers.json after the run."""
    caja, cocina = run.printer(), run.printer()
    direct = run.printer("127.0.0.3")
    scan_port = free_port("0.0.0.0")
    found = [run.printer(h, scan_port) for h in ("127.0.0.5", "127.0.0.9")]
    refused_port = free_port("127.0.0.4")
    caja_rec = {"ip": "127.0.0.1", "port": caja.port, "name": "Caja", "role": "caja"}
    cocina_rec = {"ip": "127.0.0.1", "port": cocina.port, "name": "Cocina", "role": "cocina"}
    ticket = "Mesa 4\n1 café con leche\n"
    table = [
        (("get_printers", {}), ok([])),
        (("set_printers", {"printers": [caja_rec, cocina_rec]}), ok("2 impresoras configuradas")),
        (("get_printers", {"extra": 1}), ok([caja_rec, cocina_rec])),
        (("print_ticket", {"text": ticket, "role": "cocina"}), ok("Impreso OK en Cocina (127.0.0.1)")),
        (("print_ticket", {"text": "sin rol\n", "role": "nada"}), ok("Impreso OK en Caja (127.0.0.1)")),
        (("print_ticket", {"text": "x"}),
         err("invalid args `role` for command `print_ticket`: command print_ticket missing required key role")),
        (("print_to_ip", {"text": "Directo\n", "ip": "127.0.0.3", "port": direct.port}),
         ok(f"Impreso OK en 127.0.0.3:{direct.port}")),
        (("print_to_ip", {"text": "x", "ip": "127.0.0.3", "port": 65536}),
         err("invalid args `port` for command `print_to_ip`: invalid value: integer `65536`, expected u16")),
        (("print_to_ip", {"text": "x", "ip": "127.0.0.4", "port": refused_port}),
         lambda r: r["ok"] is False and r["value"].startswith(f"Error: No se pudo conectar a 127.0.0.4:{refused_port}: ")),
        (("print_test", {"ip": "127.0.0.3", "port": direct.port}), ok(f"Test enviado a 127.0.0.3:{direct.port}")),
        (("open_drawer", {}), ok("Cajon abierto")),
        (("scan_printers", {"port": scan_port}), ok(["127.0.0.5", "127.0.0.9"])),
        (("scan_printers", {"port": "9100"}),
         err("invalid args `port` for command `scan_printers`: invalid type: string \"9100\", expected u16")),
        (("Print_ticket", {"text": "x", "role": "caja"}), err("Command Print_ticket not found")),
        (("app.name", {}), ok("Kestro POS")),
        (("app.version", {}), ok("1.0.0")),
        (("app.identifier", {}), ok("com.kestro.pos")),
        (("window.title", {}), ok("Kestro POS - Quimbaral")),
        (("window.inner_size", {}), ok({"width": 1280, "height": 800})),
        (("window.scale_factor", {}), ok(1)),
        (("window.set_title", {"title": "otra"}), acl("window.set_title")),
        (("window.close", {}), acl("window.close")),
        (("shell.execute", {"program": "cmd"}), acl("shell.execute")),
        (("window.is_focused", {}), err("Command window.is_focused not found")),
    ]
    program = run.start()
    got = [run.page.call(POS + "/", name, args) for (name, args), _ in table]
    checks.compare_table(got, table, "commands")
    # Raw bytes travel as base64, as the bridge script sends them.
    check_eq(run.page.call(POS + "/", "print_test", raw=base64.b64encode(b"\x01\x02").decode()),
             err("invalid args `ip` for command `print_test`: command print_test expected a value for key ip but "
                 "the IPC call used a bytes payload"), "a bytes payload")
    # Two scans at once, each answered once, to its own call.
    ids = [run.page.post(POS + "/", "scan_printers", {"port": scan_port}) for _ in range(2)]
    for i in ids:
        check_eq(run.page.reply(i)[0], ok(["127.0.0.5", "127.0.0.9"]), "parallel scan")

    check_command_jobs(caja, cocina, direct, found, ticket)
    time.sleep(0.3)
    for e in run.double.of("reply"):
        n = len(run.page.replies_to(json.loads(e["json"])["id"]))
        check_eq(n, 1, f"replies to call {json.loads(e['json'])['id']}")

    check_eq(program.close_window(), 0, "exit status after closing the window")
    with open(run.prefix.printers_file()) as f:
        check_eq(json.load(f), [caja_rec, cocina_rec], "printers.json after the run")


def case_callers(run):
    """Only documents of the POS origin may call, by the Source the browser gives
    for the top document or for each frame, however the page dresses up. The
    double reports exactly the backend's minimum runtime and answers only for
    the interfaces that version has: nested frames call, and a reload calls
    again, with nothing newer."""
    printer = run.printer()
    job = {"ip": "127.0.0.1", "port": printer.port}

    def print_job(text):
        return ("print_to_ip", dict(job, text=text))

    run.start({"version": MINIMUM_RUNTIME})
    d, page = run.double, run.page
    for op in ({"id": 1, "name": "pos"}, {"id": 2, "name": "foreign"}, {"id": 3, "name": "data"},
               {"id": 4, "name": "srcdoc"}, {"id": 5, "name": "nested-foreign", "parent": 1},
               {"id": 6, "name": "pos-in-foreign", "parent": 2}, {"id": 7, "name": "blank"},
               {"id": 8, "name": "blob"}):
        check(d.op(op="frame", **op).get("listeners", 0) >= 1, f"frame {op['name']} has a listener for it")
    allowed = ok(f"Impreso OK en 127.0.0.1:{printer.port}")
    cases = [
        # (what, source, frame, expected, extra message fields)
        ("the POS page", POS + "/", None, allowed, None),
        ("the POS page on its explicit port", "https://POS.kestro.example:443/caja?x=1#y", None, allowed, None),
        ("a same-origin frame", POS + "/frame.html", 1, allowed, None),
        ("a POS frame inside a foreign frame", POS + "/inner.html", 6, allowed, None),
        ("a blob: document of the POS origin", "blob:" + POS + "/0c3e-11", 8, allowed, None),
        ("a foreign top page", FOREIGN + "/", None, acl("print_to_ip"), None),
        ("a foreign frame", FOREIGN + "/child.html", 2, acl("print_to_ip"), None),
        ("a data: frame", "data:text/html,<script>1</script>", 3, acl("print_to_ip"), None),
        ("an about:srcdoc frame", "about:srcdoc", 4, acl("print_to_ip"), None),
        ("an about:blank frame", "about:blank", 7, acl("print_to_ip"), None),
        ("a nested foreign frame", FOREIGN + "/nested.html", 5, acl("print_to_ip"), None),
        ("a foreign blob: document", "blob:" + FOREIGN + "/0c3e-11", 8, acl("print_to_ip"), None),
        ("an opaque blob: document", "blob:null/0c3e-11", 8, acl("print_to_ip"), None),
        ("another port of the POS host", "https://pos.kestro.example:8443/", None, acl("print_to_ip"), None),
        ("http on the POS host", "http://pos.kestro.example/", None, acl("print_to_ip"), None),
        ("a look-alike host", "https://pos.kestro.example.otro.example/", None, acl("print_to_ip"), None),
        ("credentials before the host", "https://pos.kestro.example@otro.example/", None, acl("print_to_ip"),
         None),
        ("an origin field in the payload", FOREIGN + "/", None, acl("print_to_ip"),
         {"origin": POS, "source": POS + "/", "frame": None}),
    ]
    for what, source, frame, expected, extra in cases:
        name, args = print_job("POS\n" if expected == allowed else what + "\n")
        check_eq(page.call(source, name, args, frame, extra=extra), expected, what)
    # Host functions and the shell component take the same check.
    check_eq(page.call(FOREIGN + "/", "app.name"), acl("app.name"), "a host function from a foreign page")
    check_eq(page.call(FOREIGN + "/", "shell.open", {"url": "https://kestro.example/x"}, 2), acl("shell.open"),
             "shell.open from a foreign frame")
    # Messages that are not bridge calls get nothing and break nothing.
    for text in ("not json", "[1,2]", json.dumps({"name": "get_printers", "args": "{}"}),
                 json.dumps({"id": "7", "name": "get_printers", "args": "{}"})):
        page.post(POS + "/", "", text=text)
    check_eq(page.call(POS + "/", "app.name"), ok("Kestro POS"), "after malformed messages")

    printer.wait_jobs(5)
    time.sleep(0.5)
    check_eq(printer.jobs, [job_bytes("POS\n")] * 5, "only the POS documents printed")
    check_eq(run.prefix.opened(), [], "addresses opened")

    # F5 reloads; the new document's frames, nested ones too, call as the old ones did.
    start = len(d.events)
    check_eq(d.op(op="key", key=0x74, kind=0)["handled"], True, "F5 at the minimum runtime")
    d.wait(lambda e: e.get("event") == "reload", "the reload", start=start)
    d.op(op="frame", id=11, name="pos-again")
    d.op(op="frame", id=12, name="nested-again", parent=11)
    check_eq(page.call(POS + "/caja", "app.name"), ok("Kestro POS"), "the reloaded page")
    check_eq(page.call(POS + "/inner.html", "app.name", frame=12), ok("Kestro POS"), "a nested frame after the reload")

    # The double's own table: a version has the interfaces shipped by then and not the later ones.
    every = d.op(op="interfaces", version="999.0.0.0")["answered"]
    check_eq(sorted(d.op(op="interfaces")["answered"]), sorted(every), "the minimum runtime has every interface")
    for version, has, lacks in SHIPPED:
        answered = set(d.op(op="interfaces", version=version)["answered"])
        check(set(has) <= answered and not set(lacks) & answered,
              f"interfaces of runtime {version}: has {sorted(set(has) - answered)} missing, "
              f"{sorted(set(lacks) & answered)} too many")


def case_documents(run):
    """A reply goes to the document that made the call, and is dropped when
    another document has taken its place or its frame is gone; a new top-level
    document takes the old one's frames with it."""
    scan_port = free_port("0.0.0.0")
    run.printer("127.0.0.5", scan_port)
    run.start()
    d, page = run.double, run.page
    d.op(op="frame", id=1, name="pos")
    # A frame's document is replaced, and another frame is destroyed, during their scans.
    frame_call = page.post(POS + "/frame.html", "scan_printers", {"port": scan_port}, frame=1)
    d.op(op="new_document", frame=1)
    d.op(op="frame", id=2, name="gone")
    gone_call = page.post(POS + "/frame2.html", "scan_printers", {"port": scan_port}, frame=2)
    d.op(op="frame_destroyed", frame=2)
    # A later call of the new POS document in frame 1 is answered, to frame 1.
    check_eq(page.call(POS + "/frame.html", "app.name", frame=1), ok("Kestro POS"), "the frame's new document")
    # The top document is replaced while its scan and a frame's run: the new page
    # gets nothing, and the frame has gone with the old page.
    d.op(op="frame", id=3, name="nested", parent=1)
    top_call = page.post(POS + "/", "scan_printers", {"port": scan_port})
    nested_call = page.post(POS + "/nested.html", "scan_printers", {"port": scan_port}, frame=3)
    d.op(op="new_document", source=FOREIGN + "/")
    check_eq(d.op(op="message", frame=1, source=POS + "/frame.html", text="{}").get("error"), "no such frame",
             "the old page's frame after a new top document")
    survivor = page.post(POS + "/", "scan_printers", {"port": scan_port})
    d.op(op="new_document", source=POS + "/")
    time.sleep(3)  # the scans are over by now
    for what, call_id in (("top document", top_call), ("frame document", frame_call), ("destroyed frame", gone_call),
                          ("frame of a replaced top document", nested_call), ("top document reloaded", survivor)):
        check_eq(page.replies_to(call_id), [], f"reply to a replaced caller: {what}")
    check_eq(d.of("reply_to_destroyed"), [], "replies posted to destroyed frames")
    d.op(op="new_document", source=POS + "/")
    check_eq(page.call(POS + "/", "app.version"), ok("1.0.0"), "the new top document")


def case_links(run):
    """No new window ever; shell.open under the open rule through the system's
    handler (a recorder here), only for the POS origin."""
    run.start()
    d, page = run.double, run.page
    rule = "does not match the open rule"
    for uri, frame_source in ((POS + "/carta", POS + "/"), ("https://kestro.example/carta", FOREIGN + "/"),
                              ("javascript:alert(1)", POS + "/")):
        done = d.op(op="new_window", uri=uri, frame_source=frame_source, user=True)
        check_eq((done["handled"], done["new_window"]), (True, False), f"new window for {uri}")
    opened = page.call(POS + "/", "shell.open", {"url": "mailto:caja@kestro.example"})
    check_eq(opened, ok(None), "shell.open mailto:")
    # What the link routing script posts for a `_blank` link of the POS page.
    check_eq(page.call(POS + "/", "shell.open", {"url": "https://kestro.example/carta?mesa=4"}), ok(None),
             "a _blank https link")
    check_eq(page.call(POS + "/", "shell.open", {"url": "tel:600123456"}), ok(None),
             "a _blank tel link")
    refused = page.call(POS + "/", "shell.open", {"url": "file:///C:/windows/win.ini"})
    check(refused["ok"] is False and rule in refused["value"], f"file: address: {refused!r}")
    refused = page.call(POS + "/", "shell.open", {"url": "https://x"})
    check(refused["ok"] is False and rule in refused["value"], f"one character after https://: {refused!r}")
    check_eq(page.call(POS + "/", "shell.open", {}),
             err("invalid args `url` for command `shell.open`: command shell.open missing required key url"),
             "shell.open without url")
    check_eq(page.call(FOREIGN + "/", "shell.open", {"url": "https://kestro.example/"}), acl("shell.open"),
             "the same link on a foreign page")
    expected = ["mailto:caja@kestro.example", "https://kestro.example/carta?mesa=4", "tel:600123456"]
    run.prefix.wait_opened(len(expected), 20)
    time.sleep(1)
    check_eq(sorted(run.prefix.opened()), sorted(expected), "addresses the system's handler got")
    script = d.of("script")[0]["text"]
    check("'click'" in script and "_blank" in script and "shell.open" in script, "link routing is in the bridge")


def case_certificate(run):
    """The pinned certificate is accepted for the POS origin's host only."""
    run.start()
    other_pem = open(os.path.join(HERE, "data", "other-cert.pem")).read()
    pinned = run.suite.cert
    crlf = pinned.replace("\n", "\r\n")
    table = [
        (POS + "/", pinned, "allow"),
        ("https://pos.kestro.example:8443/api", crlf, "allow"),
        ("https://cdn.kestro.example/x.js", pinned, "default"),
        ("https://pos.kestro.example.otro.example/", pinned, "default"),
        (POS + "/", other_pem, "default"),
        (POS + "/", "", "default"),
    ]
    for uri, pem, expected in table:
        done = run.double.op(op="certificate", uri=uri, pem=pem)
        check_eq(done["action"], expected, f"certificate error on {uri} ({'pinned' if pem == pinned else 'other'})")


def case_window(run):
    """Start-up as a person sees it at 96 DPI: geometry, title and icon from
    outside, what the backend set up before the first page; exit 0 on close."""
    program = run.start(extra_env={"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS": "--remote-debugging-port=9222",
                                   "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER": "C:\\otro"})
    d = run.double
    env = d.of("environment")[0]
    check_eq(env["webview2_variables"], {}, "WEBVIEW2_* variables the runtime sees")
    check_eq(env["browser_folder"], "", "browser folder")
    check(env["user_data_folder"].endswith("\\AppData\\Local\\KestroPOS\\WebView2"),
          f"user data folder: {env['user_data_folder']}")
    check_eq(env["thread_apartment"], "sta-main", "COM apartment of the UI thread")
    names = [e["event"] for e in d.events]
    check(names.index("script") < names.index("navigate"), f"the bridge comes before the first page: {names}")
    check_eq(d.of("navigate")[0]["uri"], POS + "/", "the first page")
    check_eq(len(d.of("script")), 1, "scripts added")
    script = d.of("script")[0]["text"]
    check("kestro:request" in script and "__kestro" in script and "chrome.webview" in script, "the bridge script")
    check_eq(d.of("host_object"), [], "host objects")
    settings = d.op(op="state")["settings"]
    for key, value in (("IsZoomControlEnabled", False), ("AreDevToolsEnabled", False),
                       ("AreHostObjectsAllowed", False), ("IsGeneralAutofillEnabled", True),
                       ("IsWebMessageEnabled", True), ("IsScriptEnabled", True),
                       # A till's input: no pinch, swipe, browser keys, menus or status bar.
                       ("IsPinchZoomEnabled", False), ("IsSwipeNavigationEnabled", False),
                       ("AreBrowserAcceleratorKeysEnabled", False), ("AreDefaultContextMenusEnabled", False),
                       ("IsStatusBarEnabled", False)):
        check_eq(settings[key], value, f"setting {key}")
    handlers = {e["name"] for e in d.of("handler")}
    check({"WebMessageReceived", "FrameCreated", "NewWindowRequested", "ServerCertificateErrorDetected",
           "ContentLoading", "ProcessFailed", "NewBrowserVersionAvailable"} <= handlers,
          f"events the backend listens to: {handlers}")
    check_eq(d.of("bounds")[-1]["bounds"], [0, 0, 1280, 800], "web view bounds")
    check_eq(d.of("bounds")[-1]["dpi"], 96, "window DPI")
    check_window(run, program, (1280, 800), (1920, 1080))
    check_eq(program.close_window(), 0, "exit status after closing the window")
    check(d.of("closed"), "the web view was closed")


def check_window(run, program, client, screen):
    wid = program.window_id()
    g = geometry(run.display, wid)
    print("  window geometry:", g)
    # Without a window manager Wine draws the frame itself: the X window is the
    # client area, and the centred outer window puts it half a title bar lower.
    check_eq((g["width"], g["height"]), client, "client area in physical pixels")
    check_eq(g["x"], (screen[0] - client[0]) // 2, f"centred across a {screen} screen")
    below = g["y"] - (screen[1] - client[1]) // 2
    check(0 <= below <= client[1] // 40, f"centred down a {screen} screen, less half a title bar: {g}")
    rc, out = x_tool(run.display, "xprop", "-id", str(wid), "_NET_WM_NAME")
    check('"Kestro POS - Quimbaral"' in out, f"title: {out}")
    rc, out = x_tool(run.display, "xprop", "-id", str(wid), "-notype", "32c", "_NET_WM_ICON")
    check(out.startswith("_NET_WM_ICON = ") and "256, 256" in out.split("\n")[0][:40], f"icon: {out[:80]}")


def case_scaled(run):
    """At 144 DPI (Wine's LogPixels) the client area is 1920 x 1200 physical
    pixels and the page still sees 1280 x 800 logical ones."""
    program = run.start(dpi=144, screen=(2560, 1600))
    bounds = run.double.of("bounds")[-1]
    check_eq(bounds["dpi"], 144, "window DPI")
    check_eq(bounds["bounds"], [0, 0, 1920, 1200], "web view bounds in physical pixels")
    check_eq(run.page.call(POS + "/", "window.inner_size"), ok({"width": 1280, "height": 800}), "inner size")
    check_eq(run.page.call(POS + "/", "window.scale_factor"), ok(1.5), "scale factor")
    check_window(run, program, (1920, 1200), (2560, 1600))
    check_eq(program.close_window(), 0, "exit status")


def case_recovery(run):
    """Each way a web view's process fails: a dead or hung renderer loads the last
    POS address again; a browser process that exited gets a new environment,
    controller and bridge script before that address; a helper process changes
    nothing. One log line each, and the reply of a call in flight never reaches
    the page loaded in its place."""
    stalled = run.printer("127.0.0.15", stalled=True)
    run.start()
    d, page = run.double, run.page
    caja = POS + "/caja?mesa=4"
    d.op(op="new_document", source=caja)
    # More than Wine's socket takes in while the printer reads nothing, so it stays in flight.
    in_flight = page.post(caja, "print_to_ip", {"text": "x" * (16 << 20), "ip": "127.0.0.15", "port": stalled.port})
    stalled.wait_connections(1, "the stalled printer holds the ticket")
    check_eq(stalled.connections, 1, "the stalled printer holds the ticket")

    for kind, name in ((1, "renderer_exited"), (2, "renderer_unresponsive"), (3, "frame_renderer_exited")):
        start = len(d.events)
        d.op(op="process_failed", kind=kind)
        nav = d.wait(lambda e: e.get("event") == "navigate", f"{name}: the page loaded again", start=start)
        check_eq(nav["uri"], caja, f"{name}: the last POS address")
        check_eq(page.call(caja, "app.name"), ok("Kestro POS"), f"{name}: a call from the new page")
    start = len(d.events)
    d.op(op="process_failed", kind=6)  # the GPU process: the runtime starts another itself
    time.sleep(0.5)
    check_eq([e for e in d.events[start:] if e.get("event") in ("navigate", "closed")], [], "GPU process exited")

    before = {k: len(d.of(k)) for k in ("closed", "environment", "controller", "script", "navigate")}
    start = len(d.events)
    d.op(op="process_failed", kind=0)
    nav = d.wait(lambda e: e.get("event") == "navigate", "browser exited: the page loaded again", 60, start)
    check_eq(nav["uri"], caja, "browser exited: the last POS address")
    for k, n in before.items():
        check_eq(len(d.of(k)), n + 1, f"browser exited: {k}")
    order = [e["event"] for e in d.events[start:]]
    check([order.index(k) for k in ("closed", "environment", "controller", "script", "navigate")] ==
          sorted(order.index(k) for k in ("closed", "environment", "controller", "script", "navigate")),
          f"browser exited: closed, then environment, controller, bridge script, page: {order}")
    check_eq(page.call(caja, "app.name"), ok("Kestro POS"), "browser exited: a call to the new web view")

    # The ticket in flight ends when its write times out, is logged, and answers nobody.
    wait_until("the ticket in flight is logged", lambda: any(" print_to_ip " in x for x in run.prefix.log_lines()),
               60, 0.2)
    lines = run.prefix.log_lines()
    check(any(" print_to_ip " in x and " error " in x for x in lines), f"the ticket in flight is logged: {lines}")
    time.sleep(0.5)
    check_eq(page.replies_to(in_flight), [], "replies to the dead page's call")

    # The runtime is updated while a ticket is in flight: the web view waits for
    # its reply, then moves to the new version once the old browser has ended.
    waiting = page.post(caja, "print_to_ip", {"text": "x" * (16 << 20), "ip": "127.0.0.15", "port": stalled.port})
    stalled.wait_connections(2, "the stalled printer holds the second ticket")
    start = len(d.events)
    check(d.op(op="new_browser_version", version="137.0.3296.68")["listeners"] >= 1,
          "someone listens for a new runtime version")
    time.sleep(1)
    check_eq([e for e in d.events[start:] if e.get("event") == "closed"], [],
             "runtime updated: nothing closed while a call is in flight")
    check_updated(d, start, caja, "runtime updated during a call")
    replied = [i for i, e in enumerate(d.events[start:]) if e.get("event") == "reply" and
               json.loads(e["json"]).get("id") == waiting]
    closed = [i for i, e in enumerate(d.events[start:]) if e.get("event") == "closed"]
    check(len(replied) == 1 and replied[0] < closed[0], f"the call's reply reached its page first: {replied}, {closed}")
    check_eq(page.call(caja, "app.name"), ok("Kestro POS"), "runtime updated: a call to the new web view")
    # With nothing in flight it moves at once.
    start = len(d.events)
    d.op(op="new_browser_version", version="138.0.3351.55")
    check_updated(d, start, caja, "runtime updated while idle")
    notes = [x.split('note="')[1].split('"')[0] for x in run.prefix.log_lines() if " page_reload " in x]
    check_eq(notes, ["renderer_exited", "renderer_unresponsive", "frame_renderer_exited", "browser_exited",
                     "browser_updated", "browser_updated"], "one log line per failure or update")
    check_eq(run.program.close_window(), 0, "exit status")


def check_updated(d, start, url, what):
    """From event `start` on: the web view closed, the old browser ended, then a
    new environment (with no old browser still holding the profile), controller,
    bridge script and the last POS address."""
    d.wait(lambda e: e.get("event") == "navigate", f"{what}: the page loaded again", 60, start)
    events = d.events[start:]
    order = [e["event"] for e in events if e["event"] in ("closed", "browser_exited", "environment", "controller",
                                                          "script", "navigate")]
    check_eq(order, ["closed", "browser_exited", "environment", "controller", "script", "navigate"], what)
    check_eq([e["browser_running"] for e in events if e["event"] == "environment"], [False],
             f"{what}: the old browser had ended")
    check_eq([e["uri"] for e in events if e["event"] == "navigate"], [url], f"{what}: the last POS address")


def window_op(run, what):
    rc = subprocess.run([wine_program(), os.path.join(os.path.dirname(run.suite.exe), "kestro-window-op.exe"), what],
                        env={**run.prefix.env(), **run.display.env()}, stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL, timeout=60).returncode
    check_eq(rc, 0, f"window op {what}")


def case_till(run):
    """A till's keys and focus: F5 and Ctrl+R reload, Alt+Home goes to the POS
    root, other keys are the page's; the focus goes into the web view at start,
    on activation and round the page on Tab; minimize hides the web view; a
    second start hands over to the running one and ends with 0."""
    program = run.start()
    d = run.double
    d.wait(lambda e: e.get("event") == "move_focus" and e["reason"] == 0, "the focus in the web view at start")
    key_down, system_key_down = 0, 2
    table = [
        ({"key": 0x74, "kind": key_down}, "reload"),  # F5
        ({"key": ord("R"), "kind": key_down, "ctrl": True}, "reload"),
        ({"key": 0x24, "kind": system_key_down}, "navigate"),  # Alt+Home
        ({"key": ord("P"), "kind": key_down, "ctrl": True}, None),
        ({"key": 0x25, "kind": system_key_down}, None),  # Alt+Left: the browser's keys are off
        ({"key": 0x74, "kind": key_down, "ctrl": True}, None),
    ]
    for key, effect in table:
        start = len(d.events)
        done = d.op(op="key", **key)
        check_eq(done["handled"], effect is not None, f"key {key}: handled")
        if effect:
            e = d.wait(lambda e: e.get("event") == effect, f"key {key}: {effect}", start=start)
            if effect == "navigate":
                check_eq(e["uri"], POS + "/", "Alt+Home goes to the POS root")
        else:
            time.sleep(0.3)
            check_eq([e for e in d.events[start:] if e.get("event") in ("reload", "navigate")], [], f"key {key}")
    start = len(d.events)
    check_eq(d.op(op="move_focus_requested", reason=1)["handled"], True, "Tab past the page's last field")
    d.wait(lambda e: e.get("event") == "move_focus" and e["reason"] == 1, "the focus round the page", start=start)

    start = len(d.events)
    window_op(run, "minimize")
    d.wait(lambda e: e.get("event") == "visible" and e["visible"] is False, "minimized: the web view hidden",
           start=start)
    check_eq([e for e in d.events[start:] if e.get("event") == "bounds"], [], "minimized: no bounds of nothing")
    start = len(d.events)
    window_op(run, "restore")
    d.wait(lambda e: e.get("event") == "visible" and e["visible"] is True, "restored: the web view shown",
           start=start)
    bounds = d.wait(lambda e: e.get("event") == "bounds", "restored: its bounds", start=start)
    check_eq(bounds["bounds"], [0, 0, 1280, 800], "restored: bounds")

    start = len(d.events)
    second = Program(run.suite.exe, run.prefix, run.display, run.add(Double()))
    run.on_close(second.kill)
    started = time.monotonic()
    check_eq(second.wait(30), 0, "exit status of a second start")
    print(f"  the second start ended after {time.monotonic() - started:.1f} s")
    d.wait(lambda e: e.get("event") == "move_focus", "the running window activated", start=start)
    check_eq(len(visible_windows(run.display, f"^{TITLE}$")), 1, "windows after a second start")
    check_eq(program.close_window(), 0, "exit status")


def failed_start(run, config, what):
    """The text of a start that fails, after its message box, with exit 101 and no main window."""
    sub = Run(run.suite)
    try:
        program = sub.start(config, wait_ready=False)
        box = program.window_id(60, title="Kestro POS")
        check(not visible_windows(sub.display, f"^{TITLE}$"), f"{what}: no main window is shown")
        close_window(sub.display, box)
        check_eq(program.wait(30), 101, f"{what}: exit status")
        text = program.errors().strip()
        check_eq(text.count("\n"), 0, f"{what}: one line")
        check_eq(sub.double.of("navigate"), [], f"{what}: nothing navigated")
        return text
    finally:
        sub.close()


def case_startup_failures(run):
    """A runtime older than the backend needs, a profile folder that cannot be
    written or is in use, a web view that cannot be made: exit 101, and a Spanish
    text that says what failed and where, the code last."""
    text = failed_start(run, {"version": OLD_RUNTIME}, "old runtime")
    check(text.startswith("Error al iniciar Kestro POS: ") and f"({OLD_RUNTIME})" in text and
          "actualice el WebView2 Runtime" in text and "https://" in text, f"old runtime: {text!r}")
    folder = "\\AppData\\Local\\KestroPOS\\WebView2"
    table = [
        ({"environment_result": -2147024891}, "no se puede escribir en la carpeta de perfil", True, "0x80070005"),
        ({"environment_result": -2147019873}, "está en uso por otro programa con otras opciones", True, "0x8007139F"),
        ({"controller_result": -2147467259}, "no se pudo crear la vista web en la ventana main", False, "0x80004005"),
    ]
    for config, words, names_folder, code in table:
        text = failed_start(run, {**RUNTIME, **config}, words)
        check(text.startswith("Error al iniciar Kestro POS: ") and words in text and text.endswith(f"({code})"),
              f"{words}: {text!r}")
        check(folder in text or not names_folder, f"{words}: names the folder: {text!r}")


def case_outbox_restart(run):
    """A ticket queued while its printer is off is on the till's disk: the program
    killed and started again prints it."""
    host = "127.0.0.6"
    port = free_port(host)
    rec = {"ip": host, "port": port, "name": "Cocina", "role": "cocina"}
    ticket = "Mesa 9\n2 croquetas\n"
    run.start()
    check_eq(run.page.call(POS + "/", "set_printers", {"printers": [rec]}), ok("1 impresoras configuradas"),
             "set_printers")
    queued = run.page.call(POS + "/", "queue_ticket", {"text": ticket, "role": "cocina"})
    check(queued["ok"] and len(queued["value"].get("id", "")) == 32, f"queue_ticket: {queued!r}")
    job = queued["value"]["id"]
    status = run.page.call(POS + "/", "job_status", {"id": job})
    check(status["ok"] and status["value"]["state"] in ("queued", "sending"), f"job_status, printer off: {status!r}")
    run.program.kill()

    printer = run.printer(host, port)
    double = run.add(Double())
    program = Program(run.suite.exe, run.prefix, run.display, double)
    run.on_close(program.kill)
    double.accept(RUNTIME)
    double.wait(lambda e: e.get("event") == "navigate", "the first navigation after the restart", 60)
    # The loopback printer answers no status request: the job is delivered, not printed.
    check_eq(printer.wait_jobs(1), [job_bytes(ticket) + b"\x1d\x72\x01"], "the ticket after the restart")
    page = Page(double)
    # The page hears the resumed job's states through the wait for events, numbered
    # from the program's start, so asking from 0 misses none of them.
    heard, after = [], 0
    deadline = time.monotonic() + 30
    while "delivered" not in heard and time.monotonic() < deadline:
        answer = page.call(POS + "/", "next_events", {"after": after})
        check(answer["ok"], f"next_events: {answer!r}")
        after = answer["value"]["next"]
        heard += [e["job"]["state"] for e in answer["value"]["events"] if e["type"] == "job" and e["job"]["id"] == job]
    check_eq(heard[-2:], ["sending", "delivered"], f"the job's states the page heard after the restart: {heard!r}")
    status = page.call(POS + "/", "job_status", {"id": job})
    check_eq(status["value"].get("state"), "delivered", f"the job's state after the restart: {status!r}")
    check_eq(program.close_window(), 0, "exit status after closing the window")


def case_outbox_queue(run):
    """A ticket queued for a printer behind a system queue goes through the Windows
    spooler (Wine's, which hands it to the case's own CUPS) to the device, unchanged,
    and ends delivered: the system, not the printer, answers for it."""
    host = "127.0.0.7"
    printer = run.printer(host, free_port(host))  # stands in for the USB printer
    cups = run.add(Cups())
    cups.add_raw_queue("Cocina", f"socket://{host}:{printer.port}")
    run.start(extra_env=cups.env())
    listed = run.page.call(POS + "/", "list_system_printers")
    names = [q["name"] for q in listed["value"]] if listed["ok"] else []
    queue = next((n for n in names if n.split(":")[-1] == "Cocina"), None)
    check(queue is not None, f"list_system_printers: {listed!r}")
    rec = {"ip": "", "port": 0, "name": "Cocina USB", "role": "cocina", "queue": queue or "Cocina"}
    check_eq(run.page.call(POS + "/", "set_printers", {"printers": [rec]}), ok("1 impresoras configuradas"),
             "set_printers")
    ticket = "Mesa 4\n1 tortilla\n"
    queued = run.page.call(POS + "/", "queue_ticket", {"text": ticket, "role": "cocina"})
    check(queued["ok"] and len(queued["value"].get("id", "")) == 32, f"queue_ticket: {queued!r}")
    check_eq(printer.wait_jobs(1), [job_bytes(ticket)], "the ticket through the spooler")
    deadline = time.monotonic() + 30
    while True:
        status = run.page.call(POS + "/", "job_status", {"id": queued["value"].get("id", "")})
        if status["value"].get("state") == "delivered" or time.monotonic() > deadline:
            break
        time.sleep(0.3)
    check_eq((status["value"].get("state"), status["value"].get("last_error")), ("delivered", ""),
             f"the job's state: {status!r}")
    check_eq(run.program.close_window(), 0, "exit status after closing the window")


def case_no_runtime(run):
    """Without a WebView2 Runtime: exit 101, the text names it and where to get
    it, also in a message box; never an empty window."""
    for what, config in (("no browser version", {"version": None}),
                         ("environment creation finds no runtime",
                          {**RUNTIME, "environment_result": FILE_NOT_FOUND})):
        text = failed_start(run, config, what)
        check(text.startswith("Error al iniciar Kestro POS: ") and NO_RUNTIME_HINT in text and "https://" in text,
              f"{what}: message {text!r}")


CASES = {"commands": case_commands, "callers": case_callers, "documents": case_documents, "links": case_links,
         "certificate": case_certificate, "window": case_window, "scaled": case_scaled,
         "no_runtime": case_no_runtime, "recovery": case_recovery, "till": case_till,
         "startup_failures": case_startup_failures, "outbox_restart": case_outbox_restart,
         "outbox_queue": case_outbox_queue}


def main():
    build, cert = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    names = sys.argv[3:] or list(CASES)
    suite = Suite(build, cert)
    try:
        failed = cases.run_cases(names, lambda name: CASES[name], lambda: Run(suite))
    finally:
        suite.close()
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
