#!/usr/bin/python3
"""Fail-over across road kinds with the real carrier runtime: a client whose hop is [udp, tcp]
carries a ping stream over udp; a rule that drops UDP between client and exit moves it to the
tcp road, whose opening and promotion the road event log shows, and replies keep coming; with
the rule gone, a host roam (UAPI "roam=") brings the udp road back. Needs root and /dev/net/tun
(exit 77 otherwise); one bed, "c5f", for the whole file."""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bed as B  # noqa: E402

BED_ID = "c5f"


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


class CarrierFailover(unittest.TestCase):
    bed = None

    @classmethod
    def setUpClass(cls):
        cls.bed = B.CarrierBed(BED_ID)
        cls.addClassCleanup(cls.bed.down)
        cls.bed.up()

    def current_is(self, kind):
        return lambda: "qlink_current=%s\n" % kind in self.bed.dump()

    def replies(self):
        """icmp_seq numbers of the ping stream's replies so far."""
        return [int(n) for n in re.findall(r"icmp_seq=(\d+)", read(self.bed.path("pings.log")))]

    def more_replies(self, after):
        return lambda: len([n for n in self.replies() if n > after]) >= 3

    def drop_udp(self, on):
        bed = self.bed
        if not on:
            B.run(["nft", "delete", "table", "inet", "dropudp"], ns=bed.ns("cli"))
            return
        exit_ = bed.address("exit")
        B.run(["nft", "-f", "-"], ns=bed.ns("cli"), input=(
            "table inet dropudp {\n"
            " chain out { type filter hook output priority 0; ip daddr %s meta l4proto udp drop; }\n"
            " chain in { type filter hook input priority 0; ip saddr %s meta l4proto udp drop; }\n"
            "}\n" % (exit_, exit_)))

    def test_udp_dropped_moves_to_tcp_and_a_roam_brings_udp_back(self):
        bed = self.bed
        proc, log = bed.start_client([bed.udp(), bed.tcp()])
        pings = None
        try:
            B.wait_for("a ping over udp", lambda: bed.ping() and self.current_is("udp")(), 30,
                       proc)
            pings = bed.spawn("cli", ["ping", "-n", "-i", "0.2", bed.EXIT_OVERLAY], "pings.log")
            B.wait_for("the ping stream", self.more_replies(0), 20, pings)

            self.drop_udp(True)
            B.wait_for("the move to tcp", self.current_is("tcp"), 30, proc)
            text = read(log)
            for line in ("qlink: open kind=tcp", "qlink: current kind=tcp"):
                self.assertIn(line, text)
            last = max(self.replies())
            B.wait_for("replies over the tcp road", self.more_replies(last), 20, pings)
            self.assertIn("qlink_current=tcp\n", bed.dump())
            self.assertIn("via: tcp road", bed.show())

            self.drop_udp(False)
            answer = bed.uapi(bed.client_iface, "set=1\nroam=eth0\n\n")
            self.assertIn("errno=0", answer)
            B.wait_for("the udp road back", self.current_is("udp"), 30, proc)
            self.assertIn("roam: link_changed", read(log))
            last = max(self.replies())
            B.wait_for("replies over udp again", self.more_replies(last), 20, pings)
        finally:
            if pings is not None:
                bed.stop(pings)
            code, after, before = bed.stop_client(proc, log)
        self.assertEqual(code, 0, read(log))
        self.assertEqual(after, before, "the runtime left threads or descriptors behind")
        self.assertEqual(bed.credentials_in(log), [])


def main():
    return B.run_suite("the carrier bed", lambda: B.CarrierBed(BED_ID).down())


if __name__ == "__main__":
    sys.exit(main())
