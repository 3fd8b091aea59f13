#!/usr/bin/env python3
"""Prints a TCP port that is free on 127.0.0.1, taken below the kernel's
ephemeral range: a port handed out by bind(0) is the next one that an
outgoing connection may take before the service binds it."""
import random
import socket


def free_port():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    top = max(low, 11000)
    for _ in range(500):
        port = random.randrange(10000, top)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        return port
    raise RuntimeError("no free port on 127.0.0.1 below %d" % top)


if __name__ == "__main__":
    print(free_port())
