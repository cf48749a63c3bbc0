#!/usr/bin/python3
"""A WebSocket server for the client's black-box tests (python3-websockets from Debian).

It listens on the address given (port 0: the kernel chooses), prints "port N", then per
connection: echoes binary messages; on "cmd:ping:<payload>" it pings with that payload and,
once the matching pong arrived, sends "pong-ok:<payload>"; on "cmd:close" it starts the close
handshake and prints "closed <code>" (1000 when the client echoed the close, 1006 when not).

Options after the address and port:
  --tls DIR       serve TLS with a P-256 certificate and key made now in DIR; prints "pin HEX",
                  the SHA-256 of the certificate's SubjectPublicKeyInfo
  --record FILE   append one JSON line per upgrade request: TLS version, SNI, ALPN, the request
                  line and the headers
  --mode MODE     "echo" (the default), "sink" (take messages and answer none), "status:N"
                  (answer the upgrade with status N), "silent"
                  (accept TCP and never answer) or "close" (accept TCP and close it)
"""
import argparse
import asyncio
import datetime
import hashlib
import http
import json
import os
import ssl

import websockets
import websockets.server


def make_tls(directory):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "carrier.test")])
    now = datetime.datetime.utcnow()
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=7))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName("carrier.test")]), False)
            .sign(key, hashes.SHA256()))
    cert_path = os.path.join(directory, "peer-cert.pem")
    key_path = os.path.join(directory, "peer-key.pem")
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    spki = key.public_key().public_bytes(serialization.Encoding.DER,
                                         serialization.PublicFormat.SubjectPublicKeyInfo)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert_path, key_path)
    ctx.set_alpn_protocols(["http/1.1"])
    ctx.sni_callback = lambda sslobj, server_name, _ctx: SNI.__setitem__(id(sslobj), server_name)
    return ctx, hashlib.sha256(spki).hexdigest()


SNI = {}


def record_line(args, transport, path, headers):
    if not args.record:
        return
    info = {"request_line": "GET %s HTTP/1.1" % path, "headers": [[k, v] for k, v in headers.raw_items()]}
    sslobj = transport.get_extra_info("ssl_object")
    if sslobj is not None:
        info.update(tls_version=sslobj.version(), sni=SNI.get(id(sslobj)),
                    alpn=sslobj.selected_alpn_protocol())
    with open(args.record, "a") as f:
        f.write(json.dumps(info) + "\n")


def protocol_for(args):
    class Recording(websockets.server.WebSocketServerProtocol):
        async def process_request(self, path, headers):
            record_line(args, self.transport, path, headers)
            if args.mode.startswith("status:"):
                return http.HTTPStatus(int(args.mode[7:])), [], b""
            return None
    return Recording


async def sink(ws, *_):
    async for _ in ws:
        pass


async def serve(ws, *_):
    async for msg in ws:
        if isinstance(msg, str):
            await ws.send(msg)
            continue
        if msg.startswith(b"cmd:ping:"):
            payload = msg[len(b"cmd:ping:"):]
            waiter = await ws.ping(payload)
            await asyncio.wait_for(waiter, 5)
            await ws.send(b"pong-ok:" + payload)
        elif msg == b"cmd:close":
            await ws.close(1000, "bye")
            print("closed", ws.close_code, flush=True)
            return
        else:
            await ws.send(msg)


async def raw_peer(args):
    held = []

    async def handle(reader, writer):
        if args.mode == "close":
            writer.close()
            return
        held.append(writer)
        await reader.read()

    server = await asyncio.start_server(handle, args.host, args.port)
    print("port", server.sockets[0].getsockname()[1], flush=True)
    await asyncio.Future()


async def main(args):
    tls = None
    if args.tls:
        tls, pin = make_tls(args.tls)
        print("pin", pin, flush=True)
    if args.mode in ("silent", "close"):
        await raw_peer(args)
        return
    handler = sink if args.mode == "sink" else serve
    async with websockets.serve(handler, args.host, args.port, close_timeout=3, ping_interval=None,
                                ssl=tls, create_protocol=protocol_for(args)) as server:
        print("port", server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("host")
    parser.add_argument("port", type=int)
    parser.add_argument("--tls")
    parser.add_argument("--record")
    parser.add_argument("--mode", default="echo")
    asyncio.run(main(parser.parse_args()))
