/*
 * Keeps the exit's per-(chain, client) counters behind one mutex. A client packet creates or
 * refreshes an entry, while a reply only refreshes an existing one. The periodic tick drops idle
 * entries and copies out the ones due for a report. Ages are counted in whole seconds of boot
 * time, and each report period is shortened by a jitter drawn from a shared random state.
 */
#include "device/record/exit_ledger.h"

#include "base/saturating.h"
#include "base/xorshift.h"

namespace zq::device {

namespace {

constexpr int64_t kNsPerSecond = 1'000'000'000;

}  // namespace

size_t ExitLedgerKeyHash::operator()(const ExitLedgerKey& k) const noexcept {
  // Mixes the chain id and the address family into the starting value, then folds in every address
  // byte by xor and multiply. Equal bytes as IPv4 and as IPv6 therefore hash apart.
  uint64_t h = 1469598103934665603ULL ^ k.chain_id ^ (k.client.v6 ? 0x100000000ULL : 0);
  for (uint8_t b : k.client.bytes) h = (h ^ b) * 1099511628211ULL;
  return static_cast<size_t>(h);
}

int64_t whole_seconds_between(BootTime then, BootTime now) {
  const int64_t d = (now - then).count();
  // Truncates: a span of 1.9 s gives 1, and a negative span gives 0.
  return d <= 0 ? 0 : d / kNsPerSecond;
}

int64_t exit_ledger_jitter_ns(uint64_t drawn, int64_t period_s) {
  const int64_t jitter = static_cast<int64_t>(drawn >> 32);
  const int64_t bound = period_s * 500'000'000;
  // With a period of 5 s the bound is 2,500,000,000 ns. A draw whose high half is 3,000,000,000
  // gives 500,000,000, so the entry is due after 4.5 s. With 60 s the bound exceeds any 32-bit
  // value, so the draw is used as it is.
  return jitter >= bound ? jitter % bound : jitter;
}

bool ExitLedgerTable::record_from_client(const ExitLedgerKey& key, uint64_t len, BootTime now) {
  std::lock_guard g(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    // Eviction runs only when a new key meets a full table; keys that already have an entry are
    // always counted.
    if (entries_.size() >= kMaxEntries) {
      std::erase_if(entries_, [now](const auto& kv) {
        return whole_seconds_between(kv.second.last_seen, now) >= kIdleSeconds;
      });
      if (entries_.size() >= kMaxEntries) return false;
    }
    it = entries_.emplace(key, ExitLedgerEntry{}).first;
  }
  ExitLedgerEntry& e = it->second;
  e.last_seen = now;
  e.packets_from_client = sat_add(e.packets_from_client, 1);
  e.bytes_from_client = sat_add(e.bytes_from_client, len);
  return true;
}

bool ExitLedgerTable::record_to_client(const ExitLedgerKey& key, uint64_t len, BootTime now) {
  std::lock_guard g(mu_);
  auto it = entries_.find(key);
  // A reply never creates an entry.
  if (it == entries_.end()) return false;
  ExitLedgerEntry& e = it->second;
  e.last_seen = now;
  e.packets_to_client = sat_add(e.packets_to_client, 1);
  e.bytes_to_client = sat_add(e.bytes_to_client, len);
  return true;
}

std::vector<ExitLedgerReport> ExitLedgerTable::tick(BootTime now, uint64_t& random_state,
                                                    SpinLock& random_lock, bool egress_ok) {
  std::vector<ExitLedgerReport> due;
  std::lock_guard g(mu_);
  std::erase_if(entries_, [now](const auto& kv) {
    // This is the same idle limit as in record_from_client's eviction: more than 299 whole seconds
    // means at least 300.
    return whole_seconds_between(kv.second.last_seen, now) > kIdleSeconds - 1;
  });
  const uint8_t flags = static_cast<uint8_t>(4 + (egress_ok ? 1 : 0));
  // Taken after mu_ and held for the whole loop. One draw is made for every remaining entry,
  // whether it is due or not.
  std::lock_guard r(random_lock);
  for (auto& [key, e] : entries_) {
    const int64_t period = whole_seconds_between(e.last_seen, now) < 30 ? 5 : 60;
    const int64_t jitter = exit_ledger_jitter_ns(xorshift_next(random_state), period);
    const bool is_due =
        !e.last_report || (now - *e.last_report).count() >= period * kNsPerSecond - jitter;
    if (!is_due) continue;
    e.last_report = now;
    due.push_back(ExitLedgerReport{key, e, flags});
  }
  return due;
}

size_t ExitLedgerTable::size() const {
  std::lock_guard g(mu_);
  return entries_.size();
}

std::optional<ExitLedgerEntry> ExitLedgerTable::find(const ExitLedgerKey& key) const {
  std::lock_guard g(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

}  // namespace zq::device
