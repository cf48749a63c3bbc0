#include "tunnel/header_mask.h"

#include <mutex>

#include "base/bytes.h"
#include "tunnel/labels.h"

namespace zq::tunnel {

Key header_mask_key(const Key& public_key) {
  return crypto::blake2s_256({labels::bytes(labels::kHeaderMask), public_key});
}

Mask16 mask_from_sample(const Key& key, std::span<const uint8_t, 16> sample) {
  std::array<uint8_t, 16> input;
  std::copy(sample.begin(), sample.end(), input.begin());
  Key out = crypto::hchacha20(key, input);
  Mask16 mask;
  std::copy(out.begin(), out.begin() + 16, mask.begin());
  crypto::wipe(out.data(), out.size());
  return mask;
}

void mask_header(const Key& key, std::span<uint8_t> datagram) {
  if (datagram.size() < kMaskMinLength) return;
  const Mask16 mask = mask_from_sample(key, datagram.subspan<16, 16>());
  for (size_t i = 0; i < 16; ++i) datagram[i] ^= mask[i];
}

size_t padding_amount(const PaddingRange& range, uint32_t r) {
  if (range.min >= range.max) return range.min;
  const uint32_t span = static_cast<uint32_t>(range.max - range.min) + 1;
  return range.min + r % span;
}

size_t pad_handshake(uint8_t mode, const PaddingRange& range, std::span<const uint8_t> trigger,
                     std::span<uint8_t> out, size_t current_len, const RandomFill& random) {
  if (mode == 0 || !range.active()) return current_len;
  if (mode == 1) {
    if (trigger.size() < 4) return current_len;
    const size_t base = handshake_base_size(trigger[0]);
    if (base == 0 || trigger.size() <= base) return current_len;
  }
  std::array<uint8_t, 4> rb{};
  random(rb);
  const uint32_t r = ByteReader(rb).u32le();
  const size_t n = padding_amount(range, r);
  if (n == 0 || current_len > out.size() || out.size() - current_len < n) return current_len;
  random(out.subspan(current_len, n));
  return current_len + n;
}

RecentMaskKeys::~RecentMaskKeys() {
  for (Slot& s : slots_) crypto::wipe(s.key.data(), s.key.size());
}

void RecentMaskKeys::record(const Key& key, BootTime now, uint32_t sender_index) {
  std::unique_lock lock(mu_);
  Slot* target = nullptr;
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
