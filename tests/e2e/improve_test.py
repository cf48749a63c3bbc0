#!/usr/bin/python3
"""Route improvement on the main road: `zq-testsvc up --ctl --state-hook` connected in the bed,
with the decider's answers scripted through ZQ_TEST_DECIDER_FILE (read by the test build only).
An echo naming another exit, or one answering "replan": false, is refused and leaves
session.hop.json alone; a good echo whose exit hop moved to a new road (a UDP relay in front of
the exit) is taken by the runtime, rewrites session.hop.json, and the exit peer on the agent's
device gains that road. One bed, "a20b", for the whole file; its cases run in order (numbered)
and each waits on the agent's log, the fake's request log or the device's UAPI dump with a time
limit. Needs root and /dev/net/tun (exit 77 otherwise)."""

import base64
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bed as B  # noqa: E402
import main_road_test as M  # noqa: E402

BED_ID = "a20b"
RELAY_PORT = B.EXIT_PORT + 1
RELAY = "%s:%d" % (B.EXIT_ADDRESS, RELAY_PORT)
REPLAN = '{"actions":[{"k":"replan"}],"caps_add":["replan_v1"]}'

# A UDP relay: what reaches RELAY goes on to the exit, and the exit's answers come back from
# RELAY, so the road through it is a working road of its own.
RELAY_CODE = r"""
import select, socket, sys
front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
front.bind((sys.argv[1], int(sys.argv[2])))
back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
back.connect((sys.argv[1], int(sys.argv[3])))
client = None
while True:
    for s in select.select([front, back], [], [])[0]:
        data, addr = s.recvfrom(65535)
        if s is front:
            client = addr
            back.send(data)
        elif client is not None:
            front.sendto(data, client)
"""


def replans(requests):
    return [r for r in requests if r["path"] == "/v1/connect" and "replan" in r]


class RouteImprovement(unittest.TestCase):
    bed = None
    agent = None

    @classmethod
    def setUpClass(cls):
        M.open_agent_bed(cls, BED_ID, "zq-improve-")
        M.MainRoad.set_scenario.__func__(cls, {})
        cls.set_connect("echo")
        cls.decider_file = os.path.join(cls.tmp, "decider.json")
        os.environ["ZQ_TEST_DECIDER_FILE"] = cls.decider_file
        cls.addClassCleanup(os.environ.pop, "ZQ_TEST_DECIDER_FILE", None)
        relay = cls.bed.spawn("exit", ["/usr/bin/python3", "-c", RELAY_CODE, B.EXIT_ADDRESS,
                                       str(RELAY_PORT), str(B.EXIT_PORT)], "relay.log")
        B.wait_for("the relay", lambda: cls.bed.bound("exit", "-uln", RELAY), 20, relay)

    @classmethod
    def set_connect(cls, mode):
        assert cls.bed.fake.control({"set": {"connect": {
            "shape": "one_exit", "replan_offer": True, "replan": mode,
            "replan_endpoint": RELAY}}}) == {"ok": True}

    def decide(self, answer):
        """Scripts the decider's next answer (taken once by the agent)."""
        tmp = self.decider_file + ".new"
        with open(tmp, "w", encoding="ascii") as f:
            f.write(answer)
        os.rename(tmp, self.decider_file)

    @property
    def hop_file(self):
        return os.path.join(self.agent.state, "session.hop.json")

    def exit_peer(self):
        """The exit peer's lines of the agent device's UAPI dump."""
        key = base64.b64decode(self.bed.exit_public_key).hex()
        dump = B.unix_exchange(os.path.join(M.RUN_DIR, self.bed.router_iface + ".sock"),
                               b"get=1\n\n", b"\n\n").decode()
        peer = re.search(r"^public_key=%s\n((?:(?!public_key=).*\n)*)" % key, dump, re.M)
        return peer.group(1) if peer else ""

    def exit_roads(self):
        """The exit peer's roads as "kind:state"."""
        return re.findall(r"^qlink_road=(.*)$", self.exit_peer(), re.M)

    def exit_endpoint(self):
        m = re.search(r"^endpoint=(.*)$", self.exit_peer(), re.M)
        return m.group(1) if m else None

    def test_1_the_session_connects_on_the_exit(self):
        agent = M.Agent(self.bed, os.path.join(self.tmp, "state"), "up").start()
        type(self).agent = agent
        agent.wait_connected()
        self.assertEqual(self.exit_endpoint(), "%s:%d" % (B.EXIT_ADDRESS, B.EXIT_PORT))
        self.assertEqual(len(self.exit_roads()), 1, self.exit_peer())
        self.assertTrue(os.path.exists(self.hop_file))

    def test_2_echoes_that_are_no_echo_of_the_session_are_refused_and_keep_the_hop_file(self):
        self.assertIsNotNone(self.agent)
        for n, (mode, why) in enumerate((("other_exit", "other_exit"), ("no_echo", "no_echo"))):
            with self.subTest(mode=mode):
                self.set_connect(mode)
                before = os.stat(self.hop_file)
                self.decide(REPLAN)
                self.agent.wait_log(
                    "route.switch level=chain trigger=t1 result=refused why=" + why, 60)
                sent = replans(self.bed.fake.requests())
                self.assertEqual(len(sent), n + 1)
                self.assertEqual(sent[-1]["replan"], mode)
                after = os.stat(self.hop_file)
                self.assertEqual((after.st_ino, after.st_mtime_ns),
                                 (before.st_ino, before.st_mtime_ns))
                self.assertEqual(len(self.exit_roads()), 1, self.exit_peer())

    def test_3_a_good_echo_gives_the_exit_peer_the_new_road(self):
        self.assertIsNotNone(self.agent)
        self.set_connect("echo")
        before = os.stat(self.hop_file)
        self.decide(REPLAN)
        self.agent.wait_log("route.switch level=chain trigger=t1 result=done roads=1", 60)
        self.assertEqual([r["replan"] for r in replans(self.bed.fake.requests())],
                         ["other_exit", "no_echo", "echo"])
        after = os.stat(self.hop_file)
        self.assertNotEqual((after.st_ino, after.st_mtime_ns),
                            (before.st_ino, before.st_mtime_ns))
        with open(self.hop_file, encoding="utf-8") as f:
            self.assertIn(RELAY, f.read())
        # The runtime keeps the road that carries and takes the echo's as a new one beside it.
        try:
            B.wait_for("the exit peer's new road", lambda: len(self.exit_roads()) == 2, 60,
                       self.agent.proc)
        except B.BedError as e:
            raise AssertionError("%s:\n%s" % (e, self.exit_peer()))
        self.assertEqual(self.agent.log().count("result=refused"), 2)
        self.assertEqual(self.agent.log().count("result=asked"), 3)


def main():
    return B.run_suite("route improvement", lambda: B.Bed(BED_ID).down())


if __name__ == "__main__":
    sys.exit(main())
