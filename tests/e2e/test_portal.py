#!/usr/bin/python3
"""The status page server in a bed: portald (the server alone, tests/drivers/portald.cpp) on port
8080 of the router namespace, curl from the LAN namespace (192.168.88.2) and from the bed's
network namespace (198.18.1.1, outside the admitted ranges), and one headless Chromium session
in the LAN namespace (portal_browser.py). Needs root (exit 77 otherwise); the browser part is
skipped when chromium, chromedriver or python3-selenium is missing. Bed "a9" holds only the
namespaces and their links: the page needs neither the service nor the exit."""

import json
import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bed as B  # noqa: E402

BED_ID = "a9"
PORT = 8080
PAGE = "http://192.168.88.1:%d" % PORT
PORTALD = os.path.join(B.BUILD, "portald")
BROWSER = os.path.join(B.HERE, "portal_browser.py")
ARTIFACTS = os.path.join(B.BUILD, "test-artifacts", "portal")

CATALOG = {
    "generated_at": 1800000000,
    "expires_at": 1900000000,
    "locations": [
        {"id": "fra", "city": "Frankfurt", "country": "DE", "min_tier": "free", "status": "live"},
        {"id": "tyo", "city": "Tokyo", "country": "JP", "min_tier": "premium", "status": "live"},
        {"id": "par", "city": "Paris", "country": "FR", "min_tier": "free",
         "status": "maintenance"},
        {"id": "xss", "city": "<img src=x onerror=\"window.__xss=1\">", "country": "ZZ",
         "min_tier": "free", "status": "live"},
    ],
}


# Slow clients: COUNT connections to HOST:PORT (from SOURCE unless it is "-"), each sent one byte
# of a request head every 3 s. Prints "open N" once, after 1.5 s: how many the server still holds.
SLOW_CLIENTS = r"""
import socket, sys, time
host, port, count, source = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
head = b"GET /status HTTP/1.1\r\nHost: 10.0.0.1\r\n\r\n"
conns = []
for _ in range(count):
    s = socket.socket()
    if source != "-":
        s.bind((source, 0))
    s.connect((host, port))
    s.setblocking(False)
    conns.append(s)
def still_open(s):
    try:
        return s.recv(1) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False
time.sleep(1.5)
print("open %d" % sum(1 for s in conns if still_open(s)), flush=True)
for i in range(20):
    for s in conns:
        try:
            s.send(head[i:i + 1])
        except OSError:
            pass
    time.sleep(3)
"""


def write_json(path, value):
    tmp = path + ".new"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(value, f)
    os.replace(tmp, path)


class PortalBed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bed = B.Bed(BED_ID)
        cls.bed.down()
        os.makedirs(cls.bed.workdir, mode=0o700)
        try:
            cls.bed._make_namespaces()
            cls.state = cls.bed.path("state")
            os.makedirs(cls.state)
            cls.catalog = cls.bed.path("catalog.json")
            write_json(cls.catalog, CATALOG)
            cls.facts_path = cls.bed.path("facts.json")
            cls.facts = {"page_url": PAGE + "/", "tier": "pro", "linked": False,
                         "pair_code": "QV7-42K", "pair_text": "Open the app\nCODE QV7-42K\nand enter it",
                         "catalog": cls.catalog}
            write_json(cls.facts_path, cls.facts)
            cls.bed.spawn("rtr", [PORTALD, cls.state, str(PORT), cls.facts_path], "portald.log")
            B.wait_for("portald listening", lambda: cls.curl("lan", ["/status"]).returncode == 0,
                       deadline_s=10)
        except BaseException:
            cls.bed.down()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.bed.down()

    @classmethod
    def curl(cls, part, args, base=PAGE):
        path, rest = args[0], list(args[1:])
        return B.run(["curl", "-sS", "--max-time", "5", "-o", "-", "-w", "\n%{http_code}"] + rest
                     + [base + path], check=False, ns=cls.bed.ns(part))

    def answer(self, part, args, base=PAGE):
        r = self.curl(part, args, base)
        self.assertEqual(r.returncode, 0, r.stderr)
        body, _, code = r.stdout.rpartition("\n")
        return int(code), body

    def post(self, path, body, *extra):
        return self.answer("lan", [path, "-X", "POST", "-H", "Content-Type: application/json",
                                   "--data-binary", body] + list(extra))

    def test_lan_routes(self):
        code, body = self.answer("lan", ["/status"])
        self.assertEqual(code, 200)
        doc = json.loads(body)
        self.assertEqual([r["id"] for r in doc["locations"]], ["fra", "tyo", "par", "xss"])
        self.assertEqual(doc["pair_code"], "QV7-42K")
        code, body = self.answer("lan", ["/"])
        self.assertEqual(code, 200)
        self.assertIn("<title>Quorvelle — this router</title>", body)
        code, body = self.answer("lan", ["/script?x=1&mode=rules"])
        self.assertEqual(code, 200)
        self.assertIn(':global zqLAN "rules"\n', body)
        self.assertIn(':global zqCT "192.168.88.1"\n', body)
        code, _ = self.answer("lan", ["/", "-I"])
        self.assertEqual(code, 404)

    def test_lan_changes(self):
        code, body = self.post("/settings", '{"hops":"three"}',
                               "-H", "Origin: http://192.168.88.1:8080")
        self.assertEqual(code, 200, body)
        self.assertEqual(json.loads(body)["hops"], "always_three")
        with open(os.path.join(self.state, "zq.conf"), encoding="utf-8") as f:
            self.assertIn("Hops = always_three\n", f.read())
        code, body = self.post("/settings", '{"dns":"quad9"}')
        self.assertEqual((code, json.loads(body)), (400, {"ok": False, "error": "bad_request"}))
        code, body = self.post("/exit", '{"location":"smart"}')
        self.assertEqual((code, body), (200, '{"ok":true}'))
        desired = os.path.join(self.state, "desired-location")
        with open(desired, encoding="utf-8") as f:
            self.assertEqual(f.read(), "smart")
        self.assertEqual(os.stat(desired).st_mode & 0o777, 0o600)
        code, body = self.post("/exit", '{"location":"nowhere"}')
        self.assertEqual((code, json.loads(body)), (400, {"error": "unknown location"}))
        code, _ = self.post("/exit", '{"location":"fra"}', "-H", "Origin: http://evil.example")
        self.assertEqual(code, 403)
        code, _ = self.answer("lan", ["/status", "-H", "Host: router.lan"])
        self.assertEqual(code, 421)

    def state_files(self):
        out = {}
        for name in sorted(os.listdir(self.state)):
            with open(os.path.join(self.state, name), "rb") as f:
                out[name] = f.read()
        return out

    def test_foreign_peer_is_refused_on_every_route(self):
        # The bed's network namespace reaches the router's WAN address from 198.18.1.1: the
        # connection is closed at accept, before the request is read, so no route answers.
        base = "http://198.18.1.2:%d" % PORT
        before = self.state_files()
        for args in (["/"], ["/status"], ["/settings"], ["/script"], ["/nope"],
                     ["/exit", "-X", "POST", "-H", "Content-Type: application/json",
                      "--data-binary", '{"location":"smart"}'],
                     ["/settings", "-X", "POST", "-H", "Content-Type: application/json",
                      "--data-binary", '{"hops":"single"}']):
            r = self.curl("net", args, base)
            self.assertIn(r.returncode, (52, 56), (args, r.stdout, r.stderr))
            self.assertNotIn("HTTP", r.stdout, args)
        self.assertEqual(self.state_files(), before)
        # The same routes from the LAN pass.
        for path in ("/", "/status", "/settings", "/script"):
            self.assertEqual(self.answer("lan", [path])[0], 200, path)

    def slow_clients(self, part, host, count, source, name):
        """Starts the slow clients and answers (their process, the number the server holds)."""
        proc = self.bed.spawn(part, ["/usr/bin/python3", "-c", SLOW_CLIENTS, host, str(PORT),
                                     str(count), source], name)
        log = self.bed.path(name)
        B.wait_for(name, lambda: "open " in open(log, encoding="utf-8").read(), 15, proc)
        with open(log, encoding="utf-8") as f:
            held = int(f.read().split("open ", 1)[1].split()[0])
        return proc, held

    def lan_answers(self, source, tries=18):
        ok = 0
        for _ in range(tries):
            code, _ = self.answer("lan", ["/status", "--interface", source])
            ok += code == 200
        return ok

    def test_slow_wan_crowd_holds_no_slot(self):
        # Refused at accept and closed at once: a crowd from outside never takes a slot.
        proc, held = self.slow_clients("net", "198.18.1.2", 64, "-", "slow_wan.log")
        try:
            self.assertEqual(held, 0)
            self.assertEqual(self.lan_answers("192.168.88.2"), 18)
        finally:
            self.bed.stop(proc, grace_s=1)

    def test_one_slow_lan_host_holds_only_its_share(self):
        B.run(["ip", "-n", self.bed.ns("lan"), "addr", "replace", "192.168.88.3/24", "dev",
               "eth0"])
        proc, held = self.slow_clients("lan", "192.168.88.1", 40, "192.168.88.3", "slow_lan.log")
        try:
            self.assertEqual(held, 8)
            self.assertEqual(self.lan_answers("192.168.88.2"), 18)
        finally:
            self.bed.stop(proc, grace_s=1)

    def test_zz_browser(self):
        missing = [t for t in ("chromium", "chromedriver") if shutil.which(t) is None]
        try:
            import selenium  # noqa: F401  (only whether it is there)
        except ImportError:
            missing.append("python3-selenium")
        if missing:
            self.skipTest("no " + ", ".join(missing))
        os.makedirs(ARTIFACTS, exist_ok=True)
        r = B.run([sys.executable, BROWSER, PAGE + "/", self.state, self.facts_path, ARTIFACTS],
                  check=False, ns=self.bed.ns("lan"), timeout=180)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


def main():
    if os.geteuid() != 0:
        print("skipped: needs root")
        return 77
    if not os.path.exists(PORTALD):
        print("skipped: no portald in " + B.BUILD)
        return 77
    result = unittest.main(exit=False, verbosity=2).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
