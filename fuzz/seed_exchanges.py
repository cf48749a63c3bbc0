#!/usr/bin/python3
"""Writes seed inputs made of real exchanges into fuzz/corpus/<target>/x-<name>: the answers of
the fake control plane (tests/support/fake_control_plane.py) to the requests the agent makes,
its session WebSocket, nginx's answers, the bed's object and exit servers' answers and
dnsdist's DNS replies, all served on 127.0.0.1, and the hop documents, road URLs, control lines
and status page requests of the tests. Run by hand, as
`/usr/bin/python3 fuzz/seed_exchanges.py`, after a change to what those servers say; the files it
writes are committed, so CI needs neither the servers nor this script. Answers carry a date and
random values, so each run rewrites them."""

import base64
import codecs
import glob
import hashlib
import hmac
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORPUS = os.path.join(ROOT, "fuzz", "corpus")
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import bed  # noqa: E402
import fake_control_plane as fake  # noqa: E402

HOSTS = {r: r + ".zq.test" for r in ("api", "sess", "catalog", "report", "sync", "route",
                                     "storage")}
# The key a fresh counting random source gives a WebSocket client: bytes 0..15.
COUNTING_KEY = base64.b64encode(bytes(range(16))).decode()
SID, SECRET = "s-seed", "c2VlZC1zZWNyZXQ"
MAP_KEY = bytes(range(32))
PUSHED = ['{"t":"budget_low","remaining":1}', "not json",
          '{"t":"revoked","code":"session.revoked"}', '{"t":"revoked","code":"quota.exceeded"}',
          '{"t":"revoked","code":"billing.chargeback"}', '{"t":"revoked"}']

written = {}


def seed(target, name, data):
    folder = os.path.join(CORPUS, target)
    if not os.path.isdir(folder):
        raise SystemExit("no corpus folder " + folder)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, "x-" + name), "wb") as f:
        f.write(data)
    written[target] = written.get(target, 0) + 1


def exchange(port, request, timeout=10.0):
    """Everything the server at 127.0.0.1:port says to `request` until it closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request)
        out = b""
        while True:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            out += chunk
    return out


def http_request(method, host, path, body=b"", headers=()):
    head = "%s %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n" % (method, path, host)
    for name, value in headers:
        head += "%s: %s\r\n" % (name, value)
    if body or method == "POST":
        head += "Content-Length: %d\r\n" % len(body)
    return head.encode() + b"\r\n" + body


def http_answers(name, answer):
    """One server answer as every target that reads HTTP answers takes it."""
    for cut in (0, 1, 3):
        seed("engine_http_answer", "%s-%d" % (name, cut), bytes([cut]) + answer)
    for step in (0, 7, 255):
        seed("selftest_response", "%s-%d" % (name, step), bytes([step]) + answer)
    for step, want in ((0, 0), (31, 64), (255, 255)):
        seed("probe_pull_answer", "%s-%d-%d" % (name, step, want), bytes([step, want]) + answer)


def body_of(answer):
    return answer.partition(b"\r\n\r\n")[2]


# ---- the fake control plane ----

def ticket(plane, epoch_id, key_name, session_pub, nonce):
    key = plane.keys.rsa[key_name]
    message = (b"quor-ticket-v1" + epoch_id.encode() + hashlib.sha256(session_pub).digest() +
               nonce)
    sig = key.sign(message, padding.PSS(mgf=padding.MGF1(hashes.SHA384()), salt_length=48),
                   hashes.SHA384())
    raw = epoch_id.encode() + nonce + sig
    return "Ticket " + base64.urlsafe_b64encode(raw).decode().rstrip("=")


def connect_body(session_pub, location):
    body = {"caps": ["qlink_v1"], "location": location,
            "meet_eph": base64.b64encode(bytes([7] * 32)).decode(),
            "session_pubkey": base64.b64encode(session_pub).decode()}
    return json.dumps(body, sort_keys=True, separators=(",", ":")).encode()


def fake_plane_seeds(work):
    with open(os.path.join(ROOT, "tests", "e2e", "scenarios", "base.json"), encoding="utf-8") as f:
        scenario = bed.with_times(json.load(f), int(time.time()))
    scenario["hosts"] = HOSTS
    scenario["connect"] = {"shape": "one_exit"}
    scenario["sessions"] = {SID: SECRET}
    scenario["session_ws"] = [{"frames": [{"after_ms": 0, "text": t} for t in PUSHED],
                               "close_after_ms": 200}]
    scenario["map"] = {"key": MAP_KEY.hex(), "suspects": ["n-fra-1", "n-ams-2"]}
    scenario["tokens"] = {"report_key": {"id": "rk-1"}}
    scenario["issuer"] = dict(scenario["issuer"], tags=["0123456789abcdef0123456789abcdef"],
                              ticket_budget_bytes=1 << 30, cc_labels=["DE", "cc:NL"])
    plane = fake.Plane(scenario, work)
    fake.Handler.plane = plane
    server = fake.Server(("127.0.0.1", 0), fake.Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]
    try:
        plain = [("healthz", "GET", "api", "/healthz", b""),
                 ("epochs", "GET", "catalog", "/v1/tokens/epochs", b""),
                 ("epochs-sig", "GET", "catalog", "/v1/tokens/epochs.sig", b""),
                 ("edges", "GET", "api", "/v1/access/edges", b""),
                 ("issue-bad", "POST", "api", "/v1/tokens/issue", b'{"epoch_id":"ep-free"}'),
                 ("connect-no-ticket", "POST", "sess", "/v1/connect", b"{}"),
                 ("me-unknown", "POST", "api", "/v1/me", b"{}"),
                 ("pair", "POST", "api", "/v1/device/pair", b"{}"),
                 ("suspects", "GET", "sess", "/v1/map/suspects?cc=DE", b""),
                 ("not-found", "GET", "api", "/v1/nothing", b"")]
        for name, method, role, path, body in plain:
            headers = []
            if name == "suspects":
                query = path.partition("?")[2].encode()
                headers = [("X-Map-Sig", hmac.new(MAP_KEY, query, hashlib.sha256).hexdigest())]
            answer = exchange(port, http_request(method, HOSTS[role], path, body, headers))
            http_answers("fake-" + name, answer)
            if name == "suspects":
                seed("vantage_inputs", "fake-suspects", b"\x03" + body_of(answer))
        account_seeds(port)
        issue_seeds(port, plane)
        for n, shape in enumerate(("one_exit", "two_hops", "carrier_via")):
            plane.control({"set": {"connect": {"shape": shape}}})
            session_pub = bytes([n + 1] * 32)
            auth = ticket(plane, "ep-free", "epoch_free", session_pub, bytes([n + 9] * 16))
            answer = exchange(port, http_request("POST", HOSTS["sess"], "/v1/connect",
                                                 connect_body(session_pub, "fra"),
                                                 [("Authorization", auth)]))
            body = body_of(answer)
            if not answer.startswith(b"HTTP/1.1 200"):
                raise SystemExit("the fake refused the seed connect: %r" % answer[:200])
            http_answers("fake-connect-" + shape, answer)
            seed("connect_facts", "fake-" + shape, body)
            for plan in (0, 1, 2):
                seed("qlink_from_connect", "fake-%s-%d" % (shape, plan),
                     bytes([plan, 0, 0, 0, n & 1]) + body)
            for hop in json.loads(body)["hops"]:
                if "carrier" in hop:
                    seed("leg_url", "fake-" + shape, hop["carrier"]["url"])
            for i, hop in enumerate(json.loads(body)["hops"]):
                text = json.dumps(hop, separators=(",", ":")).encode()
                seed("qlink_hop", "fake-%s-%d" % (shape, i), text)
                # session.rec and session.salt as the committed seed has them, this hop beside.
                rec, salt = start_record_parts()
                seed("agent_start_record", "fake-%s-%d" % (shape, i),
                     rec + b"\0" + salt + b"\0" + b'{"hop":' + text + b"}")
        upgrade = http_request("GET", HOSTS["sess"], "/v1/session/%s/ws" % SID, headers=[
            ("Authorization", "Bearer " + SECRET), ("Upgrade", "websocket"),
            ("Connection", "Upgrade"), ("Sec-WebSocket-Key", COUNTING_KEY),
            ("Sec-WebSocket-Version", "13")]).replace(b"Connection: close\r\n", b"")
        ws = exchange(port, upgrade, timeout=5.0)
        if not ws.startswith(b"HTTP/1.1 101"):
            raise SystemExit("the fake refused the seed socket: %r" % ws[:200])
        frames = ws.partition(b"\r\n\r\n")[2]
        for first in (0x00, 0x02, 0x0e, 0x7e):
            seed("engine_ws_frames", "fake-push-socket-%02x" % first, bytes([first]) + ws)
        seed("engine_ws_frames", "fake-push-frames-open", b"\x01" + frames)
        seed("engine_tunnel_frames", "fake-push-frames", frames)
        # The frames the tunnel tests send, read here without the TLS around them.
        for path in sorted(glob.glob(os.path.join(CORPUS, "engine_tunnel_frames", "[!x]*"))):
            with open(path, "rb") as f:
                seed("engine_ws_frames", "tunnel-" + os.path.basename(path), b"\x01" + f.read())
        refused = exchange(port, upgrade.replace(SECRET.encode(), b"wrong"))
        seed("engine_ws_frames", "fake-push-refused", b"\x00" + refused)
        for i, text in enumerate(PUSHED):
            seed("pushed_frame", "fake-%d" % i, text)
    finally:
        server.shutdown()


def start_record_parts():
    """session.rec and session.salt of the first committed seed whose salt is whole."""
    for path in sorted(glob.glob(os.path.join(CORPUS, "agent_start_record", "[!x]*"))):
        with open(path, "rb") as f:
            parts = f.read().split(b"\0")
        if len(parts) >= 2 and re.fullmatch(rb"[0-9a-f]{32}", parts[1]):
            return parts[0], parts[1]
    return b"", b""


def account_seeds(port):
    """A device registers, then asks for its account, a pairing code, a new account, a link
    preview and commit, and signs out: the answers of each step."""
    pub = bytes(range(32, 64))
    ident = hashlib.sha256(pub).hexdigest()
    device = [("X-ZQ-Device", ident)]
    calls = [("register", "/v1/device/register",
              {"mk_pub": pub.hex(), "platform": "openwrt"}, []),
             ("register-again", "/v1/device/register", {"mk_pub": pub.hex()}, []),
             ("me-unlinked", "/v1/me", {}, device),
             ("pair", "/v1/device/pair", {}, device),
             ("create", "/v1/account/create", {}, device),
             ("link-preview", "/v1/account/link",
              {"account_number": "1234567890123456", "preview": True}, device),
             ("link", "/v1/account/link", {"account_number": "1234567890123456"}, device),
             ("me-linked", "/v1/me", {}, device),
             ("link-bad", "/v1/account/link", {"number": 5}, device),
             ("signout", "/v1/account/signout", {}, device)]
    for name, path, body, headers in calls:
        answer = exchange(port, http_request("POST", HOSTS["api"], path,
                                             json.dumps(body).encode(), headers))
        http_answers("fake-" + name, answer)
        seed("account_answers", "fake-" + name, body_of(answer))


def issue_seeds(port, plane):
    """Ticket issue answers with every token member the fake gives, and its refusals."""
    k = plane.keys.rsa["epoch_free"].key_size // 8
    blinded = bytes([1] * k).hex()
    report = bytes([2] * (plane.keys.rsa["report"].key_size // 8)).hex()
    bodies = [("plain", {"epoch_id": "ep-free", "blinded": [blinded]}),
              ("tokens", {"epoch_id": "ep-free", "blinded": [blinded, blinded],
                          "report_blinded": [report], "cc_label": True}),
              ("unknown-epoch", {"epoch_id": "ep-none", "blinded": [blinded]}),
              ("short-blinded", {"epoch_id": "ep-free", "blinded": ["00"]})]
    for name, body in bodies:
        answer = exchange(port, http_request("POST", HOSTS["api"], "/v1/tokens/issue",
                                             json.dumps(body).encode()))
        http_answers("fake-issue-" + name, answer)
        seed("issue_tokens", "fake-" + name, body_of(answer))
        # Its first two bytes give the status: 200, or 400 for the refusals.
        status = b"\x00\x00" if answer.startswith(b"HTTP/1.1 200") else b"\x64\x00"
        seed("issue_answer", "fake-" + name, status + body_of(answer))


def carrier_hop_seeds():
    """The hop documents the carrier bed hands its client, one per road set its tests drive."""
    carrier = object.__new__(bed.CarrierBed)
    carrier.exit_pub = base64.b64encode(bytes([5] * 32)).decode()
    carrier.carrier_pin = base64.b64encode(bytes(range(32))).decode()
    sets = {"udp": [carrier.udp()], "transit": [carrier.transit()], "tcp": [carrier.tcp()],
            "cdn": [carrier.cdn()], "meet-then-tcp": [carrier.meet(), carrier.tcp()],
            "udp-then-tcp": [carrier.udp(), carrier.tcp()],
            "all": [carrier.udp(), carrier.transit(), carrier.tcp(), carrier.cdn()]}
    for name, endpoints in sets.items():
        hop = {"pubkey": carrier.exit_pub, "endpoints": endpoints}
        text = json.dumps(hop, separators=(",", ":")).encode()
        seed("qlink_hop", "bed-" + name, text)
        rec, salt = start_record_parts()
        seed("agent_start_record", "bed-" + name,
             rec + b"\0" + salt + b"\0" + json.dumps({"hop": hop}).encode())
    # The URLs its roads dial, with the extra header the cdn road's test sends.
    for road in (carrier.cdn(), carrier.meet()):
        url = road.get("url") or road.get("cdn_url")
        seed("cdn_url", "bed-" + road["kind"], url)
        seed("leg_url", "bed-" + road["kind"], url + "\0x-lab\0cdn road")


# ---- nginx and dnsdist ----

def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port):
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit("nothing answers on port %d" % port)


def nginx_seeds(work):
    port = free_port()
    # nginx's workers read the files as another user.
    os.chmod(work, 0o755)
    os.makedirs(os.path.join(work, "www"), mode=0o755)
    with open(os.path.join(work, "www", "object.bin"), "wb") as f:
        f.write(bytes(range(256)) * 12)
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w", encoding="utf-8") as f:
        f.write("""daemon off;
pid %(w)s/nginx.pid;
error_log %(w)s/nginx.err;
events {}
http {
  access_log off;
  client_body_temp_path %(w)s/tmp;
  server {
    listen 127.0.0.1:%(p)d;
    root %(w)s/www;
    location = /healthz { return 200 "ok\\n"; }
    location = /moved { return 301 https://api.zq.test/; }
    location = /busy { return 503; }
    location = /json { default_type application/json; return 200 '{"ok":true}'; }
  }
}
""" % {"w": work, "p": port})
    proc = subprocess.Popen(["/usr/sbin/nginx", "-c", conf, "-p", work],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_port(port)
        for name, method, path in (("object", "GET", "/object.bin"), ("head", "HEAD", "/object.bin"),
                                   ("range", "GET", "/object.bin"), ("healthz", "GET", "/healthz"),
                                   ("moved", "GET", "/moved"), ("busy", "GET", "/busy"),
                                   ("json", "GET", "/json"), ("missing", "GET", "/missing")):
            headers = [("Range", "bytes=0-99")] if name == "range" else []
            http_answers("nginx-" + name, exchange(port, http_request(method, "probe.test", path,
                                                                      headers=headers)))
        bad = exchange(port, b"GET /\r\n\r\n")
        http_answers("nginx-bad-request", bad)
    finally:
        proc.terminate()
        proc.wait()


def bed_server_seeds():
    """The answers of the bed's own HTTP servers: the probe's object server and the exit's."""
    e2e = os.path.join(ROOT, "tests", "e2e")
    servers = [("object", [os.path.join(e2e, "probe_object.py")], ["/bytes?n=1000", "/bytes?n=0",
                                                                 "/nostatus"]),
               ("exit", [os.path.join(e2e, "exit_http.py")], ["/token", "/bytes?n=300",
                                                              "/bytes?n=-1", "/nothing"])]
    for name, script, paths in servers:
        port = free_port()
        argv = ["/usr/bin/python3"] + script + ["127.0.0.1", str(port)]
        if name == "exit":
            argv.append("seed-token")
        proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_port(port)
            for path in paths:
                answer = exchange(port, http_request("GET", "127.0.0.1:%d" % port, path))
                label = re.sub(r"[^a-z0-9]+", "-", path.lower()).strip("-")
                http_answers("bed-%s-%s" % (name, label), answer)
        finally:
            proc.terminate()
            proc.wait()


def dns_query(qid, name, qtype):
    q = struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0)
    for label in name.split("."):
        q += bytes([len(label)]) + label.encode()
    return q + b"\x00" + struct.pack(">HH", qtype, 1)


def dnsdist_seeds(work):
    port = free_port(socket.SOCK_DGRAM)
    conf = os.path.join(work, "dnsdist.conf")
    with open(conf, "w", encoding="utf-8") as f:
        f.write("""setLocal("127.0.0.1:%d")
addAction(QNameRule("svc.example.test."), SpoofAction({"198.18.0.7", "198.18.0.8", "2001:db8::7"}))
addAction(QNameRule("gone.example.test."), RCodeAction(DNSRCode.NXDOMAIN))
addAction(QNameRule("alias.example.test."), SpoofCNAMEAction("svc.example.test."))
addAction(AllRule(), RCodeAction(DNSRCode.REFUSED))
""" % port)
    proc = subprocess.Popen(["dnsdist", "--supervised", "--disable-syslog", "-C", conf],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(0.5)
            for name in ("svc.example.test", "gone.example.test", "alias.example.test",
                         "other.example.test"):
                for qtype, bit in ((1, 0), (28, 1)):
                    for qid, target in ((0x1234, "dns_udp_reply"), (0, "doh_reply")):
                        reply = None
                        for _ in range(40):
                            s.sendto(dns_query(qid, name, qtype), ("127.0.0.1", port))
                            try:
                                reply = s.recv(4096)
                                break
                            except socket.timeout:
                                continue
                        if reply is None:
                            raise SystemExit("dnsdist did not answer")
                        seed(target, "dnsdist-%s-%d" % (name.split(".")[0], qtype),
                             bytes([bit]) + reply)
    finally:
        proc.terminate()
        proc.wait()


# ---- what the tests send: control lines and status page requests ----

LITERAL = re.compile(r'R"\((.*?)\)"|"((?:[^"\\\n]|\\.)*)"', re.S)


def literals(paths):
    for path in paths:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        for m in LITERAL.finditer(text):
            if m.group(1) is not None:
                yield m.group(1)
            else:
                try:
                    yield codecs.decode(m.group(2), "unicode_escape")
                except UnicodeDecodeError:
                    continue


def source_seeds():
    agent = os.path.join(ROOT, "tests", "agent")
    lines = sorted({s for s in literals(glob.glob(agent + "/ctl_*_test.cpp"))
                    if s.startswith('{"cmd":')})
    for s in lines:
        name = hashlib.sha1(s.encode()).hexdigest()[:12]
        seed("ctl_line", "test-" + name, bytes([len(s) % 7]) + (s + "\n").encode())
    replies = sorted({s for s in literals(glob.glob(agent + "/ctl_*_test.cpp"))
                      if s.startswith('{"ok":')})
    for s in replies:
        seed("ctl_reply", "test-" + hashlib.sha1(s.encode()).hexdigest()[:12], s + "\n")
    requests = sorted({s for s in literals([agent + "/portal_test.cpp"])
                       if re.match(r"(GET|POST|HEAD|PUT|OPTIONS) /\S* HTTP/1\.1\r\n", s)})
    for s in requests:
        # The target's first byte sets the size of the chunks it feeds.
        seed("portal_request", "test-" + hashlib.sha1(s.encode()).hexdigest()[:12],
             bytes([len(s) % 64]) + s.encode())
        body = s.partition("\r\n\r\n")[2]
        if body.startswith("{"):
            seed("portal_bodies", "test-" + hashlib.sha1(body.encode()).hexdigest()[:12], body)


def main():
    for old in glob.glob(os.path.join(CORPUS, "*", "x-*")):
        os.remove(old)
    work = tempfile.mkdtemp(prefix="zq-seeds.")
    try:
        fake_plane_seeds(work)
        nginx_seeds(work)
        bed_server_seeds()
        dnsdist_seeds(work)
        source_seeds()
        carrier_hop_seeds()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for target in sorted(written):
        print("%-22s %d" % (target, written[target]))


if __name__ == "__main__":
    main()
