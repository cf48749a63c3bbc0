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

ZQP_TAG=zqsp
# shellcheck source=bench/lib/zq_pair.sh
. "$(dirname "$0")/lib/zq_pair.sh"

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
