# shellcheck shell=bash
# Network namespaces, veth links and background processes for the whole-tunnel scripts
# (scripts/demo, bench/tunnel_throughput).
#
# Everything made through these helpers is recorded and removed again by nsl_cleanup, which
# nsl_init installs as the EXIT trap; SIGINT, SIGTERM and SIGHUP end the script through it too,
# so a failing step or a Ctrl-C leaves no namespace, link, process or socket file behind.
# Names carry the script's pid and a counter, so two runs side by side never meet.
#
# Source it, then call nsl_init <short prefix> before anything else.

NSL_PREFIX=zq
NSL_SEQ=0
NSL_NAMESPACES=()
NSL_PIDS=()
NSL_FILES=()
NSL_ROOT_LINKS=()
NSL_CLEANED=0
NSL_LAST_PID=
NSL_NAME=

nsl_init() { # <prefix: 1 to 3 lowercase letters>
  NSL_PREFIX=$1
  trap nsl_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP
}

nsl_say() { printf '%s\n' "$*"; }
nsl_warn() { printf '%s\n' "$*" >&2; }

# Ends the script with a clear message; the EXIT trap cleans up.
nsl_die() {
  nsl_warn "$*"
  exit 1
}

nsl_require_root() {
  [ "$(id -u)" -eq 0 ] || nsl_die "$1: must run as root (it creates network namespaces)"
}

nsl_require_tools() { # <script name> <tool>...
  local who=$1 t missing=()
  shift
  for t in "$@"; do
    command -v "$t" >/dev/null 2>&1 || missing+=("$t")
  done
  [ ${#missing[@]} -eq 0 ] || nsl_die "$who: missing ${missing[*]} (./scripts/setup installs them)"
}

# A fresh unique name in NSL_NAME: <prefix><pid><role><n>, n counting the names of this run.
# Interface names stay within the kernel's 15 characters for prefixes of up to 3 letters.
nsl_unique() { # <role letter>
  NSL_SEQ=$((NSL_SEQ + 1))
  NSL_NAME="${NSL_PREFIX}$$$1${NSL_SEQ}"
}

# A private temporary directory (mode 0700), removed at cleanup. Path in NSL_NAME.
nsl_tmpdir() {
  NSL_NAME=$(mktemp -d "${TMPDIR:-/tmp}/${NSL_PREFIX}.$$.XXXXXX") || nsl_die "cannot create a temporary directory"
  NSL_FILES+=("$NSL_NAME")
}

# Records a file or directory to remove at cleanup.
nsl_remove_later() { NSL_FILES+=("$1"); }

# Creates a network namespace with its loopback up. Name in NSL_NAME.
nsl_netns_add() { # <role letter>
  nsl_unique "$1"
  local ns="${NSL_NAME}"
  ip netns add "$ns" || nsl_die "cannot create network namespace $ns"
  NSL_NAMESPACES+=("$ns")
  ip -n "$ns" link set lo up || nsl_die "cannot bring loopback up in $ns"
  NSL_NAME=$ns
}

# Joins two namespaces with a veth pair carrying the given addresses (CIDR form) and an MTU of
# 1500. The pair is created straight inside the namespaces, so it goes when they go.
nsl_veth() { # <ns a> <cidr a> <ns b> <cidr b>
  local ns_a=$1 cidr_a=$2 ns_b=$3 cidr_b=$4 va vb
  nsl_unique v
  va="${NSL_NAME}a"
  vb="${NSL_NAME}b"
  NSL_ROOT_LINKS+=("$va")
  ip link add "$va" netns "$ns_a" type veth peer name "$vb" netns "$ns_b" ||
    nsl_die "cannot create veth pair $va/$vb"
  ip -n "$ns_a" addr add "$cidr_a" dev "$va" || nsl_die "cannot address $va in $ns_a"
  ip -n "$ns_b" addr add "$cidr_b" dev "$vb" || nsl_die "cannot address $vb in $ns_b"
  ip -n "$ns_a" link set "$va" up || nsl_die "cannot bring $va up"
  ip -n "$ns_b" link set "$vb" up || nsl_die "cannot bring $vb up"
}

# Starts a command inside a namespace in the background with both output streams in a log file.
# Its pid (`ip netns exec` replaces itself with the command) is in NSL_LAST_PID and is stopped at
# cleanup. Extra environment goes before the command as NAME=value words.
nsl_spawn() { # <ns> <log file> [NAME=value...] <command> [args...]
  local ns=$1 log=$2
  shift 2
  local envs=()
  while [ $# -gt 0 ] && [[ $1 == [A-Za-z_]*=* ]]; do
    envs+=("$1")
    shift
  done
  if [ ${#envs[@]} -gt 0 ]; then
    env "${envs[@]}" ip netns exec "$ns" "$@" >"$log" 2>&1 </dev/null &
  else
    ip netns exec "$ns" "$@" >"$log" 2>&1 </dev/null &
  fi
  NSL_LAST_PID=$!
  NSL_PIDS+=("$NSL_LAST_PID")
}

# True while the pid is a live child of this script (never a stranger that reused the pid).
nsl_alive() { # <pid>
  local pid=$1 ppid state
  [ -r "/proc/$pid/status" ] || return 1
  ppid=$(awk '/^PPid:/ {print $2}' "/proc/$pid/status" 2>/dev/null) || return 1
  state=$(awk '/^State:/ {print $2}' "/proc/$pid/status" 2>/dev/null) || return 1
  [ "$ppid" = "$$" ] && [ "$state" != "Z" ]
}

# Stops one process this script started: SIGTERM, up to 5 s to go, then SIGKILL.
nsl_stop() { # <pid>
  local pid=$1 end=$((SECONDS + 5))
  nsl_alive "$pid" || { wait "$pid" 2>/dev/null; return 0; }
  kill -TERM "$pid" 2>/dev/null
  while nsl_alive "$pid" && [ "$SECONDS" -lt "$end" ]; do
    sleep 0.1
  done
  if nsl_alive "$pid"; then
    kill -KILL "$pid" 2>/dev/null
  fi
  wait "$pid" 2>/dev/null
  return 0
}

# Polls a command every 0.1 s until it succeeds or the time is up (measured by the clock, so a
# slow command does not stretch the wait).
nsl_wait_for() { # <seconds> <command> [args...]
  local end=$((SECONDS + $1))
  shift
  while [ "$SECONDS" -lt "$end" ]; do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  "$@" >/dev/null 2>&1
}

# True when something in the namespace listens on the TCP port.
nsl_tcp_listening() { # <ns> <port>
  # Output is taken whole before it is matched: with pipefail, a grep -q that stops reading
  # early makes the writer die of SIGPIPE and the whole test fail at random.
  local out
  out=$(ip netns exec "$1" ss -Hltn "sport = :$2" 2>/dev/null) || return 1
  [ -n "$out" ]
}

# True when the interface in the namespace is up and carries the address (no prefix).
nsl_iface_has_addr() { # <ns> <iface> <address>
  local addrs link
  addrs=$(ip -n "$1" -o addr show dev "$2" 2>/dev/null) || return 1
  link=$(ip -n "$1" link show dev "$2" 2>/dev/null) || return 1
  grep -qF " $3/" <<<"$addrs" && grep -q '[<,]UP[,>]' <<<"$link"
}

# User plus system CPU time of a process in clock ticks (fields 14 and 15 of its stat line,
# counted after the command name, which may hold blanks). Empty when it is gone.
nsl_cpu_ticks() { # <pid>
  local line
  line=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  line=${line##*) }
  # shellcheck disable=SC2086 # split into the fields after the name on purpose
  set -- $line
  [ $# -ge 13 ] && echo $((${12} + ${13}))
}

# Context switches of a process so far, voluntary and not, summed over its threads: how often
# its threads slept and were woken. Empty when it is gone.
nsl_ctx_switches() { # <pid>
  cat /proc/"$1"/task/*/status 2>/dev/null |
    awk '/^(voluntary|nonvoluntary)_ctxt_switches:/ { n += $2; seen = 1 } END { if (seen) print n }'
}

# Peak resident memory of a process in KiB (VmHWM). Empty when it is gone.
nsl_hwm_kib() { # <pid>
  awk '/^VmHWM:/ {print $2}' "/proc/$1/status" 2>/dev/null
}

# Average round-trip time in ms of <count> pings from a namespace, 10 ms apart. Empty when no
# reply came back.
nsl_ping_avg_ms() { # <ns> <address> <count>
  ip netns exec "$1" ping -n -q -c "$3" -i 0.01 -W 1 "$2" 2>/dev/null |
    awk -F'/' '/^(rtt|round-trip)/ {print $5}'
}

# Figures from one iperf3 JSON report, as "<rate> <bytes>": the rate in bit/s for TCP, or in
# datagrams delivered per second for UDP (give the payload length). Fails with the reason on
# stderr when the report holds an error or nothing arrived.
nsl_iperf_figures() { # <json file> <udp payload length, 0 for tcp>
  /usr/bin/python3 - "$1" "$2" <<'PY'
import json, sys
try:
    with open(sys.argv[1]) as f:
        doc = json.load(f)
except (OSError, ValueError) as e:
    sys.exit("no iperf3 report: %s" % e)
if doc.get("error"):
    sys.exit(doc["error"])
got = doc.get("end", {}).get("sum_received", {})
size = int(sys.argv[2])
secs = float(got.get("seconds") or 0)
nbytes = int(got.get("bytes") or 0)
if secs <= 0 or nbytes <= 0:
    sys.exit("nothing arrived")
rate = nbytes / size / secs if size else float(got["bits_per_second"])
print("%.6f %d" % (rate, nbytes))
PY
}

nsl_cleanup() {
  local rc=$? pid ns f l
  [ "$NSL_CLEANED" -eq 1 ] && return "$rc"
  NSL_CLEANED=1
  set +e
  trap '' INT TERM HUP
  for pid in "${NSL_PIDS[@]}"; do
    nsl_stop "$pid"
  done
  for ns in "${NSL_NAMESPACES[@]}"; do
    # Anything still inside a namespace of ours was started by this script (a daemon that
    # forked away from its recorded pid): stop it by its pid before the namespace goes.
    for pid in $(ip netns pids "$ns" 2>/dev/null); do
      kill -KILL "$pid" 2>/dev/null
    done
    ip netns del "$ns" 2>/dev/null
  done
  for l in "${NSL_ROOT_LINKS[@]}"; do
    # Only present when creating the pair failed half-way in this namespace.
    ip link show dev "$l" >/dev/null 2>&1 && ip link del dev "$l" 2>/dev/null
  done
  for f in "${NSL_FILES[@]}"; do
    rm -rf -- "$f"
  done
  return "$rc"
}
