"""What the window tests run on besides kestro_testing (tests/support): a
private desktop with a recording default handler for addresses, a D-Bus session
bus, the test pages, and the real kestro-pos process.

A script puts tests/support on sys.path before it imports this.
"""
import json
import os
import shutil
import subprocess
import tempfile
import time

from kestro_testing.checks import Failure, check
from kestro_testing.process import base_env, stop
from kestro_testing.program import Home, WindowProgram

HERE = os.path.dirname(os.path.abspath(__file__))
PAGES = os.path.join(HERE, "pages")


class SessionBus:
    """A D-Bus session bus of the test's own, on a Unix socket, with no services to start."""

    def __init__(self, folder):
        socket_path = os.path.join(folder, "bus")
        config = os.path.join(folder, "bus.conf")
        with open(config, "w") as f:
            f.write("<busconfig><type>session</type><listen>unix:path=" + socket_path + "</listen>"
                    "<policy context='default'><allow send_destination='*' eavesdrop='true'/>"
                    "<allow eavesdrop='true'/><allow own='*'/></policy></busconfig>")
        r, w = os.pipe()
        self.proc = subprocess.Popen(["dbus-daemon", "--config-file=" + config, "--nofork", f"--print-address={w}"],
                                     pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            self.address = f.readline().strip()
        check(self.address.startswith("unix:"), "dbus-daemon did not start")

    def close(self):
        stop(self.proc)


def page(name, **values):
    """A page of pages/ with {{NAME}} filled in (values as JSON)."""
    with open(os.path.join(PAGES, name)) as f:
        text = f.read()
    with open(os.path.join(PAGES, "bridge-test.js")) as f:
        text = text.replace("{{HELPERS}}", f.read())
    for k, v in values.items():
        text = text.replace("{{" + k + "}}", json.dumps(v))
    return text


class Desktop(Home):
    """A private home for one test: APPDATA, XDG folders, and a default handler
    for http, https, mailto and tel that only records the address it was given."""

    def __init__(self):
        root = tempfile.mkdtemp(prefix="kestro-e2e-")
        super().__init__(root, os.path.join(root, "appdata"), os.path.join(root, "opened.txt"))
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

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Shell(WindowProgram):
    """The real kestro-pos process, with no arguments, as a person starts it."""

    def __init__(self, binary, desktop, display=None, extra_env=None):
        env = {**base_env("LD_LIBRARY_PATH"), **desktop.env, **(display.env() if display else {}),
               **(extra_env or {})}
        super().__init__([binary], env, desktop, display)

    def child(self, name, timeout=30):
        """The process id of the engine's child process `name` (WebKitWebProcess, WebKitNetworkProcess)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            out = subprocess.run(["ps", "-o", "pid=,comm=", "--ppid", str(self.proc.pid)], capture_output=True,
                                 text=True).stdout
            for line in out.splitlines():
                pid, comm = line.split(None, 1)
                if name.startswith(comm.strip()):
                    return int(pid)
            time.sleep(0.1)
        raise Failure(f"no {name} under kestro-pos")
