#!/usr/bin/python3
"""Usage: forward.py LISTEN_PORT NETNS TARGET_PORT

Listens on 127.0.0.1:LISTEN_PORT in the namespace it starts in and forwards
every connection to 127.0.0.1:TARGET_PORT inside the named network namespace
(/run/netns/NETNS), so that a service running in a namespace of a local run
can be reached from this machine's loopback. Nothing else is reachable
through it. Runs until terminated; prints "ready" once it listens, or
"listen tcp 127.0.0.1:PORT: bind: <reason>" and exits 1 when it cannot.
"""

import ctypes
import os
import signal
import socket
import sys
import threading

CLONE_NEWNET = 0x40000000


def pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def relay(client, port):
    try:
        upstream = socket.create_connection(("127.0.0.1", port), timeout=10)
    except OSError:
        client.close()
        return
    upstream.settimeout(None)
    t = threading.Thread(target=pump, args=(upstream, client), daemon=True)
    t.start()
    pump(client, upstream)
    t.join()
    client.close()
    upstream.close()


def main():
    listen_port, netns, target_port = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    step = "bind"
    try:
        listener.bind(("127.0.0.1", listen_port))
        step = "listen"
        listener.listen(64)
    except OSError as e:
        # In the words the programs use, which the run command looks for.
        print(f"listen tcp 127.0.0.1:{listen_port}: {step}: {os.strerror(e.errno).lower()}", flush=True)
        sys.exit(1)
    # Sockets made from here on belong to the namespace; the listener stays
    # where it was made. Threads started later inherit the namespace.
    fd = os.open("/run/netns/" + netns, os.O_RDONLY)
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.setns(fd, CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "setns " + netns)
    os.close(fd)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    print("ready", flush=True)
    while True:
        client, _ = listener.accept()
        threading.Thread(target=relay, args=(client, target_port), daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
