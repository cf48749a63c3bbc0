/*
 * The 24-round permutation and a byte-oriented sponge built on it. keccak_f1600 runs one
 * keccak_round per round constant, and each round takes its rho and pi steps from a table built at
 * compile time out of kRho. The sponge XORs input into the first rate_ bytes of the lanes and
 * permutes each time a block fills. On the first squeeze it pads and switches to output. pos_
 * carries over between phases: first it is the absorb offset, then the number of bytes already
 * read from the current output block.
 */
#include "crypto/keccak.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/fatal.h"
#include "base/secret.h"

namespace zq::crypto {
namespace {

// Each entry is XORed into lane 0 by iota, and the 24 entries fix the number of rounds that
// keccak_f1600 runs.
constexpr std::array<uint64_t, 24> kRoundConstants = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808AULL, 0x8000000080008000ULL,
    0x000000000000808BULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008AULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000AULL,
    0x000000008000808BULL, 0x800000000000008BULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800AULL, 0x800000008000000AULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// Rotation offsets r[x + 5y] of the rho step.
constexpr std::array<unsigned, 25> kRho = {
    0,  1,  62, 28, 27,  //
    36, 44, 6,  55, 20,  //
    3,  10, 43, 25, 39,  //
    41, 45, 15, 21, 8,   //
    18, 2,  61, 56, 14,  //
};

// n == 0 gets its own branch because shifting a 64-bit value by 64 is undefined, and lane 0 has
// offset 0.
constexpr uint64_t rotl(uint64_t v, unsigned n) { return n == 0 ? v : (v << n) | (v >> (64 - n)); }

// rho and pi as one table: B[y, 2x + 3y] = rot(A[x, y], r[x, y]), indexed by the destination.
struct RhoPi {
  uint8_t src;
  uint8_t rot;
};
// The destination is lane y + 5·((2x + 3y) mod 5). For example, x=1, y=0 gives destination lane
// 10, with source lane 1 rotated by 1.
constexpr std::array<RhoPi, 25> make_rho_pi() {
  std::array<RhoPi, 25> t{};
  for (int x = 0; x < 5; ++x) {
    for (int y = 0; y < 5; ++y) {
      const int dst = y + 5 * ((2 * x + 3 * y) % 5);
      t[static_cast<size_t>(dst)] = {static_cast<uint8_t>(x + 5 * y),
                                     static_cast<uint8_t>(kRho[static_cast<size_t>(x + 5 * y)])};
    }
  }
  return t;
}
constexpr std::array<RhoPi, 25> kRhoPi = make_rho_pi();

// One round, unrolled at compile time over the 25 lanes (the index tables are constants, so
// every lane access and rotation is fixed).
template <size_t... I>
inline void keccak_round(std::array<uint64_t, 25>& a, uint64_t rc, std::index_sequence<I...>) {
  // theta
  const uint64_t c[5] = {a[0] ^ a[5] ^ a[10] ^ a[15] ^ a[20], a[1] ^ a[6] ^ a[11] ^ a[16] ^ a[21],
                         a[2] ^ a[7] ^ a[12] ^ a[17] ^ a[22], a[3] ^ a[8] ^ a[13] ^ a[18] ^ a[23],
                         a[4] ^ a[9] ^ a[14] ^ a[19] ^ a[24]};
  // d[x] = c[x−1] ^ rotl(c[x+1], 1), with column indices wrapping mod 5.
  const uint64_t d[5] = {c[4] ^ rotl(c[1], 1), c[0] ^ rotl(c[2], 1), c[1] ^ rotl(c[3], 1),
                         c[2] ^ rotl(c[4], 1), c[3] ^ rotl(c[0], 1)};
  // theta applied while gathering through rho and pi
  const uint64_t b[25] = {rotl(a[kRhoPi[I].src] ^ d[kRhoPi[I].src % 5], kRhoPi[I].rot)...};
  // chi
  ((a[I] = b[I] ^ (~b[(I / 5) * 5 + (I + 1) % 5] & b[(I / 5) * 5 + (I + 2) % 5])), ...);
  // iota
  a[0] ^= rc;
}

}  // namespace

void keccak_f1600(std::array<uint64_t, 25>& a) {
  for (uint64_t rc : kRoundConstants) keccak_round(a, rc, std::make_index_sequence<25>{});
}

// The rate must stay below the 200-byte state so that some capacity remains. A multiple of 8 lets
// the whole-block paths work in whole lanes; for example, 168 bytes is 21 lanes.
KeccakSponge::KeccakSponge(size_t rate_bytes, uint8_t domain) : rate_(rate_bytes), domain_(domain) {
  // Only the rates of the fixed members of the family are used; anything else is a caller bug.
  if (rate_bytes == 0 || rate_bytes >= 200 || rate_bytes % 8 != 0)
    fatal("Keccak sponge rate must be a multiple of 8 below 200 bytes");
}

KeccakSponge::~KeccakSponge() { secure_wipe(lanes_.data(), sizeof(lanes_)); }

void KeccakSponge::reset() {
  secure_wipe(lanes_.data(), sizeof(lanes_));
  pos_ = 0;
  squeezing_ = false;
}

// Lanes are little-endian: byte i of the state is byte i % 8 of lane i / 8.
void KeccakSponge::absorb(std::span<const uint8_t> data) {
  // Once padding has been applied, any more input would be lost, so absorbing after a squeeze ends
  // the process.
  if (squeezing_) fatal("Keccak sponge absorbing after it began to squeeze");
  const uint8_t* p = data.data();
  size_t n = data.size();
  while (n > 0) {
    // The lane-wise path is taken only at a block boundary. Otherwise bytes are XORed in one at a
    // time until the block fills.
    if (pos_ == 0 && n >= rate_) {
      // Whole blocks: lane by lane.
      for (size_t i = 0; i < rate_ / 8; ++i) {
        uint64_t v = 0;
        // j runs from 7 down to 0, so p[8i] ends up as the low byte of the lane.
        for (int j = 7; j >= 0; --j) v = (v << 8) | p[8 * i + static_cast<size_t>(j)];
        lanes_[i] ^= v;
      }
      keccak_f1600(lanes_);
      p += rate_;
      n -= rate_;
      continue;
    }
    size_t take = rate_ - pos_;
    if (take > n) take = n;
    for (size_t i = 0; i < take; ++i) {
      size_t at = pos_ + i;
      lanes_[at / 8] ^= static_cast<uint64_t>(p[i]) << (8 * (at % 8));
    }
    pos_ += take;
    p += take;
    n -= take;
    // The permutation runs as soon as a block fills, so pos_ is always below rate_ when
    // finish_absorb runs.
    if (pos_ == rate_) {
      keccak_f1600(lanes_);
      pos_ = 0;
    }
  }
}

void KeccakSponge::finish_absorb() {
  // The domain byte goes at pos_ and the final bit at byte rate_−1. When pos_ is rate_−1, both
  // land in the same byte; for SHA-3 that byte becomes 0x06 ^ 0x80 = 0x86.
  lanes_[pos_ / 8] ^= static_cast<uint64_t>(domain_) << (8 * (pos_ % 8));
  lanes_[(rate_ - 1) / 8] ^= 0x80ULL << (8 * ((rate_ - 1) % 8));
  keccak_f1600(lanes_);
  pos_ = 0;
  squeezing_ = true;
}

void KeccakSponge::squeeze(std::span<uint8_t> out) {
  if (!squeezing_) finish_absorb();
  uint8_t* p = out.data();
  size_t n = out.size();
  while (n > 0) {
    // The permutation runs only when more output is needed, which is why squeezing in chunks gives
    // the same bytes as one large squeeze.
    if (pos_ == rate_) {
      keccak_f1600(lanes_);
      pos_ = 0;
    }
    if (pos_ == 0 && n >= rate_) {
      for (size_t i = 0; i < rate_ / 8; ++i) {
        uint64_t v = lanes_[i];
        for (int j = 0; j < 8; ++j)
          p[8 * i + static_cast<size_t>(j)] = static_cast<uint8_t>(v >> (8 * j));
      }
      // pos_ is set to rate_, not 0, so the next call permutes before it reads.
      pos_ = rate_;
      p += rate_;
      n -= rate_;
      continue;
    }
    size_t take = rate_ - pos_;
    if (take > n) take = n;
    for (size_t i = 0; i < take; ++i) {
      size_t at = pos_ + i;
      p[i] = static_cast<uint8_t>(lanes_[at / 8] >> (8 * (at % 8)));
    }
    pos_ += take;
    p += take;
    n -= take;
  }
}

// Each call uses a fresh sponge: it absorbs once, then pads and squeezes on finish.
std::array<uint8_t, 32> sha3_256(std::span<const uint8_t> data) {
  Sha3_256 h;
  h.absorb(data);
  return h.finish();
}

std::array<uint8_t, 64> sha3_512(std::span<const uint8_t> data) {
  Sha3_512 h;
  h.absorb(data);
  return h.finish();
}

void shake128(std::span<const uint8_t> data, std::span<uint8_t> out) {
  Shake128 x;
  x.absorb(data);
  x.squeeze(out);
}

void shake256(std::span<const uint8_t> data, std::span<uint8_t> out) {
  Shake256 x;
  x.absorb(data);
  x.squeeze(out);
}

}  // namespace zq::crypto
