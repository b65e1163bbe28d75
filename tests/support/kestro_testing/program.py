"""The program under test as a process of its own, with the private data a case
gives it: APPDATA, the record of addresses the system's handler was asked to
open, the printer list and the job log."""
import os
import signal
import subprocess
import time

from .checks import Failure, check
from .x11 import close_window, visible_windows

TITLE = "Kestro POS - Quimbaral"


class Home:
    """A case's private data: `root` is removed by close(); `appdata` is the
    program's APPDATA; the recorder that stands in for the system's handler of
    addresses appends each address it gets, one a line, to `opened_file`."""

    def __init__(self, root, appdata, opened_file):
        self.root, self.appdata, self.opened_file = root, appdata, opened_file

    def opened(self):
        if not os.path.exists(self.opened_file):
            return []
        with open(self.opened_file) as f:
            return [line.rstrip("\r\n") for line in f]

    def wait_opened(self, count, timeout=15):
        """The addresses opened, once there are `count` of them."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if len(self.opened()) >= count:
                return self.opened()
            time.sleep(0.1)
        raise Failure(f"addresses opened: expected {count}, got {self.opened()!r}")

    def printers_file(self):
        return os.path.join(self.appdata, "KestroPOS", "printers.json")

    def log_lines(self):
        path = os.path.join(self.appdata, "KestroPOS", "logs", "kestro-pos.log")
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8") as f:
            return f.read().splitlines()


class WindowProgram:
    """The real kestro-pos (`argv`), started with no arguments as a person starts
    it, in a process group of its own; its standard error kept in `home`."""

    TITLE = TITLE

    def __init__(self, argv, env, home, display):
        self.display = display
        self.stderr_path = os.path.join(home.root, f"stderr-{time.monotonic_ns()}.txt")
        self.stderr = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=self.stderr,
                                     start_new_session=True)

    def window_id(self, timeout=30, title=None):
        """The visible window named `title`, the main window by default."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            check(self.proc.poll() is None, f"kestro-pos ended early with {self.proc.returncode}: {self.errors()}")
            found = visible_windows(self.display, f"^{title or self.TITLE}$")
            if found:
                return found[0]
            time.sleep(0.2)
        raise Failure(f"the window {title or self.TITLE!r} did not appear")

    def close_window(self, timeout=20):
        close_window(self.display, self.window_id())
        return self.wait(timeout)

    def wait(self, timeout=20):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure("kestro-pos did not end") from None

    def errors(self):
        self.stderr.flush()
        with open(self.stderr_path, "rb") as f:
            return f.read().decode(errors="replace")

    def kill(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        self.stderr.close()
