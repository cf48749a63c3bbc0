#!/usr/bin/python3
"""A fake of the service's control plane for tests, run with Debian's python3.

One plain-HTTP listener serves all seven host roles, told apart by the "Host" header. At start
it makes its keys into the working directory and writes their public halves to "keys.json",
then a "ready" mark. Every request it receives is appended to "requests.jsonl" as one JSON line
(method, host, role, path, headers in order, body, and what was answered).

When the scenario has a "devices" member (an empty list too), it checks the device-signed
headers of every request to an operation of the account and device API (the route table's
account rows, which the C++ side fills in as "account_routes") before anything else answers, as
the service would: it rebuilds the signed text from what arrived (method, path as sent, body,
nonce, minute), verifies the Ed25519 signature over its SHA-256 under the public key of the
device "X-ZQ-Device" names (of any known device without that header; of the body's "mk_pub" for
POST /v1/device/register, whose device is not known yet), accepts a minute within one of the
scenario's clock and a nonce it has not accepted before, and answers 401 {"error":"unauthorized"}
otherwise, or 404 {"error":"device_unknown"} when "X-ZQ-Device" names no device it knows. The
verdict is logged with the request ("auth"). Without "devices" nothing is checked.

The device API answers from the device records, which the scenario seeds and a "set" of
"devices" replaces (registrations made since are kept by any other "set"):
  POST /v1/device/register  a new key: 201 {"device_id"} and the device is known from then on;
                            a known one: 409 {"error":"device_exists","linked","suspended"} and
                            "account_id_last4" when its record has one
  POST /v1/me               200 {"tier", "account": {"linked", "account_id_last4", "removable"},
                            "desired_location", "desired_at"} (the last three when the record
                            has them)
  POST /v1/device/pair      201 {"code", "expires_at": clock + 600, "permanent": true}
  POST /v1/account/create   200 {"account_number": 32 fresh random digits}
  POST /v1/account/link     a commit links the device to the number's last four: 200
                            {"linked": true, "account_id_last4", "permanent": true}; a preview
                            ("preview": true) links nothing: 200 {"outcome": "ok",
                            "account_id_last4", "permanent": true}
  POST /v1/account/signout  unlinks the device: 200 {"signed_out": true}

With --tls <dir> (the test profile's folder, tests/support/make_test_profile.py) it speaks
TLS 1.3 only, ALPN "http/1.1", with a server certificate issued at start by the CA in <dir> for
the profile's host and fronting names (its key, which python's ssl loads from a file, lives in
the working directory with mode 0600); every logged request then carries the server name the
client sent ("sni", null when none). Fronting sends one name as SNI and another in "Host", so a
mismatch is logged, not refused. With --keys <dir>, "catalog_1" and "catalog_2" are the test
profile's catalog keys (catalog_1.pem, catalog_2.pem) and an RSA key <name> the scenario names is
read from rsa_<name>.pem when that file exists; everything else is still made at start.

GET /healthz on every host answers "ok cc=" and the scenario's "cc" ("DE" when absent).

While it runs, the Unix socket "control.sock" (mode 0600) in its working directory takes one
JSON object per line and answers {"ok":true} or {"ok":false,"error":"<why>"}:
  {"set": {...}}        replaces those members of the scenario; scripted answers start over
                        with fresh "times", and the catalog and epoch list are signed again
  {"release": "<name>"} lets go the requests held by scripted answers with "hold": "<name>"
                        (and every later one held under that name)

It serves the catalog and the token-epoch list with their ".sig" documents (on the catalog host,
and under "/quor-catalog" on the storage host), built from the scenario and signed with the key
the scenario names, optionally altered after signing; and scripted answers per host, method and
path. It stops on SIGTERM, and by itself after a bounded time.

Scenario (JSON file, every member optional except "hosts"):
  "hosts":    {"api": "<name>", ..., "storage": "<name>"}     the seven role names
  "lifetime_s": 120
  "catalog":  {"json": <value> | "text": "<bytes>", "sign_with": "catalog_1"|"catalog_2"|
               "untrusted"|"none", "alter_after_signing": {"append": "..."} |
               {"replace": ["old", "new"]}}
  "epochs":   the same for the token-epoch list. In either document, a string
               "@rsa:<name>" anywhere is replaced by the standard base64 SPKI of the RSA
               epoch key <name>, made at start (2048 bits unless "rsa_bits" says otherwise)
  "rsa_bits": {"<name>": 3072}
  "issuer":   the ticket issuer of POST /v1/tokens/issue on the api host:
              {"epochs": {"<epoch id>": {"key": "<rsa key name>", "tier": "pro"}},
               "ticket_ttl": 3600, "remaining_today": 5,       (always answered)
               "tags": ["<32 hex>"], "ticket_budget_bytes": n,  (answered when given)
               "cc_labels": [<label>, ...],                       (answered when given and
                                                                   the request has "cc_label")
               "failure": "short_sig" | "other_key" | "odd_hex" | "trailing" | "no_sig" |
                          "obs_other_key"}
              "other_key" signs under the RSA key named "other"; "no_sig" answers an empty
              "sigs"; "obs_other_key" signs "obs_blinded" under "other" (still naming the obs
              key). With "tokens" in the scenario, the request's "report_blinded" (hex) are
              signed under the "report" key, answered as "report_key" (its id) and "report_sigs"
              (hex), and its "obs_blinded" (standard base64) under the "obs" key, answered as
              "obs_key" (the key's catalog "pub") and "obs_sig" (standard base64). A blinded
              message whose length is not its key's modulus length is a 400 "bad_request".
              Error words with "retry-after" are scripted answers, as for any route.
  "connect":  the session service's POST /v1/connect on the sess host (see connect()):
              {"dropped_epochs": ["<epoch id>"],   issuer epochs it no longer knows
               "shape": "one_exit" | "two_hops" | "carrier_via",
               "variant": "no_install" | "extra_member" | "budget_null" | "html_502",
                          or a list of them: the n-th paid connect gets the n-th (the
                          last one repeats),
               "min_tier": {"<location>": "pro"}}   a location's minimum tier: a ticket of a
                          lower epoch tier is refused 403 "tier_required" and not spent
               "replan_offer": true}   a paid session's answer carries "replan": true (the
                          session may be re-planned by an echo)
              A verified ticket is logged with "verified": true, a body's "node" (the probe's
              pinned exit node) as "node"; the session is answered on that node (its exit hop
              carries "node"). A spent ticket may be bound again to the node it was spent on
              (a rebind, which spends nothing); for any other node, or none, it stays 409
              "ticket_in_use".
  "exit":     {"endpoint": "<ip:port>", "pubkey": "<base64>", "overlay_prefix": "100.64.0."}
              a real exit for connect answers: the exit hop takes its endpoint and key, the
              n-th paid connect (from 0) gets the overlay <prefix><n+2>/32 and dns [<prefix>53]
  "exit_uapi": {"dir": "/var/run/quorvelle", "iface": "<exit interface>"}   with "exit": before
              answering, the request's session_pubkey with its overlay address is let in at that
              exit (zq run or zq-testsvc run) by one UAPI set on <dir>/<iface>.sock (the step of
              the bed's add_exit_peer); a failed set answers 503 "internal"
  "access_edges": <value>   the body of GET /v1/access/edges on the api host (device-signed
              like every account operation), written as compact JSON; or
  "access_edges_text": "<bytes>" for a body that is not JSON
  "tokens":   report and observation token keys: {"report_key": {"id": "rk-1", "started_at": n,
               "expires_at": n}, "obs_key": {"id": "obs-d<day>", "d": <day>, "test": false},
               "failure": "corrupt_report_sig"}
              It makes the RSA keys "report" and "obs" at start and adds them to the catalog's
              "report_keys" and "obs_keys" (standard base64 of the DER SPKI; their public halves
              are also in keys.json under "rsa"). POST /test/tokens/sign on the api host,
              {"key": "report"|"obs", "blinded": "<hex>"}, answers {"sig": "<hex>"}: a test-only
              stand-in for the issue answer's token members. "corrupt_report_sig" flips a bit of
              every report signature. POST /v1/route/batch on the route host and POST
              /v1/session/obs on the sess host need "authorization: PrivateToken token=<b64url>"
              with a token of the report or the observation key whose challenge names the host
              itself; 401 otherwise. The verdict is logged with the request ("token").
              A replan (a body with "exit_pubkey" and "replan_v1" in "caps") with the ticket
              of a session it answered is its echo, not "ticket_in_use" (see replan_echo()):
              the same session with "replan": true and the exit hop's endpoint replaced by
              "replan_endpoint" when given. "replan": "echo" (default) | "other_exit" (another
              exit key) | "no_echo" ("replan": false) | "no_endpoint" (no usable endpoint)
  "session_ws": what the session WebSocket (GET /v1/session/<sid>/ws on the sess host,
              upgraded only with "authorization: Bearer <that session's secret>") does on each
              socket it accepts: the n-th socket the n-th entry, the last one repeating (a
              "set" starts the count over);
              {"frames": [{"after_ms": 100, "text": "<frame>"}], "close_after_ms": 500}
              (frames are sent at those times after the upgrade; without "close_after_ms" the
              socket stays open until the client closes it). Without "session_ws" every socket
              stays open and silent. Upgrades, refusals, frames sent and closes are logged
              with the request ("ws": "upgraded" | "refused" | "frame" | "closed").
  "sessions": {"<sid>": "<secret>"}   sessions the WebSocket knows beside those it answered
  "devices":  ["<hex of a raw 32-byte Ed25519 device public key>" |
               {"pub": "<hex>", "linked": false, "suspended": false, "account_id_last4": "12ab",
                "tier": "free", "pair_code": "ABCD-2345", "removable": true,
                "desired_location": "fra", "desired_at": 1800000000}, ...]
  "clock_unix": <seconds since 1970; the fake's own clock when absent>
  "account_routes": [["POST", "/v1/me"], ...]   filled in from the route table
  "answers":  [{"host": "<role or name>", "method": "GET", "path": "/x",
                "status": 200, "headers": [["retry-after", "120"]] or {"retry-after": "120"},
                "body": "<text>" | "body_json": <value> | "body_size": n,
                "delay_ms": 0, "times": n, "hold": "<name>",
                "drop": true}]   (drop: the connection is closed without an answer)
  "cc":       the country code of GET /healthz, "DE" when absent
  "map":      {"key": "<hex of a vantage's map key>", "suspects": [<any JSON values>]}: GET
              /v1/map/suspects and POST /v1/map/obs on the sess host, each with an "X-Map-Sig"
              over its query text or body (logged as "map_sig": "ok", "missing" or "bad")
Scripted answers are looked at first, in order; an answer with "times" serves that many
requests and then lets the next match. Then the built-in handlers (HANDLERS below); then 404.

To extend it for a new route, add a handler function and one line to HANDLERS; to add a key,
add it to Keys (its public half then appears in keys.json).
"""

import argparse
import base64
import hashlib
import hmac
import json
import datetime
import re
import secrets
import os
import select
import signal
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from websockets.frames import Opcode
from websockets.http11 import Request as WsRequest
from websockets.server import ServerConnection
from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, padding, rsa
from cryptography.x509.oid import NameOID

import uapi_peer

ROLES = ["api", "sess", "catalog", "report", "sync", "route", "storage"]
STORAGE_PREFIX = "/quor-catalog"
CATALOG_FILES = {
    "/v3/catalog.json": ("catalog", False),
    "/v3/catalog.json.sig": ("catalog", True),
    "/v1/tokens/epochs": ("epochs", False),
    "/v1/tokens/epochs.sig": ("epochs", True),
}


def spki_b64(public_key):
    der = public_key.public_bytes(serialization.Encoding.DER,
                                  serialization.PublicFormat.SubjectPublicKeyInfo)
    return base64.b64encode(der).decode()


def read_private_key(path):
    with open(path, "rb") as f:
        return serialization.load_pem_private_key(f.read(), password=None)


class Keys:
    """Keys made at start, or read from the test profile's folder (`key_dir`); only their
    public halves are written out (keys.json)."""

    def __init__(self, rsa_names=(), rsa_bits=None, key_dir=None):
        self.key_dir = key_dir
        self.ed25519 = {}
        for name in ("catalog_1", "catalog_2", "untrusted"):
            if key_dir and name != "untrusted":
                self.ed25519[name] = read_private_key(os.path.join(key_dir, name + ".pem"))
            else:
                self.ed25519[name] = ed25519.Ed25519PrivateKey.generate()
        self.rsa = {}
        self.add_rsa(rsa_names, rsa_bits)

    def add_rsa(self, names, rsa_bits=None):
        rsa_bits = rsa_bits or {}
        for name in sorted(set(names) - set(self.rsa)):
            path = os.path.join(self.key_dir, "rsa_" + name + ".pem") if self.key_dir else None
            if path and os.path.exists(path) and name not in rsa_bits:
                self.rsa[name] = read_private_key(path)
            else:
                self.rsa[name] = rsa.generate_private_key(public_exponent=65537,
                                                          key_size=rsa_bits.get(name, 2048))

    def public(self):
        out = {name: spki_b64(k.public_key()) for name, k in self.ed25519.items()}
        out["rsa"] = {name: spki_b64(k.public_key()) for name, k in self.rsa.items()}
        return out


RSA_REF = re.compile(r"^@rsa:(.+)$")


def rsa_names_in(value):
    """The RSA key names a document refers to with "@rsa:<name>"."""
    if isinstance(value, str):
        m = RSA_REF.match(value)
        return [m.group(1)] if m else []
    if isinstance(value, list):
        return [n for v in value for n in rsa_names_in(v)]
    if isinstance(value, dict):
        return [n for v in value.values() for n in rsa_names_in(v)]
    return []


def with_rsa_keys(value, keys):
    if isinstance(value, str):
        m = RSA_REF.match(value)
        return spki_b64(keys.rsa[m.group(1)].public_key()) if m else value
    if isinstance(value, list):
        return [with_rsa_keys(v, keys) for v in value]
    if isinstance(value, dict):
        return {k: with_rsa_keys(v, keys) for k, v in value.items()}
    return value


class SignedDoc:
    """A document and its ".sig", as served."""

    def __init__(self, spec, keys):
        if "text" in spec:
            doc = spec["text"].encode()
        else:
            doc = json.dumps(with_rsa_keys(spec.get("json", {}), keys),
                             separators=(",", ":")).encode()
        signer = spec.get("sign_with", "catalog_1")
        if signer == "none":
            sig = bytes(64)
        else:
            sig = keys.ed25519[signer].sign(doc)
        alter = spec.get("alter_after_signing")
        if alter:
            if "append" in alter:
                doc += alter["append"].encode()
            if "replace" in alter:
                old, new = alter["replace"]
                doc = doc.replace(old.encode(), new.encode(), 1)
        self.doc = doc
        self.sig = json.dumps({"sig": base64.b64encode(sig).decode()}).encode()


REGISTER_PATH = "/v1/device/register"


def device_id_of(pub):
    return hashlib.sha256(pub).hexdigest()


class DeviceRecord:
    """One device as the service knows it."""

    def __init__(self, pub, linked=False, suspended=False, account_id_last4=None, tier="free",
                 pair_code="ABCD-2345", platform=None, removable=None, desired_location=None,
                 desired_at=None):
        self.pub = pub
        self.key = ed25519.Ed25519PublicKey.from_public_bytes(pub)
        self.linked = linked
        self.suspended = suspended
        self.account_id_last4 = account_id_last4
        self.tier = tier
        self.pair_code = pair_code
        self.platform = platform
        self.removable = removable
        self.desired_location = desired_location
        self.desired_at = desired_at

    @staticmethod
    def of_scenario(entry):
        """A "devices" entry: the public key's hex, or an object with "pub" and the record."""
        if isinstance(entry, str):
            return DeviceRecord(bytes.fromhex(entry))
        fields = {k: entry[k] for k in ("linked", "suspended", "account_id_last4", "tier",
                                        "pair_code", "platform", "removable",
                                        "desired_location", "desired_at") if k in entry}
        return DeviceRecord(bytes.fromhex(entry["pub"]), **fields)

    def account(self):
        out = {"linked": self.linked}
        if self.account_id_last4 is not None:
            out["account_id_last4"] = self.account_id_last4
        if self.removable is not None:
            out["removable"] = self.removable
        return out


class DeviceCheck:
    """The service's check of device-signed headers on the account and device API."""

    def __init__(self, scenario):
        self.on = "devices" in scenario
        self.routes = {(m, p) for m, p in scenario.get("account_routes", [])}
        self.clock = scenario.get("clock_unix")

    def applies(self, req):
        if not self.on or req["role"] != "api":
            return False
        return (req["method"], req["path"].split("?", 1)[0]) in self.routes

    def verdict(self, plane, req):
        """"ok", or why the request is refused. Takes the plane's lock."""
        headers = {}
        for name, value in req["headers"]:
            if name.lower() in headers:
                return "repeated " + name
            headers[name.lower()] = value
        nonce = headers.get("x-zq-nonce", "")
        minute = headers.get("x-zq-min", "")
        sig = headers.get("x-zq-sig", "")
        if not re.fullmatch(r"[0-9a-f]{32}", nonce):
            return "bad nonce"
        if not re.fullmatch(r"0|[1-9][0-9]*", minute):
            return "bad minute"
        if not re.fullmatch(r"[0-9a-f]{128}", sig):
            return "bad signature text"
        now = self.clock if self.clock is not None else int(time.time())
        if abs(int(minute) - now // 60) > 1:
            return "minute out of range"
        text = b"\n".join([req["method"].encode(), req["path"].encode(), req["body"],
                           nonce.encode(), minute.encode()])
        digest = hashlib.sha256(text).digest()
        with plane.lock:
            if req["path"].split("?", 1)[0] == REGISTER_PATH:
                # A device that registers is not known yet: its request is checked against the
                # key it brings in the body.
                pub = register_key_of(req["body"])
                if pub is None:
                    return "no key in the body"
                candidates = [ed25519.Ed25519PublicKey.from_public_bytes(pub)]
            elif "x-zq-device" in headers:
                record = plane.devices.get(headers["x-zq-device"])
                if record is None:
                    return "unknown device"
                candidates = [record.key]
            else:
                candidates = [r.key for r in plane.devices.values()]
            if nonce in plane.seen_nonces:
                return "nonce replayed"
            for key in candidates:
                try:
                    key.verify(bytes.fromhex(sig), digest)
                except InvalidSignature:
                    continue
                plane.seen_nonces.add(nonce)
                return "ok"
        return "signature does not verify"


def register_key_of(body):
    """The 32-byte key of a registration body's "mk_pub", or None."""
    try:
        doc = json.loads(body)
        pub = doc["mk_pub"]
    except (ValueError, KeyError, TypeError):
        return None
    if not isinstance(pub, str) or not re.fullmatch(r"[0-9a-f]{64}", pub):
        return None
    return bytes.fromhex(pub)


class Answer:
    def __init__(self, status, body=b"", headers=None, delay_ms=0):
        self.status = status
        self.body = body
        self.headers = headers or []
        self.delay_ms = delay_ms
        self.hold = None  # the name of a hold the answer waits for
        self.drop = False  # close the connection without an answer


def error_answer(status, word):
    return Answer(status, json.dumps({"error": word}).encode(),
                  [("content-type", "application/json")])


def serve_catalog_file(plane, req, path):
    kind, is_sig = CATALOG_FILES[path]
    doc = plane.docs.get(kind)
    if doc is None:
        return Answer(404, b"not found")
    return Answer(200, doc.sig if is_sig else doc.doc, [("content-type", "application/json")])


def catalog_host_files(plane, req):
    path = req["path"].split("?", 1)[0]
    if req["method"] != "GET" or path not in CATALOG_FILES:
        return None
    return serve_catalog_file(plane, req, path)


def storage_host_files(plane, req):
    path = req["path"].split("?", 1)[0]
    if req["method"] != "GET" or not path.startswith(STORAGE_PREFIX):
        return None
    rest = path[len(STORAGE_PREFIX):]
    if rest not in CATALOG_FILES:
        return None
    return serve_catalog_file(plane, req, rest)


def raw_sign(key, blinded):
    """The issuer's blind signature: m^d mod n at the modulus length."""
    priv = key.private_numbers()
    n = priv.public_numbers.n
    k = (n.bit_length() + 7) // 8
    m = int.from_bytes(blinded, "big")
    if m >= n:
        return None
    return pow(m, priv.d, n).to_bytes(k, "big")


def modulus_length(key, blinded):
    """Whether a blinded message is exactly as long as the key's modulus."""
    return len(blinded) == (key.private_numbers().public_numbers.n.bit_length() + 7) // 8


def token_members(plane, body, failure):
    """The issue answer's report and observation token members for the request `body`, or a
    400 answer when a blinded message does not fit its key."""
    tokens = plane.scenario.get("tokens")
    if tokens is None:
        return {}
    members = {}
    try:
        report = [bytes.fromhex(b) for b in body.get("report_blinded", [])]
        obs = body.get("obs_blinded")
        obs = None if obs is None else base64.b64decode(obs, validate=True)
    except (ValueError, TypeError, AttributeError):
        return error_answer(400, "bad_request")
    if report:
        key = plane.keys.rsa["report"]
        sigs = [raw_sign(key, b) if modulus_length(key, b) else None for b in report]
        if any(sig is None for sig in sigs):
            return error_answer(400, "bad_request")
        if tokens.get("failure") == "corrupt_report_sig":
            sigs = [sig[:-1] + bytes([sig[-1] ^ 0x01]) for sig in sigs]
        members["report_key"] = tokens.get("report_key", {}).get("id", "rk-1")
        members["report_sigs"] = [sig.hex() for sig in sigs]
    if obs is not None:
        key = plane.keys.rsa["obs"]
        if not modulus_length(key, obs):
            return error_answer(400, "bad_request")
        signer = plane.keys.rsa["other"] if failure == "obs_other_key" else key
        n = signer.private_numbers().public_numbers.n
        sig = raw_sign(signer, (int.from_bytes(obs, "big") % n).to_bytes(len(obs), "big"))
        if sig is None:
            return error_answer(400, "bad_request")
        members["obs_key"] = spki_b64(key.public_key())
        members["obs_sig"] = base64.b64encode(sig).decode()
    return members


def tokens_issue(plane, req):
    """POST /v1/tokens/issue: signs each blinded message with the epoch's RSA key."""
    if req["method"] != "POST" or req["path"].split("?", 1)[0] != "/v1/tokens/issue":
        return None
    issuer = plane.scenario.get("issuer")
    if issuer is None:
        return None
    try:
        body = json.loads(req["body"])
        epoch_id = body["epoch_id"]
        blinded = [bytes.fromhex(b) for b in body["blinded"]]
    except (ValueError, KeyError, TypeError):
        return error_answer(400, "bad_request")
    epoch = issuer.get("epochs", {}).get(epoch_id)
    if epoch is None:
        return error_answer(400, "epoch_unknown")
    failure = issuer.get("failure")
    key = plane.keys.rsa["other" if failure == "other_key" else epoch["key"]]
    if failure != "other_key" and any(not modulus_length(key, b) for b in blinded):
        return error_answer(400, "bad_request")
    members = token_members(plane, body, failure)
    if isinstance(members, Answer):
        return members
    sigs = []
    for b in blinded:
        if failure == "other_key":
            # The blinded message may lie above the other key's modulus; a signature under the
            # other key of the message reduced below it is still one the device must refuse.
            n = key.private_numbers().public_numbers.n
            b = (int.from_bytes(b, "big") % n).to_bytes(len(b), "big")
        sig = raw_sign(key, b)
        if sig is None:
            return error_answer(400, "bad_request")
        text = sig.hex()
        if failure == "short_sig":
            text = sig[1:].hex()
        elif failure == "odd_hex":
            text = text[:-1]
        sigs.append(text)
    answer = {"tier": epoch.get("tier", "free"), "epoch_id": epoch_id,
              "remaining_today": issuer.get("remaining_today", 5),
              "ticket_ttl": issuer.get("ticket_ttl", 3600), "sigs": sigs}
    if failure == "no_sig":
        answer["sigs"] = []
    for optional in ("tags", "ticket_budget_bytes"):
        if optional in issuer:
            answer[optional] = issuer[optional]
    answer.update(members)
    if "cc_labels" in issuer and body.get("cc_label") is True:
        answer["cc_labels"] = issuer["cc_labels"]
    text = json.dumps(answer, separators=(",", ":"))
    if failure == "trailing":
        text += "x"
    return Answer(200, text.encode(), [("content-type", "application/json")])


# ---- POST /v1/connect ----

CONNECT_EXIT = {"role": "exit", "endpoint": "203.0.113.9:51821",
                "pubkey": "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=",
                "allowed_ips": ["0.0.0.0/0", "::/0"], "transport": "wg", "psk_mode": "none",
                "keepalive": 25}
CONNECT_ENTRY = {"role": "entry", "endpoint": "198.51.100.1:51820",
                 "pubkey": "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=",
                 "allowed_ips": ["203.0.113.9/32"], "transport": "wg", "psk_mode": "pq",
                 "keepalive": 15, "alt_ports": [443, 8443]}


TIERS = ["free", "pro", "premium"]


def connect_hops(shape):
    if shape == "two_hops":
        return [dict(CONNECT_ENTRY), dict(CONNECT_EXIT, wide_dial=True)]
    if shape == "carrier_via":
        return [dict(CONNECT_EXIT, carrier={"url": "https://carrier.example.invalid/r/7"},
                     via={"cc": "NL", "city": "Amsterdam"}, route_reason="closest",
                     trailer_v2=True, header_mask=True, fwd=True)]
    return [dict(CONNECT_EXIT)]


def connect_ticket(plane, value):
    """Splits "Ticket <b64url>" into (epoch id, nonce, signature, key) for an epoch it knows."""
    if not value.startswith("Ticket "):
        return None
    text = value[len("Ticket "):]
    if not re.fullmatch(r"[A-Za-z0-9_-]+", text):
        return None
    raw = base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
    dropped = set(plane.scenario.get("connect", {}).get("dropped_epochs", []))
    for epoch_id, epoch in plane.scenario.get("issuer", {}).get("epochs", {}).items():
        if epoch_id in dropped:
            continue
        key = plane.keys.rsa[epoch["key"]].public_key()
        k = (key.key_size + 7) // 8
        ident = epoch_id.encode()
        if raw.startswith(ident) and len(raw) == len(ident) + 16 + k:
            return epoch_id, raw[len(ident):len(ident) + 16], raw[len(ident) + 16:], key
    return ()


def connect_body_fault(text):
    """Why a connect body is not one the router builds, or None."""
    try:
        body = json.loads(text.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return "not JSON"
    if not isinstance(body, dict):
        return "not an object"
    if json.dumps(body, sort_keys=True, separators=(",", ":"), ensure_ascii=False) != \
            text.decode("utf-8"):
        return "not compact and in byte order"
    caps = body.get("caps")
    if not isinstance(caps, list) or "qlink_v1" not in caps:
        return "caps without qlink_v1"
    try:
        if len(base64.b64decode(body.get("meet_eph", ""), validate=True)) != 32:
            return "meet_eph not 32 bytes"
        if len(base64.b64decode(body.get("session_pubkey", ""), validate=True)) != 32:
            return "session_pubkey not 32 bytes"
    except ValueError:
        return "bad base64"
    if ("tag" in body) != ("budget_bytes" in body):
        return "only one of tag and budget_bytes"
    return None


def connect(plane, req):
    """POST /v1/connect: pays for a session with a ticket, as the session service does.

    Splits the authorization into epoch id, nonce and signature (logged as "ticket"), checks the
    body's form, verifies the signature (RSA-PSS, SHA-384, salt 48) over the ticket message
    rebuilt from the body's session_pubkey, spends the nonce once and answers the scenario's
    ConnectResponse."""
    if req["method"] != "POST" or req["path"].split("?", 1)[0] != "/v1/connect":
        return None
    conf = plane.scenario.get("connect")
    if conf is None:
        return None
    auth = ""
    for name, value in req["headers"]:
        if name.lower() == "authorization":
            auth = value
    ticket = connect_ticket(plane, auth)
    if ticket is None:
        return error_answer(401, "ticket_invalid")
    if ticket == ():
        return error_answer(400, "epoch_unknown")
    epoch_id, nonce, sig, key = ticket
    req["ticket"] = {"epoch_id": epoch_id, "nonce": nonce.hex(), "sig": sig.hex()}
    fault = connect_body_fault(req["body"])
    if fault is not None:
        req["ticket"]["fault"] = fault
        return error_answer(400, "bad_request")
    body = json.loads(req["body"])
    session_pub = base64.b64decode(body["session_pubkey"])
    message = (b"quor-ticket-v1" + epoch_id.encode() + hashlib.sha256(session_pub).digest() +
               nonce)
    try:
        key.verify(sig, message, padding.PSS(mgf=padding.MGF1(hashes.SHA384()), salt_length=48),
                   hashes.SHA384())
    except InvalidSignature:
        return error_answer(401, "ticket_invalid")
    req["ticket"]["verified"] = True
    epoch_tier = plane.scenario.get("issuer", {}).get("epochs", {})[epoch_id].get("tier", "free")
    wanted = conf.get("min_tier", {}).get(body.get("location"))
    if wanted is not None and TIERS.index(wanted) > TIERS.index(epoch_tier):
        return error_answer(403, "tier_required")
    node = body.get("node")
    if node is not None:
        req["node"] = node
    with plane.lock:
        echo = replan_echo(plane, conf, body, nonce, req)
        if echo is not None:
            return echo
        if nonce in plane.spent_nonces:
            if node is None or plane.spent_nonces[nonce] != node:
                return error_answer(409, "ticket_in_use")
            req["rebind"] = True
        else:
            plane.spent_nonces[nonce] = node
        paid = list(plane.spent_nonces).index(nonce)
    variant = conf.get("variant")
    if isinstance(variant, list):
        variant = variant[min(paid, len(variant) - 1)] if variant else None
    if variant == "html_502":
        return Answer(502, b"<html><body><h1>502 Bad Gateway</h1></body></html>",
                      [("content-type", "text/html")])
    sid = "s-" + nonce.hex()[:12]
    answer = {"session": sid, "session_secret": base64.urlsafe_b64encode(os.urandom(24)).decode(),
              "expires_at": int(time.time()) + 3600,
              "overlay": {"v4": "10.64.0.2/32", "v6": "fd00:64::2/128"},
              "dns": ["10.64.0.1"], "budget_bytes": body.get("budget_bytes"),
              "push": {"ws": "wss://" + plane.hosts["sess"] + "/v1/session/" + sid + "/push"},
              "hops": connect_hops(conf.get("shape", "one_exit")),
              "bind": "udp", "install": "full", "carrier_alt": None}
    exit_conf = plane.scenario.get("exit")
    if exit_conf is not None:
        prefix = exit_conf.get("overlay_prefix", "100.64.0.")
        overlay = "%s%d/32" % (prefix, paid + 2)
        answer["overlay"] = {"v4": overlay}
        answer["dns"] = [prefix + "53"]
        answer["hops"] = [dict(answer["hops"][-1], endpoint=exit_conf["endpoint"],
                               pubkey=exit_conf["pubkey"])]
        uapi = plane.scenario.get("exit_uapi")
        if uapi is not None:
            try:
                uapi_peer.add_exit_peer(uapi["dir"], uapi["iface"], body["session_pubkey"],
                                        overlay)
            except (OSError, ValueError) as e:
                req["exit_uapi"] = str(e)
                return error_answer(503, "internal")
    if node is not None:
        answer["hops"][-1] = dict(answer["hops"][-1], node=node)
    if conf.get("replan_offer"):
        answer["replan"] = True
    if variant == "no_install":
        del answer["install"]
    elif variant == "extra_member":
        answer["unannounced"] = {"later": [1, 2, 3]}
    elif variant == "budget_null":
        answer["budget_bytes"] = None
    if answer.get("budget_bytes") is None and variant != "budget_null":
        del answer["budget_bytes"]
    with plane.lock:
        plane.answered[nonce] = answer
    return Answer(200, json.dumps(answer, separators=(",", ":")).encode(),
                  [("content-type", "application/json")])


OTHER_EXIT_KEY = base64.b64encode(bytes([2]) * 32).decode()


def replan_echo(plane, conf, body, nonce, req):
    """The answer to a replan of a session this fake answered: a body with "exit_pubkey" and
    "replan_v1" in its caps, paid with that session's ticket (spent by it, so no
    "ticket_in_use"). None for any other request. Called under the plane's lock."""
    caps = body.get("caps")
    if "exit_pubkey" not in body or not isinstance(caps, list) or "replan_v1" not in caps:
        return None
    first = plane.answered.get(nonce)
    if first is None:
        return None
    mode = conf.get("replan", "echo")
    req["replan"] = mode
    answer = json.loads(json.dumps(first))
    answer["replan"] = mode != "no_echo"
    exit_hop = answer["hops"][-1]
    if "replan_endpoint" in conf:
        exit_hop["endpoint"] = conf["replan_endpoint"]
    if mode == "other_exit":
        exit_hop["pubkey"] = OTHER_EXIT_KEY
    elif mode == "no_endpoint":
        exit_hop["endpoint"] = "nowhere"
        exit_hop.pop("carrier", None)
        exit_hop.pop("alt_ports", None)
        answer["carrier_alt"] = None
    return Answer(200, json.dumps(answer, separators=(",", ":")).encode(),
                  [("content-type", "application/json")])


SESSION_WS_PATH = re.compile(r"/v1/session/([^/?]+)/ws")


def session_ws_wanted(plane, req):
    """Whether the request is a session WebSocket upgrade for this fake to take."""
    return (req["role"] == "sess" and req["method"] == "GET" and
            SESSION_WS_PATH.fullmatch(req["path"].split("?", 1)[0]) is not None and
            (header_of(req, "upgrade") or "").lower() == "websocket")


def session_ws_refusal(plane, req):
    """Why the upgrade is refused (an Answer), or None: the bearer must be the session's own."""
    sid = SESSION_WS_PATH.fullmatch(req["path"].split("?", 1)[0]).group(1)
    with plane.lock:
        secrets_by_sid = dict(plane.scenario.get("sessions", {}))
        secrets_by_sid.update({a["session"]: a["session_secret"]
                               for a in plane.answered.values()})
    if sid not in secrets_by_sid:
        return error_answer(404, "session_unknown")
    if header_of(req, "authorization") != "Bearer " + secrets_by_sid[sid]:
        return error_answer(401, "unauthorized")
    return None


def session_ws_entry(plane):
    """The next socket's entry of "session_ws" (the last one repeats), or None."""
    with plane.lock:
        n = plane.ws_sockets
        plane.ws_sockets += 1
        entries = plane.scenario.get("session_ws")
    if not entries:
        return None
    return entries[min(n, len(entries) - 1)]


def ws_send(sock, conn):
    for chunk in conn.data_to_send():
        if chunk:
            sock.sendall(chunk)


def ws_readable(sock, timeout):
    if isinstance(sock, ssl.SSLSocket) and sock.pending():
        return True
    readable, _, _ = select.select([sock], [], [], max(timeout, 0))
    return bool(readable)


def session_ws(plane, handler, req):
    """GET /v1/session/<sid>/ws: refused, or upgraded and then run as the scenario says."""
    refusal = session_ws_refusal(plane, req)
    if refusal is not None:
        req["ws"] = "refused"
        return refusal
    entry = session_ws_entry(plane) or {}
    conn = ServerConnection()
    headers = "".join("%s: %s\r\n" % (n, v) for n, v in req["headers"])
    conn.receive_data(("GET %s HTTP/1.1\r\n%s\r\n" % (req["path"], headers)).encode("latin-1"))
    request = next((e for e in conn.events_received() if isinstance(e, WsRequest)), None)
    if request is None:
        req["ws"] = "refused"
        return error_answer(400, "bad_request")
    response = conn.accept(request)
    req["ws"] = "upgraded"
    plane.record(req, Answer(response.status_code))
    sock = handler.connection
    conn.send_response(response)
    ws_send(sock, conn)
    start = time.monotonic()
    frames = sorted(entry.get("frames", []), key=lambda f: f.get("after_ms", 0))
    close_at = entry.get("close_after_ms")
    note = {"method": "GET", "host": req["host"], "role": "sess", "path": req["path"]}
    closed_by = None
    while closed_by is None:
        elapsed_ms = (time.monotonic() - start) * 1000
        while frames and frames[0].get("after_ms", 0) <= elapsed_ms:
            text = frames.pop(0)["text"]
            conn.send_text(text.encode())
            ws_send(sock, conn)
            plane.log_line(dict(note, ws="frame", text=text))
        if close_at is not None and close_at <= elapsed_ms and not conn.close_sent:
            conn.send_close(1000, "")
            ws_send(sock, conn)
            closed_by = "server"
            break
        due = [f.get("after_ms", 0) for f in frames[:1]] + ([close_at] if close_at else [])
        wait = (min(due) - elapsed_ms) / 1000 if due else 1.0
        if not ws_readable(sock, min(wait, 1.0)):
            continue
        try:
            data = sock.recv(65536)
        except (OSError, ssl.SSLError):
            data = b""
        if not data:
            closed_by = "eof"
            break
        conn.receive_data(data)
        for frame in conn.events_received():
            if frame.opcode == Opcode.CLOSE:
                closed_by = "client"
        ws_send(sock, conn)
    if closed_by == "server":
        # The client's answering close, for a tidy end; a client that stays silent is left.
        deadline = time.monotonic() + 2
        while not conn.close_rcvd and time.monotonic() < deadline:
            if not ws_readable(sock, deadline - time.monotonic()):
                break
            try:
                data = sock.recv(65536)
            except (OSError, ssl.SSLError):
                break
            if not data:
                break
            conn.receive_data(data)
            conn.events_received()
    plane.log_line(dict(note, ws="closed", by=closed_by))
    return None


def access_edges(plane, req):
    """GET /v1/access/edges: the scenario's edges document."""
    if req["method"] != "GET" or req["path"].split("?", 1)[0] != "/v1/access/edges":
        return None
    if "access_edges_text" in plane.scenario:
        body = plane.scenario["access_edges_text"].encode()
    elif "access_edges" in plane.scenario:
        body = json.dumps(plane.scenario["access_edges"], separators=(",", ":")).encode()
    else:
        return None
    return Answer(200, body, [("content-type", "application/json")])


TOKEN_KEYS = ("report", "obs")


def with_token_keys(scenario):
    """The scenario's catalog with the report and observation keys added to its lists."""
    tokens = scenario.get("tokens")
    catalog = scenario.get("catalog")
    if tokens is None or catalog is None or not isinstance(catalog.get("json"), dict):
        return scenario
    doc = dict(catalog["json"])
    report = tokens.get("report_key", {})
    doc["report_keys"] = list(doc.get("report_keys", [])) + [{
        "id": report.get("id", "rk-1"), "spki": "@rsa:report",
        "started_at": report.get("started_at", 0),
        "expires_at": report.get("expires_at", 4102444800)}]
    obs = tokens.get("obs_key", {})
    doc["obs_keys"] = list(doc.get("obs_keys", [])) + [{
        "id": obs.get("id", "obs-d20000"), "pub": "@rsa:obs", "d": obs.get("d", 20000),
        "test": obs.get("test", False)}]
    scenario = dict(scenario)
    scenario["catalog"] = dict(catalog, json=doc)
    return scenario


def token_sign(plane, req):
    """POST /test/tokens/sign: a blind signature under the report or observation key."""
    if req["method"] != "POST" or req["path"].split("?", 1)[0] != "/test/tokens/sign":
        return None
    tokens = plane.scenario.get("tokens")
    if tokens is None:
        return None
    try:
        body = json.loads(req["body"])
        name = body["key"]
        blinded = bytes.fromhex(body["blinded"])
    except (ValueError, KeyError, TypeError):
        return error_answer(400, "bad_request")
    if name not in TOKEN_KEYS:
        return error_answer(400, "bad_request")
    sig = raw_sign(plane.keys.rsa[name], blinded)
    if sig is None:
        return error_answer(400, "bad_request")
    if name == "report" and tokens.get("failure") == "corrupt_report_sig":
        sig = sig[:-1] + bytes([sig[-1] ^ 0x01])
    return Answer(200, json.dumps({"sig": sig.hex()}).encode(),
                  [("content-type", "application/json")])


def token_verdict(plane, req, role, key_name):
    """"ok", or why the token in the authorization header does not authorise the request."""
    key = plane.keys.rsa.get(key_name)
    if key is None:
        return "no token key"
    values = [v for n, v in req["headers"] if n.lower() == "authorization"]
    if len(values) != 1:
        return "no single authorization"
    m = re.fullmatch(r"PrivateToken token=([A-Za-z0-9_-]+)", values[0])
    if not m:
        return "not a PrivateToken"
    text = m.group(1)
    try:
        token = base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
    except ValueError:
        return "bad base64"
    if base64.urlsafe_b64encode(token).rstrip(b"=").decode() != text:
        return "bad base64"
    pub = key.public_key()
    if len(token) != 98 + (pub.key_size + 7) // 8:
        return "wrong length"
    if token[:2] != b"\x00\x02":
        return "wrong type"
    issuer = plane.hosts[role].encode()
    challenge = b"\x00\x02" + len(issuer).to_bytes(2, "big") + issuer + b"\x00\x00\x00"
    if token[34:66] != hashlib.sha256(challenge).digest():
        return "wrong issuer"
    der = pub.public_bytes(serialization.Encoding.DER,
                           serialization.PublicFormat.SubjectPublicKeyInfo)
    if token[66:98] != hashlib.sha256(der).digest():
        return "wrong key"
    try:
        pub.verify(token[98:], token[:98],
                   padding.PSS(mgf=padding.MGF1(hashes.SHA384()), salt_length=48),
                   hashes.SHA384())
    except InvalidSignature:
        return "bad signature"
    return "ok"


def token_redeemer(role, method, path, key_name):
    """A handler that accepts a request only with a valid token of `key_name`."""
    def handler(plane, req):
        if req["method"] != method or req["path"].split("?", 1)[0] != path:
            return None
        if "tokens" not in plane.scenario:
            return None
        req["token"] = token_verdict(plane, req, role, key_name)
        if req["token"] != "ok":
            return error_answer(401, "unauthorized")
        return Answer(200, b'{"accepted":true}', [("content-type", "application/json")])
    return handler


route_batch = token_redeemer("route", "POST", "/v1/route/batch", "report")
session_obs = token_redeemer("sess", "POST", "/v1/session/obs", "obs")


# ---- the device API: registration, /v1/me and the pairing code ----

def header_of(req, lower_name):
    for name, value in req["headers"]:
        if name.lower() == lower_name:
            return value
    return None


def json_answer(status, value):
    return Answer(status, json.dumps(value, separators=(",", ":")).encode(),
                  [("content-type", "application/json")])


def device_register(plane, req):
    """POST /v1/device/register: a new key is known from then on (201); a known one is 409 with
    its record."""
    if req["method"] != "POST" or req["path"].split("?", 1)[0] != REGISTER_PATH:
        return None
    pub = register_key_of(req["body"])
    if pub is None:
        return error_answer(400, "bad_request")
    ident = device_id_of(pub)
    with plane.lock:
        record = plane.devices.get(ident)
        if record is None:
            platform = json.loads(req["body"]).get("platform")
            plane.devices[ident] = DeviceRecord(pub, platform=platform)
            return json_answer(201, {"device_id": ident})
    body = {"error": "device_exists", "linked": record.linked, "suspended": record.suspended}
    if record.account_id_last4 is not None:
        body["account_id_last4"] = record.account_id_last4
    return json_answer(409, body)


def device_of(plane, req):
    """The record the request's "X-ZQ-Device" names, or None."""
    ident = header_of(req, "x-zq-device")
    with plane.lock:
        return plane.devices.get(ident) if ident is not None else None


def device_me(plane, req):
    """POST /v1/me: the device's tier and account."""
    if req["method"] != "POST" or req["path"].split("?", 1)[0] != "/v1/me":
        return None
    record = device_of(plane, req)
    if record is None:
        return None
    body = {"tier": record.tier, "account": record.account()}
    if record.desired_location is not None:
        body["desired_location"] = record.desired_location
    if record.desired_at is not None:
        body["desired_at"] = record.desired_at
    return json_answer(200, body)


def device_pair(plane, req):
    """POST /v1/device/pair: the device's pairing code, valid for ten minutes."""
    if req["method"] != "POST" or req["path"].split("?", 1)[0] != "/v1/device/pair":
        return None
    record = device_of(plane, req)
    if record is None:
        return None
    now = plane.scenario.get("clock_unix", int(time.time()))
    return json_answer(201, {"code": record.pair_code, "expires_at": now + 600,
                             "permanent": True})


def health(plane, req):
    """GET /healthz: the form the engine's reach check reads."""
    if req["method"] == "GET" and req["path"].split("?", 1)[0] == "/healthz":
        return Answer(200, ("ok cc=" + plane.scenario.get("cc", "DE")).encode(),
                      [("content-type", "text/plain")])
    return None


# ---- the account API: account creation ----

def account_create(plane, req):
    """POST /v1/account/create: a fresh account number of 32 decimal digits, so that a test can
    follow it into the link call that comes next."""
    if req["method"] != "POST" or req["path"].split("?", 1)[0] != "/v1/account/create":
        return None
    number = "".join(str(secrets.randbelow(10)) for _ in range(32))
    return json_answer(200, {"account_number": number})


def account_link(plane, req):
    """POST /v1/account/link: a commit links the device to the account the number names."""
    if req["method"] != "POST" or req["path"].split("?", 1)[0] != "/v1/account/link":
        return None
    record = device_of(plane, req)
    if record is None:
        return None
    try:
        body = json.loads(req["body"])
        number = body["account_number"]
    except (ValueError, KeyError, TypeError):
        return error_answer(400, "bad_request")
    last4 = str(number)[-4:]
    if body.get("preview"):
        return json_answer(200, {"outcome": "ok", "account_id_last4": last4, "permanent": True})
    with plane.lock:
        record.linked = True
        record.account_id_last4 = last4
    return json_answer(200, {"linked": True, "account_id_last4": last4, "permanent": True})


def account_signout(plane, req):
    """POST /v1/account/signout: the device is no longer linked."""
    if req["method"] != "POST" or req["path"].split("?", 1)[0] != "/v1/account/signout":
        return None
    record = device_of(plane, req)
    if record is None:
        return None
    with plane.lock:
        record.linked = False
    return json_answer(200, {"signed_out": True})


# ---- the vantage map API ----

def map_sig_verdict(spec, req, signed):
    """"ok" when the request's X-Map-Sig is the HMAC-SHA-256 of exactly `signed`."""
    given = header_of(req, "x-map-sig")
    if given is None:
        return "missing"
    want = hmac.new(bytes.fromhex(spec["key"]), signed, hashlib.sha256).hexdigest()
    return "ok" if hmac.compare_digest(given, want) else "bad"


def map_suspects(plane, req):
    spec = plane.scenario.get("map")
    path, _, query = req["path"].partition("?")
    if spec is None or req["method"] != "GET" or path != "/v1/map/suspects":
        return None
    req["map_sig"] = map_sig_verdict(spec, req, query.encode())
    if req["map_sig"] != "ok":
        return error_answer(401, "bad_map_sig")
    return json_answer(200, {"nodes": spec.get("suspects", [])})


def map_obs(plane, req):
    spec = plane.scenario.get("map")
    if spec is None or req["method"] != "POST" or req["path"] != "/v1/map/obs":
        return None
    req["map_sig"] = map_sig_verdict(spec, req, req["body"])
    if req["map_sig"] != "ok":
        return error_answer(401, "bad_map_sig")
    try:
        items = json.loads(req["body"])["items"]
    except (ValueError, KeyError, TypeError):
        return error_answer(400, "bad_request")
    return json_answer(200, {"accepted": len(items)})


# Built-in handlers by role, tried in order; a handler answers None to pass.
HANDLERS = {
    "api": [health, tokens_issue, access_edges, token_sign, device_register, device_me,
            device_pair, account_create, account_link, account_signout],
    "sess": [health, connect, session_obs, map_suspects, map_obs],
    "catalog": [health, catalog_host_files],
    "report": [health],
    "sync": [health],
    "route": [health, route_batch],
    "storage": [health, storage_host_files],
}


def rsa_names_of(scenario):
    """Every RSA key name the scenario needs."""
    rsa_names = rsa_names_in([scenario.get("catalog"), scenario.get("epochs")])
    issuer = scenario.get("issuer", {})
    rsa_names += [e["key"] for e in issuer.get("epochs", {}).values()]
    if issuer.get("failure") in ("other_key", "obs_other_key"):
        rsa_names.append("other")
    if "tokens" in scenario:
        rsa_names += list(TOKEN_KEYS)
    return rsa_names


class Plane:
    def __init__(self, scenario, workdir, key_dir=None):
        self.workdir = workdir
        self.raw_scenario = dict(scenario)
        self.hosts = scenario["hosts"]
        self.role_of = {name: role for role, name in self.hosts.items()}
        self.keys = Keys((), None, key_dir)
        self.spent_nonces = {}  # nonce -> the node it was spent on (None: any)
        self.lock = threading.RLock()
        self.holds = {}
        self.devices = {}  # device identifier -> DeviceRecord
        self.seen_nonces = set()  # of device-signed requests it accepted
        self.answered = {}  # nonce -> the connect answer it paid for (for replans and sockets)
        self.load(self.raw_scenario)
        self.log = open(os.path.join(workdir, "requests.jsonl"), "a", encoding="utf-8")

    def load(self, raw, reseed_devices=True):
        """Takes `raw` as the scenario: keys it names, signed documents, scripted answers, and
        with `reseed_devices` the device records (otherwise those registered so far stay)."""
        scenario = with_token_keys(raw)
        self.keys.add_rsa(rsa_names_of(scenario), scenario.get("rsa_bits"))
        docs = {}
        for kind in ("catalog", "epochs"):
            if kind in scenario:
                docs[kind] = SignedDoc(scenario[kind], self.keys)
        self.scenario = scenario
        self.docs = docs
        self.answers = [dict(a) for a in scenario.get("answers", [])]
        self.ws_sockets = 0  # session WebSockets accepted since "session_ws" was set
        self.device_check = DeviceCheck(scenario)
        if reseed_devices:
            records = [DeviceRecord.of_scenario(e) for e in scenario.get("devices", [])]
            with self.lock:
                self.devices = {device_id_of(r.pub): r for r in records}

    def control(self, command):
        """One command of the control socket; the answer object."""
        if not isinstance(command, dict) or len(command) != 1:
            return {"ok": False, "error": "want one of {\"set\": {...}} or {\"release\": name}"}
        if "set" in command:
            members = command["set"]
            if not isinstance(members, dict) or "hosts" in members:
                return {"ok": False, "error": "set wants an object of scenario members, not hosts"}
            with self.lock:
                raw = dict(self.raw_scenario, **members)
                try:
                    self.load(raw, "devices" in members)
                except (KeyError, TypeError, ValueError) as e:
                    return {"ok": False, "error": "scenario refused: " + repr(e)}
                self.raw_scenario = raw
                self.write_keys()
            return {"ok": True}
        if "release" in command:
            name = command["release"]
            if not isinstance(name, str):
                return {"ok": False, "error": "release wants a name"}
            self.hold_event(name).set()
            return {"ok": True}
        return {"ok": False, "error": "unknown command " + next(iter(command))}

    def write_keys(self):
        """keys.json: the public halves of every key, replaced whole."""
        keys_path = os.path.join(self.workdir, "keys.json")
        with open(keys_path + ".tmp", "w", encoding="utf-8") as f:
            json.dump(self.keys.public(), f)
        os.rename(keys_path + ".tmp", keys_path)

    def hold_event(self, name):
        with self.lock:
            return self.holds.setdefault(name, threading.Event())

    def scripted(self, req):
        with self.lock:
            for a in self.answers:
                host = a.get("host")
                if host is not None and host != req["role"] and host != req["host"]:
                    continue
                if a.get("method", req["method"]) != req["method"]:
                    continue
                if a.get("path", req["path"]) != req["path"]:
                    continue
                if "times" in a:
                    if a["times"] <= 0:
                        continue
                    a["times"] -= 1
                if "body_json" in a:
                    body = json.dumps(a["body_json"], separators=(",", ":")).encode()
                elif "body_size" in a:
                    body = b"x" * a["body_size"]
                else:
                    body = a.get("body", "").encode()
                headers = a.get("headers", [])
                if isinstance(headers, dict):
                    headers = list(headers.items())
                answer = Answer(a.get("status", 200), body, [tuple(h) for h in headers],
                                a.get("delay_ms", 0))
                answer.hold = a.get("hold")
                answer.drop = bool(a.get("drop", False))
                return answer
        return None

    def answer(self, req):
        if req["role"] is None:
            return Answer(421, b"unknown host")
        if self.device_check.applies(req):
            req["auth"] = self.device_check.verdict(self, req)
            if req["auth"] == "unknown device":
                return error_answer(404, "device_unknown")
            if req["auth"] != "ok":
                return error_answer(401, "unauthorized")
        scripted = self.scripted(req)
        if scripted is not None:
            return scripted
        for handler in HANDLERS[req["role"]]:
            a = handler(self, req)
            if a is not None:
                return a
        return Answer(404, b"not found")

    def record(self, req, answer):
        line = dict(req)
        line["body"] = req["body"].decode("utf-8", "replace")
        line["body_b64"] = base64.b64encode(req["body"]).decode()
        line["status"] = answer.status
        line["answer_b64"] = base64.b64encode(answer.body).decode()
        self.log_line(line)

    def log_line(self, line):
        with self.lock:
            self.log.write(json.dumps(line, separators=(",", ":")) + "\n")
            self.log.flush()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    plane = None

    def log_message(self, fmt, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("content-length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        host = self.headers.get("host", "")
        req = {
            "method": self.command,
            "host": host,
            "role": self.plane.role_of.get(host),
            "path": self.path,
            "headers": [[n, v] for n, v in self.headers.items()],
            "body": body,
        }
        if isinstance(self.connection, ssl.SSLSocket):
            req["sni"] = getattr(self.connection, "zq_sni", None)
        if session_ws_wanted(self.plane, req):
            answer = session_ws(self.plane, self, req)
            if answer is None:
                self.close_connection = True
                return
        else:
            answer = self.plane.answer(req)
        self.plane.record(req, answer)
        if answer.hold is not None:
            self.plane.hold_event(answer.hold).wait()
        if answer.delay_ms:
            time.sleep(answer.delay_ms / 1000.0)
        if answer.drop:
            self.close_connection = True
            return
        try:
            self.send_response(answer.status)
            for name, value in answer.headers:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(answer.body)))
            self.end_headers()
            self.wfile.write(answer.body)
        except (BrokenPipeError, ConnectionResetError):
            pass

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = handle_any


class Server(ThreadingHTTPServer):
    daemon_threads = True
    tls = None  # the server's TLS context, or None for plain HTTP

    def get_request(self):
        sock, addr = super().get_request()
        if self.tls is not None:
            # The handshake runs in the connection's own thread (finish_request), so a slow or
            # refused client holds up nobody else.
            sock = self.tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, addr

    def finish_request(self, request, client_address):
        if self.tls is not None:
            try:
                request.do_handshake()
            except (ssl.SSLError, OSError):
                return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass


def server_names(profile):
    """The names the server certificate covers: the service hosts, the fronting domains (the
    worker suffix as a wildcard) and the resolver names of the test profile."""
    names = list(profile["service_hosts"]) + list(profile.get("resolver_names", []))
    for d in profile["fronting_domains"]:
        names.append("*" + d if d.startswith(".") else d)
    return names


def tls_context(profile_dir, workdir):
    """TLS 1.3 only, ALPN http/1.1, a certificate issued now by the profile's CA."""
    with open(os.path.join(profile_dir, "profile.json"), encoding="utf-8") as f:
        profile = json.load(f)
    ca_key = read_private_key(os.path.join(profile_dir, "ca.key"))
    with open(os.path.join(profile_dir, "ca.pem"), "rb") as f:
        ca = x509.load_pem_x509_certificate(f.read())
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME,
                                                        profile["service_hosts"][0])]))
            .issuer_name(ca.subject)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(hours=1))
            .not_valid_after(now + datetime.timedelta(days=7))
            .add_extension(x509.SubjectAlternativeName(
                [x509.DNSName(n) for n in server_names(profile)]), critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]),
                           critical=False)
            .sign(ca_key, hashes.SHA256()))
    cert_path = os.path.join(workdir, "server.pem")
    key_path = os.path.join(workdir, "server.key")
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
        f.write(ca.public_bytes(serialization.Encoding.PEM))
    fd = os.open(key_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    ctx.set_alpn_protocols(["http/1.1"])
    ctx.load_cert_chain(cert_path, key_path)

    def remember_sni(sock, name, _ctx):
        sock.zq_sni = name

    ctx.sni_callback = remember_sni
    return ctx


def serve_control(plane, path):
    """The control socket: one JSON command per line, one JSON answer per line."""
    if os.path.exists(path):
        os.unlink(path)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    old = os.umask(0o177)
    try:
        sock.bind(path)
    finally:
        os.umask(old)
    os.chmod(path, 0o600)
    sock.listen(8)

    def client(conn):
        with conn, conn.makefile("rwb") as f:
            for line in f:
                try:
                    answer = plane.control(json.loads(line))
                except ValueError:
                    answer = {"ok": False, "error": "not a JSON line"}
                f.write(json.dumps(answer).encode() + b"\n")
                f.flush()

    def accept():
        while True:
            conn, _ = sock.accept()
            threading.Thread(target=client, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True, help="working directory: keys, log and ready mark")
    ap.add_argument("--scenario", required=True)
    ap.add_argument("--address", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=443)
    ap.add_argument("--tls", metavar="DIR", help="serve TLS 1.3 with a certificate of the "
                    "test profile's CA in DIR")
    ap.add_argument("--keys", metavar="DIR", help="take the catalog keys and named RSA keys "
                    "from the test profile's folder DIR")
    args = ap.parse_args()

    with open(args.scenario, encoding="utf-8") as f:
        scenario = json.load(f)
    plane = Plane(scenario, args.dir, args.keys)
    Handler.plane = plane
    Server.tls = tls_context(args.tls, args.dir) if args.tls else None
    server = Server((args.address, args.port), Handler)
    serve_control(plane, os.path.join(args.dir, "control.sock"))

    def stop(*_):
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    threading.Timer(float(scenario.get("lifetime_s", 120)), stop).start()

    plane.write_keys()
    with open(os.path.join(args.dir, "ready"), "w", encoding="utf-8") as f:
        f.write(str(os.getpid()))
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
