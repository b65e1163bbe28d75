"""What the Wine suite runs on besides kestro_testing (tests/support): a Wine
prefix of its own for each case, the WebView2 runtime double's control channel,
and the real kestro-pos.exe.

A script puts tests/support on sys.path before it imports this. Everything
listens on 127.0.0.x.
"""
import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time

from kestro_testing.checks import Failure, check
from kestro_testing.process import base_env, stop
from kestro_testing.program import Home, WindowProgram
from kestro_testing.wine import WINE_ENV, end_wineserver, wine_program, windows_path, wineserver

SCHEMES = ("http", "https", "mailto", "tel")


def wine_env():
    return {**base_env("HOME", "USER"), **WINE_ENV}


class Template:
    """One initialised prefix, made once per run and copied for each case (a fresh
    wineboot takes half a minute). The system's handler for http, https, mailto
    and tel addresses is the test recorder, so nothing ever opens a browser."""

    def __init__(self, recorder):
        self.root = tempfile.mkdtemp(prefix="kestro-wine-template-")
        self.prefix = os.path.join(self.root, "prefix")
        env = {**wine_env(), "WINEPREFIX": self.prefix}
        try:
            subprocess.run([wine_program(), "wineboot", "-i"], env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=300, check=True)
            command = f'"{windows_path(recorder)}" "%1"'.replace("\\", "\\\\").replace('"', '\\"')
            lines = ["REGEDIT4", ""]
            for scheme in SCHEMES:
                lines += [f"[HKEY_CLASSES_ROOT\\{scheme}]", f'@="URL:{scheme}"', '"URL Protocol"=""', "",
                          f"[HKEY_CLASSES_ROOT\\{scheme}\\shell\\open\\command]", f'@="{command}"', ""]
            reg = os.path.join(self.root, "handlers.reg")
            with open(reg, "w") as f:
                f.write("\r\n".join(lines) + "\r\n")
            subprocess.run([wine_program(), "regedit", "/S", windows_path(reg)], env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120, check=True)
        finally:
            end_wineserver(env)

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Prefix(Home):
    """A case's own prefix, copied from the template; its wineserver is ended on close."""

    def __init__(self, template):
        root = tempfile.mkdtemp(prefix="kestro-wine-")
        self.prefix = os.path.join(root, "prefix")
        subprocess.run(["cp", "-a", template.prefix, self.prefix], check=True)
        user = os.environ.get("USER") or "root"
        profile = os.path.join(self.prefix, "drive_c", "users", user, "AppData")
        super().__init__(root, os.path.join(profile, "Roaming"), os.path.join(root, "opened.txt"))
        self.local_appdata = os.path.join(profile, "Local")

    def env(self):
        return {**wine_env(), "WINEPREFIX": self.prefix,
                "KESTRO_RECORD_OPEN": windows_path(self.opened_file)}

    def set_dpi(self, dpi):
        """Wine's display scale: HKCU\\Control Panel\\Desktop\\LogPixels."""
        subprocess.run([wine_program(), "reg", "add", "HKCU\\Control Panel\\Desktop", "/v", "LogPixels", "/t",
                        "REG_DWORD", "/d", str(dpi), "/f"], env=self.env(), stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=120, check=True)
        subprocess.run([wineserver(), "-w"], env=self.env(), timeout=60)

    def close(self):
        end_wineserver(self.env())
        shutil.rmtree(self.root, ignore_errors=True)


class Cups:
    """A CUPS scheduler of the case's own, as the queue tests make theirs: its files in a
    temporary folder, listening only on a Unix socket there, browsing and sharing off.
    Wine's spooler gives Windows programs the queues of the CUPS that CUPS_SERVER names.
    Ended by its process id."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="kestro-cups-")
        os.chmod(self.root, 0o755)  # the scheduler's helpers may run as another user
        for sub in ("spool", "cache", "state", "tmp", "log", "ppd"):
            os.makedirs(os.path.join(self.root, sub))
        os.chmod(os.path.join(self.root, "tmp"), 0o1777)
        self.socket = os.path.join(self.root, "cups.sock")
        conf, files = os.path.join(self.root, "cupsd.conf"), os.path.join(self.root, "cups-files.conf")
        with open(conf, "w") as f:
            f.write("\n".join([f"Listen {self.socket}", "Browsing No", "BrowseLocalProtocols none",
                               "DefaultShared No", "WebInterface No", "<Location />", "  Order allow,deny",
                               "  Allow all", "</Location>", ""]))
        r = self.root
        with open(files, "w") as f:
            f.write("\n".join([f"ServerRoot {r}", f"RequestRoot {r}/spool", f"CacheDir {r}/cache",
                               f"StateDir {r}/state", f"TempDir {r}/tmp", f"ErrorLog {r}/log/error_log",
                               f"AccessLog {r}/log/access_log", f"PageLog {r}/log/page_log", "FileDevice No", ""]))
        self.proc = subprocess.Popen(["/usr/sbin/cupsd", "-f", "-c", conf, "-s", files], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while not self._listening():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.close()
                raise Failure("the case's CUPS scheduler did not start")
            time.sleep(0.05)

    def _listening(self):
        s = socket.socket(socket.AF_UNIX)
        try:
            s.connect(self.socket)
            return True
        except OSError:
            return False
        finally:
            s.close()

    def env(self):
        return {"CUPS_SERVER": self.socket}

    def add_raw_queue(self, name, device_uri):
        """A raw queue (no driver) whose device is `device_uri`, enabled and accepting."""
        subprocess.run(["/usr/sbin/lpadmin", "-p", name, "-E", "-v", device_uri, "-m", "raw"],
                       env={**base_env(), **self.env()}, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=60, check=True)

    def close(self):
        if self.proc.poll() is None:
            stop(self.proc, 30)
        shutil.rmtree(self.root, ignore_errors=True)


class Double:
    """The test's end of the runtime double's channel: the double connects when the
    program first asks for the runtime, gets `config`, then reports what the backend
    does; the test sends operations, each answered by a "done" event in order."""

    def __init__(self):
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(1)
        self.port = self.server.getsockname()[1]
        self.events = []
        self.cond = threading.Condition()
        self.conn = None
        self.file = None
        self.config = {}
        self._dones = 0
        self._ops = 0

    def accept(self, config, timeout=90):
        self.server.settimeout(timeout)
        try:
            self.conn, _ = self.server.accept()
        except socket.timeout:
            raise Failure("the program never loaded the runtime double") from None
        self.file = self.conn.makefile("rw", encoding="utf-8", newline="\n")
        hello = json.loads(self.file.readline())
        check(hello.get("event") == "hello", f"double's greeting: {hello!r}")
        self.file.write(json.dumps(config) + "\n")
        self.file.flush()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.file:
            try:
                event = json.loads(line)
            except ValueError:
                continue
            with self.cond:
                self.events.append(event)
                self.cond.notify_all()
        with self.cond:
            self.events.append({"event": "gone"})
            self.cond.notify_all()

    def wait(self, pred, what, timeout=30, start=0):
        """The first event from index `start` on that satisfies `pred`."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for e in self.events[start:]:
                    if pred(e):
                        return e
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Failure(f"no {what} within {timeout} s; events: {self.summary()}")
                self.cond.wait(left)

    def of(self, kind):
        with self.cond:
            return [e for e in self.events if e.get("event") == kind]

    def summary(self):
        with self.cond:
            return [{k: (v[:60] if isinstance(v, str) else v) for k, v in e.items()} for e in self.events[-15:]]

    def op(self, **op):
        """Sends an operation and waits until the double has run it."""
        self._ops += 1
        n = self._ops
        self.file.write(json.dumps(op) + "\n")
        self.file.flush()
        deadline = time.monotonic() + 30
        with self.cond:
            while True:
                dones = [e for e in self.events if e.get("event") == "done"]
                if len(dones) >= n:
                    return dones[n - 1]
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Failure(f"no done of {op.get('op')} within 30 s; events: {self.summary()}")
                self.cond.wait(left)

    def close(self):
        for s in (self.conn, self.server):
            try:
                if s:
                    s.close()
            except OSError:
                pass


class Page:
    """What the page's bridge script would post, from a chosen document."""

    def __init__(self, double):
        self.double = double
        self.next_id = 1000

    def post(self, source, name, args=None, frame=None, raw=None, extra=None, text=None):
        self.next_id += 1
        if text is None:
            message = {"id": self.next_id, "name": name}
            if raw is not None:
                message["raw"] = raw
            else:
                message["args"] = json.dumps({} if args is None else args)
            message.update(extra or {})
            text = json.dumps(message)
        op = {"op": "message", "source": source, "text": text}
        if frame is not None:
            op["frame"] = frame
        done = self.double.op(**op)
        check(done.get("listeners", 0) >= 1, f"nobody listens to messages of frame {frame}: {done!r}")
        return self.next_id

    def reply(self, call_id, timeout=30):
        e = self.double.wait(lambda e: e.get("event") == "reply" and json.loads(e["json"]).get("id") == call_id,
                             f"reply to call {call_id}", timeout)
        r = json.loads(e["json"])
        return {"ok": r["ok"], "value": r["value"]}, e.get("frame")

    def call(self, source, name, args=None, frame=None, **kw):
        value, to = self.reply(self.post(source, name, args, frame, **kw))
        check(to == frame, f"{name}: the reply went to frame {to}, not to the caller {frame}")
        return value

    def replies_to(self, call_id):
        return [e for e in self.double.of("reply") if json.loads(e["json"]).get("id") == call_id]


class Program(WindowProgram):
    """The real kestro-pos.exe, under Wine, with no arguments."""

    def __init__(self, exe, prefix, display, double, extra_env=None):
        env = {**prefix.env(), **display.env(), "KESTRO_WEBVIEW2_DOUBLE": str(double.port), **(extra_env or {})}
        super().__init__([wine_program(), exe], env, prefix, display)
