#!/usr/bin/python3
"""The test bed: network namespaces on 198.18.0.0/15 with no path out, in topologies built on
one base (Topology: namespaces, processes recorded by pid, a clean-up by recorded name and pid).
Both a command and the module the end-to-end tests and benchmarks import:

    /usr/bin/python3 tests/e2e/bed.py up <id> [--scenario <file>]
    /usr/bin/python3 tests/e2e/bed.py down <id>
    /usr/bin/python3 tests/e2e/bed.py carrier-up <id>
    /usr/bin/python3 tests/e2e/bed.py carrier-client <id> <kind>[,<kind>...]
    /usr/bin/python3 tests/e2e/bed.py carrier-down <id>

The carrier topology (CarrierBed) puts a client's carrier roads of every kind to an exit
together; its class text tells more. The rest of this text is the agent's topology (Bed), which
puts zq-testsvc, the fake control plane and an exit together, as a router would see them.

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
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "support"))
import uapi_peer  # noqa: E402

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


def process_gone(pid):
    """Whether the process has ended (gone, or a zombie nobody reaped yet)."""
    try:
        with open("/proc/%d/stat" % pid, encoding="ascii") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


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


def unix_exchange(path, request, end):
    """Sends the request on a Unix stream socket; the answer read until it ends with `end` (or
    the peer closes)."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(10)
        s.connect(path)
        s.sendall(request)
        data = b""
        while not data.endswith(end):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return data


def run_suite(what, take_down):
    """The main of an end-to-end suite: 77 (a skip) without root or /dev/net/tun; CTest's
    time-out (SIGTERM) runs take_down() and ends the process. Returns the exit status."""
    if os.geteuid() != 0 or not os.path.exists("/dev/net/tun"):
        print("skipped: %s needs root and /dev/net/tun" % what)
        return 77

    def stop(*_):
        take_down()
        os._exit(1)

    signal.signal(signal.SIGTERM, stop)
    result = unittest.main(module="__main__", exit=False, verbosity=2).result
    return 0 if result.wasSuccessful() else 1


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
        return json.loads(unix_exchange(os.path.join(self.dir, "control.sock"),
                                        json.dumps(command).encode() + b"\n", b"\n"))

    def requests(self):
        try:
            with open(os.path.join(self.dir, "requests.jsonl"), encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []


class Topology:
    """What every topology of the bed shares: namespaces named after the topology's id, a work
    folder, processes started in the namespaces and recorded by pid and start time, and a
    clean-up that removes all of it by recorded name and pid, also after a failed or killed
    run. A topology names its parts (PARTS), its namespaces (ns) and the tunnel interfaces whose
    UAPI socket files it may leave (ifaces)."""

    PARTS = ()

    def __init__(self, workdir):
        self.workdir = workdir
        self.pids_file = os.path.join(self.workdir, "pids")
        self.children = {}  # pid -> Popen of what this object started, reaped by down()

    def ns(self, part):
        raise NotImplementedError

    def ifaces(self):
        return ()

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

    @staticmethod
    def end_process(pid, grace_s=5):
        """SIGTERM, then SIGKILL when the process is still there after grace_s."""
        try:
            pidfd = os.pidfd_open(pid)
        except ProcessLookupError:
            return
        try:
            os.kill(pid, signal.SIGTERM)
            if not select.select([pidfd], [], [], grace_s)[0]:
                os.kill(pid, signal.SIGKILL)
                select.select([pidfd], [], [], 5)
        except ProcessLookupError:
            pass
        finally:
            os.close(pidfd)

    def stop(self, proc, grace_s=10):
        """Ends one process this object started (SIGTERM first); its exit status."""
        if proc.poll() is None:
            self.end_process(proc.pid, grace_s)
        code = proc.wait()
        self.children.pop(proc.pid, None)
        return code

    # ---- life cycle ----

    def down(self):
        for pid, stamp in self.recorded():
            if stamp == "None" or start_time(pid) != stamp:
                continue
            self.end_process(pid)
        for proc in self.children.values():
            if proc.poll() is None:
                proc.kill()
            proc.wait()
        self.children = {}
        for part in self.PARTS:
            name = self.ns(part)
            if os.path.exists("/run/netns/" + name):
                run(["ip", "netns", "del", name], check=False)
            shutil.rmtree("/etc/netns/" + name, ignore_errors=True)
        for iface in self.ifaces():
            try:
                os.unlink(os.path.join(UAPI_DIR, iface + ".sock"))
            except FileNotFoundError:
                pass
        shutil.rmtree(self.workdir, ignore_errors=True)

    def make_namespaces(self, pairs):
        """Every part's namespace with its loopback up, then one veth pair per entry of `pairs`,
        ((part, link, address/prefix), (part, link, address/prefix)), made inside the
        namespaces so that the root namespace never holds one of the bed's links."""
        for part in self.PARTS:
            run(["ip", "netns", "add", self.ns(part)])
            run(["ip", "-n", self.ns(part), "link", "set", "lo", "up"])
        for (pa, la, aa), (pb, lb, ab) in pairs:
            run(["ip", "link", "add", la, "netns", self.ns(pa), "type", "veth", "peer", "name", lb,
                 "netns", self.ns(pb)])
            for part, link, addr in ((pa, la, aa), (pb, lb, ab)):
                run(["ip", "-n", self.ns(part), "addr", "add", addr, "dev", link])
                run(["ip", "-n", self.ns(part), "link", "set", link, "up"])

    def bound(self, part, flags, address):
        out = run(["ss", "-H", flags], ns=self.ns(part), check=False).stdout
        return any(address in line.split() for line in out.splitlines())


class Bed(Topology):
    """The agent's service topology (the module's text)."""

    PARTS = PARTS

    def __init__(self, bed_id):
        if not re.fullmatch(r"[a-z0-9]{1,12}", bed_id):
            raise BedError("a bed id is 1 to 12 lower-case letters or digits")
        super().__init__("/tmp/zq-bed-" + bed_id)
        self.id = bed_id
        self.router_iface = "zqr" + bed_id
        self.exit_iface = "zqe" + bed_id
        self.fake = Fake(os.path.join(self.workdir, "svc"))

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

    def ifaces(self):
        return (self.router_iface, self.exit_iface)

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

    # ---- pieces ----

    def _make_namespaces(self):
        self.make_namespaces([
            (("lan", "eth0", "192.168.88.2/24"), ("rtr", "lan", "192.168.88.1/24")),
            (("rtr", "wan", "198.18.1.2/24"), ("net", "rtr", "198.18.1.1/24")),
            (("svc", "eth0", SERVICE_ADDRESS + "/24"), ("net", "svc", "198.18.0.1/24")),
            (("exit", "eth0", EXIT_ADDRESS + "/24"), ("net", "exit", "198.18.2.1/24")),
        ])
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

    # ---- what tests use ----

    def add_exit_peer(self, public_key, overlay):
        """Lets the key in at the exit, with `overlay` (an address/prefix) as its allowed IPs."""
        uapi_peer.add_exit_peer(UAPI_DIR, self.exit_iface, public_key, overlay)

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



# ---- the carrier topology ----

ZQ = os.environ.get("ZQ_BINARY", os.path.join(BUILD, "zq"))
QLINKLAB = os.environ.get("ZQ_QLINKLAB", os.path.join(BUILD, "qlinklab"))
WS_PEER = os.path.join(SOURCE, "tests", "wire", "scripts", "ws_peer.py")
MAKE_CERTS = os.path.join(SOURCE, "tests", "wire", "scripts", "make_wire_certs.sh")

NGINX_CONF = """daemon off;
master_process off;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/nginx-error.log info;
events {{ worker_connections 512; }}
http {{
  log_format carrier '$remote_addr "$request" $status $ssl_protocol $ssl_server_name '
                     '$ssl_alpn_protocol';
  access_log {dir}/nginx-access.log carrier;
  client_body_temp_path {dir}/nginx-tmp/body;
  proxy_temp_path {dir}/nginx-tmp/proxy;
  fastcgi_temp_path {dir}/nginx-tmp/fastcgi;
  uwsgi_temp_path {dir}/nginx-tmp/uwsgi;
  scgi_temp_path {dir}/nginx-tmp/scgi;
  map $http_upgrade $connection_upgrade {{ default upgrade; '' close; }}
  server {{
    listen {front}:{port} ssl;
    server_name {name};
    ssl_certificate {certs}/{name}.pem;
    ssl_certificate_key {certs}/{name}.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    location / {{
      proxy_pass https://{carrier}:{carrier_port};
      proxy_http_version 1.1;
      proxy_set_header Upgrade $http_upgrade;
      proxy_set_header Connection $connection_upgrade;
      proxy_set_header Host $host;
      proxy_buffering off;
      proxy_read_timeout 3600s;
      proxy_send_timeout 3600s;
    }}
  }}
}}
"""


class CarrierBed(Topology):
    """A client's carrier roads to one exit, each kind with what serves it:

      cli   the client (qlinklab, started per test by start_client)
      rly   a relay: nftables DNAT and masquerade of UDP to the exit's port (transit roads)
      frt   a front: nginx as a TLS WebSocket reverse proxy standing in for a CDN (cdn roads),
            proxying to the carrier fixture; its access log holds the TLS version, SNI and ALPN
      car   the carrier fixture: tests/wire/scripts/ws_peer.py in "bridge" mode over TLS,
            each binary message one datagram to the exit and back (tcp roads, and cdn roads
            behind the front), recording every connection
      exit  `zq run` with the extras on as a session uses them

    Every one of them is a leaf on the hub namespace -net (198.18.<n>.2 there, 198.18.<n>.1 on
    the hub, n = 10 for cli to 14 for exit), which forwards between them. Nothing has a default
    route: the leaves reach 198.18.0.0/15 through the hub and nothing else. The client's
    /etc/netns hosts file gives the cdn name (front.test) the front's address. Keys, the test CA
    and the leaves are made at up time in the work folder /tmp/zq-carrier-<id>.

    The carrier fixture listens on an address of its own, not the exit's: the road scheduler
    never opens a tcp road to the address of a udp road that worked and then stopped.
    Namespaces are "<id>-<part>", the tunnel interfaces "<id>c" (client) and "<id>x" (exit)."""

    PARTS = ("net", "cli", "rly", "frt", "car", "exit")
    LEAVES = {"cli": 10, "rly": 11, "frt": 12, "car": 13, "exit": 14}
    PORT = 51820  # the exit's and the relay's UDP port
    STREAM_PORT = 443  # the front's and the carrier fixture's
    CDN_NAME = "front.test"
    CLIENT_OVERLAY = "198.19.20.2"
    EXIT_OVERLAY = "198.19.20.1"

    def __init__(self, bed_id):
        if not re.fullmatch(r"[a-z0-9]{1,9}", bed_id):
            raise BedError("a carrier bed id is 1 to 9 lower-case letters or digits")
        super().__init__("/tmp/zq-carrier-" + bed_id)
        self.id = bed_id
        self.client_iface = bed_id + "c"
        self.exit_iface = bed_id + "x"
        self.certs = self.path("certs")
        self.record = self.path("carrier.jsonl")
        self.clients = 0

    def ns(self, part):
        return "%s-%s" % (self.id, part)

    def ifaces(self):
        return (self.client_iface, self.exit_iface)

    @classmethod
    def address(cls, part):
        return "198.18.%d.2" % cls.LEAVES[part]

    # ---- life cycle ----

    def up(self):
        self.down()
        os.makedirs(self.certs, mode=0o700)
        try:
            self._links()
            run(["sh", MAKE_CERTS, self.certs])
            self.client_key, self.client_pub = self._keypair()
            self.exit_key, self.exit_pub = self._keypair()
            self._credentials()
            self._start_relay()
            self._start_exit()
            self._start_carrier()
            self._start_front()
            self._save()
        except BaseException:
            self.down()
            raise
        return self

    def _save(self):
        """What a later command on the same bed needs (the command line's carrier-client)."""
        state = {"client_key": self.client_key, "client_pub": self.client_pub,
                 "exit_pub": self.exit_pub, "ticket": self.ticket,
                 "ticket_key": self.ticket_key.hex(), "carrier_pin": self.carrier_pin,
                 "ticket_file": self.ticket_file, "ticket_key_file": self.ticket_key_file,
                 "client_conf": self.client_conf}
        self._private_file("state.json", json.dumps(state))

    @classmethod
    def running(cls, bed_id):
        """The bed of an earlier `up`, from its saved state."""
        bed = cls(bed_id)
        try:
            with open(bed.path("state.json"), encoding="ascii") as f:
                state = json.load(f)
        except FileNotFoundError:
            raise BedError("carrier bed %s is not up" % bed_id) from None
        for key, value in state.items():
            setattr(bed, key, value)
        bed.ticket_key = bytes.fromhex(state["ticket_key"])
        bed.clients = sum(1 for n in os.listdir(bed.workdir) if re.fullmatch(r"hop\d+\.json", n))
        return bed

    def _links(self):
        self.make_namespaces([((part, "eth0", "198.18.%d.2/24" % n), ("net", part, "198.18.%d.1/24" % n))
                              for part, n in self.LEAVES.items()])
        run(["sysctl", "-q", "-w", "net.ipv4.ip_forward=1"], ns=self.ns("net"))
        for part, n in self.LEAVES.items():
            run(["ip", "-n", self.ns(part), "route", "add", "198.18.0.0/15", "via",
                 "198.18.%d.1" % n])
        etc = "/etc/netns/" + self.ns("cli")
        os.makedirs(etc, exist_ok=True)
        with open(os.path.join(etc, "hosts"), "w", encoding="ascii") as f:
            f.write("127.0.0.1 localhost\n%s %s\n" % (self.address("frt"), self.CDN_NAME))

    def _keypair(self):
        priv = run([ZQ, "genkey"]).stdout.strip()
        pub = run([ZQ, "pubkey"], input=priv + "\n").stdout.strip()
        return priv, pub

    def _private_file(self, name, text):
        fd = os.open(self.path(name), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w", encoding="ascii") as f:
            f.write(text)
        return self.path(name)

    def _credentials(self):
        """The tcp road's ticket and ticket key, and the client's configuration: the exit peer
        without an endpoint (the road list gives it one)."""
        self.ticket = base64.b32encode(os.urandom(20)).decode().lower()
        self.ticket_key = os.urandom(32)
        self.ticket_file = self._private_file("ticket", self.ticket + "\n")
        self.ticket_key_file = self._private_file("ticket_key", self.ticket_key.hex() + "\n")
        self.client_conf = self._private_file(
            "client.conf",
            "[Interface]\nPrivateKey = %s\nAddress = %s/24\nObfuscation = auto\n\n"
            "[Peer]\nPublicKey = %s\nAllowedIPs = %s/32\n"
            % (self.client_key, self.CLIENT_OVERLAY, self.exit_pub, self.EXIT_OVERLAY))

    def ticket_header(self):
        """The "authorization" value a tcp road must carry."""
        def b64url(raw):
            return base64.urlsafe_b64encode(raw).decode().rstrip("=")
        return "Ticket %s.%s" % (b64url(self.ticket.encode()), b64url(self.ticket_key))

    def _start_relay(self):
        relay, exit_ = self.address("rly"), self.address("exit")
        rules = ("table ip relay {\n"
                 " chain pre { type nat hook prerouting priority dstnat;"
                 " ip daddr %s udp dport %d dnat to %s:%d; }\n"
                 " chain post { type nat hook postrouting priority srcnat;"
                 " ip daddr %s udp dport %d masquerade; }\n}\n"
                 % (relay, self.PORT, exit_, self.PORT, exit_, self.PORT))
        run(["sysctl", "-q", "-w", "net.ipv4.ip_forward=1"], ns=self.ns("rly"))
        run(["nft", "-f", "-"], ns=self.ns("rly"), input=rules)

    def _start_exit(self):
        conf = self._private_file(
            "exit.conf",
            "[Interface]\nPrivateKey = %s\nListenPort = %d\nAddress = %s/24\n"
            "Obfuscation = auto\nRotationReady = true\n\n[Peer]\nPublicKey = %s\n"
            "AllowedIPs = %s/32\n"
            % (self.exit_key, self.PORT, self.EXIT_OVERLAY, self.client_pub, self.CLIENT_OVERLAY))
        self.exit_proc = self.spawn("exit", [ZQ, "run", "--iface", self.exit_iface, "--config",
                                             conf], "exit.log")
        wait_for("the exit's tunnel", file_has(self.path("exit.log"), "quantum is up"), 30,
                 self.exit_proc)

    def _start_carrier(self):
        log = self.path("carrier.log")
        self.carrier_proc = self.spawn(
            "car", ["/usr/bin/python3", WS_PEER, self.address("car"), str(self.STREAM_PORT),
                    "--tls", self.certs, "--record", self.record, "--mode", "bridge",
                    "--udp", "%s:%d" % (self.address("exit"), self.PORT)], "carrier.log")
        wait_for("the carrier fixture", file_has(log, "port "), 30, self.carrier_proc)
        with open(log, encoding="ascii") as f:
            pin_hex = re.search(r"^pin ([0-9a-f]{64})$", f.read(), re.M).group(1)
        self.carrier_pin = base64.b64encode(bytes.fromhex(pin_hex)).decode()

    def _start_front(self):
        os.makedirs(self.path("nginx-tmp"), mode=0o700)
        conf = self.path("nginx.conf")
        with open(conf, "w", encoding="ascii") as f:
            f.write(NGINX_CONF.format(dir=self.workdir, front=self.address("frt"),
                                      port=self.STREAM_PORT, name=self.CDN_NAME,
                                      certs=self.certs, carrier=self.address("car"),
                                      carrier_port=self.STREAM_PORT))
        self.front_proc = self.spawn("frt", ["nginx", "-e", self.path("nginx-error.log"),
                                             "-p", self.workdir, "-c", conf], "nginx.log")
        wait_for("the front", lambda: self.bound("frt", "-tln", "%s:%d" % (
            self.address("frt"), self.STREAM_PORT)), 20, self.front_proc)

    # ---- the hop's endpoints ----

    def udp(self):
        return {"kind": "udp", "addr": "%s:%d" % (self.address("exit"), self.PORT)}

    def transit(self):
        return {"kind": "transit", "addr": "%s:%d" % (self.address("rly"), self.PORT),
                "expires_at": int(time.time()) + 3600}

    def tcp(self):
        return {"kind": "tcp", "addr": "%s:%d" % (self.address("car"), self.STREAM_PORT),
                "pin": self.carrier_pin}

    def cdn(self):
        return {"kind": "cdn", "url": "wss://%s/" % self.CDN_NAME}

    def meet(self):
        return {"kind": "meet", "server_box_pub": base64.b64encode(os.urandom(32)).decode(),
                "cdn_url": "wss://%s/meet" % self.CDN_NAME, "tickets": ["t1"]}

    # ---- the client ----

    def start_client(self, endpoints, extra=()):
        """qlinklab in -cli for a hop of these endpoints, with the ticket, its key, the test CA
        as the cdn roads' anchor, the transports flag and the network "wired". Returns
        (process, log path) once the runtime has started."""
        self.clients += 1
        hop = self.path("hop%d.json" % self.clients)
        with open(hop, "w", encoding="ascii") as f:
            json.dump({"pubkey": self.exit_pub, "endpoints": endpoints}, f)
        name = "client%d.log" % self.clients
        proc = self.spawn("cli", [QLINKLAB, "--iface", self.client_iface, "--config",
                                  self.client_conf, "--hop", hop, "--ticket-file",
                                  self.ticket_file, "--ticket-key-file", self.ticket_key_file,
                                  "--ca-der", os.path.join(self.certs, "ca.der"), "--transports",
                                  "--network", "wired"] + list(extra), name)
        wait_for("the client's runtime", file_has(self.path(name), "runtime started"), 30, proc)
        return proc, self.path(name)

    def stop_client(self, proc, log):
        """SIGTERM to the client; (exit status, the thread and descriptor counts after the stop,
        the ones before the runtime started), counts None when the log lacks them."""
        code = self.stop(proc)
        with open(log, encoding="utf-8", errors="replace") as f:
            m = re.search(r"runtime stopped threads=(\d+) fds=(\d+) threads_before=(\d+) "
                          r"fds_before=(\d+)", f.read())
        if m is None:
            return code, None, None
        n = [int(g) for g in m.groups()]
        return code, (n[0], n[1]), (n[2], n[3])

    def credentials_in(self, log):
        """Which forms of the ticket and its key the log holds (none, for a sound harness)."""
        with open(log, encoding="utf-8", errors="replace") as f:
            text = f.read()
        forms = {"ticket": self.ticket, "ticket key (hex)": self.ticket_key.hex(),
                 "ticket header": self.ticket_header().split(" ", 1)[1]}
        forms.update({"ticket key (base64)": base64.b64encode(self.ticket_key).decode()})
        return [name for name, form in forms.items() if form in text]

    def uapi(self, iface, request):
        """One UAPI exchange on the interface's socket; the answer's text."""
        return unix_exchange(os.path.join(UAPI_DIR, iface + ".sock"), request.encode(),
                             b"\n\n").decode()

    def dump(self):
        return self.uapi(self.client_iface, "get=1\n\n")

    def handshaken(self):
        m = re.search(r"^last_handshake_time_sec=(\d+)$", self.dump(), re.M)
        return m is not None and int(m.group(1)) > 0

    def ping(self, count=1):
        return run(["ping", "-n", "-c", str(count), "-W", "2", self.EXIT_OVERLAY],
                   ns=self.ns("cli"), check=False).returncode == 0

    def show(self):
        return run([ZQ, "show", self.client_iface], check=False).stdout


USAGE = """usage: bed.py up <id> [--scenario <file>] | bed.py down <id>
       bed.py carrier-up <id> | bed.py carrier-down <id>
       bed.py carrier-client <id> <kind>[,<kind>...]   (kinds: udp transit tcp cdn meet)"""


def carrier_command(verb, bed_id, rest):
    if verb == "carrier-up" and not rest:
        bed = CarrierBed(bed_id).up()
        print("carrier bed %s is up: %s" % (bed.id, bed.workdir))
    elif verb == "carrier-down" and not rest:
        CarrierBed(bed_id).down()
    elif verb == "carrier-client" and len(rest) == 1:
        bed = CarrierBed.running(bed_id)
        kinds = rest[0].split(",")
        if not all(k in ("udp", "transit", "tcp", "cdn", "meet") for k in kinds):
            sys.exit(USAGE)
        proc, log = bed.start_client([getattr(bed, k)() for k in kinds])
        # The client outlives this command; `carrier-down` or its pid ends it.
        print(proc.pid, log)
    else:
        sys.exit(USAGE)


def main():
    args = sys.argv[1:]
    try:
        if len(args) >= 2 and args[0].startswith("carrier-"):
            carrier_command(args[0], args[1], args[2:])
            return
        if len(args) not in (2, 4) or args[0] not in ("up", "down") or \
                (len(args) == 4 and (args[0] != "up" or args[2] != "--scenario")):
            sys.exit(USAGE)
        bed = Bed(args[1])
        if args[0] == "up":
            bed.up(args[3] if len(args) == 4 else BASE_SCENARIO)
            print("bed %s is up: %s" % (bed.id, bed.workdir))
        else:
            bed.down()
    except BedError as e:
        sys.exit("bed: " + str(e))


if __name__ == "__main__":
    main()
