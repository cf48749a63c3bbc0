#!/bin/bash
# What a large routing table costs a running tunnel. Two `zq run` processes in their own network
# namespaces joined by veth; b gets a second peer with PREFIXES allowed IPs (default 250,000
# IPv4 /24s) in one "set" while a pings b's tunnel address every 2 ms; then, with those prefixes
# installed, ONE_SETS (default 20) "set" requests that each bring one prefix: half add a third
# peer with one allowed IP (or move that IP), half add one allowed IP to the large peer.
# Last, a's own peer for b, the one the pings go through, is set again with PREFIXES further
# allowed IPs: a session peer is created anew by every "set", so this is the change whose new
# peer must take the traffic the moment the device lets the workers go.
# Prints the time of each kind of "set" (from the request's first byte to its reply) and the
# pings' longest round trip and losses during the large sets and during the small ones, beside
# 2 s of the same pings with no request (what the host's own load gives).
# Needs root and /dev/net/tun. Usage: bench/prefix_set_under_ping.sh [path/to/zq]
set -euo pipefail

ZQ=${1:-${ZQ:-build/zq}}
[ "$(id -u)" = 0 ] || { echo "needs root" >&2; exit 2; }
[ -x "$ZQ" ] || { echo "no zq executable at $ZQ" >&2; exit 2; }
ZQ=$(readlink -f "$ZQ")
PREFIXES=${PREFIXES:-250000}
ONE_SETS=${ONE_SETS:-20}

ZQP_TAG=zqpp
# shellcheck source=bench/lib/zq_pair.sh
. "$(dirname "$0")/lib/zq_pair.sh"

# The requests: the large one, and the one-prefix ones. Sending them and timing the replies
# is done by one Python process per phase, so that its start-up is not counted.
/usr/bin/python3 - "$PREFIXES" "$ONE_SETS" "$DIR" "$B_HEX" <<'PY'
import os, sys
n, ones, d, b_hex = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
big = os.urandom(32).hex()
small = os.urandom(32).hex()
lines = ["set=1", "public_key=" + big, "endpoint=198.51.100.1:51820", "replace_allowed_ips=true"]
lines += ["allowed_ip=%d.%d.%d.0/24" % (20 + i // 65536, i // 256 % 256, i % 256) for i in range(n)]
open(d + "/big.txt", "w").write("\n".join(lines) + "\n\n")
# On a: the pinged peer again, with its own allowed IP kept and n more after it.
lines = ["set=1", "public_key=" + b_hex, "endpoint=192.0.2.2:51820", "allowed_ip=10.201.0.2/32"]
lines += ["allowed_ip=%d.%d.%d.0/24" % (40 + i // 65536, i // 256 % 256, i % 256) for i in range(n)]
open(d + "/again.txt", "w").write("\n".join(lines) + "\n\n")
with open(d + "/ones.txt", "w") as f:
    for i in range(ones):
        if i % 2 == 0:  # a third peer with one allowed IP, moved each time
            req = ["set=1", "public_key=" + small, "endpoint=198.51.100.2:51820",
                   "replace_allowed_ips=true", "allowed_ip=172.16.%d.0/24" % i]
        else:  # one allowed IP added to the large peer
            req = ["set=1", "public_key=" + big, "allowed_ip=172.17.%d.0/24" % i]
        f.write("small" if i % 2 == 0 else "append")
        f.write("\t" + "\\n".join(req) + "\n")
PY

cat > "$DIR/send.py" <<'PY'
import socket, sys, time
sock, what = sys.argv[1], sys.argv[2]
def send(data):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(sock)
    t = time.monotonic()
    s.sendall(data)
    reply = b""
    while not reply.endswith(b"\n\n"):
        chunk = s.recv(4096)
        if not chunk: break
        reply += chunk
    ms = (time.monotonic() - t) * 1000
    return reply.decode().strip().split("=")[-1], ms
if what in ("big", "again"):
    err, ms = send(open(sys.argv[3], "rb").read())
    print(what, err, "%.1f" % ms)
else:
    for line in open(sys.argv[3]):
        kind, req = line.rstrip("\n").split("\t")
        err, ms = send((req.replace("\\n", "\n") + "\n\n").encode())
        print(kind, err, "%.1f" % ms)
        time.sleep(0.1)
PY

SOCK=/var/run/quorvelle/$IB.sock
SOCK_A=/var/run/quorvelle/$IA.sock
# Per-ping lines with a timestamp (-D), so the longest round trip and any gap are seen.
ping_during() {  # file; pings until killed
  ip netns exec "$NSA" ping -D -i 0.002 -W 1 10.201.0.2 >"$1" 2>&1 &
  PING=$!
  PIDS+=($PING)
  sleep 0.3
}
ping_stop() {
  kill -INT "$PING" 2>/dev/null || true
  wait "$PING" 2>/dev/null || true
}
ping_figures() {  # file: "sent N lost N longest round trip X ms"
  /usr/bin/python3 - "$1" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
rtts = [float(m) for m in re.findall(r"time=([0-9.]+) ms", text)]
m = re.search(r"(\d+) packets transmitted, (\d+) received", text)
sent, got = (int(m.group(1)), int(m.group(2))) if m else (0, 0)
print("pings %d, lost %d, longest round trip %.1f ms" % (sent, sent - got, max(rtts or [0])))
PY
}

# The same pings with no request, as long as a short set: what the host's load alone gives.
ping_during "$DIR/ping_idle.txt"
sleep 2
ping_stop
ping_during "$DIR/ping_big.txt"
BIG=$(/usr/bin/python3 "$DIR/send.py" "$SOCK" big "$DIR/big.txt")
sleep 0.3
ping_stop
ping_during "$DIR/ping_ones.txt"
/usr/bin/python3 "$DIR/send.py" "$SOCK" ones "$DIR/ones.txt" >"$DIR/ones.out"
sleep 0.3
ping_stop
ping_during "$DIR/ping_again.txt"
AGAIN=$(/usr/bin/python3 "$DIR/send.py" "$SOCK_A" again "$DIR/again.txt")
sleep 0.3
ping_stop

echo "zq: $ZQ"
echo "no request (2 s): $(ping_figures "$DIR/ping_idle.txt")"
echo "set of $PREFIXES prefixes for one peer: errno $(echo "$BIG" | awk '{print $2}'), $(echo "$BIG" | awk '{print $3}') ms"
echo "  during it: $(ping_figures "$DIR/ping_big.txt")"
for kind in small append; do
  /usr/bin/python3 - "$DIR/ones.out" "$kind" <<'PY'
import sys
rows = [l.split() for l in open(sys.argv[1]) if l.startswith(sys.argv[2])]
ms = sorted(float(r[2]) for r in rows)
bad = sum(1 for r in rows if r[1] != "0")
what = {"small": "one-prefix set of another peer", "append": "one prefix added to the large peer"}
print("%s with %s installed: %d sets (%d refused), median %.1f ms, longest %.1f ms" % (
    what[sys.argv[2]], "the large table", len(ms), bad, ms[len(ms) // 2], ms[-1]))
PY
done
echo "  during the one-prefix sets: $(ping_figures "$DIR/ping_ones.txt")"
echo "the pinged peer set again with $PREFIXES more prefixes: errno $(echo "$AGAIN" | awk '{print $2}'), $(echo "$AGAIN" | awk '{print $3}') ms"
echo "  during it: $(ping_figures "$DIR/ping_again.txt")"
