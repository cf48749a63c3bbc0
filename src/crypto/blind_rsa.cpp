// RSABSSA-SHA384-PSS-Deterministic (RFC 9474) on OpenSSL 3.0's BIGNUM and EVP.
#include "crypto/blind_rsa.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <array>
#include <cstring>

#include "crypto/library_init.h"

namespace zq::crypto {

namespace {

constexpr size_t kSha384Len = 48;  // SHA-384
// from_spki accepts moduli from 1024 to 8192 bits.
constexpr size_t kMinBits = 1024;
constexpr size_t kMaxBits = 8192;
// Each draw of r is accepted with probability above 1/2; this many refusals in a row means the
// source is broken, not unlucky.
constexpr int kMaxDraws = 128;

// These deleters free each OpenSSL object on every return path.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
// Secret values are cleared before their memory is returned.
struct BnClearFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using SecretBn = std::unique_ptr<BIGNUM, BnClearFree>;
using Ctx = std::unique_ptr<BN_CTX, BnCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Taken from OpenSSL's secure heap and flagged constant-time, so arithmetic on it uses OpenSSL's
// constant-time code where it has any.
SecretBn secret_bn() {
  SecretBn b(BN_secure_new());
  if (!b) detail::library_failure("BN_secure_new");
  BN_set_flags(b.get(), BN_FLG_CONSTTIME);
  return b;
}

Ctx secure_ctx() {
  Ctx c(BN_CTX_secure_new());
  if (!c) detail::library_failure("BN_CTX_secure_new");
  return c;
}

// Big-endian bytes into a constant-time secret BIGNUM.
SecretBn secret_from(std::span<const uint8_t> bytes) {
  SecretBn b = secret_bn();
  if (BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), b.get()) == nullptr)
    detail::library_failure("BN_bin2bn");
  return b;
}

// Writes the SHA-384 of a, b and c joined together into out, and empty spans add nothing. A
// failure stops through library_failure instead of returning.
void sha384(std::span<const uint8_t> a, std::span<const uint8_t> b, std::span<const uint8_t> c,
            uint8_t out[kSha384Len]) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned int n = 0;
  const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha384(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, a.data(), a.size()) == 1 &&
                  EVP_DigestUpdate(ctx, b.data(), b.size()) == 1 &&
                  EVP_DigestUpdate(ctx, c.data(), c.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, out, &n) == 1 && n == kSha384Len;
  // Freed before the check, so the context is not leaked on the failure path either.
  EVP_MD_CTX_free(ctx);
  if (!ok) detail::library_failure("SHA-384");
}

// MGF1 with SHA-384 (RFC 8017 B.2.1), XORed into `out`.
void mgf1_xor(std::span<const uint8_t> seed, std::span<uint8_t> out) {
  // Each round hashes the seed followed by a 4-byte big-endian counter and XORs in up to 48 bytes.
  // For a 100-byte out, counters 0, 1 and 2 are used, and only 4 bytes of the third block.
  uint8_t block[kSha384Len];
  for (size_t done = 0, counter = 0; done < out.size(); ++counter) {
    const std::array<uint8_t, 4> c{
        static_cast<uint8_t>(counter >> 24), static_cast<uint8_t>(counter >> 16),
        static_cast<uint8_t>(counter >> 8), static_cast<uint8_t>(counter)};
    sha384(seed, c, {}, block);
    for (size_t i = 0; i < kSha384Len && done < out.size(); ++i) out[done++] ^= block[i];
  }
}

}  // namespace

struct RsaPublicKey::State {
  Pkey pkey;  // plain rsaEncryption key built from n and e, for OpenSSL's own verify
  Bn n;
  Bn e;
  // bits is the bit length of n and len is that length in bytes, rounded up: 2049 bits gives 257
  // bytes.
  size_t bits = 0;
  size_t len = 0;
};

RsaPublicKey::RsaPublicKey(std::unique_ptr<State> s) : s_(std::move(s)) {}
RsaPublicKey::~RsaPublicKey() = default;
RsaPublicKey::RsaPublicKey(RsaPublicKey&&) noexcept = default;
RsaPublicKey& RsaPublicKey::operator=(RsaPublicKey&&) noexcept = default;
size_t RsaPublicKey::modulus_len() const { return s_->len; }
size_t RsaPublicKey::modulus_bits() const { return s_->bits; }

// The blinding code reaches the key's numbers through this.
struct BlindRsaAccess {
  // Dereferences s_ without a check, so a moved-from key must not be passed.
  static const RsaPublicKey::State& of(const RsaPublicKey& k) { return *k.s_; }
};

// Reads a DER SubjectPublicKeyInfo. Trailing bytes, a key that is not RSA, or an n or e failing
// the checks below give BadKey. RSA-PSS keys are accepted, but only their n and e are kept: a
// fresh plain RSA key is built from them.
tl::expected<RsaPublicKey, BlindRsaError> RsaPublicKey::from_spki(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  Pkey read(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  // d2i moves p past what it read, so a p short of the end means extra bytes follow the key.
  if (!read || p != der.data() + der.size()) return tl::unexpected(BlindRsaError::BadKey);
  const int type = EVP_PKEY_get_base_id(read.get());
  if (type != EVP_PKEY_RSA && type != EVP_PKEY_RSA_PSS)
    return tl::unexpected(BlindRsaError::BadKey);

  auto s = std::make_unique<State>();
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  const bool got = EVP_PKEY_get_bn_param(read.get(), OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
                   EVP_PKEY_get_bn_param(read.get(), OSSL_PKEY_PARAM_RSA_E, &e) == 1;
  // Ownership is taken before got is tested, so a number fetched before a later failure is still
  // freed.
  s->n.reset(n);
  s->e.reset(e);
  if (!got) return tl::unexpected(BlindRsaError::BadKey);
  s->bits = static_cast<size_t>(BN_num_bits(s->n.get()));
  s->len = (s->bits + 7) / 8;
  // n must be odd and within the bit bounds; e must be odd, greater than 1 and less than n.
  if (s->bits < kMinBits || s->bits > kMaxBits || !BN_is_odd(s->n.get()) ||
      !BN_is_odd(s->e.get()) || BN_is_one(s->e.get()) || BN_cmp(s->e.get(), s->n.get()) >= 0)
    return tl::unexpected(BlindRsaError::BadKey);

  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = nullptr;
  EVP_PKEY* plain = nullptr;
  const bool built = bld != nullptr &&
                     OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, s->n.get()) == 1 &&
                     OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, s->e.get()) == 1 &&
                     (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr &&
                     (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) != nullptr &&
                     EVP_PKEY_fromdata_init(ctx) == 1 &&
                     EVP_PKEY_fromdata(ctx, &plain, EVP_PKEY_PUBLIC_KEY, params) == 1;
  // Each object is freed whether or not building succeeded, and these free calls accept null.
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  s->pkey.reset(plain);
  if (!built) return tl::unexpected(BlindRsaError::BadKey);

  return RsaPublicKey(std::move(s));
}

// EMSA-PSS with SHA-384 and MGF1-SHA-384 into emBits = modulus_bits - 1. The salt must be exactly
// kBlindRsaSaltLen bytes. EM is maskedDB (db_len bytes), then H (48 bytes), then 0xBC. For a
// 2048-bit modulus, em_bits is 2047, em_len is 256 and db_len is 207.
tl::expected<std::vector<uint8_t>, BlindRsaError> emsa_pss_encode(std::span<const uint8_t> msg,
                                                                  std::span<const uint8_t> salt,
                                                                  size_t modulus_bits) {
  if (salt.size() != kBlindRsaSaltLen || modulus_bits < 2)
    return tl::unexpected(BlindRsaError::BadInput);
  const size_t em_bits = modulus_bits - 1;
  const size_t em_len = (em_bits + 7) / 8;
  // Leaves room for H, the salt, the 0x01 separator and 0xBC; moduli too small for these fail
  // here.
  if (em_len < kSha384Len + kBlindRsaSaltLen + 2) return tl::unexpected(BlindRsaError::BadInput);

  uint8_t m_hash[kSha384Len];
  sha384(msg, {}, {}, m_hash);
  static constexpr std::array<uint8_t, 8> kZeros{};
  std::vector<uint8_t> em(em_len, 0);
  const size_t db_len = em_len - kSha384Len - 1;
  // H is written straight into its place in EM, just after DB.
  uint8_t* h = em.data() + db_len;
  sha384(kZeros, m_hash, salt, h);  // H = Hash(0x00*8 || mHash || salt)
  // DB = PS || 0x01 || salt, then masked with MGF1(H).
  em[db_len - kBlindRsaSaltLen - 1] = 0x01;
  std::memcpy(em.data() + db_len - kBlindRsaSaltLen, salt.data(), kBlindRsaSaltLen);
  // The DB bytes before the 0x01 are still zero and form PS, so XORing the mask in place turns DB
  // into maskedDB.
  mgf1_xor(std::span<const uint8_t>(h, kSha384Len), std::span<uint8_t>(em.data(), db_len));
  // Clears the top 8*em_len - em_bits bits: 2047 bits in 256 bytes clears 1 bit, a mask of 0x7F.
  // For 2049 bits, em_len is 256 and the shift is 0, so em[0] is kept whole.
  em[0] &= static_cast<uint8_t>(0xFF >> (8 * em_len - em_bits));
  em[em_len - 1] = 0xBC;
  return em;
}

namespace {

// OutOfRange and NotInvertible mean r itself was bad, so blind draws again. Every other failure
// leaves the value Ok and is returned as it is.
enum class RDraw { Ok, OutOfRange, NotInvertible };

// The blinding itself, with r already in hand: z = m * r^e mod n and inv = r^-1 mod n.
tl::expected<BlindedMessage, BlindRsaError> blind_core(const RsaPublicKey::State& k,
                                                       std::span<const uint8_t> em, const BIGNUM* r,
                                                       BN_CTX* ctx, RDraw& draw) {
  draw = RDraw::Ok;
  // r must lie in [1, n).
  if (BN_is_zero(r) || BN_cmp(r, k.n.get()) >= 0) {
    draw = RDraw::OutOfRange;
    return tl::unexpected(BlindRsaError::BadInput);
  }
  // One inversion serves both checks: (m r)^-1 exists exactly when m and r are both coprime
  // to n, and then r^-1 = m (m r)^-1. A full gcd of m and n costs several times as much.
  SecretBn m = secret_from(em);
  SecretBn mr = secret_bn();
  SecretBn t = secret_bn();
  SecretBn inv = secret_bn();
  if (BN_mod_mul(mr.get(), m.get(), r, k.n.get(), ctx) != 1)
    return tl::unexpected(BlindRsaError::Internal);
  if (BN_mod_inverse(t.get(), mr.get(), k.n.get(), ctx) == nullptr) {
    // Rare enough that telling the two apart may cost a second inversion.
    if (BN_mod_inverse(inv.get(), r, k.n.get(), ctx) == nullptr) {
      draw = RDraw::NotInvertible;
      return tl::unexpected(BlindRsaError::NotCoprime);
    }
    // r is invertible here, so m carries the shared factor with n. The value stays Ok, and
    // NotCoprime goes back to the caller instead of prompting another draw.
    return tl::unexpected(BlindRsaError::NotCoprime);
  }
  // With n = 15, m = 2 and r = 4: m r = 8, whose inverse is 2 because 16 mod 15 = 1. Then r^-1 = 2
  // * 2 = 4, and indeed 4 * 4 = 16 ≡ 1.
  if (BN_mod_mul(inv.get(), t.get(), m.get(), k.n.get(), ctx) != 1)
    return tl::unexpected(BlindRsaError::Internal);

  SecretBn x = secret_bn();
  SecretBn z = secret_bn();
  // r^e uses the constant-time exponentiation because r is secret; e is public.
  if (BN_mod_exp_mont_consttime(x.get(), r, k.e.get(), k.n.get(), ctx, nullptr) != 1 ||
      BN_mod_mul(z.get(), m.get(), x.get(), k.n.get(), ctx) != 1)
    return tl::unexpected(BlindRsaError::Internal);

  BlindedMessage out;
  // Both outputs are left-padded with zeros to the modulus length.
  out.blinded.resize(k.len);
  out.inv = SecretBytes(k.len);
  if (BN_bn2binpad(z.get(), out.blinded.data(), static_cast<int>(k.len)) < 0 ||
      BN_bn2binpad(inv.get(), out.inv.data(), static_cast<int>(k.len)) < 0)
    return tl::unexpected(BlindRsaError::Internal);
  return out;
}

}  // namespace

// Blinds with a salt and an r supplied by the caller, where r is big-endian and at most len bytes.
// An r out of range or not invertible mod n becomes BadInput. NotCoprime caused by the message,
// and internal errors, pass through unchanged.
tl::expected<BlindedMessage, BlindRsaError> blind_with(const RsaPublicKey& key,
                                                       std::span<const uint8_t> msg,
                                                       std::span<const uint8_t> salt,
                                                       std::span<const uint8_t> r) {
  const auto& k = BlindRsaAccess::of(key);
  if (r.size() > k.len) return tl::unexpected(BlindRsaError::BadInput);
  auto em = emsa_pss_encode(msg, salt, k.bits);
  if (!em) return tl::unexpected(em.error());
  // The encoding is copied into SecretBytes and the ordinary vector is wiped, so its copy does not
  // linger.
  SecretBytes em_secret(*em);
  secure_wipe(em->data(), em->size());
  Ctx ctx = secure_ctx();
  SecretBn rb = secret_from(r);
  RDraw draw;
  auto out = blind_core(k, em_secret.span(), rb.get(), ctx.get(), draw);
  if (!out && draw != RDraw::Ok) return tl::unexpected(BlindRsaError::BadInput);
  return out;
}

// Draws the salt and r from fill; a missing or failing fill gives RandomFailed.
tl::expected<BlindedMessage, BlindRsaError> blind(const RsaPublicKey& key,
                                                  std::span<const uint8_t> msg,
                                                  const RandomFill& fill) {
  const auto& k = BlindRsaAccess::of(key);
  std::array<uint8_t, kBlindRsaSaltLen> salt{};
  if (!fill || !fill(salt)) return tl::unexpected(BlindRsaError::RandomFailed);
  auto em = emsa_pss_encode(msg, salt, k.bits);
  // The salt is wiped once it has been encoded, since EM already holds it.
  secure_wipe(salt.data(), salt.size());
  if (!em) return tl::unexpected(em.error());
  SecretBytes em_secret(*em);
  secure_wipe(em->data(), em->size());

  // r uniform in [1, n): draw kLen bytes, keep the modulus's bit length, reject what falls
  // outside (or, vanishingly rarely, shares a factor with n).
  Ctx ctx = secure_ctx();
  SecretBytes raw(k.len);
  // Keeps only the modulus's bit length in the top byte. For 2049 bits, top_bits is 1 and the
  // first byte is masked to 0x01. When bits is a multiple of 8 the byte is kept whole, and draws
  // that reach n or above are then refused by blind_core.
  const unsigned top_bits = static_cast<unsigned>(k.bits % 8);
  for (int i = 0; i < kMaxDraws; ++i) {
    if (!fill(raw.mut_span())) return tl::unexpected(BlindRsaError::RandomFailed);
    if (top_bits != 0) raw.data()[0] &= static_cast<uint8_t>((1u << top_bits) - 1);
    SecretBn r = secret_from(raw.span());
    RDraw draw;
    auto out = blind_core(k, em_secret.span(), r.get(), ctx.get(), draw);
    // Failures with the value still Ok, such as a message not coprime to n or an internal error,
    // come back at once and are not retried.
    if (draw == RDraw::Ok) return out;
  }
  // Reached only when every one of the kMaxDraws candidates was refused.
  return tl::unexpected(BlindRsaError::RandomFailed);
}

// PSS verification through OpenSSL with SHA-384, MGF1-SHA-384 and the fixed salt length. A
// signature that is not exactly len bytes is refused before OpenSSL sees it.
bool pss_verify(const RsaPublicKey& key, std::span<const uint8_t> msg,
                std::span<const uint8_t> sig) {
  const auto& k = BlindRsaAccess::of(key);
  if (sig.size() != k.len) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;  // owned by md
  const bool ok = md != nullptr &&
                  EVP_DigestVerifyInit(md, &pctx, EVP_sha384(), nullptr, k.pkey.get()) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
                  EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, static_cast<int>(kBlindRsaSaltLen)) == 1 &&
                  EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha384()) == 1 &&
                  EVP_DigestVerify(md, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

// Unblinds s = z * inv mod n and returns it only when it verifies as a PSS signature on msg. A
// wrong blind signature, a wrong inv or a wrong message therefore all give InvalidSignature.
tl::expected<SecretBytes, BlindRsaError> finalize(const RsaPublicKey& key,
                                                  std::span<const uint8_t> msg,
                                                  std::span<const uint8_t> blind_sig,
                                                  std::span<const uint8_t> inv) {
  const auto& k = BlindRsaAccess::of(key);
  if (blind_sig.size() != k.len || inv.size() != k.len)
    return tl::unexpected(BlindRsaError::BadInput);
  Bn z(BN_bin2bn(blind_sig.data(), static_cast<int>(blind_sig.size()), nullptr));
  if (!z) detail::library_failure("BN_bin2bn");
  // A value at or above n would be unblinded as another number.
  if (BN_cmp(z.get(), k.n.get()) >= 0) return tl::unexpected(BlindRsaError::BadInput);
  SecretBn r_inv = secret_from(inv);
  // inv must lie in [1, n), as blind_core produced it.
  if (BN_is_zero(r_inv.get()) || BN_cmp(r_inv.get(), k.n.get()) >= 0)
    return tl::unexpected(BlindRsaError::BadInput);
  Ctx ctx = secure_ctx();
  SecretBn s = secret_bn();
  if (BN_mod_mul(s.get(), z.get(), r_inv.get(), k.n.get(), ctx.get()) != 1)
    return tl::unexpected(BlindRsaError::Internal);
  SecretBytes sig(k.len);
  if (BN_bn2binpad(s.get(), sig.data(), static_cast<int>(k.len)) < 0)
    return tl::unexpected(BlindRsaError::Internal);
  if (!pss_verify(key, msg, sig.span())) return tl::unexpected(BlindRsaError::InvalidSignature);
  return sig;
}

}  // namespace zq::crypto
