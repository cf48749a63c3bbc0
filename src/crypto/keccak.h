// Keccak-f[1600] and the SHA-3 family built on it: SHA3-256, SHA3-512, SHAKE128 and SHAKE256.
// Written here rather than taken from OpenSSL because ML-KEM samples its matrix from a SHAKE128
// stream of unknown length, and OpenSSL 3.0's XOF cannot be squeezed a second time.
//
// A sponge absorbs any number of chunks, then squeezes any number of chunks; squeezing n bytes
// in chunks gives the same bytes as squeezing n at once. Absorbing after the first squeeze is a
// programming error and aborts. The state is wiped when the object is destroyed or reset.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zq::crypto {

// The permutation on 25 little-endian 64-bit lanes (lane x + 5y), 24 rounds.
void keccak_f1600(std::array<uint64_t, 25>& lanes);

// A Keccak[c] sponge with byte-aligned rate and the given domain-separation suffix bits
// (0x06 for SHA-3, 0x1F for SHAKE), padded with pad10*1.
class KeccakSponge {
 public:
  KeccakSponge(size_t rate_bytes, uint8_t domain);
  ~KeccakSponge();
  KeccakSponge(const KeccakSponge& other) = default;
  KeccakSponge& operator=(const KeccakSponge& other) = default;

  void absorb(std::span<const uint8_t> data);
  void squeeze(std::span<uint8_t> out);
  // Back to the empty state with the same rate and suffix; the old state is wiped.
  void reset();
  size_t rate() const { return rate_; }

 private:
  void finish_absorb();

  std::array<uint64_t, 25> lanes_{};
  size_t rate_;
  size_t pos_ = 0;  // byte position inside the current block
  uint8_t domain_;
  bool squeezing_ = false;
};

class Shake128 : public KeccakSponge {
 public:
  static constexpr size_t kRate = 168;
  Shake128() : KeccakSponge(kRate, 0x1F) {}
};

class Shake256 : public KeccakSponge {
 public:
  static constexpr size_t kRate = 136;
  Shake256() : KeccakSponge(kRate, 0x1F) {}
};

class Sha3_256 : public KeccakSponge {
 public:
  static constexpr size_t kRate = 136;
  Sha3_256() : KeccakSponge(kRate, 0x06) {}
  std::array<uint8_t, 32> finish() {
    std::array<uint8_t, 32> out;
    squeeze(out);
    return out;
  }
};

class Sha3_512 : public KeccakSponge {
 public:
  static constexpr size_t kRate = 72;
  Sha3_512() : KeccakSponge(kRate, 0x06) {}
  std::array<uint8_t, 64> finish() {
    std::array<uint8_t, 64> out;
    squeeze(out);
    return out;
  }
};

// One-shot forms.
std::array<uint8_t, 32> sha3_256(std::span<const uint8_t> data);
std::array<uint8_t, 64> sha3_512(std::span<const uint8_t> data);
void shake128(std::span<const uint8_t> data, std::span<uint8_t> out);
void shake256(std::span<const uint8_t> data, std::span<uint8_t> out);

}  // namespace zq::crypto
