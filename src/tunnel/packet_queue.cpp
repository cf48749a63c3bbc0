/*
 * A bounded FIFO of owned packet copies. push_back trims expired entries from the front before it
 * checks capacity, pop_front discards expired entries until it finds one to return, and push_front
 * puts a popped entry back at the head. Entries expire only when a max age is set.
 */
#include "tunnel/packet_queue.h"

namespace zq::tunnel {

bool PacketQueue::expired(const Entry& e, BootTime now) const {
  // An entry stamped after now (a caller clock that stepped) is kept.
  return max_age_ && now > e.queued_at && (now - e.queued_at) > *max_age_;
}

bool PacketQueue::push_back(std::span<const uint8_t> packet, BootTime now) {
  while (!entries_.empty() && expired(entries_.front(), now)) entries_.pop_front();
  if (entries_.size() >= kCapacity) return false;
  // The bytes are copied, so the queue owns them after the caller's span is gone.
  entries_.push_back(Entry{std::vector<uint8_t>(packet.begin(), packet.end()), now});
  return true;
}

bool PacketQueue::push_front(Entry entry) {
  if (entries_.size() >= kCapacity) return false;
  entries_.push_front(std::move(entry));
  return true;
}

std::optional<PacketQueue::Entry> PacketQueue::pop_front(BootTime now) {
  while (!entries_.empty()) {
    Entry e = std::move(entries_.front());
    entries_.pop_front();
    if (!expired(e, now)) return e;
  }
  return std::nullopt;
}

}  // namespace zq::tunnel
