"""Child processes of a case: the environment they start from, and ending them."""
import os
import subprocess


def base_env(*keep):
    """What a case's process takes from the test's environment: PATH, TMPDIR and `keep`."""
    names = ("PATH", "TMPDIR") + keep
    return {k: v for k, v in os.environ.items() if k in names}


def stop(proc, timeout=10):
    """SIGTERM, then SIGKILL if it has not ended within `timeout` s."""
    proc.terminate()
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
