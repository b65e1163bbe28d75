"""What the window tests (tests/e2e), the Wine suite (tests/wine) and the
installer test (tests/installer) run on, each piece once: checks and the case
runner, loopback printers and origins, the X display, the program's process and
its private data, and Wine prefixes.

A script puts this folder's parent on sys.path from its own location:

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

Everything listens on 127.0.0.x. Python 3 standard library only.
"""
