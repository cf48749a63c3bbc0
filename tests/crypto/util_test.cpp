/*
 * Tests the small crypto helpers: constant-time comparison, buffer wiping, error names, and
 * concurrent use. The concurrency test runs the free functions and per-thread ChaChaPoly contexts
 * from eight threads and checks that each matches the answers computed once on the main thread.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "crypto_test_util.h"

namespace zq::crypto {
namespace {

using testing::bytes_of;

// Every pair is compared in both argument orders. The table covers a mismatch in the first byte,
// in the last byte, in length only, and against an empty input.
TEST(ConstantTime, Equality) {
  struct Case {
    std::vector<uint8_t> a, b;
    bool equal;
  };
  const Case cases[] = {
      {{}, {}, true},
      {bytes_of("mac1mac1mac1mac1"), bytes_of("mac1mac1mac1mac1"), true},
      {bytes_of("mac1mac1mac1mac1"), bytes_of("mac1mac1mac1mac2"), false},
      {bytes_of("Xac1mac1mac1mac1"), bytes_of("mac1mac1mac1mac1"), false},
      {bytes_of("abc"), bytes_of("abcd"), false},  // a prefix is not equal
      {bytes_of("abc"), {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ct_equal(c.a, c.b), c.equal);
    EXPECT_EQ(ct_equal(c.b, c.a), c.equal);
  }
}

TEST(Wipe, ClearsAndToleratesEmpty) {
  // Every byte starts at 0xa5, so the loop proves that wipe cleared each of the 33 bytes.
  std::array<uint8_t, 33> buf{};
  buf.fill(0xa5);
  wipe(buf.data(), buf.size());
  for (uint8_t b : buf) EXPECT_EQ(b, 0);
  // A null pointer with zero length must be accepted without touching memory.
  wipe(nullptr, 0);
}

TEST(CryptoError, NamesAreDistinctWords) {
  const CryptoError all[] = {CryptoError::InvalidTag, CryptoError::InvalidLength,
                             CryptoError::ZeroSharedSecret, CryptoError::InvalidKey,
                             CryptoError::Internal};
  std::set<std::string_view> seen;
  for (auto e : all) {
    EXPECT_FALSE(to_string(e).empty());
    // set::insert returns false in .second for a name already seen, so two errors sharing a name
    // fail here.
    EXPECT_TRUE(seen.insert(to_string(e)).second);
  }
}

TEST(Concurrency, FreeFunctionsAndSeparateContextsFromManyThreads) {
  // The free functions share only process-wide handles (library start-up, fetched algorithms);
  // each thread with its own context must get the same answers as a lone caller.
  Key key{};
  key[0] = 1;
  const auto msg = bytes_of("concurrent");
  // The expected values are computed before any thread starts, so they come from a single caller.
  const Hash want_hash = blake2s_256({msg});
  const Hash want_hmac = hmac_blake2s(key, {msg});
  const auto want_sealed = *chacha20poly1305_seal(key, 5, {}, msg);
  const Key peer = x25519_public_key(x25519_generate_private());

  std::vector<std::thread> threads;
  // Each thread increments only its own element, indexed by t, so no counter is shared between
  // threads. The element is read only after join.
  std::vector<int> failures(8, 0);
  for (size_t t = 0; t < failures.size(); ++t) {
    threads.emplace_back([&, t] {
      ChaChaPoly ctx(key);
      for (int i = 0; i < 200; ++i) {
        if (blake2s_256({msg}) != want_hash) ++failures[t];
        if (hmac_blake2s(key, {msg}) != want_hmac) ++failures[t];
        // The buffer holds the message plus kAeadTag spare bytes. seal writes ciphertext and tag
        // in place from the first msg.size() bytes.
        std::vector<uint8_t> buf = msg;
        buf.resize(msg.size() + kAeadTag);
        if (!ctx.seal(ChaChaPoly::counter_nonce(5), {}, buf, msg.size()) || buf != want_sealed) {
          ++failures[t];
        }
        // Opens the freshly sealed buffer with the same nonce, so the context's own round trip is
        // checked.
        if (!ctx.open(ChaChaPoly::counter_nonce(5), {}, buf)) ++failures[t];
        // A new private key is drawn each time, so only success is checked, not the value.
        if (!x25519(x25519_generate_private(), peer)) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (size_t t = 0; t < failures.size(); ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace zq::crypto
