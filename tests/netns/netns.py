"""Network namespaces for tests: a bridge in the test's own namespace and one
namespace per node on it, each with a veth pair and a fixed MAC.

Every namespace is held by a process of ours that dies with the test (the
parent-death signal), so the namespaces go when the test ends, also when it is
killed; nothing is named in /run/netns.
"""
import ctypes
import os
import shutil
import signal
import sys
import subprocess
import time

PR_SET_PDEATHSIG = 1

# One gratuitous ARP request on eth0: "MAC has IP", to every host on the link.
_ANNOUNCE = r'''
import socket, sys
mac = bytes.fromhex(sys.argv[1].replace(":", ""))
ip = socket.inet_aton(sys.argv[2])
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
s.bind(("eth0", 0x0806))
arp = b"\x00\x01\x08\x00\x06\x04\x00\x01" + mac + ip + b"\x00" * 6 + ip
s.send(b"\xff" * 6 + mac + b"\x08\x06" + arp)
'''
_libc = ctypes.CDLL(None, use_errno=True)


def _die_with_parent():
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def _unshare():
    # Root makes the namespaces itself; anyone else through a user namespace, where it is root.
    return ["unshare", "--net"] + ([] if os.geteuid() == 0 else ["--map-root-user"])


def can_unshare():
    """Whether this process may make network namespaces, and iproute2 is here."""
    if shutil.which("ip") is None or shutil.which("unshare") is None or shutil.which("nsenter") is None:
        return False
    r = subprocess.run([*_unshare(), "--", "ip", "link", "add", "b0", "type", "bridge"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return r.returncode == 0


def reexec_unshared(argv):
    """Runs argv in a network namespace of its own, ended with this process."""
    return subprocess.run([*_unshare(), "--fork", "--kill-child", "--", *argv],
                          preexec_fn=_die_with_parent).returncode


def only_loopback_here():
    links = subprocess.run(["ip", "-o", "link", "show"], check=True, capture_output=True, text=True).stdout
    return [l.split(":")[1].strip() for l in links.splitlines()] == ["lo"]


def run(*args, **kw):
    return subprocess.run(list(args), check=True, capture_output=True, text=True, **kw)


class Node:
    """A namespace on the bridge with eth0 at a fixed MAC."""

    def __init__(self, name, mac, bridge):
        self.name, self.mac = name, mac
        self.holder = subprocess.Popen(["unshare", "--net", "--", "sleep", "100000"], preexec_fn=_die_with_parent)
        mine = os.readlink("/proc/self/ns/net")
        path = f"/proc/{self.holder.pid}/ns/net"
        # The holder has made its namespace once its link differs from ours.
        deadline = time.monotonic() + 30
        while True:
            try:
                if os.readlink(path) != mine and self.holder.poll() is None:
                    break
            except OSError:
                pass
            if self.holder.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("unshare --net failed for " + name)
            time.sleep(0.01)
        self.ns = path
        run("ip", "link", "add", f"v{name}", "type", "veth", "peer", "name", "eth0", "netns", str(self.holder.pid))
        run("ip", "link", "set", f"v{name}", "master", bridge, "up")
        self.do("ip", "link", "set", "lo", "up")
        self.do("ip", "link", "set", "eth0", "address", mac)
        # A printer that comes up announces its address, as DHCP clients do.
        self.do("sh", "-c", "echo 1 > /proc/sys/net/ipv4/conf/eth0/arp_notify")
        self.do("ip", "link", "set", "eth0", "up")

    def command(self, *args):
        return ["nsenter", f"--net={self.ns}", "--", *args]

    def do(self, *args, **kw):
        return run(*self.command(*args), **kw)

    def start(self, *args, **kw):
        return subprocess.Popen(self.command(*args), preexec_fn=_die_with_parent, **kw)

    def readdress(self, *cidrs):
        """As after a power cut: the link goes down and comes back with new addresses, which the
        printer announces (gratuitous ARP) as DHCP clients do once the link carries frames."""
        self.do("ip", "link", "set", "eth0", "down")
        self.do("ip", "addr", "flush", "dev", "eth0")
        for cidr in cidrs:
            self.do("ip", "addr", "add", cidr, "dev", "eth0")
        self.do("ip", "link", "set", "eth0", "up")
        # The bridge forwards from this port once it has seen the carrier.
        deadline = time.monotonic() + 20
        while ("bridge_slave state forwarding" not in run("ip", "-d", "link", "show", "dev", f"v{self.name}").stdout
               and time.monotonic() < deadline):
            time.sleep(0.02)
        for cidr in cidrs:
            self.do(sys.executable, "-c", _ANNOUNCE, self.mac, cidr.split("/")[0])

    def routes(self):
        return self.do("ip", "-4", "route", "show").stdout.strip().splitlines()

    def close(self):
        self.holder.kill()
        self.holder.wait()
