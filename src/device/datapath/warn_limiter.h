// Per-packet warnings of the data path, held to one line per key and interval: a peer that
// sends a stream of packets the device must refuse would otherwise write a line for each (a
// client spoofing its inner source wrote tens of megabytes in seconds). The first warning of a
// key is written; later ones within kWarnInterval are counted instead, and the next line
// written for the key carries that count.
//
// Bounded: 64 sets of 4 keys; a new key takes a free place in its set or the one written to
// longest ago (whose count is lost with it). Thread-safe; the lock is taken only on a path that
// warns, never for a packet that passes.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "base/clock.h"

namespace zq::device {

// The data path's warnings, each limited apart.
enum class WarnSite : uint8_t {
  ChainSourceRejected = 1,
  ChainNextHopMissing = 2,
  EncapsulateError = 3,
  NoEndpoint = 4,
};

class WarnLimiter {
 public:
  static constexpr Nanos kWarnInterval = std::chrono::seconds(10);
  static constexpr size_t kSets = 64;
  static constexpr size_t kWays = 4;

  // nullopt: stay quiet (counted). Otherwise write the line, with the number of warnings of
  // this key left out since its last line.
  std::optional<uint64_t> admit(WarnSite site, uint64_t key, BootTime now);

 private:
  struct Entry {
    bool used = false;
    WarnSite site{};
    uint64_t key = 0;
    BootTime written{};
    uint64_t left_out = 0;
  };
  std::mutex mu_;
  std::array<std::array<Entry, kWays>, kSets> sets_{};
};

// The key of a per-peer warning.
inline uint64_t warn_key(const void* p) { return reinterpret_cast<uintptr_t>(p); }

}  // namespace zq::device
