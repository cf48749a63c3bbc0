#!/usr/bin/python3
"""The router's main road end to end: `zq-testsvc up` from a fresh state directory against the
fake control plane, until traffic flows through the tunnel to the exit and back; what it
publishes on the way (status.json, the state hook, show, diag, ctl status); a restart after
kill -9 that reapplies the saved session without paying for another; and a session with a data
budget. One bed, "a19", for the whole file; its cases run one after the other (their names are
numbered) and each waits on a log line, a file or the fake's request log with a time limit.
Needs root and /dev/net/tun (exit 77 otherwise)."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bed as B  # noqa: E402

BED_ID = "a19"
HTTP_PORT = 8019
# show and diag find the agent's files in the run directory they read by default.
RUN_DIR = B.UAPI_DIR
BUDGET_BYTES = 4_000_000
CONNECTED_WAIT_S = 90


def paths_of(requests, method=None):
    return [r["path"].split("?", 1)[0] for r in requests
            if method is None or r["method"] == method]


class Agent:
    """One `zq-testsvc up` in the bed's router namespace, with its state directory, hook log and
    log file."""

    def __init__(self, bed, state_dir, name):
        self.bed = bed
        self.state = state_dir
        self.name = name
        self.hook_log = os.path.join(state_dir, "hook.log")
        self.proc = None

    @property
    def log_path(self):
        return self.bed.path(self.name + ".log")

    def start(self):
        os.makedirs(self.state, mode=0o700, exist_ok=True)
        hook = os.path.join(self.state, "hook.sh")
        with open(hook, "w", encoding="ascii") as f:
            f.write("#!/bin/sh\necho \"$1 $2\" >> %s\n" % self.hook_log)
        os.chmod(hook, 0o755)
        self.proc = self.bed.spawn("rtr", [
            B.TESTSVC, "up", "--iface", self.bed.router_iface, "--state", self.state,
            "--run-dir", RUN_DIR, "--ctl", "--state-hook", hook, "--http-port", str(HTTP_PORT),
            "--location", "fra", "--capture-session"], self.name + ".log")
        return self

    def log(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_log(self, text, deadline_s=CONNECTED_WAIT_S, count=1):
        B.wait_for("%r in %s" % (text, self.name),
                   lambda: self.log().count(text) >= count, deadline_s, self.proc)

    def status(self):
        try:
            with open(os.path.join(RUN_DIR, "status.json"), encoding="utf-8") as f:
                return json.loads(f.read())
        except (FileNotFoundError, ValueError):
            return {}

    def wait_connected(self):
        # A router's LAN keeps data flowing: the session counts as up once the tunnel carries.
        flow = subprocess.Popen(["ip", "netns", "exec", self.bed.ns("rtr"), "ping", "-q", "-i",
                                 "0.2", "-W", "1", B.EXIT_OVERLAY],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self._wait_connected()
        finally:
            flow.terminate()
            flow.wait()

    def _wait_connected(self):
        try:
            B.wait_for("status.json connected", lambda: self.status().get("state") == "connected",
                       CONNECTED_WAIT_S, self.proc)
        except B.BedError as e:
            try:
                with open(os.path.join(RUN_DIR, "session.capture"), encoding="utf-8") as f:
                    capture = f.read()[-5000:]
            except OSError:
                capture = ""
            raise AssertionError("%s\n%s\n%s\n%s" % (e, self.status(), capture,
                                                      self.log()[-3000:]))

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()
        if self.proc is not None:
            self.bed.children.pop(self.proc.pid, None)


def open_agent_bed(cls, bed_id, tmp_prefix):
    """Brings up one bed for a class of agent cases, with a scratch folder. The run directory's
    files are removed last, after the bed's processes (the agent among them) are gone, so that
    no step of a still running agent writes them again."""
    cls.bed = B.Bed(bed_id)
    cls.addClassCleanup(MainRoad.clean_run_dir.__func__, cls)
    cls.addClassCleanup(cls.bed.down)
    cls.bed.up()
    cls.tmp = tempfile.mkdtemp(prefix=tmp_prefix)
    cls.addClassCleanup(shutil.rmtree, cls.tmp, True)
    cls.addClassCleanup(cls.bed.no_full_tunnel)


class MainRoad(unittest.TestCase):
    bed = None
    agent = None

    @classmethod
    def setUpClass(cls):
        open_agent_bed(cls, BED_ID, "zq-main-road-")
        cls.set_scenario({})

    @classmethod
    def clean_run_dir(cls):
        for name in ("status.json", "evidence.counts", "session.capture",
                     cls.bed.router_iface + ".truth",
                     cls.bed.router_iface + ".ctl"):
            try:
                os.unlink(os.path.join(RUN_DIR, name))
            except FileNotFoundError:
                pass

    @classmethod
    def set_scenario(cls, issuer_extra):
        with open(B.BASE_SCENARIO, encoding="utf-8") as f:
            base = B.with_times(json.load(f), int(time.time()))
        issuer = base["issuer"]
        # The catalog names the ticket epochs the router issues its tickets under.
        catalog = dict(base["catalog"])
        catalog["json"] = dict(catalog["json"], epochs=base["epochs"]["json"]["epochs"])
        members = {
            "catalog": catalog,
            "connect": {"shape": "one_exit"},
            "exit": {"endpoint": "%s:%d" % (B.EXIT_ADDRESS, B.EXIT_PORT),
                     "pubkey": cls.bed.exit_public_key, "overlay_prefix": "100.64.0."},
            "exit_uapi": {"dir": B.UAPI_DIR, "iface": cls.bed.exit_iface},
            "issuer": dict(issuer, **issuer_extra),
        }
        assert cls.bed.fake.control({"set": members}) == {"ok": True}

    def rtr(self, argv, **kw):
        return B.run(argv, ns=self.bed.ns("rtr"), check=False, **kw)

    def tunnel_routes(self):
        """The policy routing a router platform gives a full tunnel (the interface is made anew
        by every start of the agent)."""
        self.bed.no_full_tunnel()
        self.bed.full_tunnel(self.bed.router_iface)

    def exit_get(self, path, out=None, timeout=20):
        argv = ["curl", "-sS", "--max-time", str(timeout)]
        if out is not None:
            argv += ["-o", out]
        return self.rtr(argv + ["http://%s:%d%s" % (B.EXIT_OVERLAY, B.EXIT_HTTP_PORT, path)])

    def ctl_status(self):
        r = self.rtr([B.TESTSVC, "ctl", "--iface", self.bed.router_iface, "status"])
        return r.returncode, r.stdout

    # ---- the main road ----

    def test_1_a_fresh_router_connects_and_carries_traffic(self):
        state = os.path.join(self.tmp, "state")
        agent = Agent(self.bed, state, "up").start()
        type(self).agent = agent
        # The session is applied; traffic through the tunnel reaches the exit's sidekick.
        agent.wait_log("connected bind=udp install=full")
        self.tunnel_routes()
        token = self.exit_get("/token")
        self.assertEqual(token.returncode, 0, token.stderr + agent.log()[-4000:])
        self.assertEqual(token.stdout, self.bed.token)
        agent.wait_connected()

        # The fake saw the catalog, the registration, a ticket issue and a connect, in order.
        paths = paths_of(self.bed.fake.requests())
        firsts = []
        for wanted in ("/v3/catalog.json", "/v1/device/register", "/v1/tokens/issue",
                       "/v1/connect"):
            self.assertIn(wanted, paths)
            firsts.append(paths.index(wanted))
        self.assertEqual(firsts, sorted(firsts), paths)

        # status.json is sorted compact JSON on one line.
        status_path = os.path.join(RUN_DIR, "status.json")
        with open(status_path, encoding="utf-8") as f:
            text = f.read()
        jq = subprocess.run(["jq", "-S", "-c", ".", status_path], capture_output=True, text=True)
        self.assertEqual(jq.returncode, 0, jq.stderr)
        self.assertEqual(jq.stdout, text)

        # The hook saw the state change.
        B.wait_for("the hook's connected line", B.file_has(agent.hook_log, "connected -"), 20)
        with open(agent.hook_log, encoding="ascii") as f:
            lines = f.read().splitlines()
        self.assertIn("connecting -", lines)
        self.assertLess(lines.index("connecting -"), lines.index("connected -"))

    def test_2_show_diag_and_ctl_status_describe_the_session(self):
        agent = self.agent
        self.assertIsNotNone(agent)
        truth = os.path.join(RUN_DIR, self.bed.router_iface + ".truth")
        B.wait_for("the truth file", lambda: os.path.exists(truth), 20, agent.proc)
        with open(truth, encoding="utf-8") as f:
            line = f.read()
        self.assertTrue(line.startswith("status: "), line)
        self.assertNotIn("\n", line)
        show = self.rtr([B.TESTSVC, "show", self.bed.router_iface, "--run-dir", RUN_DIR])
        self.assertEqual(show.returncode, 0, show.stderr)
        self.assertTrue(show.stdout.startswith("interface: %s\n" % self.bed.router_iface),
                        show.stdout)
        self.assertEqual(show.stdout.count("\n  %s\n" % line), 1, show.stdout)
        self.assertEqual(show.stdout.count("status: "), 1, show.stdout)

        with open(os.path.join(RUN_DIR, "evidence.counts"), encoding="ascii") as f:
            counts = f.read()
        self.assertTrue(counts.startswith("v1\n"), counts)
        diag = self.rtr([B.TESTSVC, "diag", self.bed.router_iface])
        self.assertEqual(diag.returncode, 0, diag.stderr)
        self.assertIn("evidence: observations by road class and outcome, since the daemon "
                      "started\n", diag.stdout)
        for row in counts.splitlines()[1:]:
            self.assertIn("  " + row + "\n", diag.stdout)

        code, out = self.ctl_status()
        self.assertEqual(code, 0, out)
        reply = json.loads(out)
        self.assertTrue(reply["ok"], out)
        data = reply["data"]
        self.assertEqual(data["state"], "connected", out)
        self.assertEqual(data["location"]["chosen"], "fra")
        self.assertEqual(data["location"]["city"], "Frankfurt")
        self.assertEqual(data["tunnel"]["dns"], ["100.64.0.53"])
        self.assertEqual(data["tunnel"]["resolver"], "100.64.0.53")
        self.assertIn("mtu", data["tunnel"])

    def test_3_a_restart_after_kill_reapplies_the_saved_session(self):
        agent = self.agent
        self.assertIsNotNone(agent)
        connects = paths_of(self.bed.fake.requests(), "POST").count("/v1/connect")
        self.assertEqual(connects, 1)
        agent.kill()
        os.unlink(os.path.join(RUN_DIR, "status.json"))
        again = Agent(self.bed, agent.state, "restart").start()
        type(self).agent = again
        again.wait_log("reapplied the last session from session.conf")
        self.tunnel_routes()
        again.wait_connected()
        # A whole /v1/me after the restart: the loop has run its turns since.
        seen = len(self.bed.fake.requests())
        B.wait_for("a loop turn's /v1/me",
                   lambda: "/v1/me" in paths_of(self.bed.fake.requests()[seen:]), 90,
                   again.proc)
        self.assertEqual(paths_of(self.bed.fake.requests(), "POST").count("/v1/connect"), 1)
        token = self.exit_get("/token")
        self.assertEqual(token.returncode, 0, token.stderr + again.log()[-4000:])
        self.assertEqual(token.stdout, self.bed.token)

    # ---- a session with a data budget ----

    def bytes_through(self, n):
        out = os.path.join(self.tmp, "bytes")
        r = self.exit_get("/bytes?n=%d" % n, out, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(os.path.getsize(out), n)

    def test_4_a_budget_running_low_is_told_at_25_then_at_10(self):
        if self.agent is not None:
            self.agent.kill()
        self.clean_run_dir()
        self.set_scenario({"tags": ["0123456789abcdef0123456789abcdef"],
                           "ticket_budget_bytes": BUDGET_BYTES})
        agent = Agent(self.bed, os.path.join(self.tmp, "budget"), "budget").start()
        type(self).agent = agent
        agent.wait_log("connected bind=udp install=full")
        connect = [r for r in self.bed.fake.requests() if r["path"] == "/v1/connect"][-1]
        self.assertEqual(json.loads(connect["body"]).get("budget_bytes"), BUDGET_BYTES)
        self.tunnel_routes()
        agent.wait_connected()
        low = "data allowance running low"
        # Past a quarter used, short of nine tenths, with the tunnel's overhead counted.
        self.bytes_through(2_950_000)
        agent.wait_log(low, 30)
        self.assertRegex(agent.log(), r"data allowance running low.*percent=25")
        self.bytes_through(500_000)
        agent.wait_log(low, 30, count=2)
        told = [line for line in agent.log().splitlines() if low in line]
        self.assertEqual(len(told), 2, told)
        self.assertTrue(re.search(r"percent=10\b", told[1]), told)
        page = self.rtr(["curl", "-sS", "--max-time", "10",
                         "http://127.0.0.1:%d/status" % HTTP_PORT])
        self.assertEqual(page.returncode, 0, page.stderr)
        shown = json.loads(page.stdout)
        self.assertEqual((shown["allowance"], shown["allowance_pct"]), ("session.budget_low", 10))
        code, out = self.ctl_status()
        self.assertEqual(code, 0, out)


def main():
    return B.run_suite("the main road", lambda: B.Bed(BED_ID).down())


if __name__ == "__main__":
    sys.exit(main())
