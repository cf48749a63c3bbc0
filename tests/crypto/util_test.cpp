#include <gtest/gtest.h>

#include <set>

#include "crypto/crypto.h"
#include "crypto_test_util.h"

namespace zq::crypto {
namespace {

using testing::bytes_of;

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
  std::array<uint8_t, 33> buf{};
  buf.fill(0xa5);
  wipe(buf.data(), buf.size());
  for (uint8_t b : buf) EXPECT_EQ(b, 0);
  wipe(nullptr, 0);
}

TEST(CryptoError, NamesAreDistinctWords) {
  const CryptoError all[] = {CryptoError::InvalidTag, CryptoError::InvalidLength,
                             CryptoError::ZeroSharedSecret, CryptoError::InvalidKey,
                             CryptoError::Internal};
  std::set<std::string_view> seen;
  for (auto e : all) {
    EXPECT_FALSE(to_string(e).empty());
    EXPECT_TRUE(seen.insert(to_string(e)).second);
  }
}

}  // namespace
}  // namespace zq::crypto
