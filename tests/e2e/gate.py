#!/usr/bin/python3
"""A gate in front of tolvane for one agent of an end-to-end run.

Usage: gate.py LISTEN_ADDR:PORT UPSTREAM_ADDR:PORT MODE_FILE

Listens on LISTEN_ADDR:PORT and passes every HTTP request to tolvane at
UPSTREAM_ADDR:PORT, one request per connection (each reply says
"Connection: close"). What it does with a request depends on the first word
of MODE_FILE, read for every connection:
  pass          passes it on and relays the reply
  drop-results  as pass, but a POST to a path that ends in /results is read
                and its connection closed with no reply, as if tolvane had
                gone away right then
  down          closes every connection at once: tolvane out of reach
Runs until terminated; prints "ready" once it listens.
"""

import http.client
import signal
import socketserver
import sys
import threading

# Reply headers worth passing back; the gate sets its own length and
# connection headers.
KEPT_HEADERS = ("content-type", "www-authenticate", "allow")


class Gate(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    upstream = ("", 0)
    mode_file = ""


def mode(path):
    try:
        with open(path) as f:
            words = f.read().split()
            return words[0] if words else "pass"
    except OSError:
        return "pass"


class Relay(socketserver.StreamRequestHandler):
    timeout = 30

    def handle(self):
        how = mode(self.server.mode_file)
        if how == "down":
            return
        line = self.rfile.readline(65537).decode("latin-1")
        parts = line.split()
        if len(parts) != 3:
            return
        method, target = parts[0], parts[1]
        headers = []
        length = 0
        while True:
            h = self.rfile.readline(65537).decode("latin-1")
            if h in ("\r\n", "\n", ""):
                break
            name, _, value = h.partition(":")
            name, value = name.strip(), value.strip()
            if name.lower() == "content-length":
                length = int(value)
            elif name.lower() not in ("connection", "host", "keep-alive", "transfer-encoding"):
                headers.append((name, value))
        body = self.rfile.read(length) if length > 0 else b""
        if how == "drop-results" and method == "POST" and target.split("?")[0].endswith("/results"):
            return
        conn = http.client.HTTPConnection(*self.server.upstream, timeout=30)
        try:
            conn.putrequest(method, target, skip_accept_encoding=True)
            for name, value in headers:
                conn.putheader(name, value)
            conn.putheader("Content-Length", str(len(body)))
            conn.endheaders(body)
            reply = conn.getresponse()
            data = reply.read()
        except OSError:
            return
        finally:
            conn.close()
        out = [f"HTTP/1.1 {reply.status} {reply.reason}\r\n"]
        for name, value in reply.getheaders():
            if name.lower() in KEPT_HEADERS:
                out.append(f"{name}: {value}\r\n")
        out.append(f"Content-Length: {len(data)}\r\nConnection: close\r\n\r\n")
        self.wfile.write("".join(out).encode("latin-1") + data)


def main():
    listen, upstream, mode_file = sys.argv[1:4]
    host, port = listen.rsplit(":", 1)
    up_host, up_port = upstream.rsplit(":", 1)
    srv = Gate((host, int(port)), Relay)
    srv.upstream = (up_host, int(up_port))
    srv.mode_file = mode_file
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    print("ready", flush=True)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    stop.wait()
    srv.shutdown()


if __name__ == "__main__":
    main()
