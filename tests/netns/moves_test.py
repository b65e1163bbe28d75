#!/usr/bin/env python3
"""Printers that move: identify_printers and print_ticket in network namespaces.

usage: moves_test.py NETNS_BUILD_DIR SUBNET

Re-runs itself in a network namespace of its own, which holds a bridge and
nothing else; three printer namespaces (a virtual printer each, on 0.0.0.0:9100
so that it keeps serving whatever address its namespace has) and a till
namespace, where the CLI runs, hang on the bridge by veth pairs with fixed MACs.
SUBNET is the /24 the build's scan is pinned to; it exists only in there.
Exits 77 (skipped) where namespaces cannot be made.
"""
import glob
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns  # noqa: E402

SKIP = 77
failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)


def equal(got, want, what):
    check(got == want, what + ("" if got == want else f"\n     got:  {got!r}\n     want: {want!r}"))


class World:
    def __init__(self, build, subnet, tmp):
        self.cli = os.path.join(build, "tools", "kestro-pos-cli")
        self.vprinter = os.path.join(build, "tools", "virtual-printer", "kestro-virtual-printer")
        self.subnet, self.tmp = subnet, tmp
        self.appdata = os.path.join(tmp, "appdata")
        netns.run("ip", "link", "set", "lo", "up")
        netns.run("ip", "link", "add", "br0", "type", "bridge")
        netns.run("ip", "link", "set", "br0", "up")
        self.nodes, self.printers = [], {}
        self.till = self.node("till", "02:00:5e:10:00:02", f"{subnet}.2/24")

    def node(self, name, mac, cidr):
        n = netns.Node(name, mac, "br0")
        self.nodes.append(n)
        n.do("ip", "addr", "add", cidr, "dev", "eth0")
        return n

    def printer(self, name, host, serial):
        mac = f"02:00:5e:10:00:{host:02x}"
        n = self.node(name, mac, f"{self.subnet}.{host}/24")
        out = os.path.join(self.tmp, name)
        log = open(os.path.join(self.tmp, name + ".log"), "w")
        proc = n.start(self.vprinter, "--listen", "0.0.0.0:9100", "--out", out, "--model", "KVP-80 " + name,
                       "--serial", serial, stdout=log, stderr=log)
        self.printers[name] = (n, proc, out)
        return n

    def wait_listening(self):
        for name, (n, proc, _) in self.printers.items():
            deadline = time.monotonic() + 20
            while ":9100 " not in n.do("ss", "-Hltn").stdout:
                if proc.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError(f"virtual printer {name} did not start")
                time.sleep(0.05)

    def cli_run(self, *args):
        env = dict(os.environ, APPDATA=self.appdata)
        return subprocess.run(self.till.command(self.cli, *args), env=env, capture_output=True, text=True)

    def call(self, *args):
        r = self.cli_run(*args)
        return json.loads(r.stdout) if r.stdout.startswith("{") else {"raw": r.stdout + r.stderr}

    def ticket(self, role, text):
        return self.call("print_ticket", json.dumps({"text": text, "role": role}))

    def jobs(self, name):
        """The bodies of the jobs that printer drew, in order."""
        out = self.printers[name][2]
        found = []
        for path in sorted(glob.glob(os.path.join(out, "*", "job-*.bin"))):
            with open(path, "rb") as f:
                found.append(f.read())
        return found

    def wait_jobs(self, name, count):
        deadline = time.monotonic() + 20
        while len(self.jobs(name)) < count and time.monotonic() < deadline:
            time.sleep(0.05)
        return self.jobs(name)

    def saved(self):
        with open(os.path.join(self.appdata, "KestroPOS", "printers.json")) as f:
            return {p["name"]: p["ip"] for p in json.load(f)}

    def call_log(self):
        return self.cli_run("log", "--lines", "1000").stdout.splitlines()

    def close(self):
        for _, proc, _ in self.printers.values():
            proc.kill()
            proc.wait()
        for n in self.nodes:
            n.close()


def scenario(w):
    s = w.subnet
    p1 = w.printer("p1", 21, "KVP00021")
    p2 = w.printer("p2", 22, "KVP00022")
    p3 = w.printer("p3", 23, "KVP00023")
    w.wait_listening()
    # Nothing here leads anywhere but the bridge: the till knows its /24 alone.
    equal([r.strip() for r in w.till.routes()], [f"{s}.0/24 dev eth0 proto kernel scope link src {s}.2"],
          "the till has no other route")

    ident = w.call("identify_printers", json.dumps({"addresses": [f"{s}.21", f"{s}.22", f"{s}.23", f"{s}.29"]}))
    want = [{"ip": f"{s}.{h}", "port": 9100, "maker": "KESTRO", "model": f"KVP-80 p{h - 20}", "serial": f"KVP000{h}",
             "mac": f"02:00:5e:10:00:{h:02x}"} for h in (21, 22, 23)]
    want.append({"ip": f"{s}.29", "port": 9100, "maker": None, "model": None, "serial": None, "mac": None})
    equal(ident, {"ok": want}, "identify_printers answers each printer's maker, model, serial and MAC")

    printers = [{"ip": i["ip"], "port": 9100, "name": n, "role": r, "mac": i["mac"]}
                for i, n, r in zip(want, ("Cocina", "Barra", "Caja"), ("cocina", "barra", "caja"))]
    printers.append({"ip": f"{s}.29", "port": 9100, "name": "Terraza", "role": "terraza",
                     "mac": "02:00:5e:10:00:99"})
    printers.append({"ip": f"{s}.29", "port": 9100, "name": "Sin MAC", "role": "sinmac"})
    printers.append({"ip": f"{s}.22", "port": 9100, "name": "Patio", "role": "patio", "mac": "02:00:5e:10:00:98"})
    equal(w.call("set_printers", json.dumps({"printers": printers})), {"ok": "6 impresoras configuradas"},
          "the list with MACs is saved")

    # Moved: the kitchen printer comes back at .31.
    p1.readdress(f"{s}.31/24")
    equal(w.ticket("cocina", "ticket 1"), {"ok": f"Impreso OK en Cocina ({s}.31)"},
          "a moved printer is found by the next ticket, which prints there")
    check(b"ticket 1" in b"".join(w.wait_jobs("p1", 1)), "the ticket reached the moved printer")
    equal(w.saved()["Cocina"], f"{s}.31", "printers.json has the new address")
    got = w.call("get_printers")["ok"]
    equal([p["ip"] for p in got if p["name"] == "Cocina"], [f"{s}.31"], "get_printers shows the new address")
    log = w.call_log()
    check(any(f'note="moved from {s}.21 to {s}.31"' in l and "print_ticket" in l for l in log),
          "the job log says moved from .21 to .31")

    # Swapped: the kitchen printer takes the bar's address and the bar the kitchen's.
    p1.readdress(f"{s}.22/24")
    p2.readdress(f"{s}.31/24")
    equal(w.ticket("barra", "ticket 2"), {"ok": f"Impreso OK en Barra ({s}.31)"},
          "a bar ticket goes to the bar printer at its new address, not to the printer now at its old one")
    equal(w.ticket("cocina", "ticket 3"), {"ok": f"Impreso OK en Cocina ({s}.22)"},
          "and a kitchen ticket to the kitchen printer")
    p1_jobs, p2_jobs = w.wait_jobs("p1", 2), w.wait_jobs("p2", 1)
    check(len(p1_jobs) == 2 and b"ticket 3" in p1_jobs[1] and len(p2_jobs) == 1 and b"ticket 2" in p2_jobs[0],
          "each swapped ticket printed once, on its own printer")
    equal({k: v for k, v in w.saved().items() if k in ("Cocina", "Barra")}, {"Cocina": f"{s}.22", "Barra": f"{s}.31"},
          "printers.json has both swapped addresses")

    # Another printer at the record's address, and the record's own MAC nowhere: nothing prints there.
    equal(w.ticket("patio", "ticket 7"),
          {"err": f"Error imprimiendo: En {s}.22:9100 responde otra impresora (MAC 02:00:5e:10:00:15, "
                  "no 02:00:5e:10:00:98)"},
          "a ticket is not printed on another printer that now has its printer's address")
    equal(len(w.jobs("p1")), 2, "the printer at that address printed nothing more")

    # A MAC that is nowhere: the job fails as it does for a printer without one.
    without = w.ticket("sinmac", "ticket 4")
    lines = len(w.call_log())
    nowhere = w.ticket("terraza", "ticket 5")
    # Whether the kernel says "timed out" or "no route" depends on where its ARP attempts stand.
    absent = [f"Error imprimiendo: No se pudo conectar a {s}.29:9100: {why}"
              for why in ("connection timed out", "No route to host (os error 113)")]
    check(without.get("err") in absent, "a printer that is not there fails with today's text: " + str(without))
    check(nowhere.get("err") in absent, "a MAC that is nowhere fails with the same text after the one search: "
          + str(nowhere))
    log = w.call_log()[lines:]
    check(any("not found on " + s + ".0/24" in l for l in log), "the job log says the MAC was not found")
    equal(w.saved()["Terraza"], f"{s}.29", "nothing moved")

    # A MAC at two addresses moves nothing and says so.
    p3.readdress(f"{s}.41/24", f"{s}.42/24")
    lines = len(w.call_log())
    twice = w.ticket("caja", "ticket 6")
    check(twice.get("err", "").startswith(f"Error imprimiendo: No se pudo conectar a {s}.23:9100: "),
          "a MAC at two addresses fails the job: " + str(twice))
    log = w.call_log()[lines:]
    check(any(f"found at {s}.41 and {s}.42: nothing moved" in l for l in log),
          "the job log says the MAC is at two addresses and nothing moved")
    equal(w.saved()["Caja"], f"{s}.23", "the cash desk printer keeps its address")
    equal(w.jobs("p3"), [], "nothing printed on the printer at two addresses")

    # Back at one new address: the cash drawer, hung on that printer, opens there.
    p3.readdress(f"{s}.43/24")
    equal(w.call("open_drawer"), {"ok": "Cajon abierto"}, "the drawer of a moved cash-desk printer opens")
    equal(w.wait_jobs("p3", 1), [b"\x1b\x70\x00\x19\x19"], "the drawer pulse reached the moved printer")
    equal(w.saved()["Caja"], f"{s}.43", "printers.json has the cash desk printer's new address")


def main():
    build, subnet = os.path.abspath(sys.argv[1]), sys.argv[2]
    if os.environ.get("KESTRO_NETNS_INSIDE") != "1":
        if not netns.can_unshare():
            print("skipped: this machine does not let the test make network namespaces")
            return SKIP
        os.environ["KESTRO_NETNS_INSIDE"] = "1"
        return netns.reexec_unshared([sys.executable, os.path.abspath(__file__), *sys.argv[1:]])
    # The build's programs talk to SUBNET; they run only in here.
    if not netns.only_loopback_here():
        raise SystemExit("not in a network namespace of the test's own: refusing to run")
    with tempfile.TemporaryDirectory(prefix="kestro-netns-") as tmp:
        w = World(build, subnet, tmp)
        try:
            scenario(w)
            if failures:
                print("--- job log\n" + "\n".join(w.call_log()))
        finally:
            w.close()
            if failures:
                for name in ("p1", "p2", "p3"):
                    with open(os.path.join(tmp, name + ".log")) as f:
                        print(f"--- {name}.log\n" + f.read())
    print(f"{len(failures)} failed" if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
