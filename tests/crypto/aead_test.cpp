/*
 * Checks the AEAD layer against published known answers and its own refusal rules: the in-place
 * ChaChaPoly context, the one-shot ChaCha20-Poly1305, XChaCha20-Poly1305 and AES-GCM functions,
 * and HChaCha20. Sealed output is laid out as ciphertext followed by a kAeadTag-byte tag, and the
 * context and one-shot forms are checked to give identical bytes for the same key, nonce and data.
 * Altered input and input shorter than a tag both report InvalidTag on open, while wrong key sizes
 * give InvalidKey and wrong buffer or nonce sizes give InvalidLength. A ChaChaPoly context needs a
 * key, from its constructor or set_key, before seal or open, and may be keyed for only one
 * direction.
 */
#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "crypto_test_util.h"

namespace zq::crypto {
namespace {

using testing::bytes_of;
using testing::tohex;
using testing::unhex;
using testing::unhex_array;

// Plaintext shared by the ChaCha20-Poly1305 and XChaCha20-Poly1305 vectors, so both known answers
// encrypt the same message.
const char* kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
    "sunscreen would be it.";

// Builds the test key whose byte i is 0x80 + i; over a 32-byte key that runs 0x80 through 0x9f,
// the key both vectors here use.
Key key_80_to_9f() {
  Key k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(0x80 + i);
  return k;
}

// RFC 8439 section 2.8.2.
const char* kRfc8439Cipher =
    "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da9272"
    "8b"
    "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7"
    "bc"
    "3ff4def08e4b7a9de576d26586cec64b6116";
// Tag half of the sealed vector; tests join it after kRfc8439Cipher because sealed output is
// ciphertext then tag.
const char* kRfc8439Tag = "1ae10b594f09e26a7e902ecbd0600691";

TEST(ChaChaPoly, Rfc8439SealAndOpenInPlace) {
  const ChaChaPoly aead(key_80_to_9f());
  // A 12-byte nonce given directly rather than built by counter_nonce, since its first four bytes
  // are not zero.
  const auto nonce = unhex_array<12>("070000004041424344454647");
  const auto ad = unhex("50515253c0c1c2c3c4c5c6c7");
  const auto plain = bytes_of(kSunscreen);

  // seal works in place: the buffer starts as the plaintext, and seal writes the ciphertext over
  // it and the tag into the next kAeadTag bytes.
  std::vector<uint8_t> buf = plain;
  buf.resize(plain.size() + kAeadTag + 5, 0xee);  // room beyond the tag stays untouched
  // The last argument is the plaintext length; everything past it is room for the tag.
  ASSERT_TRUE(aead.seal(nonce, ad, buf, plain.size()).has_value());
  EXPECT_EQ(tohex(Bytes(buf).first(plain.size())), kRfc8439Cipher);
  EXPECT_EQ(tohex(Bytes(buf).subspan(plain.size(), kAeadTag)), kRfc8439Tag);
  // Checks that seal wrote nothing past the tag into the 0xee filler.
  EXPECT_EQ(buf.back(), 0xee);

  // open takes no length, so the buffer is cut back to exactly ciphertext plus tag before opening.
  buf.resize(plain.size() + kAeadTag);
  ASSERT_TRUE(aead.open(nonce, ad, buf).has_value());
  // Opening is in place too: the plaintext comes back over the first plain.size() bytes.
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + plain.size()), plain);
}

TEST(ChaChaPoly, TamperingIsRefusedAndLeavesTheCiphertext) {
  const ChaChaPoly aead(key_80_to_9f());
  const auto nonce = unhex_array<12>("070000004041424344454647");
  const auto ad = unhex("50515253c0c1c2c3c4c5c6c7");
  // The sealed form the context expects, ciphertext followed by tag, rebuilt from the two vector
  // halves.
  const auto sealed = unhex(std::string(kRfc8439Cipher) + kRfc8439Tag);

  struct Case {
    const char* name;
    size_t flip_data;  // index into sealed, or npos
    bool flip_ad;
    bool flip_nonce;
  };
  // npos marks a case that leaves the sealed bytes alone and alters the associated data or the
  // nonce instead.
  const size_t none = std::string::npos;
  // The four data rows cover both ends of the ciphertext and both ends of the tag: sealed.size() -
  // kAeadTag - 1 is the last ciphertext byte and sealed.size() - kAeadTag the first tag byte.
  const Case cases[] = {
      {"first ciphertext byte", 0, false, false},
      {"last ciphertext byte", sealed.size() - kAeadTag - 1, false, false},
      {"first tag byte", sealed.size() - kAeadTag, false, false},
      {"last tag byte", sealed.size() - 1, false, false},
      {"associated data", none, true, false},
      {"nonce", none, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto buf = sealed;
    // Each row flips only the low bit of one byte.
    if (c.flip_data != none) buf[c.flip_data] ^= 0x01;
    auto a = ad;
    // One changed byte of associated data, or of the last nonce byte, must break the tag just as
    // altered data does.
    if (c.flip_ad) a[3] ^= 0x01;
    auto n = nonce;
    if (c.flip_nonce) n[11] ^= 0x01;
    // Kept so the check below can show a refused open leaves the buffer exactly as it was, not
    // partly decrypted.
    const auto before = buf;
    const auto r = aead.open(n, a, buf);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), CryptoError::InvalidTag);
    EXPECT_EQ(buf, before) << "a refused packet must not be left as unauthenticated plaintext";
  }
  // The context still works after refusals.
  auto good = sealed;
  EXPECT_TRUE(aead.open(nonce, ad, good).has_value());
}

TEST(ChaChaPoly, BadSizesAndMissingKey) {
  const ChaChaPoly aead(key_80_to_9f());
  // The nonce for counter 1; any nonce serves, as these cases test sizes and keys only.
  const auto nonce = ChaChaPoly::counter_nonce(1);
  std::vector<uint8_t> buf(40);

  struct SealCase {
    size_t buf_size;
    size_t len;
    bool ok;
  };
  // Rows are buffer size, plaintext length and expected success; with the 16-byte tag these rows
  // imply, seal needs len + kAeadTag within the buffer, so 40/24 fits and 40/25 is one byte short.
  const SealCase seals[] = {
      {16, 0, true},    // empty plaintext, tag only
      {40, 24, true},   // exactly room for the tag
      {40, 25, false},  // one byte short of room for the tag
      {40, 41, false},  // length past the buffer
      {15, 0, false},
  };
  for (const auto& c : seals) {
    SCOPED_TRACE("seal " + std::to_string(c.buf_size) + "/" + std::to_string(c.len));
    std::vector<uint8_t> b(c.buf_size);
    const auto r = aead.seal(nonce, {}, b, c.len);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      // Every size refusal from seal is InvalidLength.
      EXPECT_EQ(r.error(), CryptoError::InvalidLength);
    }
  }
  // Buffers of 0, 1 and 15 bytes are all shorter than a tag; open reports them as InvalidTag, not
  // InvalidLength as seal does.
  for (size_t n : {0, 1, 15}) {
    SCOPED_TRACE("open of " + std::to_string(n) + " bytes");
    std::vector<uint8_t> b(n);
    const auto r = aead.open(nonce, {}, b);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), CryptoError::InvalidTag);
  }

  // A default-constructed context holds no key, so both directions refuse with InvalidKey.
  ChaChaPoly empty;
  EXPECT_EQ(empty.seal(nonce, {}, buf, 8).error(), CryptoError::InvalidKey);
  EXPECT_EQ(empty.open(nonce, {}, buf).error(), CryptoError::InvalidKey);
  ChaChaPoly moved(key_80_to_9f());
  ChaChaPoly taker(std::move(moved));
  EXPECT_EQ(moved.seal(nonce, {}, buf, 8).error(), CryptoError::InvalidKey);  // NOLINT
  EXPECT_TRUE(taker.seal(nonce, {}, buf, 8).has_value());

  // A context keyed for one direction refuses the other, and the direction it has works; a
  // later key for both brings the missing one.
  ChaChaPoly sealer, opener;
  // Use::Seal and Use::Open key only that one direction.
  sealer.set_key(key_80_to_9f(), ChaChaPoly::Use::Seal);
  opener.set_key(key_80_to_9f(), ChaChaPoly::Use::Open);
  std::vector<uint8_t> one_way(40, 0x5a);
  // Seals 24 bytes of 0x5a, leaving the last 16 of the 40 for the tag.
  ASSERT_TRUE(sealer.seal(nonce, {}, one_way, 24).has_value());
  // The copy keeps the sealed bytes, because the successful open below decrypts one_way in place.
  auto copy = one_way;
  // This refused open must leave copy intact, since copy is opened again once the sealer holds a
  // key for both directions.
  EXPECT_EQ(sealer.open(nonce, {}, copy).error(), CryptoError::InvalidKey);
  EXPECT_EQ(opener.seal(nonce, {}, copy, 24).error(), CryptoError::InvalidKey);
  EXPECT_TRUE(opener.open(nonce, {}, one_way).has_value());
  EXPECT_EQ(std::vector<uint8_t>(one_way.begin(), one_way.begin() + 24),
            std::vector<uint8_t>(24, 0x5a));
  // set_key without a Use keys both directions, so the sealer can now open.
  sealer.set_key(key_80_to_9f());
  EXPECT_TRUE(sealer.open(nonce, {}, copy).has_value());
}

TEST(ChaChaPoly, CounterNonceLayout) {
  EXPECT_EQ(tohex(ChaChaPoly::counter_nonce(0)), "000000000000000000000000");
  // Worked layout: four zero bytes, then the 64-bit counter little-endian, so 0x0102030405060708
  // ends in 08 07 06 05 04 03 02 01.
  EXPECT_EQ(tohex(ChaChaPoly::counter_nonce(0x0102030405060708)), "000000000807060504030201");
  // The largest counter fills all eight counter bytes and still leaves the first four zero.
  EXPECT_EQ(tohex(ChaChaPoly::counter_nonce(~uint64_t{0})), "00000000ffffffffffffffff");
}

TEST(ChaChaPoly, ContextAndOneShotFormsInteroperate) {
  // The data path (OpenSSL contexts) and the handshake forms (libsodium) must speak the same
  // AEAD: seal with one, open with the other, over sizes around ChaCha20's 64-byte block.
  Key key{};
  // Key bytes 1, 4, 7 and so on (3i + 1), a pattern unlike the vector keys.
  for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(3 * i + 1);
  ChaChaPoly ctx;
  ctx.set_key(key);
  const auto ad = bytes_of("header");
  // Lengths 63, 64 and 65 sit on both sides of a 64-byte block edge; 1420 spans many blocks and
  // ends in a partial one.
  for (size_t len : {0, 1, 63, 64, 65, 1420}) {
    // 1 << 40 needs counter bytes beyond the low 32 bits, so a narrower counter in either form
    // would show here.
    for (uint64_t counter : {uint64_t{0}, uint64_t{7}, uint64_t{1} << 40}) {
      SCOPED_TRACE(std::to_string(len) + " bytes, counter " + std::to_string(counter));
      std::vector<uint8_t> plain(len);
      // The plaintext depends on the counter so rows differ; for counter 7, byte i is i ^ 7, so
      // bytes 0 to 3 are 7, 6, 5, 4.
      for (size_t i = 0; i < len; ++i) plain[i] = uint8_t(i ^ counter);
      // The one-shot form takes the counter itself and returns a new vector; it must derive the
      // same nonce counter_nonce gives, or the comparison below fails.
      const auto one_shot = chacha20poly1305_seal(key, counter, ad, plain);
      ASSERT_TRUE(one_shot.has_value());
      std::vector<uint8_t> buf = plain;
      buf.resize(len + kAeadTag);
      ASSERT_TRUE(ctx.seal(ChaChaPoly::counter_nonce(counter), ad, buf, len).has_value());
      // Equal whole buffers prove the one-shot output is also ciphertext then tag, byte for byte.
      EXPECT_EQ(buf, *one_shot);
      // Cross-opens both ways: the one-shot open of the context's output, then the context's
      // in-place open of the same bytes.
      const auto opened = chacha20poly1305_open(key, counter, ad, buf);
      ASSERT_TRUE(opened.has_value());
      EXPECT_EQ(*opened, plain);
      ASSERT_TRUE(ctx.open(ChaChaPoly::counter_nonce(counter), ad, buf).has_value());
      // Only the first len bytes hold plaintext after an in-place open; the tag bytes after them
      // are not checked.
      EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buf.begin()));
    }
  }
  // Rekeying replaces the key: the old ciphertext no longer opens.
  auto sealed = *chacha20poly1305_seal(key, 0, {}, bytes_of("x"));
  key[0] ^= 1;
  // set_key replaces the old key rather than adding one, so the old ciphertext fails its tag
  // check.
  ctx.set_key(key);
  EXPECT_EQ(ctx.open(ChaChaPoly::counter_nonce(0), {}, sealed).error(), CryptoError::InvalidTag);
}

TEST(ChaChaPoly, OneShotOpenRefusals) {
  Key key{};
  key[5] = 9;
  // Sealed under counter 3 and associated data "ad"; each row changes one of these or the bytes.
  const auto sealed = *chacha20poly1305_seal(key, 3, bytes_of("ad"), bytes_of("payload"));
  struct Case {
    const char* name;
    uint64_t counter;
    std::vector<uint8_t> ad;
    std::vector<uint8_t> data;
  };
  auto flipped = sealed;
  // Flips one bit of the last tag byte.
  flipped.back() ^= 0x40;
  const Case cases[] = {
      {"wrong counter", 4, bytes_of("ad"), sealed},
      {"wrong associated data", 3, bytes_of("aD"), sealed},
      {"bad tag", 3, bytes_of("ad"), flipped},
      {"shorter than a tag", 3, bytes_of("ad"), std::vector<uint8_t>(15)},
      {"empty", 3, bytes_of("ad"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = chacha20poly1305_open(key, c.counter, c.ad, c.data);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), CryptoError::InvalidTag);
  }
}

TEST(XChaCha, HChaCha20DraftVector) {
  // draft-irtf-cfrg-xchacha section 2.2.1.
  Key key{};
  // Key bytes 0 through 31 in order.
  for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(i);
  const auto input = unhex_array<16>("000000090000004a0000000031415927");
  // hchacha20 maps the key and a 16-byte input to a 32-byte result, shown as 64 hex digits.
  EXPECT_EQ(tohex(hchacha20(key, input)),
            "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
}

TEST(XChaCha, AeadDraftVectorAndRefusals) {
  // draft-irtf-cfrg-xchacha appendix A.3.1.
  const Key key = key_80_to_9f();
  // The 24-byte nonce this form takes, against 12 bytes for plain ChaCha20-Poly1305.
  const auto nonce = unhex_array<24>("404142434445464748494a4b4c4d4e4f5051525354555657");
  const auto ad = unhex("50515253c0c1c2c3c4c5c6c7");
  const auto plain = bytes_of(kSunscreen);
  // Ciphertext followed by the 16-byte tag on the last line.
  const std::string expect =
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda"
      "7e"
      "39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565"
      "d3"
      "fff921f9664c97637da9768812f615c68b13b52e"
      "c0875924c1c7987947deafd8780acf49";
  const auto sealed = xchacha20poly1305_seal(key, nonce, ad, plain);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(tohex(*sealed), expect);
  const auto opened = xchacha20poly1305_open(key, nonce, ad, *sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, plain);

  auto bad_tag = *sealed;
  // The third byte from the end lies inside the tag.
  bad_tag[bad_tag.size() - 3] ^= 0x10;
  auto bad_nonce = nonce;
  bad_nonce[23] ^= 1;
  auto bad_ad = ad;
  bad_ad[0] ^= 1;
  EXPECT_EQ(xchacha20poly1305_open(key, nonce, ad, bad_tag).error(), CryptoError::InvalidTag);
  EXPECT_EQ(xchacha20poly1305_open(key, bad_nonce, ad, *sealed).error(), CryptoError::InvalidTag);
  EXPECT_EQ(xchacha20poly1305_open(key, nonce, bad_ad, *sealed).error(), CryptoError::InvalidTag);
  // Fifteen bytes, one short of a tag.
  EXPECT_EQ(xchacha20poly1305_open(key, nonce, ad, Bytes(*sealed).first(15)).error(),
            CryptoError::InvalidTag);
}

TEST(ChaChaPoly, OneShotUnderAnExplicitNonceRfc8439) {
  // The one-shot form with the caller's nonce, which is not a WireGuard counter layout.
  const auto nonce = unhex_array<12>("070000004041424344454647");
  const auto ad = unhex("50515253c0c1c2c3c4c5c6c7");
  // This overload takes a 12-byte nonce array in place of a counter, and must give the same bytes
  // the context gave on this vector.
  const auto sealed = chacha20poly1305_seal(key_80_to_9f(), nonce, ad, bytes_of(kSunscreen));
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(tohex(*sealed), std::string(kRfc8439Cipher) + kRfc8439Tag);
  const auto opened = chacha20poly1305_open(key_80_to_9f(), nonce, ad, *sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, bytes_of(kSunscreen));
  auto other = nonce;
  // Flips the first nonce byte, so the same sealed bytes must no longer open.
  other[0] ^= 1;
  EXPECT_EQ(chacha20poly1305_open(key_80_to_9f(), other, ad, *sealed).error(),
            CryptoError::InvalidTag);
}

TEST(AesGcm, McGrewViegaCase16) {
  // "The Galois/Counter Mode of Operation", test case 16 (AES-256, 96-bit IV, with AAD).
  const auto key = unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const auto iv = unhex("cafebabefacedbaddecaf888");
  const auto plain = unhex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6"
      "b525b16aedf5aa0de657ba637b39");
  const auto ad = unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  // Plaintext is 60 bytes, so the ciphertext is the first 120 hex digits and the last line is the
  // 16-byte tag.
  const std::string expect =
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b105682"
      "8"
      "838c5f61e6393ba7a0abcc9f662"
      "76fc6ece0f4e1768cddf8853bb2d551b";
  const auto sealed = aes256gcm_seal(key, iv, ad, plain);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(tohex(*sealed), expect);
  const auto opened = aes256gcm_open(key, iv, ad, *sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, plain);
}

TEST(AesGcm, Refusals) {
  // Key of 32 bytes of 7 and a 12-byte IV of 1s, the sizes the 256-bit functions accept.
  const std::vector<uint8_t> key(32, 7), iv(12, 1);
  const auto sealed = *aes256gcm_seal(key, iv, {}, bytes_of("secret"));
  auto bad = sealed;
  // Flips a bit in the first ciphertext byte.
  bad[0] ^= 1;
  struct Case {
    const char* name;
    std::vector<uint8_t> key, iv, data;
    CryptoError want;
  };
  // The rows separate the three errors: altered or short data gives InvalidTag, a 16-byte key for
  // the 256-bit function InvalidKey, and an 8-byte nonce InvalidLength.
  const Case cases[] = {
      {"flipped ciphertext", key, iv, bad, CryptoError::InvalidTag},
      {"shorter than a tag", key, iv, std::vector<uint8_t>(15), CryptoError::InvalidTag},
      {"16-byte key", std::vector<uint8_t>(16, 7), iv, sealed, CryptoError::InvalidKey},
      {"8-byte nonce", key, std::vector<uint8_t>(8, 1), sealed, CryptoError::InvalidLength},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = aes256gcm_open(c.key, c.iv, {}, c.data);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.want);
  }
  // seal checks sizes the same way: a 31-byte key is InvalidKey and a 16-byte IV InvalidLength, so
  // IVs of both 8 and 16 bytes are refused.
  EXPECT_EQ(aes256gcm_seal(std::vector<uint8_t>(31), iv, {}, {}).error(), CryptoError::InvalidKey);
  EXPECT_EQ(aes256gcm_seal(key, std::vector<uint8_t>(16), {}, {}).error(),
            CryptoError::InvalidLength);
}

// The 128-bit key test cases of the original GCM paper, where NIST's validation set starts.
TEST(AesGcm, Aes128PaperCases) {
  struct Case {
    const char* name;
    const char *key, *iv, *plain, *ad, *cipher_and_tag;
  };
  // 128 hex digits, 64 bytes: four full 16-byte blocks.
  const char* p3 =
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6"
      "b525b16aedf5aa0de657ba637b391aafd255";
  // The first 120 hex digits are 60 bytes: three full blocks and a 12-byte partial block.
  const std::string p4 = std::string(p3).substr(0, 120);
  const Case cases[] = {
      {"case 1 (empty)", "00000000000000000000000000000000", "000000000000000000000000", "", "",
       "58e2fccefa7e3061367f1d57a4e7455a"},
      {"case 2 (one zero block)", "00000000000000000000000000000000", "000000000000000000000000",
       "00000000000000000000000000000000", "",
       "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf"},
      {"case 3 (four blocks)", "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", p3,
       "",
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac"
       "84aa051ba30b396a0aac973d58e091473f59854d5c2af327cd64a62cf35abd2ba6fab4"},
      {"case 4 (partial block and associated data)", "feffe9928665731c6d6a8f9467308308",
       "cafebabefacedbaddecaf888", p4.c_str(), "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac"
       "84aa051ba30b396a0aac973d58e0915bc94fbc3221a5db94fae95ae7121a47"},
  };
  // Each row is sealed and compared with the expected hex, opened back to the plaintext, then
  // refused after a one-bit change.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sealed = aes128gcm_seal(unhex(c.key), unhex(c.iv), unhex(c.ad), unhex(c.plain));
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(tohex(*sealed), c.cipher_and_tag);
    const auto opened = aes128gcm_open(unhex(c.key), unhex(c.iv), unhex(c.ad), *sealed);
    ASSERT_TRUE(opened.has_value());
    // Compared as hex against the row's plaintext string.
    EXPECT_EQ(tohex(*opened), c.plain);
    auto bad = *sealed;
    // Flips the top bit of the last tag byte.
    bad.back() ^= 0x80;
    EXPECT_EQ(aes128gcm_open(unhex(c.key), unhex(c.iv), unhex(c.ad), bad).error(),
              CryptoError::InvalidTag);
  }
  // Each key size takes only its own keys.
  const std::vector<uint8_t> iv(12, 1);
  // A 32-byte key suits the 256-bit functions but is refused here, on seal and on open.
  EXPECT_EQ(aes128gcm_seal(std::vector<uint8_t>(32, 7), iv, {}, {}).error(),
            CryptoError::InvalidKey);
  EXPECT_EQ(aes128gcm_open(std::vector<uint8_t>(32, 7), iv, {}, std::vector<uint8_t>(16)).error(),
            CryptoError::InvalidKey);
  // Even with a valid 16-byte key, an 8-byte IV is refused as InvalidLength.
  EXPECT_EQ(aes128gcm_seal(std::vector<uint8_t>(16, 7), std::vector<uint8_t>(8), {}, {}).error(),
            CryptoError::InvalidLength);
}

}  // namespace
}  // namespace zq::crypto
