#!/usr/bin/python3
"""The test bed exit's HTTP server: exit_http.py <address> <port> <token>.
GET /token answers the token; GET /bytes?n=N answers N bytes (at most 64 MiB)."""
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

MAX_BYTES = 64 << 20


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    token = b""

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        url = urlsplit(self.path)
        if url.path == "/token":
            self.reply(200, self.token)
        elif url.path == "/bytes":
            try:
                n = int(parse_qs(url.query).get("n", ["0"])[0])
            except ValueError:
                n = -1
            if not 0 <= n <= MAX_BYTES:
                self.reply(400, b"n is 0 to %d\n" % MAX_BYTES)
                return
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            chunk = b"z" * 65536
            while n > 0:
                self.wfile.write(chunk[:n])
                n -= min(n, len(chunk))
        else:
            self.reply(404, b"not found\n")

    def reply(self, status, body):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def main():
    address, port, token = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    Handler.token = token.encode()
    server = ThreadingHTTPServer((address, port), Handler)
    server.daemon_threads = True
    server.serve_forever()


if __name__ == "__main__":
    main()
