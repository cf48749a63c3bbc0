#!/bin/bash
# What an idle router agent costs: CPU seconds per 100 turns and resident memory of a linked
# `zq up` with no session (its loop turns every 5 s when nothing wakes it), beside the same
# figures of the idle `zq run` that the bed keeps as its exit, measured over the same window.
# Runs the agent bed (tests/e2e/bed.py) in mount and network namespaces of its own; the agent
# is linked through `zq ctl link_commit` against the fake control plane.
# Needs root and a build with tests (zq-testsvc). Usage: bench/agent_idle.sh [build dir] [seconds]
set -euo pipefail

BUILD=$(readlink -f "${1:-build}")
WINDOW=${2:-60}
SOURCE=$(cd "$(dirname "$0")/.." && pwd)
TESTSVC=$BUILD/zq-testsvc
[ "$(id -u)" = 0 ] || { echo "needs root" >&2; exit 2; }
[ -x "$TESTSVC" ] || { echo "no zq-testsvc in $BUILD (build with tests)" >&2; exit 2; }

# Namespaces of our own first, so that the bed's names and sockets meet nobody else's.
if [ "${ZQ_AGENT_IDLE_INNER:-0}" != 1 ]; then
  exec unshare --mount --net --propagation private env ZQ_AGENT_IDLE_INNER=1 bash -c \
    'mount -t tmpfs none /run/netns 2>/dev/null || { mkdir -p /run/netns && mount -t tmpfs none /run/netns; }
     mkdir -p /run/quorvelle && mount -t tmpfs none /run/quorvelle && ip link set lo up &&
     exec "$0" "$@"' "$0" "$@"
fi

ID=a12idle$$
IFACE=a12i0
WORK=$(mktemp -d /tmp/zq-agent-idle.XXXXXX)
BED="env ZQ_BUILD_DIR=$BUILD ZQ_TESTSVC_BINARY=$TESTSVC /usr/bin/python3 $SOURCE/tests/e2e/bed.py"
AGENT=
cleanup() {
  [ -n "$AGENT" ] && kill "$AGENT" 2>/dev/null && wait "$AGENT" 2>/dev/null
  $BED down "$ID" >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT

$BED up "$ID" >"$WORK/bed.log" 2>&1 || { cat "$WORK/bed.log" >&2; exit 1; }
RTR=zqt$ID-rtr
EXITNS=zqt$ID-exit

wait_for() {  # file text seconds
  local end=$((SECONDS + $3))
  until grep -qF "$2" "$1" 2>/dev/null; do
    [ $SECONDS -lt $end ] || { echo "timed out waiting for '$2' in $1" >&2; tail -20 "$1" >&2; exit 1; }
    sleep 0.2
  done
}

ip netns exec "$RTR" "$TESTSVC" up --iface "$IFACE" --state "$WORK/state" --run-dir "$WORK/run" \
  --ctl --http-port 0 --pair on-demand --api https://api.zq.test >"$WORK/agent.log" 2>&1 &
AGENT=$!
wait_for "$WORK/agent.log" "first account query" 120
echo '{"account":"0123456789abcdef0123456789abcdef"}' |
  ip netns exec "$RTR" "$TESTSVC" ctl --iface "$IFACE" link_commit - >/dev/null
wait_for "$WORK/agent.log" "Quorvelle: linked to" 60

RUN=
for pid in $(ip netns pids "$EXITNS"); do
  if [ "$(cat /proc/"$pid"/comm 2>/dev/null)" = zq-testsvc ]; then RUN=$pid; fi
done
[ -n "$RUN" ] || { echo "the bed's exit runs no zq-testsvc" >&2; exit 1; }

ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# Let the link settle (the first linked turns ask /v1/me at once), then measure.
sleep 10
a0=$(cpu_ticks "$AGENT"); r0=$(cpu_ticks "$RUN"); t0=$(date +%s.%N)
sleep "$WINDOW"
a1=$(cpu_ticks "$AGENT"); r1=$(cpu_ticks "$RUN"); t1=$(date +%s.%N)

awk -v a="$((a1 - a0))" -v r="$((r1 - r0))" -v hz="$ticks" -v t0="$t0" -v t1="$t1" \
  -v arss="$(rss_kib "$AGENT")" -v rrss="$(rss_kib "$RUN")" 'BEGIN {
  wall = t1 - t0; turns = wall / 5
  printf "window %.1f s (%.1f idle turns, 5 s apart)\n", wall, turns
  printf "%-28s %22s %10s\n", "", "CPU s per 100 turns", "RSS MiB"
  printf "%-28s %22.4f %10.1f\n", "zq up (linked, no session)", a / hz / turns * 100, arss / 1024
  printf "%-28s %22.4f %10.1f\n", "zq run (idle exit peer)", r / hz / turns * 100, rrss / 1024
  if (r > 0) printf "CPU ratio up/run: %.2f\n", a / r
  printf "RSS ratio up/run: %.2f\n", arss / rrss
}'
