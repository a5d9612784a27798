#!/usr/bin/python3
"""A run of the real program, as the tests run it, asks no host but this computer.

The program is pointed at the development backend and at a loopback origin
for its updates, as every window test, benchmark and `make run` points it. In
a mount namespace of its own (made as root) the test's /etc/resolv.conf names
a DNS server on this computer that records every name it is asked for and
knows none. The page then starts (and checks for updates), a user signs in and
opens a room; the update check must have reached the loopback origin, and no
process of the run (the program, its web processes, the tools around them)
may have looked up any name by DNS: names of this computer come from the
hosts file, and an address on another computer would have needed a lookup.

Exit codes: 0 passed, 1 failed, 77 skipped (not root, or a tool missing).
"""
import os
import random
import socket
import struct
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import journey as jr  # noqa: E402
import preflight  # noqa: E402
from journey import check, log, wait_for  # noqa: E402

INNER = "TL_LOOPBACK_ONLY_INNER"
RESOLV_CONF = "/etc/resolv.conf"


class DnsRecorder:
    """A DNS server on a loopback address of its own that records each name asked and answers NXDOMAIN."""

    def __init__(self):
        self.names = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for _ in range(50):
            self.address = f"127.{random.randint(1, 254)}.{random.randint(1, 254)}.{random.randint(1, 254)}"
            try:
                self.sock.bind((self.address, 53))
                break
            except OSError:
                continue
        else:
            raise jr.Failure("no loopback address had port 53 free")
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                packet, peer = self.sock.recvfrom(4096)
            except OSError:
                return
            if len(packet) < 12:
                continue
            labels, at = [], 12
            while at < len(packet) and packet[at] != 0:
                n = packet[at]
                labels.append(packet[at + 1:at + 1 + n].decode("ascii", "replace"))
                at += 1 + n
            question_end = at + 5  # the final zero, type and class
            self.names.append(".".join(labels))
            # The same id and question, "response, no such name".
            header = packet[:2] + struct.pack(">HHHHH", 0x8183, 1, 0, 0, 0)
            self.sock.sendto(header + packet[12:question_end], peer)


def body(j, recorder):
    with open(os.path.join(j.tmp, "resolv.conf"), "w") as f:
        f.write(f"nameserver {recorder.address}\noptions attempts:1 timeout:1\n")
    subprocess.run(["mount", "--bind", os.path.join(j.tmp, "resolv.conf"), RESOLV_CONF], check=True,
                   capture_output=True)
    # The recorder hears a lookup made in this namespace.
    probe = "loopback-only-probe.tessellane-test.invalid"
    try:
        socket.getaddrinfo(probe, 443)
    except socket.gaierror:
        pass
    check(wait_for(lambda: probe in recorder.names or None, 30, "the probe lookup to reach the recorder"),
          f"a name lookup in this namespace reaches the recorder ({recorder.address})")
    recorder.names.clear()

    j.start()
    asked = wait_for(lambda: j.updates.paths or None, what="the page's update check to reach the loopback origin")
    check(asked[0] == "/desktop/updater.json", f"the updater asked the loopback origin ({asked})")
    j.sign_in()
    j.open_room("Aurora Campaign")
    time.sleep(3.0)  # what a stray lookup of the program would need to show
    check(recorder.names == [], f"no process of the run looked up a name ({sorted(set(recorder.names))})")
    log("ok: the run asked no host but this computer")


def main():
    args = preflight.arguments("app", "source", "keep").parse_args()
    if preflight.skipped(preflight.JOURNEY_TOOLS + ("unshare", "mount")):
        return preflight.SKIP
    outside = preflight.outside_mount_namespace(INNER, "a private resolver configuration")
    if outside is not None:
        return outside
    recorder = DnsRecorder()
    j = jr.Journey(args.app, args.source, keep=args.keep, prefix="tl-e2e-loopback-only-")
    return jr.run(lambda jj: body(jj, recorder), j, 150, "the loopback-only test")


if __name__ == "__main__":
    sys.exit(main())
