#!/usr/bin/python3
"""The status page of a connected router, seen from the far end of its tunnel: `zq-testsvc up
--http-port` connected in the bed behind a full tunnel, with a private address (192.168.77.7) on
the exit's loopback. The router takes any inner source address from the exit, so packets from
that address reach it through the tunnel and are answered (a ping shows it), both to its tunnel
address and to its LAN address; the page still serves none of them and nothing is written, while
the LAN is served; and so once the tunnel interface is deleted and the agent, started again,
makes it anew. Before that, a first start shows that a desired-location planted as a symbolic
link is not read through. One bed, "a23", for the whole file; its cases run in order (numbered).
Needs root and /dev/net/tun (exit 77 otherwise)."""

import base64
import json
import os
import re
import signal
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bed as B  # noqa: E402
import main_road_test as M  # noqa: E402
import uapi_peer  # noqa: E402

BED_ID = "a23"
HTTP_PORT = 8023
FAR_SOURCE = "192.168.77.7"
LAN_ADDRESS = "192.168.88.1"
SECRET = "the target's text\n"
# Holds COUNT silent connections to HOST:PORT open for 20 s; prints "held" once they are open.
CROWD = r"""
import socket, sys, time
conns = [socket.create_connection((sys.argv[1], int(sys.argv[2]))) for _ in range(int(sys.argv[3]))]
print("held", flush=True)
time.sleep(20)
"""


class PortalThroughTheTunnel(unittest.TestCase):
    bed = None
    agent = None

    @classmethod
    def setUpClass(cls):
        M.open_agent_bed(cls, BED_ID, "zq-portal-tunnel-")
        M.MainRoad.set_scenario.__func__(cls, {})
        cls.state = os.path.join(cls.tmp, "state")
        cls.run_dir = os.path.join(cls.tmp, "run")
        os.makedirs(cls.state, mode=0o700)
        os.makedirs(cls.run_dir, mode=0o700)
        # A link where the chosen location is kept, to a file whose text must not show.
        secret = os.path.join(cls.tmp, "secret")
        with open(secret, "w", encoding="ascii") as f:
            f.write(SECRET)
        os.symlink(secret, os.path.join(cls.state, "desired-location"))

    def start(self, name, *extra):
        type(self).log_name = name + ".log"
        type(self).agent = self.bed.spawn("rtr", [
            B.TESTSVC, "up", "--iface", self.bed.router_iface, "--state", self.state,
            "--run-dir", self.run_dir, "--ctl", "--http-port", str(HTTP_PORT)] + list(extra),
            self.log_name)

    def log(self):
        with open(self.bed.path(self.log_name), encoding="utf-8", errors="replace") as f:
            return f.read()

    def run_in(self, part, argv, **kw):
        return B.run(argv, ns=self.bed.ns(part), check=False, **kw)

    def curl(self, part, url, *extra):
        r = self.run_in(part, ["curl", "-sS", "--max-time", "4", "-o", "-", "-w", "\n%{http_code}"]
                        + list(extra) + [url])
        body, _, code = r.stdout.rpartition("\n")
        return r.returncode, code, body

    def router_tunnel_address(self):
        out = self.run_in("rtr", ["ip", "-4", "-o", "addr", "show", "dev",
                                  self.bed.router_iface]).stdout
        found = re.search(r"inet (\d+\.\d+\.\d+\.\d+)/", out)
        self.assertIsNotNone(found, out)
        return found.group(1)

    def router_key_at_the_exit(self):
        reply = B.unix_exchange(os.path.join(B.UAPI_DIR, self.bed.exit_iface + ".sock"),
                                b"get=1\n\n", b"\n\n").decode()
        keys = re.findall(r"^public_key=([0-9a-f]{64})$", reply, re.M)
        self.assertEqual(len(keys), 1, reply)
        return base64.b64encode(bytes.fromhex(keys[0])).decode()

    def zq_conf(self):
        try:
            with open(os.path.join(self.state, "zq.conf"), encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def test_1_a_planted_link_is_not_read_through(self):
        # Without --location the chosen location comes from desired-location.
        self.start("first")
        B.wait_for("the control socket", lambda: "control socket listening" in self.log(), 30,
                   self.agent)
        r = self.run_in("rtr", [B.TESTSVC, "ctl", "--iface", self.bed.router_iface, "status"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("target's text", r.stdout)
        reply = json.loads(r.stdout)
        self.assertTrue(reply["ok"], r.stdout)
        self.assertEqual(reply["data"]["location"]["chosen"], "smart", r.stdout)
        with open(os.path.join(self.run_dir, "status.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f)["location"]["chosen"], "smart")
        self.agent.send_signal(signal.SIGKILL)
        self.agent.wait()

    def test_2_connected_behind_a_full_tunnel(self):
        self.start("up", "--location", "fra")
        try:
            B.wait_for("the agent connected",
                       lambda: "connected bind=udp install=full" in self.log(),
                       M.CONNECTED_WAIT_S, self.agent)
        except B.BedError as e:
            raise AssertionError("%s\n%s" % (e, self.log()[-4000:]))
        self.bed.no_full_tunnel()
        self.bed.full_tunnel(self.bed.router_iface)
        r = self.run_in("rtr", ["curl", "-sS", "--max-time", "20", "http://%s:%d/token"
                                % (B.EXIT_OVERLAY, B.EXIT_HTTP_PORT)])
        self.assertEqual((r.returncode, r.stdout), (0, self.bed.token), r.stderr)

    def test_3_the_far_end_reaches_the_router_but_not_its_page(self):
        tunnel_address = self.router_tunnel_address()
        exit_ns = self.bed.ns("exit")
        B.run(["ip", "-n", exit_ns, "addr", "add", FAR_SOURCE + "/32", "dev", "lo"])
        B.run(["ip", "-n", exit_ns, "route", "add", LAN_ADDRESS + "/32", "dev",
               self.bed.exit_iface, "src", FAR_SOURCE])
        # The exit's operator lets the router's LAN address through its own end too.
        uapi_peer.add_exit_peer(B.UAPI_DIR, self.bed.exit_iface, self.router_key_at_the_exit(),
                                LAN_ADDRESS + "/32")
        self.far_end_refused_lan_served(tunnel_address)

    def far_end_refused_lan_served(self, tunnel_address):
        before = self.zq_conf()
        for address in (tunnel_address, LAN_ADDRESS):
            # The path works both ways: the router answers this source through the tunnel.
            ping = self.run_in("exit", ["ping", "-c", "2", "-W", "2", "-I", FAR_SOURCE, address])
            self.assertEqual(ping.returncode, 0, ping.stdout + ping.stderr)
            base = "http://%s:%d" % (address, HTTP_PORT)
            for args in (["/status"], ["/settings", "-X", "POST", "-H",
                                       "Content-Type: application/json", "--data-binary",
                                       '{"hops":"always"}']):
                code, status, body = self.curl("exit", base + args[0], "--interface", FAR_SOURCE,
                                               *args[1:])
                self.assertNotEqual(code, 0, (address, args, status, body))
                self.assertNotIn("pair", body)
        self.assertEqual(self.zq_conf(), before)
        self.assertNotIn("Hops = always", self.zq_conf())
        # The LAN is served, on the same listener.
        code, status, body = self.curl("lan", "http://%s:%d/status" % (LAN_ADDRESS, HTTP_PORT))
        self.assertEqual((code, status), (0, "200"), body)
        self.assertIn('"pair_code"', body)

    def test_4_one_thread_serves_both_local_sockets_whatever_the_crowd(self):
        crowd = self.bed.spawn("lan", ["/usr/bin/python3", "-c", CROWD, LAN_ADDRESS,
                                       str(HTTP_PORT), "6"], "crowd.log")
        held = []
        try:
            B.wait_for("the crowd", lambda: "held" in open(self.bed.path("crowd.log")).read(),
                       15, crowd)
            for _ in range(6):
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(os.path.join(B.UAPI_DIR, self.bed.router_iface + ".ctl"))
                held.append(s)
            task_dir = "/proc/%d/task" % self.agent.pid
            names = []
            for task in os.listdir(task_dir):
                with open(os.path.join(task_dir, task, "comm"), encoding="utf-8") as f:
                    names.append(f.read().strip())
            self.assertEqual(names.count("zq-local"), 1, names)
            self.assertEqual([n for n in names if n.startswith(("zq-portal", "zq-ctl"))], [],
                             names)
            # Still served meanwhile, on both sockets.
            code, status, _ = self.curl("lan", "http://%s:%d/status" % (LAN_ADDRESS, HTTP_PORT))
            self.assertEqual((code, status), (0, "200"))
            r = self.run_in("rtr", [B.TESTSVC, "ctl", "--iface", self.bed.router_iface, "status"])
            self.assertEqual(r.returncode, 0, r.stderr)
        finally:
            for s in held:
                s.close()
            self.bed.stop(crowd, grace_s=1)

    def router_iface_index(self):
        out = self.run_in("rtr", ["ip", "-o", "link", "show", "dev", self.bed.router_iface]).stdout
        found = re.match(r"(\d+):", out)
        return int(found.group(1)) if found else None

    def test_5_a_tunnel_interface_made_anew_is_refused_too(self):
        # Deleting the tunnel interface ends the device, and the agent with it; started again
        # (as its supervisor does), it makes the interface anew under its name, with a new index,
        # and brings it up with the saved session. The page refuses that one too. Should the
        # agent ever outlive its interface, the page's filter must follow the interface within
        # a run: this test would then say so here.
        first = self.router_iface_index()
        self.assertIsNotNone(first)
        self.run_in("rtr", ["ip", "link", "del", self.bed.router_iface])
        try:
            B.wait_for("the agent to end with its tunnel", lambda: self.agent.poll() is not None,
                       30)
        except B.BedError as e:
            raise AssertionError("%s: the agent outlived its tunnel interface\n%s"
                                 % (e, self.log()[-2000:]))
        self.start("again", "--location", "fra")
        try:
            B.wait_for("the saved session reapplied",
                       lambda: "reapplied the last session" in self.log(), 30, self.agent)
        except B.BedError as e:
            raise AssertionError("%s\n%s" % (e, self.log()[-4000:]))
        second = self.router_iface_index()
        self.assertNotIn(second, (None, first))
        self.bed.no_full_tunnel()
        self.bed.full_tunnel(self.bed.router_iface)
        tunnel_address = self.router_tunnel_address()
        # The exit learns the new device's endpoint from its first handshake.
        B.wait_for("the far end to reach the router again", lambda: self.run_in(
            "exit", ["ping", "-c", "1", "-W", "1", "-I", FAR_SOURCE, tunnel_address]
        ).returncode == 0, 30, self.agent)
        self.far_end_refused_lan_served(tunnel_address)


def main():
    return B.run_suite("the status page through the tunnel", lambda: B.Bed(BED_ID).down())


if __name__ == "__main__":
    sys.exit(main())
