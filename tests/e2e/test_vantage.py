#!/usr/bin/python3
"""`zq-testsvc vantage` in the bed's router namespace: it starts without a "zq: vantage:" line,
its first minute tick asks the fake for the suspect nodes through the real engine stack (TLS with
the test CA) with an "X-Map-Sig" the fake accepts, and it is ended by its process id. A key file
that group or others may read stops it before anything else. Needs root and /dev/net/tun (exit
77 otherwise); one bed, "t5v", for the whole file."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bed as B  # noqa: E402

BED_ID = "t5v"
ZQ = B.TESTSVC
KEY_HEX = "5A0c9e13f4d2b6a8e1f3c5d7092b4d6f"


class Vantage(unittest.TestCase):
    bed = None

    @classmethod
    def setUpClass(cls):
        cls.bed = B.Bed(BED_ID)
        cls.addClassCleanup(cls.bed.down)
        cls.bed.up()
        answer = cls.bed.fake.control({"set": {"map": {"key": KEY_HEX.lower(),
                                                       "suspects": []}}})
        assert answer == {"ok": True}, answer
        cls.catalog = cls.bed.path("public-catalog.json")
        with open(cls.catalog, "w", encoding="ascii") as f:
            json.dump({"locations": [{"id": "fra", "nodes": [
                {"id": "exit-1", "role": "exit", "status": "live"},
                {"id": "relay-1", "role": "relay", "status": "live"}]}]}, f)

    def key_file(self, name, mode):
        path = self.bed.path(name)
        with open(path, "w", encoding="ascii") as f:
            f.write(KEY_HEX + "\n")
        os.chmod(path, mode)
        return path

    def argv(self, key, out):
        return [ZQ, "vantage", "--vantage", "t5-bed", "--identity", self.bed.path("identity"),
                "--hold", self.bed.path("hold"), "--out", out, "--catalog", self.catalog,
                "--url", "http://%s:%d/bytes?n=4096" % (B.EXIT_OVERLAY, B.EXIT_HTTP_PORT),
                "--netns", self.bed.ns("rtr"), "--map-key", key]

    def map_requests(self):
        return [r for r in self.bed.fake.requests() if r["path"].startswith("/v1/map/")]

    def test_starts_quietly_polls_the_map_and_ends_by_its_pid(self):
        out = self.bed.path("sweeps/a")
        proc = self.bed.spawn("rtr", self.argv(self.key_file("map.key", 0o600), out),
                              "vantage.log")
        try:
            B.wait_for("the first suspects request", lambda: self.map_requests(), 60, proc)
        finally:
            self.assertIsNone(proc.poll(), "the vantage ended by itself")
            self.bed.stop(proc)
        first = self.map_requests()[0]
        self.assertEqual(first["method"], "GET")
        self.assertRegex(first["path"], r"^/v1/map/suspects\?vantage=t5-bed&minute=\d+$")
        self.assertEqual((first["map_sig"], first["status"]), ("ok", 200))
        with open(self.bed.path("vantage.log"), encoding="utf-8", errors="replace") as f:
            log = f.read()
        self.assertNotIn("zq: vantage:", log)
        self.assertTrue(os.path.isdir(out))
        self.assertEqual(os.stat(out).st_mode & 0o777, 0o755)

    def test_a_key_readable_by_the_group_is_refused(self):
        proc = B.run(self.argv(self.key_file("group.key", 0o640), self.bed.path("sweeps/b")),
                     check=False, ns=self.bed.ns("rtr"))
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(proc.stderr, "zq: vantage: --map-key must not be readable by group or "
                                      "others (chmod 600)\n")
        self.assertFalse(os.path.exists(self.bed.path("sweeps/b")))


if __name__ == "__main__":
    sys.exit(B.run_suite("the vantage in the bed", lambda: Vantage.bed and Vantage.bed.down()))
