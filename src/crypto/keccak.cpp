#include "crypto/keccak.h"

#include <cstdlib>
#include <cstring>

#include "base/secret.h"

namespace zq::crypto {
namespace {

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

constexpr uint64_t rotl(uint64_t v, unsigned n) { return n == 0 ? v : (v << n) | (v >> (64 - n)); }

}  // namespace

void keccak_f1600(std::array<uint64_t, 25>& a) {
  for (uint64_t rc : kRoundConstants) {
    // theta
    uint64_t c[5];
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    for (int x = 0; x < 5; ++x) {
      uint64_t d = c[(x + 4) % 5] ^ rotl(c[(x + 1) % 5], 1);
      for (int y = 0; y < 25; y += 5) a[y + x] ^= d;
    }
    // rho and pi: B[y, 2x + 3y] = rot(A[x, y], r[x, y])
    uint64_t b[25];
    for (int x = 0; x < 5; ++x) {
      for (int y = 0; y < 5; ++y) {
        b[y + 5 * ((2 * x + 3 * y) % 5)] = rotl(a[x + 5 * y], kRho[x + 5 * y]);
      }
    }
    // chi
    for (int y = 0; y < 25; y += 5) {
      for (int x = 0; x < 5; ++x) {
        a[y + x] = b[y + x] ^ (~b[y + (x + 1) % 5] & b[y + (x + 2) % 5]);
      }
    }
    // iota
    a[0] ^= rc;
  }
}

KeccakSponge::KeccakSponge(size_t rate_bytes, uint8_t domain) : rate_(rate_bytes), domain_(domain) {
  // Only the rates of the fixed members of the family are used; anything else is a caller bug.
  if (rate_bytes == 0 || rate_bytes >= 200 || rate_bytes % 8 != 0) std::abort();
}

KeccakSponge::~KeccakSponge() { secure_wipe(lanes_.data(), sizeof(lanes_)); }

void KeccakSponge::reset() {
  secure_wipe(lanes_.data(), sizeof(lanes_));
  pos_ = 0;
  squeezing_ = false;
}

// Lanes are little-endian: byte i of the state is byte i % 8 of lane i / 8.
void KeccakSponge::absorb(std::span<const uint8_t> data) {
  if (squeezing_) std::abort();
  const uint8_t* p = data.data();
  size_t n = data.size();
  while (n > 0) {
    if (pos_ == 0 && n >= rate_) {
      // Whole blocks: lane by lane.
      for (size_t i = 0; i < rate_ / 8; ++i) {
        uint64_t v = 0;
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
    if (pos_ == rate_) {
      keccak_f1600(lanes_);
      pos_ = 0;
    }
  }
}

void KeccakSponge::finish_absorb() {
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
    if (pos_ == rate_) {
      keccak_f1600(lanes_);
      pos_ = 0;
    }
    if (pos_ == 0 && n >= rate_) {
      for (size_t i = 0; i < rate_ / 8; ++i) {
        uint64_t v = lanes_[i];
        for (int j = 0; j < 8; ++j) p[8 * i + static_cast<size_t>(j)] = static_cast<uint8_t>(v >> (8 * j));
      }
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
