#include "crypto/mlkem1024.h"

#include <cstring>

#include "base/random.h"
#include "base/secret.h"
#include "crypto/keccak.h"
#include "crypto/stack_wipe.h"

namespace zq::crypto {
namespace {

// ---- Parameters ----

constexpr int kN = 256;
constexpr int kK = 4;
constexpr int16_t kQ = 3329;
constexpr int kEta = 2;  // eta1 = eta2 for this parameter set
constexpr int kDu = 11;
constexpr int kDv = 5;
constexpr size_t kPolyBytes = 384;                 // 256 coefficients of 12 bits
constexpr size_t kPolyVecBytes = kK * kPolyBytes;  // 1536
constexpr size_t kC1Bytes = kK * 32 * kDu;         // 1408
constexpr size_t kC2Bytes = 32 * kDv;              // 160
constexpr size_t kCbdBytes = 64 * kEta;            // PRF output per noise polynomial

static_assert(kPolyVecBytes + 32 == kMlkemEncapsKeyBytes);
static_assert(kC1Bytes + kC2Bytes == kMlkemCiphertextBytes);
static_assert(2 * kPolyVecBytes + 32 + 32 + 32 == kMlkemDecapsKeyBytes);

using Poly = std::array<int16_t, kN>;
using PolyVec = std::array<Poly, kK>;

// ---- Modular arithmetic without branches ----
//
// Coefficients are int16 values congruent to the true value mod q. Montgomery form uses
// R = 2^16: montgomery_reduce(a) = a * R^-1 mod q for |a| <= q * 2^15, result in (-q, q).

constexpr int16_t kQinv = -3327;  // q^-1 mod 2^16, as a signed value
static_assert(static_cast<int16_t>(kQ * kQinv) == 1);

constexpr int16_t montgomery_reduce(int32_t a) {
  const int16_t t = static_cast<int16_t>(static_cast<int16_t>(a) * kQinv);
  return static_cast<int16_t>((a - static_cast<int32_t>(t) * kQ) >> 16);
}

constexpr int16_t fqmul(int16_t a, int16_t b) {
  return montgomery_reduce(static_cast<int32_t>(a) * b);
}

// The representative of a mod q in [-(q-1)/2, (q-1)/2].
constexpr int16_t barrett_reduce(int16_t a) {
  constexpr int32_t v = ((1 << 26) + kQ / 2) / kQ;
  const int16_t t = static_cast<int16_t>((v * a + (1 << 25)) >> 26);
  return static_cast<int16_t>(a - t * kQ);
}

// The representative of a mod q in [0, q), for any int16 a.
constexpr uint16_t freeze(int16_t a) {
  int16_t r = barrett_reduce(a);
  r = static_cast<int16_t>(r + ((r >> 15) & kQ));
  return static_cast<uint16_t>(r);
}

// a - q when a >= q, for a in [0, 2q).
constexpr uint16_t csubq(uint16_t a) {
  int16_t r = static_cast<int16_t>(a - kQ);
  r = static_cast<int16_t>(r + ((r >> 15) & kQ));
  return static_cast<uint16_t>(r);
}

constexpr bool barrett_holds(int lo, int hi) {
  for (int a = lo; a < hi; ++a) {
    int r = barrett_reduce(static_cast<int16_t>(a));
    if (r < -(kQ - 1) / 2 || r > (kQ - 1) / 2 || (a - r) % kQ != 0) return false;
  }
  return true;
}
static_assert(barrett_holds(-32768, -16384));
static_assert(barrett_holds(-16384, 0));
static_assert(barrett_holds(0, 16384));
static_assert(barrett_holds(16384, 32768));

// Compress_d(x) = round(2^d * x / q) mod 2^d for x in [0, q), with the division done as a
// multiplication: floor(n / q) = (n * M) >> 40 for every n < 2^23 (checked below).
constexpr uint64_t kDivQ = ((uint64_t{1} << 40) + kQ - 1) / kQ;

template <int D>
constexpr uint16_t compress(uint16_t x) {
  const uint64_t n = (static_cast<uint64_t>(x) << D) + kQ / 2;
  return static_cast<uint16_t>(((n * kDivQ) >> 40) & ((1u << D) - 1));
}

// Decompress_d(y) = round(q * y / 2^d).
template <int D>
constexpr uint16_t decompress(uint16_t y) {
  return static_cast<uint16_t>((static_cast<uint32_t>(y) * kQ + (1u << (D - 1))) >> D);
}

template <int D>
constexpr bool compress_holds() {
  for (int x = 0; x < kQ; ++x) {
    // Exact rounding; q is odd so 2^d * x / q is never halfway between two integers.
    const uint32_t want = ((static_cast<uint32_t>(x) << D) * 2 + kQ) / (2 * kQ) % (1u << D);
    if (compress<D>(static_cast<uint16_t>(x)) != want) return false;
  }
  return true;
}
static_assert(compress_holds<1>());
static_assert(compress_holds<kDu>());
static_assert(compress_holds<kDv>());

// ---- NTT ----

constexpr int kZeta = 17;  // a primitive 256th root of unity mod q

constexpr int pow_mod(int base, int e) {
  int r = 1;
  for (int i = 0; i < e; ++i) r = r * base % kQ;
  return r;
}

constexpr int bitrev7(int i) {
  int r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

constexpr int kMont = (1 << 16) % kQ;  // R mod q

// zetas[i] = 17^bitrev7(i) * R mod q, centred.
constexpr std::array<int16_t, 128> make_zetas() {
  std::array<int16_t, 128> z{};
  for (int i = 0; i < 128; ++i) {
    int v = pow_mod(kZeta, bitrev7(i)) * kMont % kQ;
    if (v > kQ / 2) v -= kQ;
    z[static_cast<size_t>(i)] = static_cast<int16_t>(v);
  }
  return z;
}
constexpr std::array<int16_t, 128> kZetas = make_zetas();

// R^2 / 128 mod q: the inverse transform's scaling by 1/128, leaving the result times R so that
// it cancels the R^-1 of the pointwise products.
constexpr int16_t kInvNttScale =
    static_cast<int16_t>(static_cast<int64_t>(kMont) * kMont % kQ * pow_mod(128, kQ - 2) % kQ);
// R^2 mod q: multiplying by it in Montgomery form converts to Montgomery form.
constexpr int16_t kMontSquared = static_cast<int16_t>(static_cast<int64_t>(kMont) * kMont % kQ);

// Forward NTT in place; input coefficients |a| < q, output in bit-reversed order, |a| < 8q.
void ntt(Poly& r) {
  size_t k = 1;
  for (size_t len = 128; len >= 2; len >>= 1) {
    for (size_t start = 0; start < kN; start += 2 * len) {
      const int16_t zeta = kZetas[k++];
      int16_t* __restrict lo = r.data() + start;
      int16_t* __restrict hi = r.data() + start + len;
      for (size_t j = 0; j < len; ++j) {
        const int16_t t = fqmul(zeta, hi[j]);
        hi[j] = static_cast<int16_t>(lo[j] - t);
        lo[j] = static_cast<int16_t>(lo[j] + t);
      }
    }
  }
}

// Inverse NTT in place, multiplying by R as well; input |a| <= q/2 (after poly_reduce).
void inv_ntt_to_mont(Poly& r) {
  size_t k = 127;
  for (size_t len = 2; len <= 128; len <<= 1) {
    for (size_t start = 0; start < kN; start += 2 * len) {
      const int16_t zeta = kZetas[k--];
      int16_t* __restrict lo = r.data() + start;
      int16_t* __restrict hi = r.data() + start + len;
      for (size_t j = 0; j < len; ++j) {
        const int16_t t = lo[j];
        lo[j] = barrett_reduce(static_cast<int16_t>(t + hi[j]));
        hi[j] = fqmul(zeta, static_cast<int16_t>(hi[j] - t));
      }
    }
  }
  for (auto& c : r) c = fqmul(c, kInvNttScale);
}

void poly_reduce(Poly& r) {
  for (auto& c : r) c = barrett_reduce(c);
}

void poly_add(Poly& r, const Poly& a) {
  for (size_t i = 0; i < kN; ++i) r[i] = static_cast<int16_t>(r[i] + a[i]);
}

// Product in the NTT domain: 128 products of degree-one polynomials mod X^2 - zeta^(2i+1),
// each result times R^-1. Added into acc when accumulate is set.
void poly_basemul_acc(Poly& acc, const Poly& a, const Poly& b, bool accumulate) {
  for (size_t i = 0; i < kN / 4; ++i) {
    const int16_t zeta = kZetas[64 + i];
    for (int half = 0; half < 2; ++half) {
      const size_t o = 4 * i + 2 * static_cast<size_t>(half);
      const int16_t z = half == 0 ? zeta : static_cast<int16_t>(-zeta);
      int16_t r0 = fqmul(fqmul(a[o + 1], b[o + 1]), z);
      r0 = static_cast<int16_t>(r0 + fqmul(a[o], b[o]));
      int16_t r1 = fqmul(a[o], b[o + 1]);
      r1 = static_cast<int16_t>(r1 + fqmul(a[o + 1], b[o]));
      if (accumulate) {
        acc[o] = static_cast<int16_t>(acc[o] + r0);
        acc[o + 1] = static_cast<int16_t>(acc[o + 1] + r1);
      } else {
        acc[o] = r0;
        acc[o + 1] = r1;
      }
    }
  }
}

// sum_j a[j] * b[j] in the NTT domain, reduced, times R^-1.
void polyvec_dot(Poly& r, const PolyVec& a, const PolyVec& b) {
  for (size_t j = 0; j < kK; ++j) poly_basemul_acc(r, a[j], b[j], j != 0);
  poly_reduce(r);
}

// ---- Encodings ----

// ByteEncode_d of 256 values below 2^d (little-endian bit order).
template <int D>
void encode(const std::array<uint16_t, kN>& a, uint8_t* out) {
  uint32_t acc = 0;
  int bits = 0;
  for (uint16_t v : a) {
    acc |= static_cast<uint32_t>(v) << bits;
    bits += D;
    while (bits >= 8) {
      *out++ = static_cast<uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

template <int D>
void decode(const uint8_t* in, std::array<uint16_t, kN>& a) {
  uint32_t acc = 0;
  int bits = 0;
  for (auto& v : a) {
    while (bits < D) {
      acc |= static_cast<uint32_t>(*in++) << bits;
      bits += 8;
    }
    v = static_cast<uint16_t>(acc & ((1u << D) - 1));
    acc >>= D;
    bits -= D;
  }
}

void poly_to_bytes(const Poly& p, uint8_t* out) {
  std::array<uint16_t, kN> v;
  for (size_t i = 0; i < kN; ++i) v[i] = freeze(p[i]);
  encode<12>(v, out);
  secure_wipe(v.data(), sizeof(v));
}

// ByteDecode_12 reducing mod q; the values are in [0, 4096), so one conditional subtraction
// (done with masks: the input may be the secret vector) brings them into [0, q).
void poly_from_bytes(const uint8_t* in, Poly& p) {
  std::array<uint16_t, kN> v;
  decode<12>(in, v);
  for (size_t i = 0; i < kN; ++i) p[i] = static_cast<int16_t>(csubq(v[i]));
  secure_wipe(v.data(), sizeof(v));
}

// The encapsulation key's modulus check: every 12-bit value below q.
bool ek_coefficients_valid(const uint8_t* ek) {
  std::array<uint16_t, kN> v;
  for (size_t i = 0; i < kK; ++i) {
    decode<12>(ek + i * kPolyBytes, v);
    for (uint16_t c : v) {
      if (c >= kQ) return false;
    }
  }
  return true;
}

// ---- Sampling ----

// SampleNTT: rejection sampling of a uniform NTT-domain polynomial from SHAKE128(rho || a || b).
// The matrix is public, so the data-dependent loop is fine.
void sample_ntt(Poly& p, const uint8_t* rho, uint8_t a, uint8_t b) {
  Shake128 xof;
  xof.absorb({rho, 32});
  const uint8_t ij[2] = {a, b};
  xof.absorb(ij);
  std::array<uint8_t, Shake128::kRate> buf;
  size_t n = 0;
  while (n < kN) {
    xof.squeeze(buf);
    for (size_t i = 0; i + 3 <= buf.size() && n < kN; i += 3) {
      const uint16_t d1 = static_cast<uint16_t>(buf[i] | ((buf[i + 1] & 0x0F) << 8));
      const uint16_t d2 = static_cast<uint16_t>((buf[i + 1] >> 4) | (buf[i + 2] << 4));
      if (d1 < kQ) p[n++] = static_cast<int16_t>(d1);
      if (d2 < kQ && n < kN) p[n++] = static_cast<int16_t>(d2);
    }
  }
}

// SamplePolyCBD_2 of PRF_2(s, nonce) = SHAKE256(s || nonce, 128 bytes): coefficients in [-2, 2].
void sample_cbd(Poly& p, const uint8_t* s, uint8_t nonce) {
  std::array<uint8_t, kCbdBytes> buf;
  Shake256 prf;
  prf.absorb({s, 32});
  prf.absorb({&nonce, 1});
  prf.squeeze(buf);
  for (size_t j = 0; j < kCbdBytes; ++j) {
    const unsigned b = buf[j];
    const unsigned bits = (b & 0x55) + ((b >> 1) & 0x55);  // pairwise sums
    p[2 * j] = static_cast<int16_t>(static_cast<int>(bits & 3) - static_cast<int>((bits >> 2) & 3));
    p[2 * j + 1] =
        static_cast<int16_t>(static_cast<int>((bits >> 4) & 3) - static_cast<int>((bits >> 6) & 3));
  }
  secure_wipe(buf.data(), buf.size());
}

// ---- K-PKE ----

// K-PKE.KeyGen(d): writes ek (1568 bytes) and the encoded secret vector (1536 bytes).
void pke_keygen(const uint8_t* d, uint8_t* ek, uint8_t* dk_pke) {
  std::array<uint8_t, 64> rho_sigma;
  {
    Sha3_512 g;
    g.absorb({d, 32});
    const uint8_t k = kK;
    g.absorb({&k, 1});
    rho_sigma = g.finish();
  }
  const uint8_t* rho = rho_sigma.data();
  const uint8_t* sigma = rho_sigma.data() + 32;

  PolyVec s;
  PolyVec e;
  uint8_t nonce = 0;
  for (auto& p : s) sample_cbd(p, sigma, nonce++);
  for (auto& p : e) sample_cbd(p, sigma, nonce++);
  for (auto& p : s) {
    ntt(p);
    poly_reduce(p);
  }
  for (auto& p : e) {
    ntt(p);
    poly_reduce(p);
  }

  Poly a;
  Poly t;
  for (size_t i = 0; i < kK; ++i) {
    // t[i] = sum_j A[i][j] * s[j] + e[i], where A[i][j] comes from rho || j || i.
    for (size_t j = 0; j < kK; ++j) {
      sample_ntt(a, rho, static_cast<uint8_t>(j), static_cast<uint8_t>(i));
      poly_basemul_acc(t, a, s[j], j != 0);
    }
    for (auto& c : t) c = fqmul(c, kMontSquared);  // undo the R^-1 of the products
    poly_add(t, e[i]);
    poly_reduce(t);
    poly_to_bytes(t, ek + i * kPolyBytes);
    poly_to_bytes(s[i], dk_pke + i * kPolyBytes);
  }
  std::memcpy(ek + kPolyVecBytes, rho, 32);

  secure_wipe(s.data(), sizeof(s));
  secure_wipe(e.data(), sizeof(e));
  secure_wipe(t.data(), sizeof(t));
  secure_wipe(rho_sigma.data(), rho_sigma.size());
}

// K-PKE.Encrypt(ek, m, r) into ct (1568 bytes). ek has passed the modulus check, or comes from
// a decapsulation key (whose hash check has passed).
void pke_encrypt(const uint8_t* ek, const uint8_t* m, const uint8_t* r, uint8_t* ct) {
  const uint8_t* rho = ek + kPolyVecBytes;
  PolyVec y;
  PolyVec e1;
  Poly e2;
  uint8_t nonce = 0;
  for (auto& p : y) sample_cbd(p, r, nonce++);
  for (auto& p : e1) sample_cbd(p, r, nonce++);
  sample_cbd(e2, r, nonce++);
  for (auto& p : y) {
    ntt(p);
    poly_reduce(p);
  }

  Poly a;
  Poly u;
  std::array<uint16_t, kN> packed;
  for (size_t i = 0; i < kK; ++i) {
    // u[i] = sum_j A[j][i] * y[j] + e1[i], where A[j][i] comes from rho || i || j.
    for (size_t j = 0; j < kK; ++j) {
      sample_ntt(a, rho, static_cast<uint8_t>(i), static_cast<uint8_t>(j));
      poly_basemul_acc(u, a, y[j], j != 0);
    }
    poly_reduce(u);
    inv_ntt_to_mont(u);
    poly_add(u, e1[i]);
    for (size_t c = 0; c < kN; ++c) packed[c] = compress<kDu>(freeze(u[c]));
    encode<kDu>(packed, ct + i * 32 * kDu);
  }

  // v = t . y + e2 + Decompress_1(m)
  PolyVec t;
  for (size_t i = 0; i < kK; ++i) poly_from_bytes(ek + i * kPolyBytes, t[i]);
  Poly v;
  polyvec_dot(v, t, y);
  inv_ntt_to_mont(v);
  poly_add(v, e2);
  for (size_t i = 0; i < kN; ++i) {
    const int16_t bit = static_cast<int16_t>((m[i / 8] >> (i % 8)) & 1);
    v[i] = static_cast<int16_t>(v[i] + (-bit & ((kQ + 1) / 2)));
  }
  for (size_t c = 0; c < kN; ++c) packed[c] = compress<kDv>(freeze(v[c]));
  encode<kDv>(packed, ct + kC1Bytes);

  secure_wipe(y.data(), sizeof(y));
  secure_wipe(e1.data(), sizeof(e1));
  secure_wipe(e2.data(), sizeof(e2));
  secure_wipe(u.data(), sizeof(u));
  secure_wipe(v.data(), sizeof(v));
  secure_wipe(packed.data(), sizeof(packed));
}

// K-PKE.Decrypt(dk_pke, c) into m (32 bytes).
void pke_decrypt(const uint8_t* dk_pke, const uint8_t* ct, uint8_t* m) {
  std::array<uint16_t, kN> packed;
  PolyVec u;
  for (size_t i = 0; i < kK; ++i) {
    decode<kDu>(ct + i * 32 * kDu, packed);
    for (size_t c = 0; c < kN; ++c) u[i][c] = static_cast<int16_t>(decompress<kDu>(packed[c]));
    ntt(u[i]);
    poly_reduce(u[i]);
  }
  Poly v;
  decode<kDv>(ct + kC1Bytes, packed);
  for (size_t c = 0; c < kN; ++c) v[c] = static_cast<int16_t>(decompress<kDv>(packed[c]));

  PolyVec s;
  for (size_t i = 0; i < kK; ++i) poly_from_bytes(dk_pke + i * kPolyBytes, s[i]);
  Poly w;
  polyvec_dot(w, s, u);
  inv_ntt_to_mont(w);
  for (size_t i = 0; i < kN; ++i) w[i] = static_cast<int16_t>(v[i] - w[i]);

  std::memset(m, 0, kMlkemMessageBytes);
  for (size_t i = 0; i < kN; ++i) {
    m[i / 8] = static_cast<uint8_t>(m[i / 8] | (compress<1>(freeze(w[i])) << (i % 8)));
  }

  secure_wipe(s.data(), sizeof(s));
  secure_wipe(w.data(), sizeof(w));
}

// ---- ML-KEM ----

constexpr size_t kDkEkOffset = kPolyVecBytes;                         // 1536
constexpr size_t kDkHashOffset = kDkEkOffset + kMlkemEncapsKeyBytes;  // 3104
constexpr size_t kDkZOffset = kDkHashOffset + 32;                     // 3136

// Keeps the optimiser from turning mask arithmetic on secrets back into branches.
inline uint8_t value_barrier(uint8_t v) {
  __asm__("" : "+r"(v));
  return v;
}

__attribute__((noinline)) void keygen_inner(const uint8_t* seed, MlkemKeyPair& out) {
  uint8_t* dk = out.dk.data();
  pke_keygen(seed, out.ek.data(), dk);
  std::memcpy(dk + kDkEkOffset, out.ek.data(), kMlkemEncapsKeyBytes);
  const auto h = sha3_256(out.ek);
  std::memcpy(dk + kDkHashOffset, h.data(), h.size());
  std::memcpy(dk + kDkZOffset, seed + 32, 32);
}

__attribute__((noinline)) void keygen_random_inner(MlkemKeyPair& out) {
  Secret<kMlkemSeedBytes> seed;
  fill_random(seed.mut_span());
  keygen_inner(seed.data(), out);
}

// ML-KEM.Encaps_internal: (K, r) = G(m || H(ek)), c = K-PKE.Encrypt(ek, m, r).
__attribute__((noinline)) void encaps_inner(const uint8_t* ek, const uint8_t* m,
                                            MlkemEncapsulation& out) {
  const auto h = sha3_256({ek, kMlkemEncapsKeyBytes});
  Sha3_512 g;
  g.absorb({m, kMlkemMessageBytes});
  g.absorb(h);
  auto kr = g.finish();
  std::memcpy(out.shared.data(), kr.data(), kMlkemSharedBytes);
  pke_encrypt(ek, m, kr.data() + 32, out.ct.data());
  secure_wipe(kr.data(), kr.size());
}

__attribute__((noinline)) void encaps_random_inner(const uint8_t* ek, MlkemEncapsulation& out) {
  Secret<kMlkemMessageBytes> m;
  fill_random(m.mut_span());
  encaps_inner(ek, m.data(), out);
}

// ML-KEM.Decaps_internal with the implicit-rejection choice made with masks.
__attribute__((noinline)) void decaps_inner(const uint8_t* dk, const uint8_t* ct,
                                            MlkemShared& out) {
  std::array<uint8_t, 64> mh;  // m' || h
  pke_decrypt(dk, ct, mh.data());
  std::memcpy(mh.data() + 32, dk + kDkHashOffset, 32);
  Sha3_512 g;
  g.absorb(mh);
  auto kr = g.finish();  // K' || r'

  std::array<uint8_t, kMlkemSharedBytes> k_bar;
  Shake256 j;
  j.absorb({dk + kDkZOffset, 32});
  j.absorb({ct, kMlkemCiphertextBytes});
  j.squeeze(k_bar);

  std::array<uint8_t, kMlkemCiphertextBytes> ct2;
  pke_encrypt(dk + kDkEkOffset, mh.data(), kr.data() + 32, ct2.data());

  uint8_t diff = 0;
  for (size_t i = 0; i < kMlkemCiphertextBytes; ++i) diff |= ct[i] ^ ct2[i];
  // 0xFF when the ciphertexts are equal, 0x00 otherwise.
  const uint8_t keep =
      value_barrier(static_cast<uint8_t>((static_cast<uint32_t>(value_barrier(diff)) - 1) >> 8));
  for (size_t i = 0; i < kMlkemSharedBytes; ++i) {
    out.data()[i] = static_cast<uint8_t>((kr[i] & keep) | (k_bar[i] & static_cast<uint8_t>(~keep)));
  }

  secure_wipe(mh.data(), mh.size());
  secure_wipe(kr.data(), kr.size());
  secure_wipe(k_bar.data(), k_bar.size());
  secure_wipe(ct2.data(), ct2.size());
}

}  // namespace

// Each public operation runs its work in a non-inlined function and then scrubs the stack
// that work used, from its own frame, before returning.

MlkemResult<MlkemKeyPair> mlkem1024_keygen(std::span<const uint8_t> seed) {
  if (seed.size() != kMlkemSeedBytes) return tl::unexpected(MlkemError::InvalidLength);
  MlkemResult<MlkemKeyPair> out{tl::in_place};
  keygen_inner(seed.data(), *out);
  scrub_stack();
  return out;
}

MlkemKeyPair mlkem1024_keygen() {
  MlkemKeyPair out;
  keygen_random_inner(out);
  scrub_stack();
  return out;
}

MlkemResult<MlkemEncapsulation> mlkem1024_encaps(std::span<const uint8_t> ek,
                                                 std::span<const uint8_t> m) {
  if (ek.size() != kMlkemEncapsKeyBytes || m.size() != kMlkemMessageBytes) {
    return tl::unexpected(MlkemError::InvalidLength);
  }
  if (!ek_coefficients_valid(ek.data())) return tl::unexpected(MlkemError::InvalidEncapsKey);
  MlkemResult<MlkemEncapsulation> out{tl::in_place};
  encaps_inner(ek.data(), m.data(), *out);
  scrub_stack();
  return out;
}

MlkemResult<MlkemEncapsulation> mlkem1024_encaps(std::span<const uint8_t> ek) {
  if (ek.size() != kMlkemEncapsKeyBytes) return tl::unexpected(MlkemError::InvalidLength);
  if (!ek_coefficients_valid(ek.data())) return tl::unexpected(MlkemError::InvalidEncapsKey);
  MlkemResult<MlkemEncapsulation> out{tl::in_place};
  encaps_random_inner(ek.data(), *out);
  scrub_stack();
  return out;
}

MlkemResult<MlkemShared> mlkem1024_decaps(std::span<const uint8_t> dk,
                                          std::span<const uint8_t> ct) {
  if (dk.size() != kMlkemDecapsKeyBytes || ct.size() != kMlkemCiphertextBytes) {
    return tl::unexpected(MlkemError::InvalidLength);
  }
  const auto h = sha3_256(dk.subspan(kDkEkOffset, kMlkemEncapsKeyBytes));
  uint8_t diff = 0;
  for (size_t i = 0; i < h.size(); ++i) diff |= h[i] ^ dk[kDkHashOffset + i];
  if (diff != 0) return tl::unexpected(MlkemError::InvalidDecapsKey);
  MlkemResult<MlkemShared> out{tl::in_place};
  decaps_inner(dk.data(), ct.data(), *out);
  scrub_stack();
  return out;
}

}  // namespace zq::crypto
