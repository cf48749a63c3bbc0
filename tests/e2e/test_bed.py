#!/usr/bin/python3
"""The test bed itself, end to end: the fake control plane over TLS as a router namespace sees
it, its signed documents under the test profile's keys, its control socket, the exit behind a
full tunnel, the bed's isolation and its clean-up. Needs root and /dev/net/tun (exit 77
otherwise); one bed, "a1", for the whole file."""

import base64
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

BED_ID = "a1"
SECOND_BED_ID = "a2"


def profile():
    return B.read_profile()


def pem_of_spki(b64):
    body = "\n".join(b64[i:i + 64] for i in range(0, len(b64), 64))
    return "-----BEGIN PUBLIC KEY-----\n" + body + "\n-----END PUBLIC KEY-----\n"


class BedTest(unittest.TestCase):
    bed = None

    @classmethod
    def setUpClass(cls):
        cls.bed = B.Bed(BED_ID)
        cls.addClassCleanup(cls.bed.down)
        cls.bed.up()
        cls.ca = os.path.join(B.PROFILE_DIR, "ca.pem")
        cls.tmp = tempfile.mkdtemp(prefix="zq-e2e-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, True)

    def rtr(self, argv, **kw):
        return B.run(argv, ns=self.bed.ns("rtr"), check=False, **kw)

    def curl(self, host, path, *extra):
        """GET https://<host><path> from the router namespace: (status, body bytes)."""
        out = os.path.join(self.tmp, "body")
        r = self.rtr(["curl", "-sS", "--max-time", "10", "--cacert", self.ca, "-o", out,
                      "-w", "%{http_code}", *extra, "https://" + host + path])
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(out, "rb") as f:
            return int(r.stdout), f.read()

    def host(self, role):
        return profile()["hosts"][role]

    # ---- the service over TLS ----

    def test_health_over_tls_names_the_server_it_was_asked_for(self):
        for role in ("api", "sess", "catalog", "storage"):
            with self.subTest(role=role):
                self.assertEqual(self.curl(self.host(role), "/healthz"), (200, b"ok cc=DE"))
                last = self.bed.fake.requests()[-1]
                self.assertEqual((last["sni"], last["host"], last["role"]),
                                 (self.host(role), self.host(role), role))
        # Fronting: one name as SNI, another in Host; logged, not refused.
        status, _ = self.curl(self.host("catalog"), "/healthz", "--connect-to",
                              self.host("catalog") + ":443:" + B.SERVICE_ADDRESS + ":443",
                              "-H", "Host: " + self.host("api"))
        self.assertEqual(status, 200)
        last = self.bed.fake.requests()[-1]
        self.assertEqual((last["sni"], last["host"]), (self.host("catalog"), self.host("api")))

    def test_only_tls13_with_http11(self):
        base = ["openssl", "s_client", "-connect", self.host("api") + ":443", "-servername",
                self.host("api"), "-CAfile", self.ca]
        ok = self.rtr(base + ["-alpn", "http/1.1"], input="")
        self.assertIn("New, TLSv1.3", ok.stdout)
        self.assertIn("ALPN protocol: http/1.1", ok.stdout)
        self.assertIn("Verify return code: 0 (ok)", ok.stdout)
        old = self.rtr(base + ["-tls1_2"], input="")
        self.assertNotEqual(old.returncode, 0)
        self.assertIn("Cipher is (NONE)", old.stdout)

    def verifies(self, key_b64, doc, sig):
        key = os.path.join(self.tmp, "key.pem")
        with open(key, "w", encoding="ascii") as f:
            f.write(pem_of_spki(key_b64))
        paths = [os.path.join(self.tmp, n) for n in ("doc", "sig")]
        for p, data in zip(paths, (doc, sig)):
            with open(p, "wb") as f:
                f.write(data)
        r = subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", key, "-rawin",
                            "-in", paths[0], "-sigfile", paths[1]], capture_output=True, text=True)
        return r.returncode == 0 and "Signature Verified Successfully" in r.stdout

    def served(self, path):
        status, doc = self.curl(self.host("catalog"), path)
        self.assertEqual(status, 200)
        status, sig = self.curl(self.host("catalog"), path + ".sig")
        self.assertEqual(status, 200)
        return doc, base64.b64decode(json.loads(sig)["sig"])

    def test_signed_documents_verify_under_the_profile_keys(self):
        k1, k2 = profile()["catalog_keys"]
        for path in ("/v3/catalog.json", "/v1/tokens/epochs"):
            with self.subTest(path=path):
                doc, sig = self.served(path)
                self.assertTrue(self.verifies(k1, doc, sig))
                self.assertFalse(self.verifies(k2, doc, sig))
                altered = bytearray(doc)
                altered[len(altered) // 2] ^= 0x01
                self.assertFalse(self.verifies(k1, bytes(altered), sig))
        epochs = json.loads(self.served("/v1/tokens/epochs")[0])["epochs"]
        now = time.time()
        self.assertEqual(sorted(e["tier"] for e in epochs), ["free", "pro"])
        for e in epochs:
            self.assertLess(e["started_at"], now - 3000)
            self.assertGreater(e["expires_at"], now + 6 * 86400)

    # ---- run-time control ----

    def test_a_set_catalog_is_served_next_and_signed_under_the_key_it_names(self):
        k1, k2 = profile()["catalog_keys"]
        with open(B.BASE_SCENARIO, encoding="utf-8") as f:
            catalog = json.load(f)["catalog"]
        changed = dict(catalog, sign_with="catalog_2",
                       json=dict(catalog["json"], generated_at=1800000600))
        self.assertEqual(self.bed.fake.control({"set": {"catalog": changed}}), {"ok": True})
        self.addCleanup(self.bed.fake.control, {"set": {"catalog": catalog}})
        doc, sig = self.served("/v3/catalog.json")
        self.assertEqual(json.loads(doc)["generated_at"], 1800000600)
        self.assertTrue(self.verifies(k2, doc, sig))
        self.assertFalse(self.verifies(k1, doc, sig))

    def test_a_held_answer_is_sent_only_after_its_release(self):
        answer = {"host": "api", "method": "GET", "path": "/held", "body": "released",
                  "hold": "gate"}
        self.assertEqual(self.bed.fake.control({"set": {"answers": [answer]}}), {"ok": True})
        self.addCleanup(self.bed.fake.control, {"set": {"answers": []}})
        seen = len(self.bed.fake.requests())
        out = os.path.join(self.tmp, "held")
        curl = subprocess.Popen(["ip", "netns", "exec", self.bed.ns("rtr"), "curl", "-sS",
                                 "--max-time", "20", "--cacert", self.ca, "-o", out,
                                 "https://" + self.host("api") + "/held"])
        try:
            B.wait_for("the held request", lambda: len(self.bed.fake.requests()) > seen, 10,
                       curl)
            self.assertIsNone(curl.poll())
            self.assertEqual(self.bed.fake.control({"release": "gate"}), {"ok": True})
            self.assertEqual(curl.wait(timeout=15), 0)
        finally:
            if curl.poll() is None:
                curl.kill()
                curl.wait()
        with open(out, "rb") as f:
            self.assertEqual(f.read(), b"released")

    # ---- the exit ----

    def test_exit_carries_a_full_tunnel_and_nothing_leaves_beside_it(self):
        priv, pub = self.bed.keypair()
        self.bed.add_exit_peer(pub, "100.64.0.2/32")
        conf = self.bed.path("client.conf")
        fd = os.open(conf, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w", encoding="ascii") as f:
            f.write("[Interface]\nPrivateKey = %s\nAddress = 100.64.0.2/32\nFwMark = %d\n\n"
                    "[Peer]\nPublicKey = %s\nEndpoint = %s:%d\nAllowedIPs = 0.0.0.0/0\n"
                    % (priv, B.TUNNEL_TABLE, self.bed.exit_public_key, B.EXIT_ADDRESS,
                       B.EXIT_PORT))
        iface = self.bed.router_iface
        client = self.bed.spawn("rtr", [B.TESTSVC, "run", "--iface", iface, "--config", conf],
                                "client.log")
        self.addCleanup(self.stop, client)
        B.wait_for("the client's tunnel", B.file_has(self.bed.path("client.log"),
                                                     "quantum is up"), 30, client)
        self.bed.full_tunnel(iface)
        self.addCleanup(self.bed.no_full_tunnel)

        capture = os.path.join(self.tmp, "wan.txt")
        log = open(capture + ".err", "wb")
        dump = subprocess.Popen(["ip", "netns", "exec", self.bed.ns("rtr"), "tcpdump", "-n",
                                 "--immediate-mode", "-U", "-i", "wan", "-w", capture + ".pcap"],
                                stdout=subprocess.DEVNULL, stderr=log)
        log.close()
        try:
            B.wait_for("tcpdump", B.file_has(capture + ".err", "listening on"), 10, dump)
            ping = self.rtr(["ping", "-c", "1", "-W", "5", B.EXIT_OVERLAY])
            self.assertEqual(ping.returncode, 0, ping.stdout)
            out = os.path.join(self.tmp, "bytes")
            r = self.rtr(["curl", "-sS", "--max-time", "20", "-o", out,
                          "http://%s:%d/bytes?n=100000" % (B.EXIT_OVERLAY, B.EXIT_HTTP_PORT)])
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(os.path.getsize(out), 100000)
            token = self.rtr(["curl", "-sS", "--max-time", "10",
                              "http://%s:%d/token" % (B.EXIT_OVERLAY, B.EXIT_HTTP_PORT)])
            self.assertEqual(token.stdout, self.bed.token)
            dig = self.rtr(["dig", "+short", "+time=3", "+tries=1", "@" + B.EXIT_DNS,
                            "object.zq.test"])
            self.assertEqual(dig.stdout.strip(), B.EXIT_OVERLAY)
        finally:
            dump.send_signal(signal.SIGINT)
            dump.wait(timeout=10)
        read = subprocess.run(["tcpdump", "-n", "-r", capture + ".pcap"], capture_output=True,
                              text=True)
        seen = read.stdout.splitlines()
        with open(capture + ".err", encoding="utf-8", errors="replace") as f:
            why = f.read() + read.stderr
        self.assertTrue(any("> %s.%d: UDP" % (B.EXIT_ADDRESS, B.EXIT_PORT) in line
                            for line in seen), why + "\n".join(seen[:20]))
        inner = [line for line in seen if " > " + B.EXIT_OVERLAY in line or
                 " > " + B.EXIT_DNS in line]
        self.assertEqual(inner, [])
        outside = [line for line in seen if " IP " in line and
                   "> %s.%d:" % (B.EXIT_ADDRESS, B.EXIT_PORT) not in line and
                   "%s.%d > " % (B.EXIT_ADDRESS, B.EXIT_PORT) not in line]
        self.assertEqual(outside, [])

    def stop(self, proc):
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    # ---- isolation and clean-up ----

    def test_no_path_out(self):
        probe = ("import socket,sys\ntry:\n socket.create_connection(('1.1.1.1',443),timeout=5)\n"
                 "except OSError as e:\n print(e.errno)\n sys.exit(0)\nsys.exit(1)\n")
        start = time.monotonic()
        r = self.rtr(["/usr/bin/python3", "-c", probe])
        self.assertEqual(r.returncode, 0, "a connection to 1.1.1.1 went through")
        self.assertLess(time.monotonic() - start, 4, "the refusal was not immediate")
        links = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True).stdout
        # Whole names only: another bed's id may start with this one's ("a1" and "a19").
        for name in ("zqt" + BED_ID, "zqr" + BED_ID, "zqe" + BED_ID):
            self.assertIsNone(re.search(r"\b%s\b" % name, links), name)

    def test_a_bed_left_by_a_killed_process_is_removed_by_the_next_up(self):
        second = B.Bed(SECOND_BED_ID)
        self.addCleanup(second.down)
        cmd = ["/usr/bin/python3", os.path.join(B.HERE, "bed.py"), "up", SECOND_BED_ID]
        half = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Killed once the service runs and before the exit is up.
        B.wait_for("the second bed's service",
                   lambda: os.path.exists(os.path.join(second.fake.dir, "ready")), 60, half)
        half.kill()
        half.wait()
        left = [pid for pid, _ in second.recorded()]
        self.assertTrue(left)
        r = subprocess.run(cmd, capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        for pid in left:
            self.assertTrue(B.process_gone(pid), "pid %d of the killed bed survived" % pid)
        again = [pid for pid, _ in second.recorded()]
        r = subprocess.run(cmd[:2] + ["down", SECOND_BED_ID], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        for pid in again:
            self.assertTrue(B.process_gone(pid), "pid %d survived down" % pid)
        names = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
        self.assertFalse([n for n in names.split() if n.startswith("zqt" + SECOND_BED_ID + "-")],
                         names)
        self.assertFalse([n for n in os.listdir("/etc/netns")
                          if n.startswith("zqt" + SECOND_BED_ID + "-")]
                         if os.path.isdir("/etc/netns") else [])
        self.assertFalse(os.path.exists(second.workdir))


def main():
    # Both beds go down on CTest's time-out.
    return B.run_suite("the test bed",
                       lambda: [B.Bed(bed_id).down() for bed_id in (BED_ID, SECOND_BED_ID)])


if __name__ == "__main__":
    sys.exit(main())
