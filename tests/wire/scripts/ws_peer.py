#!/usr/bin/python3
"""A WebSocket server for the client's black-box tests (python3-websockets from Debian).

It listens on the address given (port 0: the kernel chooses), prints "port N", then per
connection: echoes binary messages; on "cmd:ping:<payload>" it pings with that payload and,
once the matching pong arrived, sends "pong-ok:<payload>"; on "cmd:close" it starts the close
handshake and prints "closed <code>" (1000 when the client echoed the close, 1006 when not).
"""
import asyncio
import sys

import websockets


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


async def main(host, port):
    async with websockets.serve(serve, host, port, close_timeout=3, ping_interval=None) as server:
        print("port", server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], int(sys.argv[2])))
