#!/usr/bin/python3
"""A TLS 1.2 server that answers every ClientHello with a ServerHello and a Certificate message
whose only certificate is not DER, then waits for the client to give up. Usage: PORT."""
import os
import socket
import struct
import sys


def handshake(msg_type, body):
    return bytes([msg_type]) + len(body).to_bytes(3, "big") + body


def record(payload):
    return b"\x16\x03\x03" + struct.pack(">H", len(payload)) + payload


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise ConnectionError
        data += chunk
    return data


srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", int(sys.argv[1])))
srv.listen(8)
while True:
    conn, _ = srv.accept()
    try:
        header = read_exact(conn, 5)
        hello = read_exact(conn, struct.unpack(">H", header[3:5])[0])
        sid_len = hello[4 + 2 + 32]
        session_id = hello[4 + 2 + 32 + 1:4 + 2 + 32 + 1 + sid_len]
        # ECDHE-ECDSA-AES128-GCM-SHA256 and ECDHE-RSA-AES128-GCM-SHA256: NSS offers both.
        suite = b"\xc0\x2b"
        extensions = b"\xff\x01\x00\x01\x00"  # renegotiation_info, empty
        server_hello = (b"\x03\x03" + os.urandom(32) + bytes([len(session_id)]) + session_id +
                        suite + b"\x00" + struct.pack(">H", len(extensions)) + extensions)
        junk = open(sys.argv[2], "rb").read() if len(sys.argv) > 2 else b"this is not a certificate"
        cert_list = len(junk).to_bytes(3, "big") + junk
        certificate = len(cert_list).to_bytes(3, "big") + cert_list
        conn.sendall(record(handshake(2, server_hello) + handshake(11, certificate)))
        conn.settimeout(5)
        while conn.recv(4096):
            pass
    except (ConnectionError, OSError, IndexError):
        pass
    finally:
        conn.close()
