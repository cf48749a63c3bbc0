/*
 * Derives a mask key by hashing a fixed label with a public key, turns a 16-byte sample into a
 * 16-byte mask with HChaCha20, and XORs that mask over a datagram's first 16 bytes. RecentMaskKeys
 * keeps at most four recorded keys under a read-write lock. record takes the exclusive lock to
 * pick and overwrite a slot. recent takes the shared lock and copies out the keys that are still
 * young enough.
 */
#include "tunnel/header_mask.h"

#include <mutex>

#include "tunnel/labels.h"

namespace zq::tunnel {

Key header_mask_key(const Key& public_key) {
  return crypto::blake2s_256({labels::bytes(labels::kHeaderMask), public_key});
}

Mask16 mask_from_sample(const Key& key, std::span<const uint8_t, 16> sample) {
  std::array<uint8_t, 16> input;
  std::copy(sample.begin(), sample.end(), input.begin());
  // HChaCha20 yields 32 bytes and only the first 16 become the mask. The whole output is wiped
  // before returning, so no key-derived bytes stay on the stack.
  Key out = crypto::hchacha20(key, input);
  Mask16 mask;
  std::copy(out.begin(), out.begin() + 16, mask.begin());
  crypto::wipe(out.data(), out.size());
  return mask;
}

void mask_header(const Key& key, std::span<uint8_t> datagram) {
  // The sample lies at bytes 16..32, so a datagram needs at least 32 bytes. A 31-byte datagram is
  // returned unchanged.
  if (datagram.size() < kMaskMinLength) return;
  // The sample lies outside the XORed range and is read before any byte changes. That is what
  // makes a second call undo the first.
  const Mask16 mask = mask_from_sample(key, datagram.subspan<16, 16>());
  for (size_t i = 0; i < 16; ++i) datagram[i] ^= mask[i];
}

// The recorded keys are secret, so they are wiped before the storage goes away.
RecentMaskKeys::~RecentMaskKeys() {
  for (Slot& s : slots_) crypto::wipe(s.key.data(), s.key.size());
}

void RecentMaskKeys::record(const Key& key, BootTime now, uint32_t sender_index) {
  std::unique_lock lock(mu_);
  Slot* target = nullptr;
  // Slots are searched in priority order: first the same sender index, then the first unused slot,
  // then the oldest `at`.
  for (Slot& s : slots_) {
    if (s.used && s.sender_index == sender_index) {
      target = &s;
      break;
    }
  }
  if (target == nullptr) {
    for (Slot& s : slots_) {
      if (!s.used) {
        target = &s;
        break;
      }
    }
  }
  // All four slots are in use, so the slot with the smallest time is replaced. Because the
  // comparison is strict, a tie keeps the lowest slot.
  if (target == nullptr) {
    target = &slots_[0];
    for (Slot& s : slots_) {
      if (s.at < target->at) target = &s;
    }
  }
  *target = Slot{true, key, now, sender_index};
}

RecentMaskKeyList RecentMaskKeys::recent(BootTime now) const {
  RecentMaskKeyList list;
  std::shared_lock lock(mu_);
  for (const Slot& s : slots_) {
    if (!s.used) continue;
    // Whole seconds elapsed, so 9.999 s still counts as 9; a time after now (a clock that went
    // back) keeps the key.
    const bool fresh = s.at > now || (now - s.at).count() / 1'000'000'000 < kValidSeconds;
    if (!fresh) continue;
    list.items[list.count++] = RecentMaskKey{s.key, s.sender_index};
  }
  return list;
}

}  // namespace zq::tunnel
