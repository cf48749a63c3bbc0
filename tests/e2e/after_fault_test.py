#!/usr/bin/python3
"""`zq-testsvc up` after a fault, as a router owner meets one, against the fake control plane: a
pause and resume that must not show a session that is gone as connected; kills (-9) while the
connect is out, after each of which the ticket presented is offered again and nothing leaves the
wallet before the service answers; and a restart whose saved session cannot install its routes,
which must not count as live and is followed by a new connect; and a connect refused once, after
which the agent tries again on its own. One bed, "a21", for the whole file; its cases run in order
(numbered) and each waits on the fake's request log, a file or the agent's log with a time
limit. Needs root and /dev/net/tun (exit 77 otherwise)."""

import base64
import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bed as B  # noqa: E402
import main_road_test as M  # noqa: E402

BED_ID = "a21"
CONNECTED = "connected bind=udp install=full"
# A prefix of the saved session that the restarted router cannot route: IPv6 is switched off on
# every interface made in its namespace from then on.
REFUSED_PREFIX = "fd99:21::/64"


def connects(requests):
    return [r for r in requests if r["method"] == "POST" and r["path"] == "/v1/connect"]


def issues(requests):
    return [r for r in requests if r["method"] == "POST" and r["path"] == "/v1/tokens/issue"]


def ticket_nonce(request, epoch_id):
    """The 16-byte nonce of the "Ticket" a connect request presented, as standard base64 (the
    form state.json keeps): the ticket is the epoch id, the nonce and the signature."""
    auth = [v for n, v in request["headers"] if n.lower() == "authorization"]
    assert len(auth) == 1 and auth[0].startswith("Ticket "), auth
    text = auth[0][len("Ticket "):]
    raw = base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
    assert raw.startswith(epoch_id.encode()), (raw[:20], epoch_id)
    return base64.b64encode(raw[len(epoch_id):len(epoch_id) + 16]).decode()


def wallet(state_dir):
    with open(os.path.join(state_dir, "state.json"), encoding="utf-8") as f:
        return json.load(f).get("vouchers", [])


class AfterFault(unittest.TestCase):
    bed = None
    agent = None

    @classmethod
    def setUpClass(cls):
        M.open_agent_bed(cls, BED_ID, "zq-after-fault-")
        M.MainRoad.set_scenario.__func__(cls, {})

    def rtr(self, argv):
        return B.run(argv, ns=self.bed.ns("rtr"), check=False)

    def ctl(self, *words):
        r = self.rtr([B.TESTSVC, "ctl", "--iface", self.bed.router_iface] + list(words))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        reply = json.loads(r.stdout)
        self.assertTrue(reply["ok"], r.stdout)
        return reply["data"]

    def page_status(self):
        r = self.rtr(["curl", "-sS", "--max-time", "10",
                      "http://127.0.0.1:%d/status" % M.HTTP_PORT])
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)

    def tunnel_routes(self):
        self.bed.no_full_tunnel()
        self.bed.full_tunnel(self.bed.router_iface)

    def hook_lines(self, agent):
        try:
            with open(agent.hook_log, encoding="ascii") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def states_until_a_new_connect(self, agent, before):
        """status.json and ctl status read over and over until the fake has seen a connect past
        the first `before`; each read is kept only when no new connect had been made by the time
        it was taken (the fake is asked after the read). The reads, as (source, state) pairs."""
        seen = []
        deadline = time.monotonic() + M.CONNECTED_WAIT_S
        while True:
            status_file = agent.status().get("state")
            code, out = M.MainRoad.ctl_status(self)
            ctl_state = json.loads(out)["data"]["state"] if code == 0 else None
            if len(connects(self.bed.fake.requests())) > before:
                return seen
            seen += [("status.json", status_file), ("ctl status", ctl_state)]
            self.assertLess(time.monotonic(), deadline, "no new connect: %s" % agent.log()[-3000:])
            self.assertIsNone(agent.proc.poll(), agent.log()[-3000:])
            time.sleep(0.05)

    # ---- a pause, then a resume ----

    def test_1_a_resume_is_not_connected_until_the_new_session_is(self):
        agent = M.Agent(self.bed, os.path.join(self.tmp, "pause"), "pause").start()
        type(self).agent = agent
        agent.wait_log(CONNECTED)
        self.tunnel_routes()
        agent.wait_connected()

        paused = self.ctl("pause", '{"secs":600}')
        self.assertEqual(paused["state"], "stopped_local", paused)
        B.wait_for("the session taken down",
                   lambda: self.page_status()["session_expires"] == 0, 30, agent.proc)
        self.assertEqual(agent.status().get("state"), "stopped_local")
        before = len(connects(self.bed.fake.requests()))

        resumed = self.ctl("resume")
        self.assertNotEqual(resumed["state"], "connected", resumed)
        seen = self.states_until_a_new_connect(agent, before)
        self.assertTrue(seen)
        self.assertNotIn("connected", [state for _, state in seen], seen)

        # The new session comes up; the hook never went from the pause straight to connected.
        agent.wait_log(CONNECTED, count=2)
        self.tunnel_routes()
        agent.wait_connected()
        B.wait_for("the hook's connected line after the pause",
                   lambda: self.hook_lines(agent)[-1:] == ["connected -"], 20, agent.proc)
        lines = self.hook_lines(agent)
        paused_at = max(i for i, line in enumerate(lines) if line.startswith("stopped_local "))
        after = lines[paused_at + 1:]
        self.assertGreaterEqual(len(after), 2, lines)
        self.assertTrue(after[0].startswith("reconnecting "), lines)
        self.assertEqual(after[-1], "connected -", lines)

    # ---- a kill -9 while the connect is out ----

    def test_2_a_ticket_presented_before_a_kill_is_offered_again(self):
        if self.agent is not None:
            self.agent.kill()
        M.MainRoad.clean_run_dir.__func__(type(self))
        self.bed.no_full_tunnel()
        state = os.path.join(self.tmp, "crash")
        # The first two connects are held and never answered: each start is killed while its
        # connect is out.
        held = [{"host": "sess", "method": "POST", "path": "/v1/connect", "hold": name,
                 "times": 1} for name in ("first", "second")]
        assert self.bed.fake.control({"set": {"answers": held}}) == {"ok": True}
        presented = []
        kept = set()
        for n in range(2):
            before = len(connects(self.bed.fake.requests()))
            agent = M.Agent(self.bed, state, "crash%d" % n).start()
            type(self).agent = agent
            B.wait_for("connect %d" % n,
                       lambda: len(connects(self.bed.fake.requests())) > before,
                       M.CONNECTED_WAIT_S, agent.proc)
            agent.kill()
            self.bed.fake.control({"release": held[n]["hold"]})
            shown = [v for v in wallet(state) if v.get("presented") == {"At": "fra"}]
            self.assertEqual(len(shown), 1, wallet(state))
            request = connects(self.bed.fake.requests())[-1]
            epoch = shown[0]["epoch_id"]
            self.assertEqual(ticket_nonce(request, epoch), shown[0]["nonce"])
            presented.append((shown[0]["nonce"], len(issues(self.bed.fake.requests()))))
            # No ticket left the wallet: the service answered nothing.
            held_now = {v["nonce"] for v in wallet(state)}
            if n > 0:
                self.assertLessEqual(kept, held_now)
            kept = held_now
        # The restart offered the ticket the killed start had shown, and asked for no other.
        nonce = presented[0][0]
        self.assertEqual(presented[1][0], nonce)
        self.assertEqual(presented[1][1], presented[0][1])

        # A third start is answered: the service spends the ticket, and only then does it leave.
        assert self.bed.fake.control({"set": {"answers": []}}) == {"ok": True}
        agent = M.Agent(self.bed, state, "crash2").start()
        type(self).agent = agent
        agent.wait_log(CONNECTED)
        last = connects(self.bed.fake.requests())[-1]
        self.assertEqual(ticket_nonce(last, epoch), nonce)
        self.assertTrue(json.loads(base64.b64decode(last["answer_b64"])).get("session"))
        B.wait_for("the spent ticket gone from state.json",
                   lambda: nonce not in [v["nonce"] for v in wallet(state)], 20, agent.proc)
        self.tunnel_routes()
        agent.wait_connected()

    # ---- a saved session whose routes are refused ----

    def test_3_a_saved_session_without_its_routes_is_not_live(self):
        agent = self.agent
        self.assertIsNotNone(agent)
        agent.kill()
        self.bed.no_full_tunnel()
        os.unlink(os.path.join(M.RUN_DIR, "status.json"))
        conf_path = os.path.join(agent.state, "session.conf")
        with open(conf_path, encoding="utf-8") as f:
            conf = f.read()
        self.assertIn("AllowedIPs = ", conf)
        lines = [line + ", " + REFUSED_PREFIX if line.startswith("AllowedIPs = ") else line
                 for line in conf.split("\n")]
        with open(conf_path, "w", encoding="utf-8") as f:
            f.write("\n".join(lines))
        rtr = self.bed.ns("rtr")
        B.run(["ip", "netns", "exec", rtr, "sysctl", "-qw", "net.ipv6.conf.default.disable_ipv6=1"])
        try:
            before = len(connects(self.bed.fake.requests()))
            again = M.Agent(self.bed, agent.state, "routes").start()
            type(self).agent = again
            again.wait_log("route not added")
            seen = self.states_until_a_new_connect(again, before)
            self.assertNotIn("connected", [state for _, state in seen], seen)
            self.assertNotIn("reapplied the last session", again.log())
            # The new session carries no route of its own (its allowed IPs are default routes).
            again.wait_log(CONNECTED)
        finally:
            B.run(["ip", "netns", "exec", rtr, "sysctl", "-qw",
                   "net.ipv6.conf.default.disable_ipv6=0"], check=False)
        self.tunnel_routes()
        again.wait_connected()

    # ---- a connect refused for a while, and nothing else happens ----

    def test_4_a_refused_connect_is_tried_again_without_news(self):
        if self.agent is not None:
            self.agent.kill()
        M.MainRoad.clean_run_dir.__func__(type(self))
        self.bed.no_full_tunnel()
        refuse = [{"host": "sess", "method": "POST", "path": "/v1/connect", "status": 503,
                   "body_json": {"error": "internal"}, "times": 1}]
        assert self.bed.fake.control({"set": {"answers": refuse}}) == {"ok": True}
        before = len(connects(self.bed.fake.requests()))
        agent = M.Agent(self.bed, os.path.join(self.tmp, "retry"), "retry").start()
        type(self).agent = agent
        # No session is applied while the engine waits, so only its own wake ends the wait.
        agent.wait_log("phase from=attempt to=waiting")
        agent.wait_log("phase from=waiting to=attempt")
        agent.wait_log(CONNECTED)
        made = connects(self.bed.fake.requests())[before:]
        self.assertEqual([r["status"] for r in made][:2], [503, 200], made)
        self.tunnel_routes()
        agent.wait_connected()


def main():
    return B.run_suite("the agent after a fault", lambda: B.Bed(BED_ID).down())


if __name__ == "__main__":
    sys.exit(main())
