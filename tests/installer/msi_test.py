"""The Windows installer under Wine: install, repair, upgrade, downgrade, remove.

Each Wine case runs in a fresh Wine prefix inside its own temporary folder and ends
that prefix's wineserver. No WebView2 Runtime is ever installed in these prefixes,
which is the point of installing there: the package must not need one.

  usage: msi_test.py OLD_MSI NEW_MSI [CASE...]   (OLD is 1.0.0, NEW the 1.0.1 test build)

Python 3 standard library, msitools (msiinfo, msiextract), wine64, mingw's windres,
openssl and osslsigncode.
"""
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from kestro_testing.cases import run_cases  # noqa: E402
from kestro_testing.checks import Failure, check, check_eq  # noqa: E402
from kestro_testing.wine import end_wineserver, wine_program  # noqa: E402
README = os.path.join(HERE, "..", "..", "README.md")
ICON = os.path.join(HERE, "..", "..", "icons", "icon.ico")
LICENSE = os.path.join(HERE, "..", "..", "LICENSE")
WINE = wine_program()
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"
RUN_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Run"
INSTALL_DIR = r"C:\Program Files\Kestro POS"
FILES = ["kestro-pos.exe", "WebView2Loader.dll", "e_sqlite3.dll", "kestro-pos-cli.exe", "LICENSE.txt",
         "THIRD-PARTY-NOTICES.txt"]
# msiexec's ERROR_INSTALL_FAILURE (1603), as a Unix exit status keeps it: its low byte.
INSTALL_FAILURE = 1603 & 0xFF
PRINTERS = ('{"printers":[{"ip":"127.0.0.70","port":9100,"name":"Caja","role":"caja"},'
            '{"ip":"127.0.0.71","port":9100,"name":"Cocina ñ","role":"cocina"}]}')


def run(args, **kw):
    return subprocess.run(args, capture_output=True, timeout=kw.pop("timeout", 300), **kw)


# ---------------------------------------------------------------- the package

class Msi:
    """One MSI file, read with msitools."""

    def __init__(self, path):
        self.path = path

    def table(self, name):
        # Export writes the table's binary streams as files into the current folder.
        with tempfile.TemporaryDirectory() as scratch:
            out = run(["msiinfo", "export", self.path, name], check=True, cwd=scratch).stdout
        out = out.decode("utf-8", "replace")
        rows = [line.split("\t") for line in out.replace("\r", "").split("\n") if line]
        return rows[3:]  # after the column names, the column types and the key line

    def properties(self):
        return {row[0]: row[1] for row in self.table("Property")}

    def summary(self):
        out = run(["msiinfo", "suminfo", self.path], check=True).stdout.decode("utf-8", "replace")
        return dict(line.split(": ", 1) for line in out.splitlines() if ": " in line)

    def extract(self, into):
        run(["msiextract", "-C", into, self.path], check=True)
        for folder, _, names in os.walk(into):
            if "kestro-pos-cli.exe" in names:
                return folder
        raise Failure(f"{self.path} holds no kestro-pos-cli.exe")


def readme_codes():
    """The codes the README tells administrators."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    codes = {}
    for label, key in (("Upgrade code", "upgrade"), ("Product code of 1.0.0", "product")):
        m = re.search(re.escape(label) + r"[^`\n]*`(\{[0-9A-F-]{36}\})`", text)
        check(m is not None, f"the README states no {label.lower()}")
        codes[key] = m.group(1)
    return codes


def version_table(exe):
    """The version resource of a Windows executable: fixed file version and strings."""
    out = run(["x86_64-w64-mingw32-windres", "-i", exe, "-J", "coff", "-O", "rc"], check=True).stdout.decode()
    fixed = re.search(r"FILEVERSION (\d+), (\d+), (\d+), (\d+)", out)
    check(fixed is not None, f"{exe} has no version resource")
    strings = dict(re.findall(r'VALUE "(\w+)", "([^"]*)"', out))
    return ".".join(fixed.groups()), strings


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


# ---------------------------------------------------------------- a Wine prefix

class Prefix:
    """A fresh Wine prefix in a temporary folder; close() ends its wineserver and removes it."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="kestro-msi-")
        self.env = dict(os.environ, WINEPREFIX=os.path.join(self.dir, "wine"), WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        try:
            r = run([WINE, "wineboot", "-i"], env=self.env)
            check(r.returncode == 0, f"wineboot failed: {r.stderr.decode(errors='replace')[-500:]}")
            self.drive_c = os.path.join(self.env["WINEPREFIX"], "drive_c")
            users = [u for u in os.listdir(os.path.join(self.drive_c, "users")) if u.lower() != "public"]
            check(len(users) == 1, f"expected one Wine user, found {users}")
            self.profile = os.path.join(self.drive_c, "users", users[0])
        except BaseException:
            self.close()
            raise

    def close(self):
        end_wineserver(self.env)
        shutil.rmtree(self.dir, ignore_errors=True)

    def unix(self, windows_path):
        check(windows_path[:3].upper() == "C:\\", windows_path)
        return os.path.join(self.drive_c, *windows_path[3:].split("\\"))

    def msiexec(self, *args):
        log = os.path.join(self.dir, f"msiexec-{time.monotonic_ns()}.log")
        return run([WINE, "msiexec", *args, "/qn", "/l*v", log], env=self.env).returncode

    def cli(self, *args):
        """The installed support tool, started in the installed folder: its stdout."""
        r = run([WINE, INSTALL_DIR + "\\kestro-pos-cli.exe", *args], env=self.env, cwd=self.unix(INSTALL_DIR),
                stdin=subprocess.DEVNULL, timeout=120)
        return r.stdout

    def start_program(self):
        """The installed window program, with no display and no WebView2 Runtime: (status, stderr)."""
        env = {k: v for k, v in self.env.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        r = run([WINE, INSTALL_DIR + "\\kestro-pos.exe"], env=env, cwd=self.unix(INSTALL_DIR),
                stdin=subprocess.DEVNULL, timeout=120)
        return r.returncode, r.stderr.decode("utf-8", "replace")

    def products(self):
        """The uninstall entries named Kestro POS: {key name: {value name: data}}."""
        r = run([WINE, "reg", "query", UNINSTALL_KEY, "/s"], env=self.env)
        entries, key = {}, None
        for line in r.stdout.decode("utf-8", "replace").replace("\r", "").split("\n"):
            if line.startswith("HKEY_"):
                key = line.rsplit("\\", 1)[1]
                entries[key] = {}
            elif key and line.startswith("    "):
                parts = line.strip().split("    ", 2)
                entries[key][parts[0]] = parts[2] if len(parts) == 3 else ""
        return {k: v for k, v in entries.items() if v.get("DisplayName") == "Kestro POS"}

    def starts_at_logon(self):
        """The command the Run key starts at every logon as Kestro POS; None when there is none."""
        r = run([WINE, "reg", "query", RUN_KEY, "/v", "Kestro POS"], env=self.env)
        for line in r.stdout.decode("utf-8", "replace").replace("\r", "").split("\n"):
            parts = line.strip().split("    ", 2)
            if len(parts) == 3 and parts[0] == "Kestro POS":
                return parts[2]
        return None

    def shortcuts(self):
        """Start-menu shortcuts named Kestro POS, for all users or for this one. Wine's
        installer puts a per-machine shortcut in the user's menu; Windows in the common one."""
        menus = [os.path.join(self.drive_c, "ProgramData", "Microsoft", "Windows", "Start Menu", "Programs"),
                 os.path.join(self.profile, "AppData", "Roaming", "Microsoft", "Windows", "Start Menu",
                              "Programs")]
        return [p for p in (os.path.join(m, "Kestro POS.lnk") for m in menus) if os.path.exists(p)]

    def user_data(self):
        """Every file of the printer list's folder and of the profile's, with its bytes' digest."""
        found = {}
        for root in (os.path.join(self.profile, "AppData", "Roaming", "KestroPOS"),
                     os.path.join(self.profile, "AppData", "Local", "KestroPOS")):
            for folder, _, names in os.walk(root):
                for name in names:
                    found[os.path.relpath(os.path.join(folder, name), self.profile)] = \
                        digest(os.path.join(folder, name))
        return found

    def seed_user_data(self):
        """A printer list saved through the installed tool, and a stand-in for the web profile
        under the folder the window keeps it in."""
        check_eq(self.cli("set_printers", PRINTERS), '{"ok":"2 impresoras configuradas"}\n'.encode(),
                 "set_printers through the installed tool")
        local = os.path.join(self.profile, "AppData", "Local", "KestroPOS", "EBWebView", "Default")
        os.makedirs(local)
        with open(os.path.join(local, "Cookies"), "wb") as f:
            f.write(b"the POS page's session\n")
        data = self.user_data()
        check(any(p.endswith("printers.json") for p in data), f"no printers.json was saved: {data}")
        return data


def check_installed(prefix, msi, version, work):
    """The files of MSI in Program Files byte for byte, its shortcut, one uninstall entry."""
    packed = msi.extract(os.path.join(work, f"packed-{version}"))
    for name in FILES:
        installed = prefix.unix(INSTALL_DIR + "\\" + name)
        check(os.path.isfile(installed), f"{name} is not installed")
        check_eq(digest(installed), digest(os.path.join(packed, name)), f"installed {name}")
    check_eq(digest(prefix.unix(INSTALL_DIR + "\\LICENSE.txt")), digest(LICENSE), "the installed licence")
    products = prefix.products()
    check_eq(len(products), 1, f"installed Kestro POS products ({sorted(products)})")
    (code, entry), = products.items()
    check_eq(code, msi.properties()["ProductCode"], "the installed product's code")
    for name, expected in (("DisplayVersion", version), ("Publisher", "kestro")):
        check_eq(entry.get(name), expected, f"uninstall entry {name}")
    shortcuts = prefix.shortcuts()
    check_eq(len(shortcuts), 1, "Start-menu shortcuts named Kestro POS")
    with open(shortcuts[0], "rb") as f:
        link = f.read()
    icon = rf"C:\windows\Installer\{code}\kestro.ico"
    for what, text in (("start", INSTALL_DIR + "\\kestro-pos.exe"), ("show", icon)):
        check(text.encode() in link or text.encode("utf-16-le") in link, f"the shortcut does not {what} {text}")
    return code


def check_removed(prefix):
    check(not os.path.exists(prefix.unix(INSTALL_DIR)), "Program Files\\Kestro POS is still there")
    check_eq(prefix.products(), {}, "uninstall entries left")
    check_eq(prefix.shortcuts(), [], "shortcuts left")


# ---------------------------------------------------------------- cases

def case_package(old, new, work):
    """The tables say what the README says, for both builds; the tool signs both kinds of file."""
    codes = readme_codes()
    for msi, version in ((old, "1.0.0"), (new, "1.0.1")):
        p = msi.properties()
        for name, expected in (("ProductName", "Kestro POS"), ("ProductVersion", version),
                               ("Manufacturer", "kestro"), ("UpgradeCode", codes["upgrade"]),
                               ("ALLUSERS", "1"), ("ARPPRODUCTICON", "kestro.ico")):
            check_eq(p.get(name), expected, f"{version}: property {name}")
        check_eq(msi.summary().get("Template"), "x64;1033", f"{version}: platform and language")
        check("Apache-2.0" in msi.summary().get("Comments", ""), f"{version}: licence in the summary")
        # Nothing but the downgrade rule can stop an install: no check for the WebView2 Runtime.
        conditions = msi.table("LaunchCondition")
        check_eq([c[0] for c in conditions], ["NOT WIX_DOWNGRADE_DETECTED"], f"{version}: launch conditions")
        check("Ya esta instalada una version mas nueva de Kestro POS" in conditions[0][1],
              f"{version}: downgrade text {conditions[0][1]!r}")
        check_eq(sorted(r[2] for r in msi.table("File")), sorted(FILES), f"{version}: files")
        # Started at logon for every user, unless installed with AUTOSTART=0.
        check_eq([r[1:5] for r in msi.table("Registry")],
                 [["2", r"Software\Microsoft\Windows\CurrentVersion\Run", "Kestro POS", '"[#kestro_pos.exe]"']],
                 f"{version}: registry")
        check_eq(msi.table("Condition"), [["Autostart", "0", 'AUTOSTART = "0"']], f"{version}: conditions")
        check_eq(p.get("AUTOSTART"), "1", f"{version}: AUTOSTART by default")
        check(all(int(r[3]) & 256 for r in msi.table("Component")), f"{version}: 64-bit components")
        folders = {r[0]: r for r in msi.table("Directory")}
        check_eq(folders["INSTALLDIR"][1:], ["ProgramFiles64Folder", "Kestro POS"], f"{version}: folder")
        shortcut, = msi.table("Shortcut")
        check_eq((shortcut[1], shortcut[2], shortcut[4], shortcut[8]),
                 ("ProgramMenuFolder", "Kestro POS", "[#kestro_pos.exe]", "kestro.ico"), f"{version}: shortcut")
        # Identity as the executables' version tables give it.
        packed = msi.extract(os.path.join(work, version))
        for exe in ("kestro-pos.exe", "kestro-pos-cli.exe"):
            fixed, strings = version_table(os.path.join(packed, exe))
            check_eq(fixed, version + ".0", f"{version}: {exe} file version")
            check_eq((strings.get("ProductName"), strings.get("ProductVersion"), strings.get("CompanyName")),
                     (p["ProductName"], version, p["Manufacturer"]), f"{version}: {exe} version strings")
    check_eq(old.properties()["ProductCode"], codes["product"], "1.0.0 product code")
    check(new.properties()["ProductCode"] != codes["product"], "1.0.1 must be a new product")
    rules = sorted((r[1], r[2], r[4], r[6]) for r in old.table("Upgrade"))
    check_eq(rules, [("", "1.0.0", "1", "WIX_UPGRADE_DETECTED"), ("1.0.0", "", "2", "WIX_DOWNGRADE_DETECTED")],
             "upgrade rules")
    check_eq([r[0] for r in old.table("Icon")], ["kestro.ico"], "icons")
    packed_icon = run(["msiinfo", "extract", old.path, "Icon.kestro.ico"], check=True).stdout
    check_eq(hashlib.sha256(packed_icon).hexdigest(), digest(ICON), "the package's icon")

    # Signing as the README tells a vendor, with a throwaway certificate made here.
    key, cert = os.path.join(work, "key.pem"), os.path.join(work, "cert.pem")
    run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "2",
         "-subj", "/CN=Kestro POS test signer", "-addext", "extendedKeyUsage=codeSigning",
         "-addext", "basicConstraints=critical,CA:TRUE"], check=True)
    for name, source in (("kestro-pos.exe", os.path.join(packed, "kestro-pos.exe")), ("msi", old.path)):
        signed = os.path.join(work, "signed-" + os.path.basename(source))
        r = run(["osslsigncode", "sign", "-certs", cert, "-key", key, "-h", "sha256", "-n", "Kestro POS",
                 "-in", source, "-out", signed])
        check(r.returncode == 0, f"signing {name}: {r.stdout.decode(errors='replace')[-300:]}")
        r = run(["osslsigncode", "verify", "-CAfile", cert, "-in", signed])
        check(r.returncode == 0, f"verifying the signed {name}: {r.stdout.decode(errors='replace')[-300:]}")


def case_install_remove(old, new, work):
    """Install, repair and remove 1.0.0; the user's data stays as it was throughout."""
    prefix = Prefix()
    try:
        check_eq(prefix.msiexec("/i", old.path), 0, "msiexec /i 1.0.0")
        code = check_installed(prefix, old, "1.0.0", work)
        check_eq(prefix.starts_at_logon(), f'"{INSTALL_DIR}\\kestro-pos.exe"', "started at logon by default")
        # Windows shows ARPPRODUCTICON as the entry's icon; Wine keeps it as the product's icon.
        icon = prefix.unix(rf"C:\windows\Installer\{code}\kestro.ico")
        check(os.path.isfile(icon) and digest(icon) == digest(ICON), "the installed product's icon")
        check_eq(prefix.cli("get_printers"), b'{"ok":[]}\n', "get_printers before any list is saved")
        data = prefix.seed_user_data()
        listed = prefix.cli("get_printers")

        # A repair that rewrites every file (Wine's msiexec has no /f for a package).
        program = prefix.unix(INSTALL_DIR + "\\kestro-pos.exe")
        with open(program, "wb") as f:
            f.write(b"damaged")
        check_eq(prefix.msiexec("/i", old.path, "REINSTALL=ALL", "REINSTALLMODE=amus"), 0, "repair")
        check_installed(prefix, old, "1.0.0", work)
        check_eq(prefix.user_data(), data, "user data after a repair")
        check_eq(prefix.cli("get_printers"), listed, "get_printers after a repair")

        check_eq(prefix.msiexec("/x", old.path), 0, "msiexec /x")
        check_removed(prefix)
        check_eq(prefix.starts_at_logon(), None, "started at logon after removal")
        check_eq(prefix.user_data(), data, "user data after removal")
    finally:
        prefix.close()


def case_upgrade(old, new, work):
    """1.0.0 then 1.0.1 replaces it in one step and keeps the list; 1.0.0 over 1.0.1 is refused."""
    prefix = Prefix()
    try:
        check_eq(prefix.msiexec("/i", old.path, "AUTOSTART=0"), 0, "msiexec /i 1.0.0 AUTOSTART=0")
        check_eq(prefix.starts_at_logon(), None, "started at logon with AUTOSTART=0")
        data = prefix.seed_user_data()
        listed = prefix.cli("get_printers")
        check(listed.startswith(b'{"ok":[{"ip":"127.0.0.70"'), f"get_printers answered {listed!r}")

        check_eq(prefix.msiexec("/i", new.path), 0, "msiexec /i 1.0.1 over 1.0.0")
        code = check_installed(prefix, new, "1.0.1", work)
        for exe in ("kestro-pos.exe", "kestro-pos-cli.exe"):
            check_eq(version_table(prefix.unix(INSTALL_DIR + "\\" + exe))[0], "1.0.1.0", f"installed {exe} version")
        check_eq(prefix.cli("get_printers"), listed, "get_printers after the upgrade")
        # The new program starts and, as no runtime is installed here, says what is missing.
        status, said = prefix.start_program()
        check(status == 101 and "WebView2 Runtime" in said, f"kestro-pos.exe: {status} {said[-300:]!r}")
        # The new program may add its own files (the outbox it opens at start); what was there stays.
        after = prefix.user_data()
        check_eq({name: after.get(name) for name in data}, data, "user data after the upgrade")
        data = after

        check_eq(prefix.msiexec("/i", old.path), INSTALL_FAILURE, "msiexec /i 1.0.0 over 1.0.1")
        check_eq(check_installed(prefix, new, "1.0.1", work), code, "the product after a refused downgrade")
        check_eq(prefix.cli("get_printers"), listed, "get_printers after a refused downgrade")
        check_eq(prefix.user_data(), data, "user data after a refused downgrade")
    finally:
        prefix.close()


CASES = {"package": case_package, "install_remove": case_install_remove, "upgrade": case_upgrade}


class Scratch:
    """A case's own scratch folder, removed when the case ends."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="kestro-msi-")

    def close(self):
        shutil.rmtree(self.path, ignore_errors=True)


def main():
    old, new = Msi(os.path.abspath(sys.argv[1])), Msi(os.path.abspath(sys.argv[2]))
    names = sys.argv[3:] or list(CASES)
    failed = run_cases(names, lambda name: lambda scratch: CASES[name](old, new, scratch.path), Scratch)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
