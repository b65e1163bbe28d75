"""Running cases, each with fixtures of its own, and what a command's reply and
a ticket's bytes look like."""
import time
import traceback

from .checks import Failure, check, check_eq
from .net import Printer

INIT, END_JOB = b"\x1b\x40", b"\x1b\x64\x03\x1d\x56\x01"
DRAWER_PULSE = b"\x1b\x70\x00\x19\x19"


def job_bytes(text):
    """A text ticket as the program frames it."""
    return INIT + text.encode() + END_JOB


def ok(value):
    return {"ok": True, "value": value}


def err(value):
    return {"ok": False, "value": value}


def acl(name):
    return {"ok": False, "value": f"Command {name} not allowed by ACL"}


class Run:
    """One case's fixtures, closed in reverse order."""

    def __init__(self):
        self._close = []

    def add(self, thing):
        self._close.append(thing)
        return thing

    def on_close(self, action):
        """Runs `action()` when the case ends, in the same reverse order."""
        self._close.append(type("Closer", (), {"close": lambda _: action()})())

    def printer(self, host="127.0.0.1", port=0, stalled=False):
        return self.add(Printer(host, port, stalled))

    def close(self):
        for thing in reversed(self._close):
            try:
                thing.close()
            except Exception:  # noqa: BLE001 - cleanup goes on
                pass


def run_cases(names, case_of, make_run, *args):
    """Runs each case with fixtures of its own, goes on after a failure, and ends
    with "N passed, N failed". The number of failures."""
    passed = failed = 0
    for name in names:
        run = make_run()
        start = time.monotonic()
        try:
            case_of(name)(run, *args)
            passed += 1
            print(f"PASS {name} ({time.monotonic() - start:.1f} s)", flush=True)
        except Exception as e:  # noqa: BLE001 - report and go on
            failed += 1
            print(f"FAIL {name}: {e}", flush=True)
            if not isinstance(e, Failure):
                traceback.print_exc()
        finally:
            run.close()
    print(f"{passed} passed, {failed} failed")
    return failed


def check_command_jobs(caja, cocina, direct, found, ticket):
    """What the commands case's calls leave on its printers: the kitchen's ticket,
    the cash desk's ticket and drawer pulse, the direct ticket and test page, and
    nothing from the scan's probes."""
    check_eq(cocina.wait_jobs(1), [job_bytes(ticket)], "kitchen printer bytes")
    check_eq(caja.wait_jobs(2), [job_bytes("sin rol\n"), DRAWER_PULSE], "cash desk printer bytes")
    jobs = direct.wait_jobs(2)
    check_eq(jobs[0], job_bytes("Directo\n"), "direct printer bytes")
    check(jobs[1].startswith(INIT + b"\x1b\x61\x01\x1d\x21\x11KESTRO POS\n") and jobs[1].endswith(
        b"CAJA / COCINA / BARRA\n" + b"=" * 32 + b"\n" + END_JOB), f"test page bytes: {jobs[1]!r}")
    check(f"IP: {direct.host}:{direct.port}\n".encode() in jobs[1], "test page names its printer")
    for p in found:
        check(all(j == b"" for j in p.jobs), f"a probe sends nothing: {p.jobs!r}")
