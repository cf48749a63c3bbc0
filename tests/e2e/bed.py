#!/usr/bin/python3
"""The test bed: network namespaces that put zq-testsvc, the fake control plane and an exit
together, as a router would see them. Both a command and the module the end-to-end tests import:

    /usr/bin/python3 tests/e2e/bed.py up <id> [--scenario <file>]
    /usr/bin/python3 tests/e2e/bed.py down <id>

Namespaces zqt<id>-lan, -rtr, -net, -svc and -exit, joined by veth pairs made inside them (the
root namespace never holds one of the bed's links):

    lan 192.168.88.2 -- 192.168.88.1 rtr 198.18.1.2 -- 198.18.1.1 net 198.18.0.1 -- 198.18.0.10 svc
                                                                    198.18.2.1 -- 198.18.2.10 exit

-net forwards between the others and holds an unreachable default route, so nothing leaves the
bed and the public DNS-over-HTTPS targets fail at once. In -rtr, /etc/netns gives /etc/hosts with
the seven test service names at 198.18.0.10 and a resolv.conf whose server is unreachable.

-svc runs the fake control plane on 198.18.0.10:443 over TLS with the test profile's keys
(<build>/testsvc). -exit runs `zq-testsvc run` on zqe<id> (100.64.0.1/10 and 100.64.0.53/32,
port 51820), dnsmasq on 100.64.0.53:53 ("object.zq.test" is 100.64.0.1) and a small HTTP server
on 100.64.0.1:8080 ("/token", "/bytes?n=N").

Every process the bed starts is recorded (pid and start time) in its work folder
/tmp/zq-bed-<id>; `down` kills only those, removes the namespaces, their /etc/netns entries, the
bed's UAPI socket files and the folder. `up` first removes a leftover bed of the same id. Waits
are on events (ready marks, log lines, bound sockets), each with a deadline.
"""

import base64
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
BUILD = os.environ.get("ZQ_BUILD_DIR", os.path.join(SOURCE, "build"))
TESTSVC = os.environ.get("ZQ_TESTSVC_BINARY", os.path.join(BUILD, "zq-testsvc"))
PROFILE_DIR = os.path.join(BUILD, "testsvc")
FAKE = os.path.join(SOURCE, "tests", "support", "fake_control_plane.py")
EXIT_HTTP = os.path.join(HERE, "exit_http.py")
BASE_SCENARIO = os.path.join(HERE, "scenarios", "base.json")
UAPI_DIR = "/var/run/quorvelle"
PARTS = ("lan", "rtr", "net", "svc", "exit")

SERVICE_ADDRESS = "198.18.0.10"
EXIT_ADDRESS = "198.18.2.10"
EXIT_PORT = 51820
EXIT_OVERLAY = "100.64.0.1"
EXIT_DNS = "100.64.0.53"
EXIT_HTTP_PORT = 8080
TUNNEL_TABLE = 51820
# Where -rtr's resolv.conf points: routed to -net's unreachable default, so a lookup that
# falls through to it fails at once.
UNREACHABLE_RESOLVER = "192.0.2.53"


class BedError(Exception):
    pass


def run(argv, check=True, ns=None, **kw):
    if ns is not None:
        argv = ["ip", "netns", "exec", ns] + list(argv)
    r = subprocess.run(argv, capture_output=True, text=True, **kw)
    if check and r.returncode != 0:
        raise BedError(" ".join(argv) + ": " + (r.stderr or r.stdout).strip())
    return r


def read_profile():
    with open(os.path.join(PROFILE_DIR, "profile.json"), encoding="utf-8") as f:
        return json.load(f)


def start_time(pid):
    """The process's start time in clock ticks, so a recorded pid is never mistaken for a
    later process that got the same number."""
    try:
        with open("/proc/%d/stat" % pid, encoding="ascii") as f:
            return f.read().rsplit(")", 1)[1].split()[19]
    except (OSError, IndexError):
        return None


def wait_for(what, check, deadline_s=20.0, proc=None):
    """Waits until check() is true. A process given as `proc` that exits first ends the wait
    with an error, as does the deadline."""
    end = time.monotonic() + deadline_s
    pidfd = os.pidfd_open(proc.pid) if proc is not None else None
    try:
        while True:
            if check():
                return
            if time.monotonic() > end:
                raise BedError("timed out waiting for " + what)
            if pidfd is not None:
                # Wakes at once when the process ends, else after a short tick.
                readable, _, _ = select.select([pidfd], [], [], 0.02)
                if readable and not check():
                    raise BedError(what + ": the process exited first")
            else:
                select.select([], [], [], 0.02)
    finally:
        if pidfd is not None:
            os.close(pidfd)


def file_has(path, text):
    def check():
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                return text in f.read()
        except OSError:
            return False
    return check


def with_times(value, now):
    """"@now+N" and "@now-N" anywhere in a scenario become that many seconds from now."""
    if isinstance(value, str):
        m = re.fullmatch(r"@now([+-]\d+)", value)
        return now + int(m.group(1)) if m else value
    if isinstance(value, list):
        return [with_times(v, now) for v in value]
    if isinstance(value, dict):
        return {k: with_times(v, now) for k, v in value.items()}
    return value


class Fake:
    """The running fake control plane of a bed."""

    def __init__(self, workdir):
        self.dir = workdir

    def control(self, command):
        """One command on the fake's control socket; its answer."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(10)
            s.connect(os.path.join(self.dir, "control.sock"))
            s.sendall(json.dumps(command).encode() + b"\n")
            data = b""
            while not data.endswith(b"\n"):
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
        return json.loads(data)

    def requests(self):
        try:
            with open(os.path.join(self.dir, "requests.jsonl"), encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []


class Bed:
    def __init__(self, bed_id):
        if not re.fullmatch(r"[a-z0-9]{1,12}", bed_id):
            raise BedError("a bed id is 1 to 12 lower-case letters or digits")
        self.id = bed_id
        self.workdir = "/tmp/zq-bed-" + bed_id
        self.pids_file = os.path.join(self.workdir, "pids")
        self.router_iface = "zqr" + bed_id
        self.exit_iface = "zqe" + bed_id
        self.fake = Fake(os.path.join(self.workdir, "svc"))
        self.children = {}  # pid -> Popen of what this object started, reaped by down()

    @property
    def exit_public_key(self):
        """The exit's public key (base64)."""
        with open(self.path("exit.pub"), encoding="ascii") as f:
            return f.read().strip()

    @property
    def token(self):
        """The text the exit's HTTP server answers at /token."""
        with open(self.path("token"), encoding="ascii") as f:
            return f.read().strip()

    def ns(self, part):
        return "zqt%s-%s" % (self.id, part)

    def path(self, name):
        return os.path.join(self.workdir, name)

    # ---- processes ----

    def spawn(self, part, argv, log_name):
        """Starts argv in the namespace of `part`, detached from the caller, and records it."""
        log = open(self.path(log_name), "ab")
        proc = subprocess.Popen(["ip", "netns", "exec", self.ns(part)] + list(argv),
                                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                start_new_session=True)
        log.close()
        self.children[proc.pid] = proc
        stamp = None
        # The pid is ip's until it has joined the namespace and executed the command; the start
        # time stays the same across that exec.
        for _ in range(3):
            stamp = start_time(proc.pid)
            if stamp is not None:
                break
        with open(self.pids_file, "a", encoding="ascii") as f:
            f.write("%d %s %s\n" % (proc.pid, stamp, log_name))
        return proc

    def recorded(self):
        try:
            with open(self.pids_file, encoding="ascii") as f:
                rows = [line.split() for line in f if line.strip()]
        except FileNotFoundError:
            return []
        return [(int(r[0]), r[1]) for r in rows if len(r) >= 2]

    # ---- life cycle ----

    def up(self, scenario=BASE_SCENARIO):
        self.down()
        os.makedirs(self.fake.dir, mode=0o700)
        try:
            self._make_namespaces()
            self._start_service(scenario)
            self._start_exit()
        except BaseException:
            self.down()
            raise
        return self

    def down(self):
        for pid, stamp in self.recorded():
            if stamp == "None" or start_time(pid) != stamp:
                continue
            try:
                pidfd = os.pidfd_open(pid)
            except ProcessLookupError:
                continue
            try:
                os.kill(pid, signal.SIGTERM)
                if not select.select([pidfd], [], [], 5)[0]:
                    os.kill(pid, signal.SIGKILL)
                    select.select([pidfd], [], [], 5)
            except ProcessLookupError:
                pass
            finally:
                os.close(pidfd)
        for proc in self.children.values():
            if proc.poll() is None:
                proc.kill()
            proc.wait()
        self.children = {}
        for part in PARTS:
            name = self.ns(part)
            if os.path.exists("/run/netns/" + name):
                run(["ip", "netns", "del", name], check=False)
            shutil.rmtree("/etc/netns/" + name, ignore_errors=True)
        for iface in (self.router_iface, self.exit_iface):
            try:
                os.unlink(os.path.join(UAPI_DIR, iface + ".sock"))
            except FileNotFoundError:
                pass
        shutil.rmtree(self.workdir, ignore_errors=True)

    # ---- pieces ----

    def _make_namespaces(self):
        for part in PARTS:
            run(["ip", "netns", "add", self.ns(part)])
            run(["ip", "-n", self.ns(part), "link", "set", "lo", "up"])
        # (namespace, link, address), twice per pair.
        pairs = [
            (("lan", "eth0", "192.168.88.2/24"), ("rtr", "lan", "192.168.88.1/24")),
            (("rtr", "wan", "198.18.1.2/24"), ("net", "rtr", "198.18.1.1/24")),
            (("svc", "eth0", SERVICE_ADDRESS + "/24"), ("net", "svc", "198.18.0.1/24")),
            (("exit", "eth0", EXIT_ADDRESS + "/24"), ("net", "exit", "198.18.2.1/24")),
        ]
        for (pa, la, aa), (pb, lb, ab) in pairs:
            run(["ip", "link", "add", la, "netns", self.ns(pa), "type", "veth", "peer", "name", lb,
                 "netns", self.ns(pb)])
            for part, link, addr in ((pa, la, aa), (pb, lb, ab)):
                run(["ip", "-n", self.ns(part), "addr", "add", addr, "dev", link])
                run(["ip", "-n", self.ns(part), "link", "set", link, "up"])
        for part, gw in (("lan", "192.168.88.1"), ("rtr", "198.18.1.1"), ("svc", "198.18.0.1"),
                         ("exit", "198.18.2.1")):
            run(["ip", "-n", self.ns(part), "route", "add", "default", "via", gw])
        run(["ip", "-n", self.ns("net"), "route", "add", "unreachable", "default"])
        for part in ("net", "rtr"):
            run(["sysctl", "-q", "-w", "net.ipv4.ip_forward=1"], ns=self.ns(part))
        etc = "/etc/netns/" + self.ns("rtr")
        os.makedirs(etc, exist_ok=True)
        profile = read_profile()
        with open(os.path.join(etc, "hosts"), "w", encoding="ascii") as f:
            f.write("127.0.0.1 localhost\n")
            for host in profile["service_hosts"]:
                f.write("%s %s\n" % (SERVICE_ADDRESS, host))
        with open(os.path.join(etc, "resolv.conf"), "w", encoding="ascii") as f:
            f.write("nameserver %s\noptions timeout:1 attempts:1\n" % UNREACHABLE_RESOLVER)

    def _start_service(self, scenario_path):
        with open(scenario_path, encoding="utf-8") as f:
            scenario = with_times(json.load(f), int(time.time()))
        scenario["hosts"] = read_profile()["hosts"]
        path = self.path("scenario.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(scenario, f)
        proc = self.spawn("svc", ["/usr/bin/python3", FAKE, "--dir", self.fake.dir,
                                  "--scenario", path, "--address", SERVICE_ADDRESS,
                                  "--port", "443", "--tls", PROFILE_DIR,
                                  "--keys", PROFILE_DIR], "fake.log")
        wait_for("the fake's ready mark",
                 lambda: os.path.exists(os.path.join(self.fake.dir, "ready")), 60, proc)

    def keypair(self):
        priv = run([TESTSVC, "genkey"]).stdout.strip()
        pub = run([TESTSVC, "pubkey"], input=priv + "\n").stdout.strip()
        return priv, pub

    def _start_exit(self):
        priv, pub = self.keypair()
        with open(self.path("exit.pub"), "w", encoding="ascii") as f:
            f.write(pub + "\n")
        conf = self.path("exit.conf")
        fd = os.open(conf, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w", encoding="ascii") as f:
            f.write("[Interface]\nPrivateKey = %s\nListenPort = %d\n"
                    "Address = %s/10, %s/32\nObfuscation = auto\n"
                    % (priv, EXIT_PORT, EXIT_OVERLAY, EXIT_DNS))
        log = self.path("exit.log")
        proc = self.spawn("exit", [TESTSVC, "run", "--iface", self.exit_iface, "--config", conf],
                          "exit.log")
        wait_for("the exit's tunnel", file_has(log, "quantum is up"), 30, proc)
        dns = self.spawn("exit", ["dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
                                  "--no-resolv", "--no-hosts", "--bind-interfaces",
                                  "--listen-address=" + EXIT_DNS, "--port=53", "--user=root",
                                  "--pid-file", "--log-facility=-",
                                  "--address=/object.zq.test/" + EXIT_OVERLAY], "dnsmasq.log")
        wait_for("dnsmasq", lambda: self.bound("exit", "-uln", EXIT_DNS + ":53"), 20, dns)
        token = base64.b32encode(os.urandom(10)).decode().lower()
        with open(self.path("token"), "w", encoding="ascii") as f:
            f.write(token + "\n")
        http = self.spawn("exit", ["/usr/bin/python3", EXIT_HTTP, EXIT_OVERLAY,
                                   str(EXIT_HTTP_PORT), token], "exit_http.log")
        wait_for("the exit's HTTP server",
                 lambda: self.bound("exit", "-tln", "%s:%d" % (EXIT_OVERLAY, EXIT_HTTP_PORT)),
                 20, http)

    def bound(self, part, flags, address):
        out = run(["ss", "-H", flags], ns=self.ns(part), check=False).stdout
        return any(address in line.split() for line in out.splitlines())

    # ---- what tests use ----

    def add_exit_peer(self, public_key, overlay):
        """Lets the key in at the exit, with `overlay` (an address/prefix) as its allowed IPs."""
        key_hex = base64.b64decode(public_key).hex()
        run([TESTSVC, "set", self.exit_iface, "public_key=" + key_hex,
             "allowed_ip=" + overlay], ns=self.ns("exit"))

    def full_tunnel(self, iface):
        """The policy routing a router platform gives a full tunnel: everything but the
        tunnel's own marked datagrams goes through `iface`."""
        rtr = self.ns("rtr")
        table = str(TUNNEL_TABLE)
        run(["ip", "-n", rtr, "route", "replace", "default", "dev", iface, "table", table])
        run(["ip", "-n", rtr, "rule", "add", "not", "fwmark", table, "lookup", table])
        run(["ip", "-n", rtr, "rule", "add", "lookup", "main", "suppress_prefixlength", "0"])

    def no_full_tunnel(self):
        rtr = self.ns("rtr")
        table = str(TUNNEL_TABLE)
        run(["ip", "-n", rtr, "rule", "del", "not", "fwmark", table, "lookup", table], check=False)
        run(["ip", "-n", rtr, "rule", "del", "lookup", "main", "suppress_prefixlength", "0"],
            check=False)
        run(["ip", "-n", rtr, "route", "flush", "table", table], check=False)


def main():
    args = sys.argv[1:]
    if len(args) not in (2, 4) or args[0] not in ("up", "down") or \
            (len(args) == 4 and (args[0] != "up" or args[2] != "--scenario")):
        sys.exit("usage: bed.py up <id> [--scenario <file>] | bed.py down <id>")
    bed = Bed(args[1])
    try:
        if args[0] == "up":
            bed.up(args[3] if len(args) == 4 else BASE_SCENARIO)
            print("bed %s is up: %s" % (bed.id, bed.workdir))
        else:
            bed.down()
    except BedError as e:
        sys.exit("bed: " + str(e))


if __name__ == "__main__":
    main()
