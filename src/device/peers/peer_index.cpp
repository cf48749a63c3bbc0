/*
 * Hands out 24-bit peer indexes from a shift-register walk, XORing each state with a random mask,
 * and keeps the peers in a power-of-two slot table at index & mask. The generator asks the table
 * which slots are taken, so each index it returns lands on a free slot. The table grows before a
 * creation, and growth never makes two occupants collide, so that slot stays free at insert.
 */
#include "device/peers/peer_index.h"

#include "base/random.h"

namespace zq::device {

namespace {

// Example: 0x1000000 masks to 0 and becomes 1.
uint32_t valid_24(uint32_t v) {
  v &= kPeerIndexMask;
  return v == 0 ? 1 : v;
}

uint32_t random_nonzero_24() {
  for (;;) {
    uint32_t v = random_u32() & kPeerIndexMask;
    if (v != 0) return v;
  }
}

}  // namespace

IndexGenerator::IndexGenerator(uint32_t start, uint32_t mask)
    : start_(valid_24(start)), current_(start_), mask_(valid_24(mask)) {}

IndexGenerator IndexGenerator::random() {
  uint32_t start = random_nonzero_24();
  uint32_t mask = random_nonzero_24();
  return IndexGenerator(start, mask);
}

std::optional<uint32_t> IndexGenerator::next(
    uint32_t table_mask, const std::function<bool(uint32_t slot)>& slot_occupied) {
  if (exhausted_) return std::nullopt;
  uint32_t s = current_;
  for (;;) {
    uint32_t following = step(s);
    if (following == start_) {
      // Every state has been used; stay refused rather than hand out an index twice.
      exhausted_ = true;
      current_ = following;
      return std::nullopt;
    }
    // States map one-to-one to candidates, so distinct states give distinct indexes; a state whose
    // slot is occupied is still consumed.
    uint32_t candidate = ((s - 1) ^ mask_) & kPeerIndexMask;
    uint32_t slot = candidate & table_mask;
    s = following;
    if (slot_occupied(slot)) continue;
    current_ = s;
    return candidate;
  }
}

void PeerIndexTable::grow_if_needed() {
  // Example: 64 slots holding 31 peers are kept (64 ≥ 64); at 32 peers they double to 128.
  if (slots_.size() >= 2 * occupied_ + 2) return;
  std::vector<Slot> bigger(slots_.size() * 2);
  const uint32_t new_mask = static_cast<uint32_t>(bigger.size() - 1);
  for (auto& s : slots_) {
    if (!s.peer) continue;
    // Each occupant keeps its old slot's low bits under the larger mask, so two occupants never
    // meet in one new slot.
    bigger[s.index & new_mask] = std::move(s);
  }
  slots_ = std::move(bigger);
}

void PeerIndexTable::insert(uint32_t index, std::shared_ptr<Peer> peer) {
  Slot& s = slots_[index & mask()];
  if (!s.peer) ++occupied_;
  s.index = index;
  s.peer = std::move(peer);
}

bool PeerIndexTable::erase(uint32_t index) {
  Slot& s = slots_[index & mask()];
  if (!s.peer || s.index != index) return false;
  s.peer.reset();
  s.index = 0;
  --occupied_;
  return true;
}

void PeerIndexTable::clear() {
  for (auto& s : slots_) {
    s.peer.reset();
    s.index = 0;
  }
  occupied_ = 0;
}

std::shared_ptr<Peer> PeerIndexTable::find(uint32_t peer_index) const {
  const Slot& s = slots_[peer_index & mask()];
  if (!s.peer || s.index != peer_index) return nullptr;
  return s.peer;
}

void PeerIndexTable::for_each(
    const std::function<void(uint32_t, const std::shared_ptr<Peer>&)>& f) const {
  for (const auto& s : slots_)
    if (s.peer) f(s.index, s.peer);
}

}  // namespace zq::device
