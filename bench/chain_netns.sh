#!/bin/sh
# Throughput through a three-hop chain: iperf3 with 1 and 4 TCP streams from a client C through
# the entry E, the relay M and the exit X (four `zq run` in four network namespaces joined in a
# line by veth pairs, IP forwarding off) to an address behind the exit, beside a plain two-node
# tunnel between C and E measured in the same run over the same C-E veth link. Prints Gbit/s
# per case, the middle hop's CPU seconds per GB carried (the baseline's receiver beside it) and
# every zq process's VmHWM.
#
# Usage: sudo bench/chain_netns.sh [path/to/zq] [seconds per run] [worker threads]
# Needs root, iproute2, iperf3 and /usr/bin/python3. Everything it makes (namespaces, veth,
# processes, files) is removed on exit, also after a failure or Ctrl-C.
set -eu

ZQ=${1:-${ZQ:-./build/zq}}
SECS=${2:-5}
THREADS=${3:-2}
TAG=$$
DIR=$(mktemp -d /tmp/zq-chain-bench-XXXXXX)
PIDS=""
NODES="c e m x"

ns() { echo "zqcb-$1-$TAG"; }

cleanup() {
  for p in $PIDS; do kill "$p" 2>/dev/null || true; done
  # Each zq removes its UAPI socket as it stops; killing it first would leave the socket behind
  # in the folder every namespace shares, where `zq show` finds it.
  for p in $PIDS; do wait "$p" 2>/dev/null || true; done
  for n in $NODES; do
    ip netns pids "$(ns "$n")" 2>/dev/null | xargs -r kill -9 2>/dev/null || true
    ip netns del "$(ns "$n")" 2>/dev/null || true
  done
  rm -rf "$DIR"
}
trap cleanup EXIT INT TERM

[ "$(id -u)" = 0 ] || { echo "needs root (network namespaces, TUN devices)" >&2; exit 1; }
[ -x "$ZQ" ] || { echo "no zq binary at $ZQ (pass its path as the first argument)" >&2; exit 1; }
command -v iperf3 >/dev/null || { echo "iperf3 is needed" >&2; exit 1; }

for n in $NODES; do
  ip netns add "$(ns "$n")"
  ip -n "$(ns "$n")" link set lo up
  ip netns exec "$(ns "$n")" sysctl -qw net.ipv4.ip_forward=0
done
# Links 0 (C-E), 1 (E-M), 2 (M-X): 10.233.<link>.1 on the left, .2 on the right.
link() {
  ip link add "zqcb$1l$TAG" netns "$(ns "$2")" type veth peer name "zqcb$1r$TAG" netns "$(ns "$3")"
  ip -n "$(ns "$2")" addr add "10.233.$1.1/24" dev "zqcb$1l$TAG"
  ip -n "$(ns "$3")" addr add "10.233.$1.2/24" dev "zqcb$1r$TAG"
  ip -n "$(ns "$2")" link set "zqcb$1l$TAG" up
  ip -n "$(ns "$3")" link set "zqcb$1r$TAG" up
}
link 0 c e
link 1 e m
link 2 m x
ip -n "$(ns x)" addr add 10.234.0.1/32 dev lo
ip -n "$(ns e)" addr add 10.235.0.1/32 dev lo

umask 077
for n in $NODES c2 e2; do
  "$ZQ" genkey >"$DIR/$n.key"
  "$ZQ" pubkey <"$DIR/$n.key" >"$DIR/$n.pub"
done
key() { cat "$DIR/$1.key"; }
pub() { cat "$DIR/$1.pub"; }

# conf NAME PORT ADDRESS then peer triples (PEER ALLOWED ENDPOINT|-).
conf() {
  name=$1 port=$2 addr=$3
  shift 3
  {
    printf '[Interface]\nPrivateKey = %s\nListenPort = %s\nAddress = %s/32\n' \
      "$(key "$name")" "$port" "$addr"
    while [ $# -ge 3 ]; do
      printf '\n[Peer]\nPublicKey = %s\nAllowedIPs = %s\n' "$(pub "$1")" "$2"
      [ "$3" = - ] || printf 'Endpoint = %s\n' "$3"
      shift 3
    done
  } >"$DIR/$name.conf"
}
conf c 51820 10.77.0.1 e 10.234.0.0/24 10.233.0.2:51820
conf e 51820 10.77.0.2 c 10.77.0.1/32 - m 10.77.0.3/32 10.233.1.2:51820
conf m 51820 10.77.0.3 e 10.77.0.2/32 10.233.1.1:51820 x 10.77.0.4/32 10.233.2.2:51820
conf x 51820 10.77.0.4 m 10.77.0.1/32 10.233.2.1:51820
conf c2 51830 10.97.0.1 e2 10.235.0.0/24 10.233.0.2:51830
conf e2 51830 10.97.0.2 c2 10.97.0.1/32 -
ROUTE="$(pub e)@entry,$(pub m)@relay,$(pub x)@exit"

start() {  # start NODE NAMESPACE [extra args]
  n=$1 where=$2
  shift 2
  ip netns exec "$(ns "$where")" "$ZQ" run --iface "zqcb$n$TAG" --config "$DIR/$n.conf" \
    --threads "$THREADS" "$@" >"$DIR/$n.log" 2>&1 &
  PIDS="$PIDS $!"
  echo $! >"$DIR/$n.pid"
}
for n in $NODES; do start "$n" "$n" --exit-route "$ROUTE"; done
start c2 c
start e2 e

# Every tunnel answers before measuring.
wait_ping() {
  i=0
  until ip netns exec "$(ns "$1")" ping -c 1 -W 1 "$2" >/dev/null 2>&1; do
    i=$((i + 1))
    [ $i -lt 20 ] || { echo "no answer from $2 through $1's tunnel" >&2; tail -n 20 "$DIR"/*.log >&2; exit 1; }
    sleep 0.5
  done
}
wait_ping c 10.234.0.1
wait_ping c 10.235.0.1

cpu_s() {  # user + system seconds of a process
  awk -v hz="$(getconf CLK_TCK)" '{ printf "%.3f", ($14 + $15) / hz }' "/proc/$(cat "$DIR/$1.pid")/stat"
}
hwm() { awk '/VmHWM/ { print $2 " kB" }' "/proc/$(cat "$DIR/$1.pid")/status"; }

# run TARGET_NS SERVER_ADDR STREAMS -> "gbps bytes"
measure() {
  ip netns exec "$(ns "$1")" iperf3 -s -1 -B "$2" -p 5301 >/dev/null 2>&1 &
  srv=$!
  sleep 0.5
  ip netns exec "$(ns c)" iperf3 -c "$2" -p 5301 -P "$3" -t "$SECS" -J >"$DIR/iperf.json"
  wait "$srv" 2>/dev/null || true
  /usr/bin/python3 -c 'import json,sys
e=json.load(open(sys.argv[1]))["end"]["sum_received"]
print("%.3f %d" % (e["bits_per_second"] / 1e9, e["bytes"]))' "$DIR/iperf.json"
}

printf '%-28s %10s %18s\n' case Gbit/s "CPU s/GB (hop)"
for streams in 1 4; do
  before=$(cpu_s e2)
  set -- $(measure e 10.235.0.1 "$streams")
  base=$1 bytes=$2
  after=$(cpu_s e2)
  base_cpu=$(echo "$before $after $bytes" | awk '{ printf "%.2f", ($2 - $1) / ($3 / 1e9) }')
  printf '%-28s %10s %18s\n' "plain tunnel, $streams stream(s)" "$base" "$base_cpu (receiver)"

  before=$(cpu_s m)
  set -- $(measure x 10.234.0.1 "$streams")
  chain=$1 bytes=$2
  after=$(cpu_s m)
  chain_cpu=$(echo "$before $after $bytes" | awk '{ printf "%.2f", ($2 - $1) / ($3 / 1e9) }')
  ratio=$(echo "$chain $base" | awk '{ if ($2 > 0) printf "%.2f", $1 / $2; else print "-" }')
  printf '%-28s %10s %18s   (x%s of plain)\n' "three hops, $streams stream(s)" "$chain" "$chain_cpu (middle)" "$ratio"
done

echo
echo "VmHWM per zq process:"
for n in c e m x; do printf '  chain %-3s %s\n' "$n" "$(hwm "$n")"; done
for n in c2 e2; do printf '  plain %-3s %s\n' "$n" "$(hwm "$n")"; done
