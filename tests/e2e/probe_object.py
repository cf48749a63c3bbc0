#!/usr/bin/python3
"""The probe's own object server: `probe_object.py <address> <port> [<cert> <key>]` answers
GET /bytes?n=N with N bytes after an HTTP/1.0 head (once the file of a gate=<path> exists), and GET /nostatus with a head whose first
line is not a status line; with a certificate and key it speaks TLS. Each request is logged to
standard error with the peer's address."""

import os
import socket
import ssl
import sys
import threading
import time
import urllib.parse


def answer(conn, peer):
    data = b""
    while b"\r\n\r\n" not in data and len(data) < 16384:
        chunk = conn.recv(4096)
        if not chunk:
            return
        data += chunk
    target = data.split(b" ", 2)[1].decode("ascii", "replace")
    url = urllib.parse.urlsplit(target)
    print("%s %s" % (peer[0], target), file=sys.stderr, flush=True)
    if url.path == "/nostatus":
        conn.sendall(b"hello there\r\n\r\n" + b"x" * 1000)
        return
    query = urllib.parse.parse_qs(url.query)
    n = int(query.get("n", ["0"])[0])
    # With gate=<path>, the answer waits until that file exists, so a test can look at the
    # client while its pull is under way.
    for gate in query.get("gate", []):
        while not os.path.exists(gate):
            time.sleep(0.02)
    conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n")
    block = b"z" * 65536
    while n > 0:
        conn.sendall(block[:min(n, len(block))])
        n -= min(n, len(block))


def serve(conn, peer, context):
    try:
        if context is not None:
            conn = context.wrap_socket(conn, server_side=True)
        answer(conn, peer)
    except (OSError, ssl.SSLError):
        pass
    finally:
        conn.close()


def main():
    address, port = sys.argv[1], int(sys.argv[2])
    context = None
    if len(sys.argv) > 3:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[3], sys.argv[4])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, port))
    listener.listen(16)
    while True:
        conn, peer = listener.accept()
        threading.Thread(target=serve, args=(conn, peer, context), daemon=True).start()


if __name__ == "__main__":
    main()
