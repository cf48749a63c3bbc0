#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "crypto/crypto.h"
#include "crypto_test_util.h"

namespace zq::crypto {
namespace {

using testing::bytes_of;
using testing::tohex;
using testing::unhex;

TEST(Blake2s, AbcKnownAnswer) {
  // RFC 7693 appendix B.
  const auto abc = bytes_of("abc");
  EXPECT_EQ(tohex(blake2s_256({abc})),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
}

TEST(Blake2s, PartsHashLikeTheirConcatenation) {
  std::vector<uint8_t> whole(200);
  for (size_t i = 0; i < whole.size(); ++i) whole[i] = uint8_t(i * 7);
  const Bytes all(whole);
  const Hash expect = blake2s_256({all});
  // Splits around the 64-byte block edge are where a streaming bug would show.
  for (size_t cut : {0, 1, 63, 64, 65, 128, 199, 200}) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(blake2s_256({all.first(cut), all.subspan(cut)}), expect);
    EXPECT_EQ(blake2s_256({all.first(cut), Bytes{}, all.subspan(cut)}), expect);
  }
}

struct MacCase {
  std::string kind;
  std::vector<uint8_t> key;
  size_t size;
  std::vector<uint8_t> msg;
  std::string expect;
};

std::vector<MacCase> load_cases() {
  std::ifstream in(std::string(ZQ_FIXTURES) + "/blake2s/keyed.txt");
  EXPECT_TRUE(in.good()) << "missing fixture blake2s/keyed.txt";
  std::vector<MacCase> cases;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    MacCase c;
    std::string key, msg;
    ls >> c.kind >> key >> c.size >> msg >> c.expect;
    c.key = unhex(key);
    c.msg = msg == "-" ? std::vector<uint8_t>{} : unhex(msg);
    cases.push_back(std::move(c));
  }
  return cases;
}

// Answers produced by the `openssl mac` command (scripts/fixtures/blake2s_openssl.sh) and checked
// there against Python's own BLAKE2 code.
TEST(Blake2s, KeyedAndHmacAgreeWithOpensslCommand) {
  const auto cases = load_cases();
  ASSERT_FALSE(cases.empty());
  bool saw_keyed = false, saw_hmac = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " key " + std::to_string(c.key.size()) + " size " +
                 std::to_string(c.size) + " msg " + std::to_string(c.msg.size()));
    const Bytes m(c.msg);
    if (c.kind == "keyed") {
      saw_keyed = true;
      std::vector<uint8_t> out(c.size);
      blake2s_keyed(c.key, {m}, out);
      EXPECT_EQ(tohex(out), c.expect);
      // The split form used for trailer MACs must give the same answer.
      const size_t half = m.size() / 2;
      std::vector<uint8_t> split(c.size);
      blake2s_keyed(c.key, {m.first(half), m.subspan(half)}, split);
      EXPECT_EQ(split, out);
    } else {
      ASSERT_EQ(c.kind, "hmac");
      saw_hmac = true;
      EXPECT_EQ(tohex(hmac_blake2s(c.key, {m})), c.expect);
      const size_t half = m.size() / 2;
      EXPECT_EQ(tohex(hmac_blake2s(c.key, {m.first(half), m.subspan(half)})), c.expect);
    }
  }
  EXPECT_TRUE(saw_keyed);
  EXPECT_TRUE(saw_hmac);
}

TEST(Blake2s, KeyedAnswersHoldOnManyThreadsAtOnce) {
  // Each thread keeps its own keyed context between calls: threads running the whole table
  // together must not see each other's key or output size.
  std::vector<MacCase> keyed;
  for (auto& c : load_cases())
    if (c.kind == "keyed") keyed.push_back(std::move(c));
  ASSERT_FALSE(keyed.empty());
  constexpr size_t kThreads = 4;
  std::vector<size_t> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&keyed, &wrong, t] {
      for (int round = 0; round < 50; ++round) {
        // Each thread walks the table from its own starting case.
        for (size_t i = 0; i < keyed.size(); ++i) {
          const MacCase& c = keyed[(i + t) % keyed.size()];
          std::vector<uint8_t> out(c.size);
          blake2s_keyed(c.key, {Bytes(c.msg)}, out);
          if (tohex(out) != c.expect) ++wrong[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<size_t>(kThreads, 0));
}

}  // namespace
}  // namespace zq::crypto
