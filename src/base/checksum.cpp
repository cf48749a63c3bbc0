/*
 * Computes one's-complement checksums: ones_complement_sum adds the data in 64-bit words with
 * end-around carry, fold_sum reduces that sum to 16 bits, and checksum_adjust patches a stored
 * checksum when one 16-bit word changes.
 */
#include "base/checksum.h"

#include <cstring>

namespace zq {
namespace {

inline uint64_t add_carry(uint64_t a, uint64_t b) {
  uint64_t s = a + b;
  // A wrap shows as s < a, and adding the lost carry back keeps the sum one's-complement.
  return s + (s < a ? 1 : 0);
}

}  // namespace

uint64_t ones_complement_sum(const uint8_t* p, size_t n, uint64_t sum) {
  while (n >= 32) {
    uint64_t w[4];
    std::memcpy(w, p, 32);
    sum = add_carry(sum, w[0]);
    sum = add_carry(sum, w[1]);
    sum = add_carry(sum, w[2]);
    sum = add_carry(sum, w[3]);
    p += 32;
    n -= 32;
  }
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    sum = add_carry(sum, w);
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    uint64_t w = 0;
    // The 1 to 7 trailing bytes go into a zeroed word, so the padding adds nothing.
    std::memcpy(&w, p, n);
    sum = add_carry(sum, w);
  }
  return sum;
}

uint16_t fold_sum(uint64_t s) {
  // Each width is folded twice because the first add can carry one bit out again.
  s = (s & 0xFFFFFFFFu) + (s >> 32);
  s = (s & 0xFFFFFFFFu) + (s >> 32);
  s = (s & 0xFFFFu) + (s >> 16);
  s = (s & 0xFFFFu) + (s >> 16);
  return static_cast<uint16_t>(s);
}

uint16_t checksum_adjust(uint16_t checksum, uint16_t old_word, uint16_t new_word) {
  // HC' = ~(~HC + ~m + m'), in one's-complement arithmetic.
  uint32_t sum = static_cast<uint16_t>(~checksum);
  sum += static_cast<uint16_t>(~old_word);
  sum += new_word;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

}  // namespace zq
