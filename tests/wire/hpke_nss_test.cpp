// The HPKE sender against a second, independent implementation: NSS's own HPKE. With the same
// ephemeral key both must produce the same encapsulated key and ciphertexts, and NSS as the
// receiver must open what we seal.
#include <gtest/gtest.h>
#include <keyhi.h>
#include <nss.h>
#include <pk11pub.h>
#include <secoid.h>

#include <random>

#include "crypto/hpke.h"
#include "crypto/hpke_internal.h"

namespace zq::crypto {
namespace {

// Owns the two NSS key handles and destroys whichever were set, so early ASSERT returns in a test
// still release them.
struct KeyPair {
  SECKEYPrivateKey* priv = nullptr;
  SECKEYPublicKey* pub = nullptr;
  ~KeyPair() {
    if (priv) SECKEY_DestroyPrivateKey(priv);
    if (pub) SECKEY_DestroyPublicKey(pub);
  }
};

// The static runs NSS_NoDB_Init once per process; later calls only recheck the stored result.
void nss_init() {
  static const bool ok = NSS_NoDB_Init(nullptr) == SECSuccess;
  ASSERT_TRUE(ok);
}

// An X25519 key pair in NSS's internal module, extractable so the test can read the private
// scalar.
void generate_x25519(KeyPair& kp) {
  SECOidData* oid = SECOID_FindOIDByTag(SEC_OID_CURVE25519);
  ASSERT_NE(oid, nullptr);
  std::vector<uint8_t> params{0x06, uint8_t(oid->oid.len)};
  params.insert(params.end(), oid->oid.data, oid->oid.data + oid->oid.len);
  SECItem p{siBuffer, params.data(), unsigned(params.size())};
  PK11SlotInfo* slot = PK11_GetInternalSlot();
  kp.priv =
      PK11_GenerateKeyPair(slot, CKM_EC_KEY_PAIR_GEN, &p, &kp.pub, PR_FALSE, PR_FALSE, nullptr);
  PK11_FreeSlot(slot);
  // ASSERT_* in a void helper returns only from the helper, so the caller goes on with the test
  // already marked failed.
  ASSERT_NE(kp.priv, nullptr);
}

// PK11_HPKE_Serialize writes the raw public key; 64 bytes is room enough for a 32-byte X25519 key,
// and the vector is cut to the written length.
std::vector<uint8_t> serialize(const SECKEYPublicKey* pub) {
  std::vector<uint8_t> out(64);
  unsigned len = 0;
  EXPECT_EQ(PK11_HPKE_Serialize(pub, out.data(), &len, unsigned(out.size())), SECSuccess);
  out.resize(len);
  return out;
}

// A null item gives an empty vector, so comparing an unset output fails instead of crashing.
std::vector<uint8_t> bytes(const SECItem* item) {
  return item ? std::vector<uint8_t>(item->data, item->data + item->len) : std::vector<uint8_t>{};
}

// The SECItem borrows v's storage: it is valid only while v lives and is not resized, and v must
// be non-const because SECItem's data pointer is not const.
SECItem item(std::vector<uint8_t>& v) { return {siBuffer, v.data(), unsigned(v.size())}; }

// The length is uniform in 0 to max inclusive, so empty info, aad and plaintext occur; the bytes
// come from the seeded generator, so every run repeats the same inputs.
std::vector<uint8_t> random_bytes(std::mt19937& rng, size_t max) {
  std::vector<uint8_t> v(std::uniform_int_distribution<size_t>(0, max)(rng));
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

// For each suite, eight rounds draw fresh recipient and ephemeral keys. Our sealer receives the
// ephemeral private scalar while NSS receives the same key pair, so the two senders derive the
// same context. The encapsulated keys must match, each of three messages must seal to identical
// ciphertext on both sides, and NSS's receiver, set up from our enc, must open our ciphertext.
TEST(HpkeAgainstNss, SameEphemeralKeySameOutputAndNssOpensIt) {
  nss_init();
  std::mt19937 rng(20261212);
  for (const RingHpke* suite : RingHpke::suites()) {
    for (int round = 0; round < 8; ++round) {
      SCOPED_TRACE(suite->debug_string() + " round " + std::to_string(round));
      KeyPair recipient, ephemeral;
      generate_x25519(recipient);
      generate_x25519(ephemeral);
      const auto pk_r = serialize(recipient.pub);
      SECItem raw{siBuffer, nullptr, 0};
      // Reads the 32-byte X25519 private scalar; SECITEM_ZfreeItem zeroes and frees the buffer,
      // and PR_FALSE keeps the stack SECItem itself.
      ASSERT_EQ(PK11_ReadRawAttribute(PK11_TypePrivKey, ephemeral.priv, CKA_VALUE, &raw),
                SECSuccess);
      ASSERT_EQ(raw.len, 32u);
      Key sk_e{};
      std::copy(raw.data, raw.data + 32, sk_e.begin());
      SECITEM_ZfreeItem(&raw, PR_FALSE);

      auto info = random_bytes(rng, 300);
      auto ours = HpkeTestAccess::setup_sealer_with_ephemeral(*suite, info, pk_r, sk_e);
      ASSERT_TRUE(ours.has_value());

      const auto aead = HpkeAeadId(suite->suite().aead);
      HpkeContext* sender =
          PK11_HPKE_NewContext(HpkeDhKemX25519Sha256, HpkeKdfHkdfSha256, aead, nullptr, nullptr);
      HpkeContext* receiver =
          PK11_HPKE_NewContext(HpkeDhKemX25519Sha256, HpkeKdfHkdfSha256, aead, nullptr, nullptr);
      ASSERT_NE(sender, nullptr);
      ASSERT_NE(receiver, nullptr);
      SECItem info_item = item(info);
      // Giving NSS the explicit ephemeral pair instead of a fresh one is what makes the two
      // outputs comparable.
      ASSERT_EQ(PK11_HPKE_SetupS(sender, ephemeral.pub, ephemeral.priv, recipient.pub, &info_item),
                SECSuccess);
      EXPECT_EQ(bytes(PK11_HPKE_GetEncapPubKey(sender)), ours->first);
      SECItem enc_item = item(ours->first);
      ASSERT_EQ(PK11_HPKE_SetupR(receiver, recipient.pub, recipient.priv, &enc_item, &info_item),
                SECSuccess);

      for (int msg = 0; msg < 3; ++msg) {
        auto aad = random_bytes(rng, 64);
        auto pt = random_bytes(rng, 700);
        // Each sender advances its sequence number once per message, so the nth ciphertexts must
        // match byte for byte.
        const auto ct = ours->second.seal(aad, pt);
        ASSERT_TRUE(ct.has_value());
        SECItem aad_item = item(aad), pt_item = item(pt);
        SECItem* theirs = nullptr;
        ASSERT_EQ(PK11_HPKE_Seal(sender, &aad_item, &pt_item, &theirs), SECSuccess);
        EXPECT_EQ(bytes(theirs), *ct);
        SECITEM_FreeItem(theirs, PR_TRUE);

        // item() needs a mutable vector, so the const ciphertext is copied before being wrapped.
        auto ct_copy = *ct;
        SECItem ct_item = item(ct_copy);
        SECItem* opened = nullptr;
        ASSERT_EQ(PK11_HPKE_Open(receiver, &aad_item, &ct_item, &opened), SECSuccess);
        EXPECT_EQ(bytes(opened), pt);
        SECITEM_FreeItem(opened, PR_TRUE);
      }
      PK11_HPKE_DestroyContext(sender, PR_TRUE);
      PK11_HPKE_DestroyContext(receiver, PR_TRUE);
    }
  }
}

}  // namespace
}  // namespace zq::crypto
