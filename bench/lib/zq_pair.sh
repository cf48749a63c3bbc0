# shellcheck shell=bash
# Two `zq run` processes, a and b, in their own network namespaces joined by veth (192.0.2.1 and
# .2), each with the other as its one peer (tunnel addresses 10.201.0.1 and .2), up and passing
# a ping; for the scripts that measure what a "set" on b costs the running tunnel. Source it
# after setting ZQ (the executable) and ZQP_TAG (a short name prefix); it sets NSA, NSB, IA, IB,
# A_HEX, DIR and PIDS and installs the EXIT trap that removes everything again.
TAG=$$
NSA=${ZQP_TAG}${TAG}a
NSB=${ZQP_TAG}${TAG}b
VA=${ZQP_TAG}va${TAG}
VB=${ZQP_TAG}vb${TAG}
IA=${ZQP_TAG}a${TAG}
IB=${ZQP_TAG}b${TAG}
DIR=$(mktemp -d /tmp/zq-${ZQP_TAG}-XXXXXX)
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

conf() {  # file, own private key, own tunnel address, peer public key, peer veth address, peer tunnel address
  cat >"$1" <<CONF
[Interface]
PrivateKey = $2
ListenPort = 51820
Address = $3/24

[Peer]
PublicKey = $4
Endpoint = $5:51820
AllowedIPs = $6/32
CONF
}
conf "$DIR/a.conf" "$A_PRIV" 10.201.0.1 "$B_PUB" 192.0.2.2 10.201.0.2
conf "$DIR/b.conf" "$B_PRIV" 10.201.0.2 "$A_PUB" 192.0.2.1 10.201.0.1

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
