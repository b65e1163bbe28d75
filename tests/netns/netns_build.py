#!/usr/bin/env python3
"""Makes the build that the namespace tests run: the CLI and the virtual printer
with the scan pinned to the namespaces' private /24, and nothing else, so that
no other test ever runs with that pin.

usage: netns_build.py SOURCE_DIR WORK_DIR SUBNET [CXX_COMPILER]
Exits 77 (skipped) where network namespaces cannot be made.
"""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns  # noqa: E402


def main():
    source, work, subnet = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), sys.argv[3]
    if not re.fullmatch(r"10\.\d{1,3}\.\d{1,3}", subnet):
        raise SystemExit("the namespace build's subnet must be a /24 of 10.0.0.0/8, not " + subnet)
    if not netns.can_unshare():
        print("skipped: this machine does not let the test make network namespaces")
        return 77
    compiler = [f"-DCMAKE_CXX_COMPILER={sys.argv[4]}"] if len(sys.argv) > 4 else []
    build = os.path.join(work, "build")
    subprocess.run(["cmake", "-S", source, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DKESTRO_BUILD_TESTS=OFF", "-DKESTRO_BUILD_WINDOW=OFF", f"-DKESTRO_SCAN_SUBNET={subnet}",
                    *compiler], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "--target", "kestro-pos-cli", "kestro-virtual-printer", "--", "-j2"],
                   check=True)
    print(f"namespace build ready: scan pinned to {subnet}.0/24")
    return 0


if __name__ == "__main__":
    sys.exit(main())
