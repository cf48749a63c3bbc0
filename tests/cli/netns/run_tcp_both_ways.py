"""One TCP transfer each way through a tunnel, checked byte for byte.

  serve <addr> <port> <bytes>   accept one connection, receive <bytes> of the client pattern,
                                check them, send <bytes> of the server pattern, exit 0
  send <addr> <port> <bytes>    connect, send the client pattern, receive and check the server
                                pattern, exit 0

A mismatch, a short stream or a timeout exits 1 with the reason on standard error.
"""
import socket
import sys


def pattern(seed, n):
    block = bytes((seed * 131 + i * 7) & 0xFF for i in range(65536))
    return (block * (n // len(block) + 1))[:n]


def recv_exact(conn, n):
    parts = []
    got = 0
    while got < n:
        chunk = conn.recv(min(65536, n - got))
        if not chunk:
            raise RuntimeError(f"stream ended after {got} of {n} bytes")
        parts.append(chunk)
        got += len(chunk)
    return b"".join(parts)


def main():
    mode, addr, port, n = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    family = socket.AF_INET6 if ":" in addr else socket.AF_INET
    try:
        if mode == "serve":
            srv = socket.socket(family, socket.SOCK_STREAM)
            srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            srv.bind((addr, port))
            srv.listen(1)
            srv.settimeout(60)
            conn, _ = srv.accept()
            conn.settimeout(60)
            if recv_exact(conn, n) != pattern(1, n):
                raise RuntimeError("client bytes differ")
            conn.sendall(pattern(2, n))
            conn.shutdown(socket.SHUT_WR)
            conn.recv(1)
        else:
            conn = socket.create_connection((addr, port), timeout=60)
            conn.sendall(pattern(1, n))
            if recv_exact(conn, n) != pattern(2, n):
                raise RuntimeError("server bytes differ")
        return 0
    except Exception as e:  # noqa: BLE001 - every failure is reported the same way
        print(f"{mode}: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
