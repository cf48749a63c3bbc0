#!/usr/bin/python3
"""A tunnel over every road kind, end to end: qlinklab in the client namespace brings the tunnel
up with the carrier runtime for a hop of one kind, and ping and a TCP transfer each way (checked
byte for byte) cross it; `zq show` tells of the road that carries; after SIGTERM the harness's
thread and descriptor counts are the ones it had before the runtime started. The carrier
fixture's record and the front's log show what each stream road put on the wire. Needs root and
/dev/net/tun (exit 77 otherwise); one bed, "c5k", for the whole file."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bed as B  # noqa: E402

BED_ID = "c5k"
TCP_BOTH_WAYS = os.path.join(B.SOURCE, "tests", "cli", "netns", "run_tcp_both_ways.py")
TRANSFER_BYTES = 1 << 20
TRANSFER_PORT = 5201


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def records(path):
    try:
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


class CarrierRoads(unittest.TestCase):
    bed = None
    logs = []

    @classmethod
    def setUpClass(cls):
        cls.bed = B.CarrierBed(BED_ID)
        cls.addClassCleanup(cls.bed.down)
        cls.bed.up()

    @classmethod
    def tearDownClass(cls):
        # The harness never writes the ticket or its key, in any form, over the whole file.
        for log in cls.logs:
            found = cls.bed.credentials_in(log)
            if found:
                raise AssertionError("%s holds the %s" % (log, ", ".join(found)))

    def transfer(self):
        """One TCP transfer each way between the client and the exit, through the tunnel."""
        bed = self.bed
        server = bed.spawn("exit", ["/usr/bin/python3", TCP_BOTH_WAYS, "serve", bed.EXIT_OVERLAY,
                                    str(TRANSFER_PORT), str(TRANSFER_BYTES)], "transfer.log")
        try:
            B.wait_for("the transfer's listener", lambda: bed.bound(
                "exit", "-tln", "%s:%d" % (bed.EXIT_OVERLAY, TRANSFER_PORT)), 10, server)
            client = B.run(["/usr/bin/python3", TCP_BOTH_WAYS, "send", bed.EXIT_OVERLAY,
                            str(TRANSFER_PORT), str(TRANSFER_BYTES)], ns=bed.ns("cli"),
                           check=False, timeout=120)
            self.assertEqual(client.returncode, 0, client.stderr)
            self.assertEqual(server.wait(timeout=60), 0, read(bed.path("transfer.log")))
        finally:
            bed.stop(server)

    def carry(self, endpoints, kind, prepare=None, extra=()):
        """Starts the client on the hop (with `extra` arguments), checks that `kind` carries,
        stops it; its log. `prepare(process, log)` runs once the runtime has started."""
        bed = self.bed
        proc, log = bed.start_client(endpoints, extra)
        self.logs.append(log)
        try:
            if prepare:
                prepare(proc, log)
            B.wait_for("a handshake", bed.handshaken, 30, proc)
            B.wait_for("a ping answered", bed.ping, 30, proc)
            self.assertIn("qlink_current=%s\n" % kind, bed.dump())
            self.transfer()
            show = bed.show()
            self.assertIn("via: %s road" % kind, show)
            self.assertRegex(show, r"qlink: .*\b%s current\b" % kind)
        finally:
            code, after, before = bed.stop_client(proc, log)
        self.assertEqual(code, 0, read(log))
        self.assertIsNotNone(before, read(log))
        self.assertEqual(after, before, "the runtime left threads or descriptors behind")
        return read(log)

    def test_udp(self):
        log = self.carry([self.bed.udp()], "udp")
        self.assertIn("qlink: current kind=udp", log)

    def test_transit(self):
        log = self.carry([self.bed.transit()], "transit")
        self.assertIn("qlink: current kind=transit", log)

    def test_tcp(self):
        bed = self.bed
        before = len(records(bed.record))
        log = self.carry([bed.tcp()], "tcp")
        for line in ("qlink: open kind=tcp", "qlink: current kind=tcp"):
            self.assertIn(line, log)
        B.wait_for("the fixture's record of the tcp road",
                   lambda: any("bridge" in r for r in records(bed.record)[before:]))
        new = records(bed.record)[before:]
        upgrades = [r for r in new if "request_line" in r]
        self.assertTrue(upgrades)
        for r in upgrades:
            headers = {k.lower(): v for k, v in r["headers"]}
            self.assertIn(r["tls_version"], ("TLSv1.2", "TLSv1.3"))
            self.assertIsNone(r["sni"])
            self.assertEqual(r["alpn"], "http/1.1")
            self.assertEqual(r["request_line"], "GET / HTTP/1.1")
            self.assertEqual(headers["host"], "%s:%d" % (bed.address("car"), bed.STREAM_PORT))
            self.assertEqual(headers["authorization"], bed.ticket_header())
        carried = [r["bridge"] for r in new if "bridge" in r]
        self.assertTrue(any(b["messages_in"] > 0 for b in carried))
        for b in carried:
            self.assertEqual(b["messages_in"], b["datagrams_out"])
            self.assertEqual(b["datagrams_in"], b["messages_out"])

    def test_cdn(self):
        bed = self.bed
        before = len(records(bed.record))
        access = bed.path("nginx-access.log")
        log = self.carry([bed.cdn()], "cdn", extra=["--header", "x-lab: cdn road"])
        self.assertIn("qlink: open kind=cdn", log)
        # nginx writes a WebSocket's line when the connection ends.
        B.wait_for("the front's log", lambda: os.path.exists(access) and "101" in read(access))
        lines = [line for line in read(access).splitlines() if " 101 " in line]
        self.assertTrue(lines)
        for line in lines:
            self.assertTrue(line.endswith(" TLSv1.3 %s http/1.1" % bed.CDN_NAME), line)
        upgrades = [r for r in records(bed.record)[before:] if "request_line" in r]
        self.assertTrue(upgrades)
        for r in upgrades:
            headers = {k.lower(): v for k, v in r["headers"]}
            self.assertTrue(r["remote"].startswith(bed.address("frt") + ":"), r)
            self.assertNotIn("authorization", headers)
            self.assertEqual(headers.get("x-lab"), "cdn road")

    def test_meet_is_refused_and_tcp_carries(self):
        # The scheduler tries the better class first: the tcp road is refused at the start, so
        # that the search goes on to the meet road, then let through.
        bed = self.bed
        table = "table ip refuse { chain out { type filter hook output priority 0;" \
                " ip daddr %s tcp dport %d reject with tcp reset; }; }" % (bed.address("car"),
                                                                        bed.STREAM_PORT)
        B.run(["nft", "-f", "-"], ns=bed.ns("cli"), input=table)

        def after_the_meet_road(proc, log):
            try:
                B.wait_for("the meet road's refusal",
                           B.file_has(log, "qlink runtime: road cannot open"), 30, proc)
            finally:
                B.run(["nft", "delete", "table", "ip", "refuse"], ns=bed.ns("cli"), check=False)
            B.wait_for("a ping over the tcp road", bed.ping, 60, proc)

        log = self.carry([bed.meet(), bed.tcp()], "tcp", after_the_meet_road)
        self.assertRegex(log, r"qlink runtime: road cannot open error=Unsupported kind=meet")


def main():
    return B.run_suite("the carrier bed", lambda: B.CarrierBed(BED_ID).down())


if __name__ == "__main__":
    sys.exit(main())
