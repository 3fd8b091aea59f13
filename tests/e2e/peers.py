#!/usr/bin/python3
"""Local peers of the end-to-end runs, each inside a namespace of the run.

Usage: peers.py SERVICE [SERVICE ...], where SERVICE is one of
  echo:ADDR:PORT                 HTTP; answers every GET with the caller's address
  https:ADDR:PORT:CERT:KEY       HTTPS; answers every GET with 200 "ok"
  ssh:ADDR:PORT                  sends an SSH-2.0 banner and closes
  tls:ADDR:PORT:CERT:KEY         completes a TLS handshake and closes
  hang:ADDR:PORT                 accepts and never sends, until the caller closes

ADDR may be an address the namespace does not hold yet (the caller allows
non-local binds). Runs until terminated; prints "ready" once every service
listens.
"""

import http.server
import signal
import socket
import socketserver
import ssl
import sys
import threading


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    tls = None  # an ssl.SSLContext: the handshake runs on the connection's thread

    def get_request(self):
        sock, addr = self.socket.accept()
        if self.tls is not None:
            sock = self.tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, addr


def tls_context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(cert, key)
    return ctx


class Echo(http.server.BaseHTTPRequestHandler):
    timeout = 10

    def do_GET(self):
        body = (self.client_address[0] + "\n").encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Ok(Echo):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", "3")
        self.end_headers()
        self.wfile.write(b"ok\n")


class Banner(socketserver.BaseRequestHandler):
    def handle(self):
        self.request.sendall(b"SSH-2.0-halvorn-e2e\r\n")


class Handshake(socketserver.BaseRequestHandler):
    def handle(self):
        self.request.settimeout(5)
        try:
            self.request.do_handshake()
            self.request.unwrap()
        except (OSError, ssl.SSLError):
            pass


class Hang(socketserver.BaseRequestHandler):
    def handle(self):
        try:
            while self.request.recv(4096):
                pass
        except OSError:
            pass


def serve(listener):
    parts = listener.split(":")
    kind, addr, port = parts[0], parts[1], int(parts[2])
    if kind == "echo":
        srv = Server((addr, port), Echo)
    elif kind == "https":
        srv = Server((addr, port), Ok)
        srv.tls = tls_context(parts[3], parts[4])
    elif kind == "ssh":
        srv = Server((addr, port), Banner)
    elif kind == "hang":
        srv = Server((addr, port), Hang)
    elif kind == "tls":
        srv = Server((addr, port), Handshake)
        srv.tls = tls_context(parts[3], parts[4])
    else:
        raise SystemExit("unknown service " + kind)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv


def main():
    servers = [serve(listener) for listener in sys.argv[1:]]
    print("ready", flush=True)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    stop.wait()
    for s in servers:
        s.shutdown()


if __name__ == "__main__":
    main()
