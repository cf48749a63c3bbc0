#!/usr/bin/python3
"""A TCP forwarder that swallows the bytes of the first connection that sends any (it stays open
and forwards nothing), and passes every later connection through to the target at once.

Usage: hold_first_forwarder.py LISTEN_PORT TARGET_PORT (both on 127.0.0.1)."""
import socket
import sys
import threading

listen_port, target_port = int(sys.argv[1]), int(sys.argv[2])
held = threading.Lock()
held_one = False


def pipe(src, dst):
    try:
        while True:
            data = src.recv(16384)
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


def serve(client):
    global held_one
    first = client.recv(16384)
    if not first:
        client.close()
        return
    with held:
        hold, held_one = not held_one, True
    if hold:
        while client.recv(16384):
            pass
        client.close()
        return
    upstream = socket.create_connection(("127.0.0.1", target_port))
    upstream.sendall(first)
    threading.Thread(target=pipe, args=(upstream, client), daemon=True).start()
    pipe(client, upstream)


server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", listen_port))
server.listen(16)
while True:
    conn, _ = server.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
