#!/bin/sh
# Throughput of the data path: iperf3 with 1 and 4 TCP streams and with UDP through two zq
# devices (`zq run`) in two network namespaces joined by a veth pair, beside the raw veth link
# between the same namespaces. Prints Gbit/s per case and the tunnel's share of the raw link.
#
# Usage: sudo bench/datapath_netns.sh [path/to/zq] [seconds per run] [worker threads]
# Needs root, iproute2, iperf3 and /usr/bin/python3. Everything it makes (namespaces, veth,
# processes, files) is removed on exit, also after a failure or Ctrl-C.
set -eu

ZQ=${1:-${ZQ:-./build/zq}}
SECS=${2:-5}
THREADS=${3:-2}
TAG=$$
NSA=zqbench-a-$TAG
NSB=zqbench-b-$TAG
DIR=$(mktemp -d /tmp/zq-bench-XXXXXX)
PIDS=""

cleanup() {
  for p in $PIDS; do kill "$p" 2>/dev/null || true; done
  # Each zq removes its UAPI socket as it stops; killing it first would leave the socket behind
  # in the folder every namespace shares, where `zq show` finds it.
  for p in $PIDS; do wait "$p" 2>/dev/null || true; done
  for ns in $NSA $NSB; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
  done
  rm -rf "$DIR"
}
trap cleanup EXIT INT TERM

[ "$(id -u)" = 0 ] || { echo "needs root (network namespaces, TUN devices)" >&2; exit 1; }
[ -x "$ZQ" ] || { echo "no zq binary at $ZQ (pass its path as the first argument)" >&2; exit 1; }
command -v iperf3 >/dev/null || { echo "iperf3 is needed" >&2; exit 1; }

ip netns add "$NSA"
ip netns add "$NSB"
ip -n "$NSA" link set lo up
ip -n "$NSB" link set lo up
ip link add zqbva$TAG netns "$NSA" type veth peer name zqbvb$TAG netns "$NSB"
ip -n "$NSA" addr add 10.232.0.1/24 dev zqbva$TAG
ip -n "$NSB" addr add 10.232.0.2/24 dev zqbvb$TAG
ip -n "$NSA" link set zqbva$TAG up
ip -n "$NSB" link set zqbvb$TAG up

KA=$("$ZQ" genkey)
KB=$("$ZQ" genkey)
PA=$(echo "$KA" | "$ZQ" pubkey)
PB=$(echo "$KB" | "$ZQ" pubkey)
umask 077
cat >"$DIR/a.conf" <<EOF
[Interface]
PrivateKey = $KA
ListenPort = 51101
Address = 10.98.0.1/24

[Peer]
PublicKey = $PB
AllowedIPs = 10.98.0.2/32
Endpoint = 10.232.0.2:51102
EOF
cat >"$DIR/b.conf" <<EOF
[Interface]
PrivateKey = $KB
ListenPort = 51102
Address = 10.98.0.2/24

[Peer]
PublicKey = $PA
AllowedIPs = 10.98.0.1/32
Endpoint = 10.232.0.1:51101
EOF

ip netns exec "$NSA" "$ZQ" run --iface zqbta$TAG --config "$DIR/a.conf" --threads "$THREADS" \
  >"$DIR/a.log" 2>&1 &
PIDS="$PIDS $!"
ip netns exec "$NSB" "$ZQ" run --iface zqbtb$TAG --config "$DIR/b.conf" --threads "$THREADS" \
  >"$DIR/b.log" 2>&1 &
PIDS="$PIDS $!"

# Both tunnels answer before measuring.
ok=0
for _ in $(seq 1 50); do
  if ip netns exec "$NSA" ping -c 1 -W 1 10.98.0.2 >/dev/null 2>&1; then ok=1; break; fi
  sleep 0.2
done
if [ $ok != 1 ]; then
  echo "the tunnel did not come up; zq output:" >&2
  cat "$DIR/a.log" "$DIR/b.log" >&2
  exit 1
fi

# One iperf3 run from A to B's address $1 with extra options $2; prints Gbit/s received.
measure() {
  ip netns exec "$NSB" iperf3 -s -1 -D -B "$1" --logfile "$DIR/server.log" >/dev/null 2>&1
  sleep 0.3
  ip netns exec "$NSA" iperf3 -c "$1" -t "$SECS" -J $2 >"$DIR/run.json" 2>/dev/null || true
  /usr/bin/python3 - "$DIR/run.json" <<'EOF'
import json, sys
try:
    d = json.load(open(sys.argv[1]))
    end = d["end"]
    s = end.get("sum_received") or end.get("sum")
    print("%.2f" % (s["bits_per_second"] / 1e9))
except Exception:
    print("nan")
EOF
}

printf "%-14s %10s %10s %8s\n" "case" "raw Gbit/s" "zq Gbit/s" "ratio"
for case in "tcp-1:-P 1" "tcp-4:-P 4" "udp:-u -b 0 -l 1400"; do
  name=${case%%:*}
  opts=${case#*:}
  raw=$(measure 10.232.0.2 "$opts")
  tun=$(measure 10.98.0.2 "$opts")
  ratio=$(/usr/bin/python3 -c "import sys; r,t=float('$raw'),float('$tun'); print('%.2f' % (t/r) if r > 0 else 'nan')" 2>/dev/null || echo nan)
  printf "%-14s %10s %10s %8s\n" "$name" "$raw" "$tun" "$ratio"
done
