// The fixed ASCII labels from which the tunnel derives its label keys. Every node must use the
// same texts byte for byte: a change here splits the network into nodes that cannot read each
// other's masked headers, trailers and post-quantum keys.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace zq::tunnel::labels {

// WireGuard's own labels.
inline constexpr std::string_view kMac1 = "mac1----";
inline constexpr std::string_view kCookie = "cookie--";

// This system's own labels.
// Header-mask key: blake2s_hash(kHeaderMask, static public key of the receiver).
inline constexpr std::string_view kHeaderMask = "zq header mask 2026";
// Control key: hmac_blake2s(base preshared key, kControlKey).
inline constexpr std::string_view kControlKey = "zq pq control key 2026";
// Next key of the post-quantum exchange.
inline constexpr std::string_view kNextKey = "zq pq next key";
// Trailer keystream: kTrailer followed by the block counter byte, 16 bytes in all.
inline constexpr std::string_view kTrailer = "zq trailer 2026";

static_assert(kMac1.size() == 8 && kCookie.size() == 8);
static_assert(kHeaderMask.size() == 19);
static_assert(kControlKey.size() == 22);
static_assert(kNextKey.size() == 14);
static_assert(kTrailer.size() == 15);

// A label as bytes, without a terminator.
inline std::span<const uint8_t> bytes(std::string_view label) {
  return {reinterpret_cast<const uint8_t*>(label.data()), label.size()};
}

}  // namespace zq::tunnel::labels
