#!/usr/bin/python3
"""Fail-over across road kinds with the real carrier runtime: a client whose hop is [udp, tcp]
carries a ping stream over udp; a rule that drops UDP between client and exit moves it to the
tcp road, whose opening and promotion the road event log shows, and replies keep coming; with
the rule gone, a host roam (UAPI "roam=") brings the udp road back. A short outage (UDP dropped
for 3 s) ends back on the udp road without a roam: the left road answers its drain challenge and
the early upgrade 120 s after the switch moves the traffic back. Also the carrier bed's own
clean-up after a killed run. Needs root and /dev/net/tun (exit 77 otherwise); one bed, "c5f",
for the fail-over, and "c5g" for the clean-up."""

import datetime
import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bed as B  # noqa: E402

BED_ID = "c5f"
KILLED_BED_ID = "c5g"
BED_COMMAND = ["/usr/bin/python3", os.path.join(B.HERE, "bed.py")]


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def stamp_of(text, words, after=None):
    """Seconds since the epoch of the first log line holding `words` (after the first line
    holding `after`, when given)."""
    if after is not None:
        text = text[text.index(after):]
    line = next(line for line in text.splitlines() if words in line)
    when = datetime.datetime.strptime(line.split()[0], "%Y-%m-%dT%H:%M:%S.%fZ")
    return when.replace(tzinfo=datetime.timezone.utc).timestamp()


class CarrierFailover(unittest.TestCase):
    bed = None

    @classmethod
    def setUpClass(cls):
        cls.bed = B.CarrierBed(BED_ID)
        cls.addClassCleanup(cls.bed.down)
        cls.bed.up()

    def current_is(self, kind):
        return lambda: "qlink_current=%s\n" % kind in self.bed.dump()

    def replies(self, log="pings.log"):
        """icmp_seq numbers of the ping stream's replies so far."""
        return [int(n) for n in re.findall(r"icmp_seq=(\d+)", read(self.bed.path(log)))]

    def more_replies(self, after, log="pings.log"):
        return lambda: len([n for n in self.replies(log) if n > after]) >= 3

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

    def with_client_on_udp(self, ping_log, body):
        """Starts a client on [udp, tcp] and a ping stream over udp (its replies in `ping_log`),
        runs body(process, log, ping process), stops both and checks the runtime left nothing
        behind; the client's log."""
        bed = self.bed
        proc, log = bed.start_client([bed.udp(), bed.tcp()])
        pings = None
        try:
            B.wait_for("a ping over udp", lambda: bed.ping() and self.current_is("udp")(), 30,
                       proc)
            pings = bed.spawn("cli", ["ping", "-n", "-i", "0.2", bed.EXIT_OVERLAY], ping_log)
            B.wait_for("the ping stream", self.more_replies(0, ping_log), 20, pings)
            body(proc, log, pings)
        finally:
            if pings is not None:
                bed.stop(pings)
            code, after, before = bed.stop_client(proc, log)
        self.assertEqual(code, 0, read(log))
        self.assertEqual(after, before, "the runtime left threads or descriptors behind")
        self.assertEqual(bed.credentials_in(log), [])
        return log

    def test_udp_dropped_moves_to_tcp_and_a_roam_brings_udp_back(self):
        bed = self.bed

        def body(proc, log, pings):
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

        self.with_client_on_udp("pings.log", body)

    def test_a_short_udp_outage_ends_back_on_udp_through_the_early_upgrade(self):
        bed = self.bed
        ping_log = "pings-upgrade.log"

        def body(proc, log, pings):
            self.drop_udp(True)
            dropped = time.monotonic()
            B.wait_for("the move to tcp", self.current_is("tcp"), 30, proc)
            # UDP carries again 3 s after the drop, and in any case before the drain check that
            # comes 5 s after the switch.
            time.sleep(max(0.0, dropped + 3 - time.monotonic()))
            self.drop_udp(False)
            # The early upgrade comes 120 s after the switch; the wait leaves room for a busy
            # machine.
            B.wait_for("the early upgrade back to udp", B.file_has(
                log, "route.switch level=road trigger=early result=done"), 180, proc)
            self.assertIn("qlink_current=udp\n", bed.dump())
            last = max(self.replies(ping_log))
            B.wait_for("replies over udp again", self.more_replies(last, ping_log), 20, pings)

        text = read(self.with_client_on_udp(ping_log, body))
        self.assertNotIn("udp policed", text)
        moved = stamp_of(text, "qlink: current kind=tcp")
        drain = stamp_of(text, "qlink: challenge kind=udp", after="qlink: current kind=tcp")
        self.assertLess(drain - moved, 10, "the drain challenge went to the udp road late")
        trial = stamp_of(text, "qlink: open kind=udp", after="qlink: current kind=tcp")
        back = stamp_of(text, "route.switch level=road trigger=early result=done")
        self.assertGreaterEqual(trial - moved, 120, text)
        self.assertLessEqual(back - trial, 16, text)

class CarrierBedCleanUp(unittest.TestCase):
    def test_a_killed_bed_is_removed_by_the_next_up_and_down_removes_everything(self):
        bed = B.CarrierBed(KILLED_BED_ID)
        self.addCleanup(bed.down)
        half = subprocess.Popen(BED_COMMAND + ["carrier-up", KILLED_BED_ID],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Killed once the exit runs and before the carrier fixture and the front are up.
        B.wait_for("the killed bed's exit", B.file_has(bed.path("exit.log"), "quantum is up"), 60,
                   half)
        half.kill()
        half.wait()
        left = [pid for pid, _ in bed.recorded()]
        self.assertTrue(left)

        def command(*words):
            r = subprocess.run(BED_COMMAND + list(words), capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            return r.stdout

        command("carrier-up", KILLED_BED_ID)
        for pid in left:
            self.assertTrue(B.process_gone(pid), "pid %d of the killed bed survived" % pid)
        client = int(command("carrier-client", KILLED_BED_ID, "udp").split()[0])
        again = [pid for pid, _ in bed.recorded()]
        self.assertIn(client, again)
        command("carrier-down", KILLED_BED_ID)
        for pid in again:
            self.assertTrue(B.process_gone(pid), "pid %d survived down" % pid)
        names = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
        self.assertNotIn(KILLED_BED_ID + "-", names)
        self.assertFalse([n for n in os.listdir("/etc/netns") if n.startswith(KILLED_BED_ID + "-")]
                         if os.path.isdir("/etc/netns") else [])
        for iface in bed.ifaces():
            self.assertFalse(os.path.exists(os.path.join(B.UAPI_DIR, iface + ".sock")))
        self.assertFalse(os.path.exists(bed.workdir))


def main():
    return B.run_suite("the carrier bed", lambda: [B.CarrierBed(bed_id).down()
                                                   for bed_id in (BED_ID, KILLED_BED_ID)])


if __name__ == "__main__":
    sys.exit(main())
