// Peer indexes: the 24-bit number that names a peer inside the device, the generator that hands
// them out, and the index table through which a received receiver index finds its peer.
//
// A tunnel's local index is the peer index shifted left by 8 (the low byte counts handshake
// messages), so a receiver index r names the peer at table slot (r >> 8) & mask, and only when
// that slot stores exactly r >> 8.
//
// The table is changed only while the device is held exclusively; readers (workers holding the
// read side) look it up without a lock of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace zq::device {

class Peer;

inline constexpr uint32_t kPeerIndexBits = 24;
inline constexpr uint32_t kPeerIndexMask = (1u << kPeerIndexBits) - 1;

// A 24-bit Galois shift register (taps 0xD80000) that walks every non-zero state once. Each
// creation consumes at least one state, recreations included; it never goes back. Once the walk
// returns to its start the device can create no more peers: every later request is refused
// (the device and its peers keep running).
class IndexGenerator {
 public:
  // start and mask: non-zero 24-bit values (a zero or wider value is coerced to a valid one).
  IndexGenerator(uint32_t start, uint32_t mask);
  // Both values drawn from the random source, each drawn again until it is non-zero.
  static IndexGenerator random();

  // The next index whose table slot (candidate & table_mask) is free, or nothing when the
  // generator is used up ("Too many peers created").
  std::optional<uint32_t> next(uint32_t table_mask,
                               const std::function<bool(uint32_t slot)>& slot_occupied);

  bool exhausted() const { return exhausted_; }
  uint32_t start() const { return start_; }
  uint32_t current() const { return current_; }
  uint32_t mask() const { return mask_; }

  // One step of the shift register.
  static uint32_t step(uint32_t s) { return (s >> 1) ^ ((s & 1) ? 0xD80000u : 0u); }

 private:
  uint32_t start_;
  uint32_t current_;
  uint32_t mask_;
  bool exhausted_ = false;
};

// Power-of-two array of slots {index, peer}. Starts with 64 slots.
class PeerIndexTable {
 public:
  static constexpr size_t kInitialSlots = 64;

  PeerIndexTable() : slots_(kInitialSlots) {}

  size_t length() const { return slots_.size(); }
  uint32_t mask() const { return static_cast<uint32_t>(slots_.size() - 1); }
  size_t occupied() const { return occupied_; }
  bool slot_occupied(uint32_t slot) const { return slots_[slot & mask()].peer != nullptr; }

  // Before a creation: when the length is below 2 × occupied + 2 the table doubles and every
  // occupied slot moves to (index & new mask).
  void grow_if_needed();

  // Stores the peer at slot (index & mask); an earlier occupant (which cannot exist when the
  // generator chose the index) is dropped.
  void insert(uint32_t index, std::shared_ptr<Peer> peer);
  // Empties slot (index & mask) when it holds exactly this index.
  bool erase(uint32_t index);
  // Every slot emptied; the length stays.
  void clear();

  // The peer whose index is `peer_index` (a slot holding another index counts as empty).
  std::shared_ptr<Peer> find(uint32_t peer_index) const;
  // The peer named by a received receiver index: slot (r >> 8) & mask.
  std::shared_ptr<Peer> find_receiver(uint32_t receiver_index) const {
    return find(receiver_index >> 8);
  }

  // Every occupied slot in slot order.
  void for_each(const std::function<void(uint32_t index, const std::shared_ptr<Peer>&)>& f) const;

 private:
  struct Slot {
    uint32_t index = 0;
    std::shared_ptr<Peer> peer;
  };
  std::vector<Slot> slots_;
  size_t occupied_ = 0;
};

}  // namespace zq::device
