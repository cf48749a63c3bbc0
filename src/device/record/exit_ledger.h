// What an exit keeps about the clients whose traffic it carries out of a chain: one entry per
// (chain, client address) with what came from and went to the client, reported back to the
// client through the chain every few seconds. The table is bounded: a chain's clients are many
// addresses an outsider can make up, so at most 8,192 entries exist and only idle ones make
// room; a client that finds the table full is still forwarded, only not counted.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/ip_address.h"
#include "device/runtime/spin_lock.h"

namespace zq::device {

struct ExitLedgerKey {
  uint32_t chain_id = 0;
  IpAddress client;
  bool operator==(const ExitLedgerKey&) const = default;
};

struct ExitLedgerKeyHash {
  size_t operator()(const ExitLedgerKey& k) const noexcept;
};

struct ExitLedgerEntry {
  uint64_t packets_from_client = 0;
  uint64_t bytes_from_client = 0;
  uint64_t packets_to_client = 0;
  uint64_t bytes_to_client = 0;
  BootTime last_seen{};
  std::optional<BootTime> last_report;
};

// An entry due for a report, copied out of the table, with the flag byte of its ledger.
struct ExitLedgerReport {
  ExitLedgerKey key;
  ExitLedgerEntry entry;
  uint8_t flags = 0;
};

class ExitLedgerTable {
 public:
  static constexpr size_t kMaxEntries = 8192;
  static constexpr int64_t kIdleSeconds = 300;

  // A packet of `len` bytes from the client: found or created (when full, idle entries are
  // evicted first; still full, nothing is recorded). Returns whether it was recorded.
  bool record_from_client(const ExitLedgerKey& key, uint64_t len, BootTime now);
  // A reply of `len` bytes to a known client. Returns whether the client has an entry.
  bool record_to_client(const ExitLedgerKey& key, uint64_t len, BootTime now);

  // The tick: forgets entries unseen for more than 299 whole seconds, then picks the entries
  // due for a report (period 5 s while seen in the last 30 s, else 60 s, less a jitter drawn
  // from `random_state` under `random_lock`), marks them reported at `now` and returns copies.
  // `egress_ok` sets bit 0 of the flag byte (the role bits say "exit ledger").
  std::vector<ExitLedgerReport> tick(BootTime now, uint64_t& random_state, SpinLock& random_lock,
                                     bool egress_ok);

  size_t size() const;
  std::optional<ExitLedgerEntry> find(const ExitLedgerKey& key) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<ExitLedgerKey, ExitLedgerEntry, ExitLedgerKeyHash> entries_;
};

// Whole seconds from `then` to `now` (0 when `then` is later).
int64_t whole_seconds_between(BootTime then, BootTime now);

// The jitter an entry's report period loses: the new state's high 32 bits as nanoseconds,
// reduced modulo period x 500,000,000 when at least that (so below half the period).
int64_t exit_ledger_jitter_ns(uint64_t drawn, int64_t period_s);

// Counts how busy the exit is with client traffic that got no reply: raised per accepted client
// packet, cleared by every reply the exit sends back. Below 200 the exit's egress counts as
// working.
class ChainIdleMarker {
 public:
  static constexpr uint64_t kEgressLimit = 200;
  void bump() {
    std::lock_guard g(lock_);
    if (value_ != UINT64_MAX) ++value_;
  }
  void reset() {
    std::lock_guard g(lock_);
    value_ = 0;
  }
  uint64_t value() const {
    std::lock_guard g(lock_);
    return value_;
  }
  bool egress_ok() const { return value() < kEgressLimit; }

 private:
  mutable SpinLock lock_;
  uint64_t value_ = 0;
};

}  // namespace zq::device
