#!/bin/bash
# Name resolution costs (bench/resolver.cpp) inside a network namespace of its own: the first
# dialled address with an instant system answer and under hedge, the own UDP resolver's round
# trip beside dig against the same dnsmasq, and the threads 100 timed-out lookups leave.
# Needs root, dnsmasq, dnsdist and dig. Usage: bench/resolver.sh [path/to/bench_resolver]
set -euo pipefail

BENCH=${1:-build/bench/bench_resolver}
[ "$(id -u)" = 0 ] || { echo "needs root" >&2; exit 2; }
[ -x "$BENCH" ] || { echo "no benchmark executable at $BENCH" >&2; exit 2; }
for tool in dnsmasq dnsdist dig; do
  command -v "$tool" >/dev/null || { echo "needs $tool (scripts/setup installs it)" >&2; exit 2; }
done
BENCH=$(readlink -f "$BENCH")
NS=zqres$$
cleanup() { ip netns del "$NS" 2>/dev/null || true; }
trap cleanup EXIT
ip netns add "$NS"
ip -n "$NS" link set lo up
ip -n "$NS" addr add 198.18.5.2/32 dev lo
ip netns exec "$NS" "$BENCH" --benchmark_counters_tabular=true
