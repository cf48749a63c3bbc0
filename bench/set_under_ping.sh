#!/bin/bash
# Packets lost across a running tunnel while one side takes "set" requests that replace 1,000
# peers (the real peer kept). Two `zq run` processes in their own network namespaces joined by
# veth; `ping -i 0.002 -c 1000` from a to b's tunnel address while b is set again and again.
# Needs root and /dev/net/tun. Usage: bench/set_under_ping.sh [path/to/zq]
# SETS (default 1) requests are sent, GAP seconds apart (default 0.5), starting 0.3 s into the
# ping. The real peer is re-added by each one, which drops its sessions, so some loss is the
# handshake that follows; the rest is forwarding stalled behind the writer hold.
set -euo pipefail

ZQ=${1:-${ZQ:-build/zq}}
[ "$(id -u)" = 0 ] || { echo "needs root" >&2; exit 2; }
[ -x "$ZQ" ] || { echo "no zq executable at $ZQ" >&2; exit 2; }
ZQ=$(readlink -f "$ZQ")
COUNT=${SETS:-1}
GAP=${GAP:-0.5}

TAG=$$
NSA=zqsp${TAG}a
NSB=zqsp${TAG}b
VA=zqspva${TAG}
VB=zqspvb${TAG}
IA=zqspa${TAG}
IB=zqspb${TAG}
DIR=$(mktemp -d /tmp/zq-set-ping-XXXXXX)
PIDS=()

cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -f "/var/run/quorvelle/$IA.sock" "/var/run/quorvelle/$IB.sock"
  ip netns del "$NSA" 2>/dev/null || true
  ip netns del "$NSB" 2>/dev/null || true
  rm -rf "$DIR"
}
trap cleanup EXIT

keypair() {  # prints "private_base64 public_base64 public_hex"
  /usr/bin/python3 - <<'PY'
import base64
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives import serialization as s
k = X25519PrivateKey.generate()
priv = k.private_bytes(s.Encoding.Raw, s.PrivateFormat.Raw, s.NoEncryption())
pub = k.public_key().public_bytes(s.Encoding.Raw, s.PublicFormat.Raw)
print(base64.b64encode(priv).decode(), base64.b64encode(pub).decode(), pub.hex())
PY
}
read -r A_PRIV A_PUB A_HEX < <(keypair)
read -r B_PRIV B_PUB B_HEX < <(keypair)

ip netns add "$NSA"
ip netns add "$NSB"
ip link add "$VA" netns "$NSA" type veth peer name "$VB" netns "$NSB"
ip -n "$NSA" addr add 192.0.2.1/24 dev "$VA"
ip -n "$NSB" addr add 192.0.2.2/24 dev "$VB"
for ns in "$NSA" "$NSB"; do ip -n "$ns" link set lo up; done
ip -n "$NSA" link set "$VA" up
ip -n "$NSB" link set "$VB" up

cat > "$DIR/a.conf" <<CONF
[Interface]
PrivateKey = $A_PRIV
ListenPort = 51820
Address = 10.201.0.1/24

[Peer]
PublicKey = $B_PUB
Endpoint = 192.0.2.2:51820
AllowedIPs = 10.201.0.2/32
CONF
cat > "$DIR/b.conf" <<CONF
[Interface]
PrivateKey = $B_PRIV
ListenPort = 51820
Address = 10.201.0.2/24

[Peer]
PublicKey = $A_PUB
Endpoint = 192.0.2.1:51820
AllowedIPs = 10.201.0.1/32
CONF

ip netns exec "$NSA" "$ZQ" run --iface "$IA" --config "$DIR/a.conf" >"$DIR/a.log" 2>&1 &
PIDS+=($!)
ip netns exec "$NSB" "$ZQ" run --iface "$IB" --config "$DIR/b.conf" >"$DIR/b.log" 2>&1 &
PIDS+=($!)

for _ in $(seq 100); do
  [ -S "/var/run/quorvelle/$IA.sock" ] && [ -S "/var/run/quorvelle/$IB.sock" ] && break
  sleep 0.1
done
# The socket comes before the address; wait for a ping to get through.
UP=0
for _ in $(seq 50); do
  if ip netns exec "$NSA" ping -c 1 -W 1 10.201.0.2 >/dev/null 2>&1; then UP=1; break; fi
  sleep 0.2
done
[ "$UP" = 1 ] || { echo "tunnel did not come up" >&2; cat "$DIR/a.log" "$DIR/b.log" >&2; exit 1; }

# One request: replace every peer of b with 1,000 others and the real peer a, as it was.
/usr/bin/python3 - "$A_HEX" > "$DIR/set.txt" <<'PY'
import os, sys
lines = ["set=1", "replace_peers=true",
         "public_key=" + sys.argv[1], "endpoint=192.0.2.1:51820",
         "replace_allowed_ips=true", "allowed_ip=10.201.0.1/32"]
for i in range(1, 1001):
    lines += ["public_key=" + os.urandom(32).hex(),
              "endpoint=198.51.%d.%d:51820" % (i // 250, i % 250 + 1),
              "replace_allowed_ips=true",
              "allowed_ip=10.%d.%d.0/24" % (100 + i // 250, i % 250)]
sys.stdout.write("\n".join(lines) + "\n\n")
PY

send_set() {  # prints the reply's errno
  /usr/bin/python3 - "/var/run/quorvelle/$IB.sock" "$DIR/set.txt" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
s.sendall(open(sys.argv[2], "rb").read())
reply = b""
while not reply.endswith(b"\n\n"):
    chunk = s.recv(4096)
    if not chunk: break
    reply += chunk
print(reply.decode().strip().split("=")[-1])
PY
}

ip netns exec "$NSA" ping -q -i 0.002 -c 1000 -W 1 10.201.0.2 >"$DIR/ping.txt" 2>&1 &
PING=$!
PIDS+=($PING)
SETS=0
REFUSED=0
sleep 0.3
while [ "$SETS" -lt "$COUNT" ] && kill -0 "$PING" 2>/dev/null; do
  err=$(send_set)
  SETS=$((SETS + 1))
  [ "$err" = 0 ] || REFUSED=$((REFUSED + 1))
  sleep "$GAP"
done
wait "$PING" || true

STATS=$(grep -E "packets transmitted" "$DIR/ping.txt" || true)
SENT=$(echo "$STATS" | awk '{print $1}')
RECV=$(echo "$STATS" | awk '{print $4}')
echo "sets applied during the ping: $SETS (refused: $REFUSED)"
echo "ping: $STATS"
echo "packets lost: $(( ${SENT:-0} - ${RECV:-0} ))"
