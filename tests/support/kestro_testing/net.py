"""Loopback listeners: printers that record what they get, HTTP(S) origins that
serve test pages and collect their reports, and free ports."""
import http.server
import json
import queue
import socket
import ssl
import threading
import time

from .checks import Failure, wait_until


def free_port(host="127.0.0.1"):
    s = socket.socket()
    s.bind((host, 0))
    port = s.getsockname()[1]
    s.close()
    return port


def port_free(port, hosts=("127.0.0.1", "0.0.0.0")):
    """Nothing listens on `port` at any of `hosts`."""
    for host in hosts:
        s = socket.socket()
        try:
            s.bind((host, port))
        except OSError:
            return False
        finally:
            s.close()
    return True


def free_port_on(hosts):
    """A port nothing listens on at any of `hosts`."""
    for _ in range(50):
        port = free_port(hosts[0])
        if port_free(port, hosts[1:]):
            return port
    raise Failure(f"no port free on all of {hosts}")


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

    def wait_connections(self, count, what, timeout=30):
        """Until `count` connections have come (a stalled printer holds each)."""
        wait_until(what, lambda: self.connections >= count, timeout, 0.05)

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        for conn in self.held:
            conn.close()


# ---------------------------------------------------------------- origins

class Origin:
    """An HTTPS server on 127.0.0.1:port (plain HTTP when `cert` is None). Serves
    pages from `routes` (path -> text, or a function of the request handler) and
    collects POST /report."""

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
        if cert is not None:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(cert, key)
            self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.url = f"{'https' if cert is not None else 'http'}://127.0.0.1:{self.port}"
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
