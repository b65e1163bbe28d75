"""Wine: its programs, the environment every case runs them with, Windows paths
of Unix files, and ending a prefix's wineserver."""
import os
import shutil
import subprocess

from .checks import Failure

# No debug output, and no Mono or Gecko installs in a new prefix.
WINE_ENV = {"WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml=", "LANG": "C.UTF-8"}


def wine_program():
    for p in ("/usr/lib/wine/wine64", shutil.which("wine64") or "", shutil.which("wine") or ""):
        if p and os.access(p, os.X_OK):
            return p
    raise Failure("wine is not installed")


def wineserver():
    for p in (shutil.which("wineserver") or "", "/usr/lib/wine/wineserver64"):
        if p and os.access(p, os.X_OK):
            return p
    raise Failure("wineserver is not installed")


def windows_path(path):
    """The path of a Unix file as Windows programs under Wine see it (drive Z:)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def end_wineserver(env, timeout=60):
    """Ends the wineserver of the prefix `env` names and waits until it is gone."""
    subprocess.run([wineserver(), "-k"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   timeout=timeout)
    subprocess.run([wineserver(), "-w"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   timeout=timeout)
