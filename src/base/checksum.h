// The Internet checksum (RFC 1071) and its incremental update (RFC 1624).
//
// Sums are kept in 64-bit words of the machine's own byte order: the 16-bit value fold_sum()
// returns, copied into a packet as it lies in memory, is the field's bytes on the wire, on a
// big- or little-endian machine alike. Pieces of one sum may be added in any order as long as
// each starts at an even offset of the whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zq {

// Adds `len` bytes to a running sum (an odd last byte is padded with zero).
uint64_t ones_complement_sum(const uint8_t* data, size_t len, uint64_t initial);
inline uint64_t ones_complement_sum(std::span<const uint8_t> data, uint64_t initial = 0) {
  return ones_complement_sum(data.data(), data.size(), initial);
}

// The running sum folded to 16 bits, in memory order.
uint16_t fold_sum(uint64_t sum);

// The checksum field for `data` (with its own field zero), in memory order.
inline uint16_t internet_checksum(std::span<const uint8_t> data, uint64_t initial = 0) {
  return static_cast<uint16_t>(~fold_sum(ones_complement_sum(data, initial)));
}

// A checksum after one 16-bit word it covers changed from `old_word` to `new_word` (RFC 1624,
// eqn. 3); all three in the same byte order.
uint16_t checksum_adjust(uint16_t checksum, uint16_t old_word, uint16_t new_word);

}  // namespace zq
