// The header mask hides the first 16 bytes of a datagram (type, reserved bytes, indexes) behind
// a keyed mask computed from the next 16 bytes.
//
// I/O contract: everything here is pure except RecentMaskKeys, which holds a lock. Time and
// random bytes come from the caller.
//
// Keys: a sender masks with header_mask_key(receiver's static public key); a receiver unmasks
// with header_mask_key(own static public key), which its RateLimiter holds, and, for cookie
// replies answering its own masked initiations, with the keys in its RecentMaskKeys store.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <span>

#include "base/clock.h"
#include "crypto/crypto.h"

namespace zq::tunnel {

using crypto::Key;
using Mask16 = std::array<uint8_t, 16>;

// Fills its argument with random bytes. Production code passes zq::fill_random; tests pass a
// deterministic source.
using RandomFill = std::function<void(std::span<uint8_t>)>;

// Datagrams shorter than this are never masked.
inline constexpr size_t kMaskMinLength = 32;

// Base sizes of the handshake messages (without trailer, ports block or padding).
inline constexpr size_t kInitiationSize = 148;
inline constexpr size_t kResponseSize = 92;
inline constexpr size_t kCookieReplySize = 64;
// 148, 92 or 64 for message types 1, 2 and 3; 0 for any other type.
constexpr size_t handshake_base_size(uint8_t type) {
  return type == 1 ? kInitiationSize : type == 2 ? kResponseSize : type == 3 ? kCookieReplySize : 0;
}

// blake2s_hash(header-mask label, public_key). Computed once per tunnel (sending key, from the
// peer's key) and once per identity (receiving key, from the own key).
Key header_mask_key(const Key& public_key);

// The first 16 bytes of HChaCha20(key, sample).
Mask16 mask_from_sample(const Key& key, std::span<const uint8_t, 16> sample);

// When datagram.size() >= 32: bytes 0..16 ^= mask_from_sample(key, bytes 16..32); shorter
// datagrams are left as they are. Its own inverse, since bytes 16..32 do not change.
void mask_header(const Key& key, std::span<uint8_t> datagram);

// The header-mask switch of a tunnel. `forced` is the configured option and never changes; `on`
// starts equal to it.
struct HeaderMaskSwitch {
  bool forced = false;
  bool on = false;
  // Called on every completed handshake with whether the completing message arrived masked.
  // Returns true when the state changed, so that the caller logs
  // "{} - Header form changed" with field masked = on.
  bool follow(bool masked) {
    if (forced || masked == on) return false;
    on = masked;
    return true;
  }
};

struct RecentMaskKey {
  Key key{};
  uint32_t sender_index = 0;
};

struct RecentMaskKeyList {
  std::array<RecentMaskKey, 4> items{};
  size_t count = 0;
  std::span<const RecentMaskKey> view() const { return {items.data(), count}; }
};

// The mask keys of a tunnel's recent initiations, so that a masked cookie reply answering one
// of them can be unmasked by the receive path. One per tunnel, shared by reference (hold it in a
// std::shared_ptr) with the device's receive path, which reads it without the peer's lock: it
// has its own read-write lock.
class RecentMaskKeys {
 public:
  static constexpr size_t kSlots = 4;
  // Keys recorded this many whole seconds ago or more are no longer returned.
  static constexpr int64_t kValidSeconds = 10;

  RecentMaskKeys() = default;
  RecentMaskKeys(const RecentMaskKeys&) = delete;
  RecentMaskKeys& operator=(const RecentMaskKeys&) = delete;
  ~RecentMaskKeys();

  // Called for every initiation sent while the mask is on, with the tunnel's sending mask key.
  // Reuses the slot holding the same sender index, else the first empty slot, else the slot
  // recorded earliest.
  void record(const Key& key, BootTime now, uint32_t sender_index);
  // Every slot recorded less than 10 whole seconds before now (or after now), in slot order.
  RecentMaskKeyList recent(BootTime now) const;

 private:
  struct Slot {
    bool used = false;
    Key key{};
    BootTime at{};
    uint32_t sender_index = 0;
  };
  mutable std::shared_mutex mu_;
  std::array<Slot, kSlots> slots_{};
};

}  // namespace zq::tunnel
