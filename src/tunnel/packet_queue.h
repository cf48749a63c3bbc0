// Packets waiting for a usable session: a FIFO of at most 256 owned copies with the time each
// was queued. When full, a new packet is dropped (older packets win).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "base/clock.h"

namespace zq::tunnel {

class PacketQueue {
 public:
  static constexpr size_t kCapacity = 256;

  struct Entry {
    std::vector<uint8_t> packet;
    BootTime queued_at;
  };

  // None for session peers; mesh peers drop packets older than this.
  void set_max_age(std::optional<Nanos> age) { max_age_ = age; }

  // Drops expired entries from the front, then appends a copy unless the queue is full.
  // Returns whether the packet was kept.
  bool push_back(std::span<const uint8_t> packet, BootTime now);
  // Puts an entry taken by pop_front back where it was; dropped when the queue is full.
  bool push_front(Entry entry);
  // The oldest entry that is not older than the max age (older ones are dropped on the way).
  std::optional<Entry> pop_front(BootTime now);

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }

 private:
  bool expired(const Entry& e, BootTime now) const;

  std::deque<Entry> entries_;
  std::optional<Nanos> max_age_;
};

}  // namespace zq::tunnel
