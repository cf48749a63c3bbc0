"""Lets a session key in at a tunnel exit: one UAPI "set" on the exit's socket
<dir>/<iface>.sock, the key with its overlay address as the only allowed IP. The test bed and the
fake control plane share it; the socket directory is a file-system path, so this works from any
network namespace."""

import base64
import socket


def exit_peer_request(public_key_b64, overlay):
    """The UAPI request text: the key in hex, the overlay (an address/prefix) as its allowed IP."""
    key = base64.b64decode(public_key_b64, validate=True)
    if len(key) != 32:
        raise ValueError("a tunnel key is 32 bytes")
    if any(c in overlay for c in "\r\n="):
        raise ValueError("an overlay is one address/prefix")
    return "set=1\npublic_key={}\nallowed_ip={}\n\n".format(key.hex(), overlay)


def add_exit_peer(socket_dir, iface, public_key_b64, overlay, timeout=5.0):
    """Sends the set and waits for its reply; raises OSError unless it answers errno=0."""
    request = exit_peer_request(public_key_b64, overlay)
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect("{}/{}.sock".format(socket_dir, iface))
        s.sendall(request.encode())
        reply = b""
        while not reply.endswith(b"\n\n"):
            chunk = s.recv(4096)
            if not chunk:
                break
            reply += chunk
    if b"errno=0\n" not in reply:
        raise OSError("UAPI set on {} answered {!r}".format(iface, reply.decode(errors="replace")))
