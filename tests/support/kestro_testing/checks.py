"""Checks that fail a case with a message, and waiting for a condition."""
import time


class Failure(AssertionError):
    pass


def check(cond, message):
    if not cond:
        raise Failure(message)


def check_eq(actual, expected, what):
    if actual != expected:
        raise Failure(f"{what}: expected {expected!r}, got {actual!r}")


def wait_until(what, cond, timeout=30, step=0.1):
    """cond()'s first true value, asked every `step` s; fails after `timeout` s."""
    deadline = time.monotonic() + timeout
    while True:
        value = cond()
        if value:
            return value
        check(time.monotonic() < deadline, f"{what} within {timeout} s")
        time.sleep(step)


def compare_table(results, table, what, describe=repr):
    """Each result against its row's expectation: a value, or a predicate of the
    result. `describe` names a row's call in the message."""
    check_eq(len(results), len(table), f"{what}: number of results")
    for got, (call, expected) in zip(results, table):
        if callable(expected):
            check(expected(got), f"{what}: {describe(call)} gave {got!r}")
        else:
            check_eq(got, expected, f"{what}: {describe(call)}")
