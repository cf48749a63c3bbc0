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
                  (accept TCP and never answer), "close" (accept TCP and close it), "raw"
                  (below) or "bridge" (below)
  --control FILE  "raw" mode only: a file the test appends command lines to, read every 10 ms
  --udp ADDR:PORT "bridge" mode only: where datagrams go

The "bridge" mode stands in for a carrier server: each connection gets a UDP socket of its own,
connected to the --udp address; every binary message becomes one datagram to it, and every
datagram that comes back becomes one binary message. Text messages are dropped. When the
connection ends, --record gets one more line for it: {"bridge": {"remote": the client's address,
"messages_in", "datagrams_out", "datagrams_in", "messages_out"}} (answers that arrive while more
than 1,024 wait to be sent are dropped and not counted).

The "raw" mode is a WebSocket server of its own, written here so that a test can make one
connection (numbered from 1 in the order accepted) misbehave while the others go on. It echoes
binary messages and answers pings and prints per connection "conn N request", "conn N up",
"conn N binary LEN", "conn N ping", and how it ended: "conn N reset" (a TCP reset), "conn N eof"
or "conn N closed". Commands in the control file, one a line:
  hold N      answer connection N's upgrade only once "release N" comes (may come first)
  release N
  mute N      keep connection N's messages and pings unanswered (nothing is echoed; may come
              first); prints "conn N muted" when the connection exists
  unmute N    print "conn N unmuted", answer the kept pings and echo the kept messages, then go
              on as before
  close N     send a close frame (1000) on connection N
"""
import argparse
import asyncio
import base64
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
    info = {"request_line": "GET %s HTTP/1.1" % path,
            "headers": [[k, v] for k, v in headers.raw_items()],
            "remote": "%s:%d" % transport.get_extra_info("peername")[:2]}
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


class BridgeSocket(asyncio.DatagramProtocol):
    def __init__(self):
        self.answers = asyncio.Queue()
        self.datagrams_in = 0

    def datagram_received(self, data, _addr):
        if self.answers.qsize() < 1024:
            self.datagrams_in += 1
            self.answers.put_nowait(data)


def bridge_for(args):
    host, port = args.udp.rsplit(":", 1)
    target = (host.strip("[]"), int(port))

    async def bridge(ws, *_):
        counts = {"remote": "%s:%d" % ws.remote_address[:2], "messages_in": 0,
                  "datagrams_out": 0, "datagrams_in": 0, "messages_out": 0}
        loop = asyncio.get_running_loop()
        udp, sock = await loop.create_datagram_endpoint(BridgeSocket, remote_addr=target)

        async def answer():
            while True:
                data = await sock.answers.get()
                await ws.send(data)
                counts["messages_out"] += 1

        answering = asyncio.ensure_future(answer())
        try:
            async for msg in ws:
                if isinstance(msg, bytes):
                    counts["messages_in"] += 1
                    udp.sendto(msg)
                    counts["datagrams_out"] += 1
        except websockets.exceptions.ConnectionClosed:
            pass
        finally:
            answering.cancel()
            udp.close()
            counts["datagrams_in"] = sock.datagrams_in
            if args.record:
                with open(args.record, "a") as f:
                    f.write(json.dumps({"bridge": counts}) + "\n")
    return bridge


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


class RawConn:
    def __init__(self, n, reader, writer):
        self.n, self.reader, self.writer = n, reader, writer
        self.released = asyncio.Event()
        self.muted = False
        self.closing = False
        self.kept = []

    def say(self, what):
        print("conn", self.n, what, flush=True)

    def frame(self, opcode, payload):
        head = bytes([0x80 | opcode])
        if len(payload) < 126:
            head += bytes([len(payload)])
        elif len(payload) < 65536:
            head += bytes([126]) + len(payload).to_bytes(2, "big")
        else:
            head += bytes([127]) + len(payload).to_bytes(8, "big")
        self.writer.write(head + payload)

    def answer(self, opcode, payload):
        if opcode == 0x9:
            self.frame(0xA, payload)
        elif opcode == 0x2:
            self.frame(0x2, payload)

    async def read_frame(self):
        b0, b1 = await self.reader.readexactly(2)
        length = b1 & 0x7F
        if length == 126:
            length = int.from_bytes(await self.reader.readexactly(2), "big")
        elif length == 127:
            length = int.from_bytes(await self.reader.readexactly(8), "big")
        mask = await self.reader.readexactly(4) if b1 & 0x80 else bytes(4)
        data = await self.reader.readexactly(length)
        return b0 & 0x0F, bytes(c ^ mask[i % 4] for i, c in enumerate(data))


class RawServer:
    """The "raw" mode: see the module's text."""

    def __init__(self, args, tls):
        self.args, self.tls = args, tls
        self.conns = {}
        self.held = set()
        self.muted = set()
        self.count = 0

    def command(self, line):
        parts = line.split()
        if len(parts) != 2:
            return
        verb, n = parts[0], int(parts[1])
        conn = self.conns.get(n)
        if verb == "hold":
            self.held.add(n)
        elif verb == "release":
            self.held.discard(n)
            if conn:
                conn.released.set()
        elif verb == "mute":
            self.muted.add(n)
            if conn:
                conn.muted = True
                conn.say("muted")
        elif verb == "unmute":
            self.muted.discard(n)
            if conn:
                conn.muted = False
                conn.say("unmuted")
                for opcode, payload in conn.kept:
                    conn.answer(opcode, payload)
                conn.kept = []
        elif verb == "close" and conn:
            conn.closing = True
            conn.frame(0x8, (1000).to_bytes(2, "big"))

    async def follow(self):
        offset = 0
        while True:
            if self.args.control and os.path.exists(self.args.control):
                with open(self.args.control) as f:
                    f.seek(offset)
                    text = f.read()
                complete = text[:text.rfind("\n") + 1]
                offset += len(complete)
                for line in complete.splitlines():
                    self.command(line)
            await asyncio.sleep(0.01)

    async def upgrade(self, conn):
        head = await conn.reader.readuntil(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                headers[k.strip().lower()] = v.strip()
        conn.say("request")
        if conn.n in self.held:
            conn.say("held")
            await conn.released.wait()
        accept = base64.b64encode(hashlib.sha1(
            (headers.get("sec-websocket-key", "") + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")
            .encode()).digest()).decode()
        conn.writer.write(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n\r\n" % accept)
                          .encode())
        conn.say("up")

    async def handle(self, reader, writer):
        self.count += 1
        conn = RawConn(self.count, reader, writer)
        conn.muted = conn.n in self.muted
        self.conns[conn.n] = conn
        try:
            await self.upgrade(conn)
            while True:
                opcode, payload = await conn.read_frame()
                if opcode == 0x8:
                    if not conn.closing:
                        conn.frame(0x8, payload[:2])
                    conn.say("closed")
                    break
                conn.say("ping" if opcode == 0x9 else "binary %d" % len(payload))
                if conn.muted:
                    conn.kept.append((opcode, payload))
                else:
                    conn.answer(opcode, payload)
                await writer.drain()
        except (ConnectionResetError, BrokenPipeError, ssl.SSLError):
            conn.say("reset")
        except asyncio.IncompleteReadError:
            conn.say("eof")
        writer.close()

    async def run(self):
        server = await asyncio.start_server(self.handle, self.args.host, self.args.port,
                                            ssl=self.tls)
        print("port", server.sockets[0].getsockname()[1], flush=True)
        await self.follow()


async def main(args):
    tls = None
    if args.tls:
        tls, pin = make_tls(args.tls)
        print("pin", pin, flush=True)
    if args.mode in ("silent", "close"):
        await raw_peer(args)
        return
    if args.mode == "raw":
        await RawServer(args, tls).run()
        return
    handler = sink if args.mode == "sink" else serve
    if args.mode == "bridge":
        handler = bridge_for(args)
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
    parser.add_argument("--control")
    parser.add_argument("--udp")
    asyncio.run(main(parser.parse_args()))
