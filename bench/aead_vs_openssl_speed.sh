#!/usr/bin/env bash
# Runs the ChaCha20-Poly1305 benchmark (bench_crypto_aead) and `openssl speed -evp
# chacha20-poly1305` in the same run, on 64-, 512- and 1420-byte packets, and prints the
# project's wrapper and libsodium as a ratio to openssl speed's figure for the same size.
#
# Usage: bench/aead_vs_openssl_speed.sh [build directory]   (default: build)
# openssl speed streams one long message through a single context, without a per-packet nonce,
# associated data or tag, so it is the ceiling a per-packet seal can approach.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
bin="$build/bench/bench_crypto_aead"
[ -x "$bin" ] || bin="$build/bench_crypto_aead"
if [ ! -x "$bin" ]; then
  echo "bench_crypto_aead not found under $build; build it first:" >&2
  echo "  cmake --build $build --target bench_crypto_aead" >&2
  exit 1
fi
py=/usr/bin/python3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

sizes=(64 512 1420)
"$bin" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  --benchmark_format=json >"$tmp/bench.json" 2>/dev/null

for s in "${sizes[@]}"; do
  # Machine-readable line "+F:<n>:ChaCha20-Poly1305:<bytes per second>".
  openssl speed -evp chacha20-poly1305 -bytes "$s" -seconds 2 -mr 2>/dev/null |
    awk -F: -v s="$s" '/^\+F:/ {print s, $4}' >>"$tmp/speed.txt"
done

"$py" - "$tmp/bench.json" "$tmp/speed.txt" <<'PY'
import json, sys
bench = json.load(open(sys.argv[1]))
rates = {}
for b in bench["benchmarks"]:
    if b.get("aggregate_name") != "median":
        continue
    name, size = b["run_name"].split("/")
    rates[(name, int(size))] = b["bytes_per_second"]
speed = {}
for line in open(sys.argv[2]):
    size, bps = line.split()
    speed[int(size)] = float(bps)

def mb(x):
    return f"{x / 1e6:8.0f} MB/s"

print(f"{'packet':>7} | {'openssl speed':>13} | {'wrapper seal':>13} | {'ratio':>5} | "
      f"{'wrapper open':>13} | {'ratio':>5} | {'sodium seal':>13} | {'ratio':>5} | "
      f"{'sodium open':>13} | {'ratio':>5}")
print("-" * 124)
for size in sorted(speed):
    ref = speed[size]
    cells = [f"{size:>5} B", f"{mb(ref):>13}"]
    for name in ("WrapperSeal", "WrapperOpen", "SodiumSeal", "SodiumOpen"):
        r = rates.get((name, size))
        cells += [f"{mb(r):>13}" if r else f"{'-':>13}", f"{r / ref:5.2f}" if r else f"{'-':>5}"]
    print(" | ".join(cells))
print("ratio = figure / openssl speed for the same packet size (median of 3 runs)")
PY
