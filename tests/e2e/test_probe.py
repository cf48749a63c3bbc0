#!/usr/bin/python3
"""`zq probe` in the bed's router namespace against the exit, on a lab session whose key the bed
let in at the exit: the udp probe of an object pulls it whole through its own device, prints the
"works" verdict line last, and the object's host route exists only while the probe runs; the
failures (roads not offered, an object on the exit, a refused tcp road, a short object, no status
line, a 404, a certificate of another CA, a dropped udp road) each give their verdict or error.
Once the session comes from an identity instead: the ticket minted against the bed's fake control
plane, held in a file, and a shadow line before the verdict. Needs root and /dev/net/tun (exit 77
otherwise); one bed, "t4p", for the whole file."""

import datetime
import json
import os
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bed as B  # noqa: E402
from cryptography.hazmat.primitives import serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ed25519  # noqa: E402

BED_ID = "t4p"
# The program linked with the test profile, whose web anchor is the test CA.
ZQ = B.TESTSVC
IFACE = "t4prb0"
OVERLAY = "100.64.7.2"
OVERLAY_2 = "100.64.7.3"
OBJECT_SERVER = os.path.join(B.HERE, "probe_object.py")
PLAIN_PORT = 8090
TEST_CA_PORT = 8443
OTHER_CA_PORT = 8444
# The overlay prefix the fake hands the identity's sessions.
IDENTITY_OVERLAY = "100.64.8."


def make_cert(workdir, name, ca_cert, ca_key):
    """A server certificate for the exit's overlay address signed by the given CA."""
    key = os.path.join(workdir, name + ".key")
    csr = os.path.join(workdir, name + ".csr")
    cert = os.path.join(workdir, name + ".pem")
    ext = os.path.join(workdir, name + ".ext")
    with open(ext, "w", encoding="ascii") as f:
        f.write("subjectAltName=IP:%s\nextendedKeyUsage=serverAuth\n" % B.EXIT_OVERLAY)
    B.run(["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
           "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=" + B.EXIT_OVERLAY])
    B.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key,
           "-CAcreateserial", "-days", "2", "-out", cert, "-extfile", ext])
    return cert, key


class Probe(unittest.TestCase):
    bed = None

    @classmethod
    def setUpClass(cls):
        cls.bed = B.Bed(BED_ID)
        cls.addClassCleanup(cls.bed.down)
        cls.bed.up()
        priv, pub = cls.bed.keypair()
        cls.bed.add_exit_peer(pub, OVERLAY + "/32")
        cls.conf = cls.session_conf("probe.conf", priv, OVERLAY)
        priv2, pub2 = cls.bed.keypair()
        cls.bed.add_exit_peer(pub2, OVERLAY_2 + "/32")
        cls.conf_2 = cls.session_conf("probe2.conf", priv2, OVERLAY_2)
        cls.hop = cls.bed.path("probe.hop")
        with open(cls.hop, "w", encoding="ascii") as f:
            json.dump({"pubkey": cls.bed.exit_public_key,
                       "endpoints": [{"kind": "udp",
                                      "addr": "%s:%d" % (B.EXIT_ADDRESS, B.EXIT_PORT)}]}, f)
        work = cls.bed.workdir
        other_key = os.path.join(work, "other_ca.key")
        other_ca = os.path.join(work, "other_ca.pem")
        B.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
               "-nodes", "-keyout", other_key, "-out", other_ca, "-days", "2",
               "-subj", "/CN=another CA"])
        servers = (
            (PLAIN_PORT, ()),
            (TEST_CA_PORT, make_cert(work, "test_ca_object", os.path.join(B.PROFILE_DIR, "ca.pem"),
                                     os.path.join(B.PROFILE_DIR, "ca.key"))),
            (OTHER_CA_PORT, make_cert(work, "other_ca_object", other_ca, other_key)),
        )
        for port, cert in servers:
            proc = cls.bed.spawn("exit", ["/usr/bin/python3", OBJECT_SERVER, B.EXIT_OVERLAY,
                                          str(port)] + list(cert), "object_%d.log" % port)
            B.wait_for("the object server on %d" % port,
                       lambda p=port: cls.bed.bound("exit", "-tln", "%s:%d" % (B.EXIT_OVERLAY, p)),
                       20, proc)

    def routes(self):
        return B.run(["ip", "-n", self.bed.ns("rtr"), "route", "show"]).stdout

    @classmethod
    def session_conf(cls, name, private_key, overlay):
        path = cls.bed.path(name)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w", encoding="ascii") as f:
            f.write("[Interface]\nPrivateKey = %s\nAddress = %s/32\n\n[Peer]\nPublicKey = %s\n"
                    "AllowedIPs = 100.64.0.0/10\nEndpoint = %s:%d\n"
                    % (private_key, overlay, cls.bed.exit_public_key, B.EXIT_ADDRESS,
                       B.EXIT_PORT))
        return path

    def test_two_probes_side_by_side_each_pull_through_their_own_device(self):
        gate = self.bed.path("pair.gate")
        url = "http://%s:%d/bytes?n=20000&gate=%s" % (B.EXIT_OVERLAY, PLAIN_PORT, gate)
        procs = [self.probe("--url", url, "--bytes", "20000", "--route-metric", str(201 + i),
                            iface="t4prb%d" % (i + 1), conf=conf)
                 for i, conf in enumerate((self.conf, self.conf_2))]
        try:
            for i, proc in enumerate(procs):
                B.wait_for("probe %d's route" % i,
                           lambda i=i: "dev t4prb%d" % (i + 1) in self.routes(), 30, proc)
        finally:
            open(gate, "w").close()
        for proc in procs:
            out, err = proc.communicate(timeout=60)
            self.assertEqual(proc.returncode, 0, err)
            self.assertEqual(json.loads(out.strip().splitlines()[-1])["verdict"], "works")
        with open(self.bed.path("object_%d.log" % PLAIN_PORT), encoding="utf-8") as f:
            pulled_by = {line.split()[0] for line in f if "gate=" + gate in line}
        self.assertEqual(pulled_by, {OVERLAY, OVERLAY_2})

    def routing(self):
        """The router namespace's routes, rules and firewall."""
        rtr = self.bed.ns("rtr")
        return (self.routes(), B.run(["ip", "-n", rtr, "rule", "show"]).stdout,
                B.run(["nft", "list", "ruleset"], ns=rtr).stdout)

    def probe(self, *extra, road="udp", hop=None, iface=IFACE, conf=None, session=None,
              node="lab-1"):
        if session is None:
            session = ["--lab-conf", conf or self.conf, "--lab-hop", hop or self.hop]
        argv = ["ip", "netns", "exec", self.bed.ns("rtr"), ZQ, "probe", "--node", node,
                "--road", road, "--iface", iface] + session + list(extra)
        return subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def hop_file(self, name, hop):
        path = self.bed.path(name)
        with open(path, "w", encoding="ascii") as f:
            json.dump(dict(hop, pubkey=self.bed.exit_public_key), f)
        return path

    def verdict(self, *extra, **kw):
        proc = self.probe(*extra, **kw)
        out, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 0, err)
        self.last_err = err
        return json.loads(out.strip().splitlines()[-1])

    def object_url(self, n):
        return "http://%s:%d/bytes?n=%d" % (B.EXIT_OVERLAY, B.EXIT_HTTP_PORT, n)

    def test_roads_the_exit_does_not_offer_exit_3_with_nothing_printed(self):
        exit_udp = "%s:%d" % (B.EXIT_ADDRESS, B.EXIT_PORT)
        only_endpoint = self.hop_file("only_endpoint.hop", {"endpoint": exit_udp})
        for name, kw, extra in (
                ("a tcp road on a hop with only an endpoint", {"road": "tcp", "hop": only_endpoint},
                 ()),
                ("family 6 against IPv4 endpoints", {}, ("--family", "6")),
        ):
            with self.subTest(name):
                proc = self.probe("--url", self.object_url(10), *extra, **kw)
                out, err = proc.communicate(timeout=60)
                self.assertEqual(proc.returncode, 3, err)
                self.assertEqual(out, "")
                self.assertIn("the exit does not offer that road in that family", err)
        # A hop with only "endpoint" is a one-entry udp list on a udp road.
        line = self.verdict("--url", self.object_url(1000), "--bytes", "1000", hop=only_endpoint)
        self.assertEqual((line["verdict"], line["bytes_down"]), ("works", 1000))

    def test_an_object_on_the_exit_itself_is_refused_before_any_device(self):
        proc = self.probe("--url", "http://%s:%d/bytes?n=1" % (B.EXIT_ADDRESS, B.EXIT_HTTP_PORT))
        out, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 1, err)
        self.assertEqual(out, "")
        self.assertIn("zq: probe: the object is served from the exit itself", err)
        self.assertNotIn("creating", err)

    def test_a_refused_tcp_road_is_unreachable(self):
        hop = self.hop_file("refused_tcp.hop",
                            {"endpoints": [{"kind": "tcp", "addr": B.EXIT_ADDRESS + ":1"}]})
        line = self.verdict("--url", self.object_url(10), road="tcp", hop=hop)
        self.assertEqual((line["verdict"], line["handshake_ms"], line["bytes_down"]),
                         ("unreachable", None, 0))

    def test_a_short_object_is_blocked_after_the_handshake(self):
        line = self.verdict("--url", self.object_url(1000), "--bytes", "5000", "--legacy-caps")
        self.assertEqual((line["verdict"], line["bytes_down"]), ("blocked_after_handshake", 1000))
        self.assertIsInstance(line["handshake_ms"], int)
        # The mode's four keys follow "day", "pq" read from the device after a handshake.
        self.assertEqual(list(line)[7:], ["day", "psk_mode", "header_mask", "pq", "pull_ms"])
        self.assertEqual((line["psk_mode"], line["header_mask"]), ("", False))
        self.assertNotIn(line["pq"], ("", "unread"))
        self.assertIsInstance(line["pull_ms"], int)

    def test_answers_without_a_status_and_over_tls(self):
        base = B.EXIT_OVERLAY
        for name, url, verdict, got in (
                ("no status line", "http://%s:%d/nostatus" % (base, PLAIN_PORT),
                 "blocked_after_handshake", 0),
                ("https under the test CA", "https://%s:%d/bytes?n=70000" % (base, TEST_CA_PORT),
                 "works", 70000),
                ("https under another CA", "https://%s:%d/bytes?n=70000" % (base, OTHER_CA_PORT),
                 "blocked_after_handshake", 0),
        ):
            with self.subTest(name):
                line = self.verdict("--url", url, "--bytes", "70000")
                self.assertEqual((line["verdict"], line["bytes_down"]), (verdict, got), self.last_err)

    def test_pq_against_an_exit_without_post_quantum_reads_the_state_from_the_device(self):
        # The bed's exit answers without the post-quantum exchange, which a required mode
        # refuses: no session, and the state word is the device's, not a stand-in.
        line = self.verdict("--url", self.object_url(10), "--pq")
        self.assertEqual(list(line)[7:], ["day", "psk_mode", "header_mask", "pq", "pull_ms"])
        self.assertEqual((line["verdict"], line["handshake_ms"], line["pull_ms"]),
                         ("blocked_handshake", None, 0))
        # The exit's base-key answer ends the exchange: that reads as unsupported, not pending.
        self.assertEqual(line["pq"], "unsupported")

    def test_a_dropped_udp_road_is_blocked_at_the_handshake(self):
        ns = self.bed.ns("exit")
        B.run(["nft", "-f", "-"], ns=ns, input="table inet t4drop {\n chain in {\n"
              "  type filter hook input priority 0;\n  udp dport %d drop\n }\n}\n" % B.EXIT_PORT)
        try:
            line = self.verdict("--url", self.object_url(10), "--legacy-caps")
        finally:
            B.run(["nft", "delete", "table", "inet", "t4drop"], ns=ns)
        self.assertEqual(list(line)[-4:], ["psk_mode", "header_mask", "pq", "pull_ms"])
        self.assertEqual((line["verdict"], line["handshake_ms"], line["bytes_down"],
                          line["pull_ms"]), ("blocked_handshake", None, 0, 0))

    def test_a_udp_probe_pulls_the_object_whole_and_leaves_nothing(self):
        before = self.routing()
        gate = self.bed.path("pull.gate")
        proc = self.probe("--url", "http://%s:%d/bytes?n=65536&gate=%s" % (
            B.EXIT_OVERLAY, PLAIN_PORT, gate))
        # While it pulls, the object's one host route goes through the probe's device.
        try:
            B.wait_for("the probe's host route",
                       lambda: "%s dev %s" % (B.EXIT_OVERLAY, IFACE) in self.routes(), 30, proc)
        finally:
            open(gate, "w").close()
        out, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 0, err)
        line = json.loads(out.strip().splitlines()[-1])
        self.assertEqual(list(line), ["schema", "node", "road", "family", "handshake_ms",
                                      "bytes_down", "verdict", "day"])
        self.assertEqual((line["schema"], line["node"], line["road"], line["family"],
                          line["bytes_down"], line["verdict"]),
                         (1, "lab-1", "udp", 4, 65536, "works"))
        self.assertIsInstance(line["handshake_ms"], int)
        today = int(datetime.datetime.now(datetime.timezone.utc).timestamp()) // 86400
        self.assertIn(line["day"], (today, today + 1))
        # The device and its route went with the process; the rules were never touched.
        self.assertEqual(self.routing(), before)
        self.assertNotIn(IFACE, B.run(["ip", "-n", self.bed.ns("rtr"), "link", "show"]).stdout)

    def test_a_404_is_the_runs_error(self):
        proc = self.probe("--url", "http://%s:%d/nothing-here" % (B.EXIT_OVERLAY,
                                                                  B.EXIT_HTTP_PORT))
        out, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 1, err)
        self.assertEqual(out, "")
        self.assertIn("zq: probe: the object answered 404", err)

    def serve_identity_sessions(self, device_pub):
        """The fake as the service an identity's probe meets: a catalog with the issuer's epochs
        and an evidence policy that names roads, an issuer that checks the device's signature,
        and connects answered on the bed's exit, where each session's key is let in."""
        with open(self.bed.path("scenario.json"), encoding="utf-8") as f:
            scenario = json.load(f)
        catalog = scenario["catalog"]
        catalog["json"]["epochs"] = scenario["epochs"]["json"]["epochs"]
        catalog["json"]["evidence_policy"] = {"v": 1, "roads": ["udp", "tcp"],
                                              "slices": "shadow", "v2": False, "hint": False,
                                              "lane_s": []}
        answer = self.bed.fake.control({"set": {
            "catalog": catalog,
            "devices": [device_pub.hex()],
            "account_routes": [["POST", "/v1/tokens/issue"]],
            "connect": {},
            "exit": {"endpoint": "%s:%d" % (B.EXIT_ADDRESS, B.EXIT_PORT),
                     "pubkey": self.bed.exit_public_key, "overlay_prefix": IDENTITY_OVERLAY},
            "exit_uapi": {"dir": B.UAPI_DIR, "iface": self.bed.exit_iface},
        }})
        self.assertEqual(answer, {"ok": True})

    def test_identity_mode_mints_holds_and_prints_a_shadow_line_first(self):
        identity = self.bed.path("identity")
        os.mkdir(identity, 0o700)
        seed = os.urandom(32)
        fd = os.open(os.path.join(identity, "machine.key"), os.O_WRONLY | os.O_CREAT, 0o600)
        with os.fdopen(fd, "w", encoding="ascii") as f:
            f.write(seed.hex() + "\n")
        device_pub = ed25519.Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(
            serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        self.serve_identity_sessions(device_pub)
        hold = self.bed.path("hold")
        url = "http://%s:%d/bytes?n=65536&who=identity" % (B.EXIT_OVERLAY, PLAIN_PORT)
        proc = self.probe("--url", url, "--hold", hold, node="fra-1",
                          session=["--identity", identity])
        out, err = proc.communicate(timeout=120)
        self.assertEqual(proc.returncode, 0, err)
        lines = out.splitlines()
        self.assertEqual(len(lines), 2, out)
        entry = r"[a-z_]+:(agree|differ):\d+"
        self.assertRegex(lines[0], r"^shadow road=udp verdict=works obs=(none|%s(,%s)*)$"
                         % (entry, entry))
        line = json.loads(lines[1])
        self.assertEqual((line["node"], line["verdict"], line["bytes_down"]),
                         ("fra-1", "works", 65536))

        # The ticket was minted under the identity's device key and spent on the node.
        requests = self.bed.fake.requests()
        issues = [r for r in requests if r["path"] == "/v1/tokens/issue"]
        self.assertEqual([(r["auth"], r["status"]) for r in issues], [("ok", 200)])
        connects = [r for r in requests if r["path"] == "/v1/connect"]
        self.assertEqual([(r["ticket"].get("verified"), r.get("node"), r["status"])
                          for r in connects], [(True, "fra-1", 200)])
        # The session held for the next run, private, with the ticket it was bought with; the
        # identity's own files are as they were.
        held_path = os.path.join(hold, "fra-1.json")
        self.assertEqual(stat.S_IMODE(os.stat(hold).st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.stat(held_path).st_mode), 0o600)
        with open(held_path, encoding="ascii") as f:
            held = json.load(f)
        self.assertEqual(held["v"], 1)
        self.assertEqual(held["voucher"]["epoch_id"], "ep-free")
        self.assertEqual(held["voucher"]["presented"], "Never")
        self.assertEqual(held["hop"]["node"], "fra-1")
        self.assertEqual(os.listdir(identity), ["machine.key"])
        # The object was pulled through the session the fake let in at the exit.
        with open(self.bed.path("object_%d.log" % PLAIN_PORT), encoding="utf-8") as f:
            pulled_by = [entry.split()[0] for entry in f if "who=identity" in entry]
        self.assertEqual(pulled_by, [IDENTITY_OVERLAY + "2"])


if __name__ == "__main__":
    if os.geteuid() != 0 or not os.path.exists("/dev/net/tun"):
        print("needs root and /dev/net/tun")
        sys.exit(77)
    unittest.main()
