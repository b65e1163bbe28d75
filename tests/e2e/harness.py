"""What the window tests run on: a virtual display, local HTTPS origins that
serve test pages and collect their reports, loopback printers, a recording
default handler for addresses, and the real kestro-pos process.

Everything listens on 127.0.0.x. Python 3 standard library only.
"""
import ctypes
import http.server
import json
import os
import queue
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PAGES = os.path.join(HERE, "pages")


class Failure(AssertionError):
    pass


def check(cond, message):
    if not cond:
        raise Failure(message)


def check_eq(actual, expected, what):
    if actual != expected:
        raise Failure(f"{what}: expected {expected!r}, got {actual!r}")


# ---------------------------------------------------------------- display

class Display:
    """An Xvfb server on a display number it picks itself."""

    def __init__(self, width=1920, height=1080):
        r, w = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", f"{width}x{height}x24", "-nolisten", "tcp",
             "-noreset"], pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            number = f.readline().strip()
        check(number.isdigit(), "Xvfb did not start")
        self.name = f":{number}"

    def env(self):
        return {"DISPLAY": self.name}

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def x_tool(display, *argv, timeout=20):
    out = subprocess.run(list(argv), env={**os.environ, "DISPLAY": display.name}, capture_output=True,
                         text=True, timeout=timeout)
    return out.returncode, out.stdout


class _XClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _XClientMessage), ("pad", ctypes.c_long * 24)]


def close_window(display, window_id):
    """What a close button does: WM_DELETE_WINDOW to the window (no window manager runs)."""
    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                             ctypes.POINTER(_XEvent)]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    d = x.XOpenDisplay(display.name.encode())
    check(d, "cannot open the test display")
    ev = _XEvent()
    ev.xclient.type = 33  # ClientMessage
    ev.xclient.window = window_id
    ev.xclient.message_type = x.XInternAtom(d, b"WM_PROTOCOLS", 0)
    ev.xclient.format = 32
    ev.xclient.data[0] = x.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
    ev.xclient.data[1] = 0  # CurrentTime
    x.XSendEvent(d, window_id, 0, 0, ctypes.byref(ev))
    x.XFlush(d)
    x.XCloseDisplay(d)


# ---------------------------------------------------------------- origins

class Origin:
    """An HTTPS server on 127.0.0.1:port. Serves pages from `routes` (path ->
    text, or a function of the request handler) and collects POST /report."""

    def __init__(self, port, cert, key, routes=None):
        self.routes = dict(routes or {})
        self.reports = queue.Queue()
        self.requests = []  # (method, path, headers) of every request
        origin = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _send(self, code, body, ctype="text/html; charset=utf-8", headers=()):
                data = body.encode() if isinstance(body, str) else body
                self.send_response(code)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Cache-Control", "no-store")
                for k, v in headers:
                    self.send_header(k, v)
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                origin.requests.append(("GET", self.path, dict(self.headers)))
                path = self.path.split("?")[0]
                route = origin.routes.get(path)
                if route is None:
                    return self._send(404, "not found", "text/plain")
                if callable(route):
                    route = route(self)
                if isinstance(route, tuple):
                    return self._send(200, route[0], headers=route[1])
                return self._send(200, route)

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                origin.requests.append(("POST", self.path, dict(self.headers)))
                if self.path == "/report":
                    try:
                        origin.reports.put(json.loads(body))
                    except ValueError:
                        origin.reports.put({"key": "unreadable", "value": body.decode(errors="replace")})
                self._send(204, b"", "text/plain")

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.server.daemon_threads = True
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.url = f"https://127.0.0.1:{self.port}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self._kept = []

    def report(self, key, timeout=30):
        """The value of the next report named `key` (others are kept for later)."""
        for i, r in enumerate(self._kept):
            if r.get("key") == key:
                return self._kept.pop(i)["value"]
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure(f"no report {key!r} from {self.url} within {timeout} s; got {self._kept!r}")
            try:
                r = self.reports.get(timeout=left)
            except queue.Empty:
                continue
            if r.get("key") == key:
                return r["value"]
            self._kept.append(r)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def page(name, **values):
    """A page of pages/ with {{NAME}} filled in (values as JSON)."""
    with open(os.path.join(PAGES, name)) as f:
        text = f.read()
    with open(os.path.join(PAGES, "bridge-test.js")) as f:
        text = text.replace("{{HELPERS}}", f.read())
    for k, v in values.items():
        text = text.replace("{{" + k + "}}", json.dumps(v))
    return text


def free_port(host="127.0.0.1"):
    s = socket.socket()
    s.bind((host, 0))
    port = s.getsockname()[1]
    s.close()
    return port


# ---------------------------------------------------------------- printers

class Printer:
    """A loopback printer: records the bytes of each connection until the peer closes.
    A stalled one (paper out, a jammed spooler) accepts and never reads; its small
    buffer fills at once."""

    def __init__(self, host="127.0.0.1", port=0, stalled=False):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.stalled = stalled
        self.held = []
        if stalled:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.bind((host, port))
        self.sock.listen(16)
        self.host, self.port = self.sock.getsockname()
        self._slots = []  # one per connection, in the order they came; None until it ends
        self.connections = 0
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.connections += 1
                if self.stalled:
                    self.held.append(conn)
                    continue
                slot = len(self._slots)
                self._slots.append(None)
            threading.Thread(target=self._read, args=(conn, slot), daemon=True).start()

    @property
    def jobs(self):
        """The bytes of each finished connection, in the order the connections came."""
        with self.lock:
            return [j for j in self._slots if j is not None]

    def _read(self, conn, slot):
        data = b""
        with conn:
            while True:
                try:
                    chunk = conn.recv(65536)
                except OSError:
                    break
                if not chunk:
                    break
                data += chunk
        with self.lock:
            self._slots[slot] = data

    def release(self):
        """A stalled printer back at work: what it holds and what comes next is read."""
        with self.lock:
            self.stalled = False
            held, self.held = self.held, []
            slots = []
            for conn in held:
                slots.append(len(self._slots))
                self._slots.append(None)
        for conn, slot in zip(held, slots):
            threading.Thread(target=self._read, args=(conn, slot), daemon=True).start()

    def wait_jobs(self, count, timeout=15):
        """The first `count` jobs, in connection order, once they have all ended."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                done = self._slots[:count]
                if len(done) >= count and None not in done:
                    return [j for j in self._slots if j is not None]
            time.sleep(0.05)
        raise Failure(f"printer {self.host}:{self.port} got {len(self.jobs)} jobs, expected {count}")

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        for conn in self.held:
            conn.close()


# ---------------------------------------------------------------- the shell

class Desktop:
    """A private home for one test: APPDATA, XDG folders, and a default handler
    for http, https, mailto and tel that only records the address it was given."""

    def __init__(self, keep_in=None):
        self.root = tempfile.mkdtemp(prefix="kestro-e2e-")
        self.appdata = os.path.join(self.root, "appdata")
        self.opened_file = os.path.join(self.root, "opened.txt")
        data_home = os.path.join(self.root, "share")
        config_home = os.path.join(self.root, "config")
        apps = os.path.join(data_home, "applications")
        for d in (self.appdata, apps, config_home, os.path.join(self.root, "cache"),
                  os.path.join(self.root, "system-share"), os.path.join(self.root, "runtime")):
            os.makedirs(d, exist_ok=True)
        os.chmod(os.path.join(self.root, "runtime"), 0o700)
        # The system's shared data without its applications folder, so that no
        # installed program can be chosen to open an address.
        for name in ("glib-2.0", "mime", "icons", "themes"):
            if os.path.exists(os.path.join("/usr/share", name)):
                os.symlink(os.path.join("/usr/share", name), os.path.join(self.root, "system-share", name))
        recorder = os.path.join(self.root, "record-open.sh")
        with open(recorder, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{self.opened_file}"\n')
        os.chmod(recorder, 0o755)
        with open(os.path.join(apps, "kestro-test-opener.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Kestro test opener\n"
                    f"Exec={recorder} %u\nNoDisplay=true\n"
                    "MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;"
                    "x-scheme-handler/tel;\n")
        mimeapps = "[Default Applications]\n" + "".join(
            f"x-scheme-handler/{s}=kestro-test-opener.desktop\n" for s in ("http", "https", "mailto", "tel"))
        for d in (config_home, apps):
            with open(os.path.join(d, "mimeapps.list"), "w") as f:
                f.write(mimeapps)
        self.env = {
            "APPDATA": self.appdata,
            "HOME": self.root,
            "XDG_DATA_HOME": data_home,
            "XDG_CONFIG_HOME": config_home,
            "XDG_CACHE_HOME": os.path.join(self.root, "cache"),
            "XDG_RUNTIME_DIR": os.path.join(self.root, "runtime"),
            # No system handler is visible: only the recorder can open anything.
            "XDG_DATA_DIRS": os.path.join(self.root, "system-share"),
            "DBUS_SESSION_BUS_ADDRESS": "disabled:",
            # No print scheduler: a queue command never reaches the machine's own printers.
            "CUPS_SERVER": os.path.join(self.root, "no-print-scheduler.sock"),
            "NO_AT_BRIDGE": "1",
            "LANG": "C.UTF-8",
        }

    def opened(self):
        if not os.path.exists(self.opened_file):
            return []
        with open(self.opened_file) as f:
            return [line.rstrip("\n") for line in f]

    def printers_file(self):
        return os.path.join(self.appdata, "KestroPOS", "printers.json")

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


def base_env():
    keep = ("PATH", "LD_LIBRARY_PATH", "TMPDIR")
    return {k: v for k, v in os.environ.items() if k in keep}


class Shell:
    """The real kestro-pos process, with no arguments, as a person starts it."""

    TITLE = "Kestro POS - Quimbaral"

    def __init__(self, binary, desktop, display=None, extra_env=None):
        env = {**base_env(), **desktop.env, **(display.env() if display else {}), **(extra_env or {})}
        self.display = display
        self.stderr_path = os.path.join(desktop.root, f"stderr-{time.monotonic_ns()}.txt")
        self.stderr = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=self.stderr,
                                     start_new_session=True)

    def window_id(self, timeout=30, title=None):
        """The visible window named `title`, the main window by default."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            check(self.proc.poll() is None, f"kestro-pos ended early with {self.proc.returncode}: {self.errors()}")
            rc, out = x_tool(self.display, "xdotool", "search", "--onlyvisible", "--name", f"^{title or self.TITLE}$")
            if rc == 0 and out.split():
                return int(out.split()[0])
            time.sleep(0.2)
        raise Failure(f"the window {title or self.TITLE!r} did not appear")

    def close_window(self, timeout=20):
        close_window(self.display, self.window_id())
        return self.wait(timeout)

    def wait(self, timeout=20):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure("kestro-pos did not end")

    def errors(self):
        self.stderr.flush()
        with open(self.stderr_path, "rb") as f:
            return f.read().decode(errors="replace")

    def kill(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        self.stderr.close()
