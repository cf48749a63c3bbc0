#!/usr/bin/python3
"""The session push channel on the main road: `zq-testsvc up --ctl --state-hook` connected in
the bed opens the session WebSocket on the session host with the session's bearer, opens it
again after the fake closes it, and acts on a revoking push. One bed, "a20", for the whole file;
its cases run in order (numbered) and each waits on the fake's request log or the agent's log
with a time limit. Needs root and /dev/net/tun (exit 77 otherwise)."""

import base64
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bed as B  # noqa: E402
import main_road_test as M  # noqa: E402

BED_ID = "a20"
REVOKED = '{"t":"revoked","reason":"billing_chargeback"}'


def sockets(requests, ws):
    return [r for r in requests if r.get("ws") == ws]


class PushChannel(unittest.TestCase):
    bed = None
    agent = None

    @classmethod
    def setUpClass(cls):
        M.open_agent_bed(cls, BED_ID, "zq-push-")
        M.MainRoad.set_scenario.__func__(cls, {})
        # The first socket is closed by the fake; the second one is pushed news.
        assert cls.bed.fake.control({"set": {"session_ws": [
            {"close_after_ms": 300},
            {"frames": [{"after_ms": 300, "text": '{"t":"budget_low","remaining":1}'},
                        {"after_ms": 400, "text": "not json"},
                        {"after_ms": 2500, "text": REVOKED}]}]}}) == {"ok": True}

    def session(self):
        """The connect answer's session id and bearer."""
        connect = [r for r in self.bed.fake.requests() if r["path"] == "/v1/connect"][0]
        answer = json.loads(base64.b64decode(connect["answer_b64"]))
        return answer["session"], answer["session_secret"]

    def ctl_status(self):
        r = B.run([B.TESTSVC, "ctl", "--iface", self.bed.router_iface, "status"],
                  ns=self.bed.ns("rtr"), check=False)
        return r.stdout

    def test_1_the_channel_opens_on_the_session_host_with_the_bearer_and_again_after_a_close(
            self):
        agent = M.Agent(self.bed, os.path.join(self.tmp, "state"), "up").start()
        type(self).agent = agent
        agent.wait_log("connected bind=udp install=full")
        B.wait_for("two upgrades", lambda: len(sockets(self.bed.fake.requests(), "upgraded")) >= 2,
                   60, agent.proc)
        sid, bearer = self.session()
        host = B.read_profile()["hosts"]["sess"]
        for r in sockets(self.bed.fake.requests(), "upgraded")[:2]:
            self.assertEqual(r["path"], "/v1/session/%s/ws" % sid)
            self.assertEqual((r["host"], r["sni"]), (host, host))
            auth = [v for n, v in r["headers"] if n.lower() == "authorization"]
            self.assertEqual(auth, ["Bearer " + bearer])
        self.assertNotIn(bearer, agent.log())

    def test_2_a_revoking_push_closes_the_channel_and_reaches_the_session(self):
        agent = self.agent
        self.assertIsNotNone(agent)
        B.wait_for("the revoking frame", lambda: any(
            r.get("text") == REVOKED for r in sockets(self.bed.fake.requests(), "frame")), 60,
            agent.proc)
        B.wait_for("ctl status naming the push",
                   lambda: "session.billing_chargeback" in self.ctl_status(), 30, agent.proc)
        B.wait_for("the channel closed by the agent",
                   lambda: any(r.get("by") in ("client", "eof")
                               for r in sockets(self.bed.fake.requests(), "closed")), 30,
                   agent.proc)
        # Frames that are not a revocation changed nothing and were not warned about.
        self.assertNotIn("pushed frame", agent.log())

    def test_3_without_a_control_socket_or_state_hook_no_channel_is_opened(self):
        if self.agent is not None:
            self.agent.kill()
        M.MainRoad.clean_run_dir.__func__(type(self))
        seen = len(self.bed.fake.requests())
        state = os.path.join(self.tmp, "quiet")
        os.makedirs(state, mode=0o700)
        proc = self.bed.spawn("rtr", [
            B.TESTSVC, "up", "--iface", self.bed.router_iface, "--state", state, "--run-dir",
            M.RUN_DIR, "--http-port", "0", "--location", "fra"], "quiet.log")
        B.wait_for("a connect", lambda: "/v1/connect" in M.paths_of(
            self.bed.fake.requests()[seen:]), M.CONNECTED_WAIT_S, proc)
        connected_at = len(self.bed.fake.requests())
        # Turns of the main loop (its /v1/me) have run since the session was applied.
        B.wait_for("a loop turn's /v1/me", lambda: "/v1/me" in M.paths_of(
            self.bed.fake.requests()[connected_at:]), 90, proc)
        self.assertEqual([r for r in self.bed.fake.requests()[seen:] if "ws" in r], [])


def main():
    return B.run_suite("the push channel", lambda: B.Bed(BED_ID).down())


if __name__ == "__main__":
    sys.exit(main())
