// FNV-1a with 64-bit parameters: the one hash that turns network labels and host names into
// 64-bit keys, and the one the in-memory hash tables and the capture's pseudonym order step.
// Not for anything an attacker could aim at: it is neither keyed nor collision resistant.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace zq {

inline constexpr uint64_t kFnv1a64Offset = 0xcbf29ce484222325ULL;
inline constexpr uint64_t kFnv1a64Prime = 0x100000001b3ULL;

// One byte into a running hash.
constexpr uint64_t fnv1a64_step(uint64_t hash, uint8_t byte) {
  return (hash ^ byte) * kFnv1a64Prime;
}

// The hash of `bytes` from `start` (the published offset basis unless a caller seeds it).
constexpr uint64_t fnv1a64(std::span<const uint8_t> bytes, uint64_t start = kFnv1a64Offset) {
  for (uint8_t b : bytes) start = fnv1a64_step(start, b);
  return start;
}
constexpr uint64_t fnv1a64(std::string_view text, uint64_t start = kFnv1a64Offset) {
  for (char c : text) start = fnv1a64_step(start, static_cast<uint8_t>(c));
  return start;
}

}  // namespace zq
