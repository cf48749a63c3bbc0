// The device key, its identifier and request signing, checked against values computed by an
// independent script (tests/fixtures/service/make_request_signing.py: python3-cryptography and
// hashlib) and by python3-cryptography at test time for a signature with a real nonce.
#include "service/device_key.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "base/json.h"

namespace zq::service {
namespace {

std::string key_fixture(const std::string& name) {
  std::ifstream in(std::string(ZQ_FIXTURES) + "/service/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Turns 64 hex characters into a 32-byte seed and builds the key from it. EXPECT_TRUE is used
// instead of ASSERT_TRUE because gtest's ASSERT macros only work in functions returning void.
DeviceKey key_of_hex(const std::string& hex) {
  auto seed = hex_decode(hex);
  EXPECT_TRUE(seed && seed->size() == 32);
  // The array starts zeroed, so the copy fills all 32 bytes only when the decoded seed has exactly
  // that length.
  std::array<uint8_t, 32> a{};
  std::copy(seed->begin(), seed->end(), a.begin());
  return device_key_from_secret(a);
}

// A source that hands out the given bytes once.
RandomFill fill_with(std::vector<uint8_t> bytes) {
  // The lambda holds its own copy of the bytes and refuses any request whose length differs, so a
  // test using it also pins how many random bytes the caller asks for.
  return [bytes](std::span<uint8_t> out) {
    if (out.size() != bytes.size()) return false;
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return true;
  };
}

// A source that fails every request, for checking how callers report a broken random source.
RandomFill refusing() {
  return [](std::span<uint8_t>) { return false; };
}

// Each fixture case fixes the seed, the request and the nonce, so the public key, identifier,
// minute and signature are all determined and compared exactly.
TEST(RequestSigning, MatchesTheIndependentFixture) {
  auto cases = json::parse(key_fixture("request_signing.json"));
  ASSERT_TRUE(cases) << cases.error();
  ASSERT_FALSE(cases->empty());
  for (const auto& c : *cases) {
    SCOPED_TRACE(c["path"].get<std::string>());
    DeviceKey key = key_of_hex(c["seed"]);
    EXPECT_EQ(hex_encode(key.public_key()), c["public"].get<std::string>());
    EXPECT_EQ(device_id(key), c["device_id"].get<std::string>());
    // Formatting a key prints its identifier, the same string device_id returns.
    EXPECT_EQ(fmt::format("{}", key), c["device_id"].get<std::string>());
    auto nonce = hex_decode(c["nonce"].get<std::string>());
    ASSERT_TRUE(nonce);
    // Both variants sign the same request; the device header is only added when with_device is
    // true, as the fourth and last entry, and Headers is compared in order.
    for (bool with_device : {false, true}) {
      auto headers = sign_request_headers(
          key, c["method"].get<std::string>(), c["path"].get<std::string>(),
          c["body"].get<std::string>(), c["now"].get<uint64_t>(), with_device, fill_with(*nonce));
      ASSERT_TRUE(headers);
      Headers want = {
          {"X-ZQ-Nonce", c["nonce"]}, {"X-ZQ-Min", c["minute"]}, {"X-ZQ-Sig", c["sig"]}};
      if (with_device) want.emplace_back("X-ZQ-Device", c["device_id"]);
      EXPECT_EQ(*headers, want);
    }
  }
}

TEST(RequestSigning, CanonicalTextAndMinute) {
  // The canonical text joins method, path, body, nonce and minute with newlines, and the body goes
  // in verbatim, so its own newline becomes a line break between a and b.
  EXPECT_EQ(canonical_request_text("GET", "/v1/me", "", "00ff", 7), "GET\n/v1/me\n\n00ff\n7");
  EXPECT_EQ(canonical_request_text("POST", "/p", "a\nb", "n", 0), "POST\n/p\na\nb\nn\n0");
  const DeviceKey key = key_of_hex(std::string(64, '1'));
  struct Case {
    uint64_t now;
    const char* minute;
  };
  // The minute is now divided by 60, rounded down: 1'799'999'999 / 60 = 29'999'999.98 gives
  // 29999999, 60 gives 1, 59 gives 0, and UINT64_MAX / 60 gives 307445734561825860 without
  // overflow.
  for (const Case& c : {Case{1'799'999'999, "29999999"}, Case{60, "1"}, Case{59, "0"}, Case{0, "0"},
                        Case{UINT64_MAX, "307445734561825860"}}) {
    auto h = sign_request_headers(key, "GET", "/", "", c.now, false);
    ASSERT_TRUE(h);
    // Without a device header, the minute is the second of the three headers.
    EXPECT_EQ((*h)[1], (std::pair<std::string, std::string>{"X-ZQ-Min", c.minute}));
  }
}

TEST(RequestSigning, EveryCallDrawsAFreshNonce) {
  const DeviceKey key = key_of_hex(std::string(64, '2'));
  std::set<std::string> nonces, sigs;
  // With the default random source, eight signatures at the same minute must differ; method, path,
  // body and minute are fixed, so only the nonce can make them differ.
  for (int i = 0; i < 8; ++i) {
    auto h = sign_request_headers(key, "POST", "/v1/me", "{}", 1'799'999'999, true);
    ASSERT_TRUE(h);
    ASSERT_EQ(h->size(), 4u);
    // The nonce is 32 hex characters, that is 16 bytes, and the signature is 128 hex characters,
    // that is 64 bytes.
    EXPECT_EQ((*h)[0].second.size(), 32u);
    EXPECT_EQ((*h)[1].second, "29999999");
    EXPECT_EQ((*h)[2].second.size(), 128u);
    EXPECT_EQ((*h)[3].second, device_id(key));
    nonces.insert((*h)[0].second);
    sigs.insert((*h)[2].second);
  }
  EXPECT_EQ(nonces.size(), 8u);
  EXPECT_EQ(sigs.size(), 8u);
}

TEST(RequestSigning, ARealSignatureVerifiesUnderPythonCryptography) {
  const DeviceKey key =
      key_of_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const std::string body = "{\"a\":1}";
  // The nonce comes from the real random source, so the canonical text is rebuilt from the
  // returned nonce header and the minute 1'800'000'000 / 60 = 30000000.
  auto h = sign_request_headers(key, "POST", "/v1/device/register", body, 1'800'000'000, false);
  ASSERT_TRUE(h);
  const std::string text = canonical_request_text("POST", "/v1/device/register", body,
                                                  (*h)[0].second, 1'800'000'000 / 60);
  // The script verifies the Ed25519 signature over the SHA-256 digest of the canonical text, not
  // over the text itself.
  const std::string script =
      "import hashlib,sys\n"
      "from cryptography.hazmat.primitives.asymmetric import ed25519\n"
      "pub, sig, text = sys.argv[1], sys.argv[2], bytes.fromhex(sys.argv[3])\n"
      "k = ed25519.Ed25519PublicKey.from_public_bytes(bytes.fromhex(pub))\n"
      "k.verify(bytes.fromhex(sig), hashlib.sha256(text).digest())\n"
      "print('verified')\n";
  // The text travels hex-encoded so its newlines survive as one argument. The script uses only
  // single quotes, so it fits inside the double-quoted shell word, and 2>&1 puts any Python
  // traceback into the compared output.
  const std::string cmd = "/usr/bin/python3 -c \"" + script + "\" " + hex_encode(key.public_key()) +
                          " " + (*h)[2].second + " " +
                          hex_encode(std::span<const uint8_t>(
                              reinterpret_cast<const uint8_t*>(text.data()), text.size())) +
                          " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512] = {};
  // One byte is kept back so buf stays terminated, and only the n bytes read are compared.
  size_t n = fread(buf, 1, sizeof buf - 1, p);
  pclose(p);
  EXPECT_EQ(std::string(buf, n), "verified\n");
}

TEST(DeviceKey, IdentifierIsSha256OfThePublicKeyAsSha256sumComputesIt) {
  auto key = generate_device_key();
  ASSERT_TRUE(key);
  const std::string id = device_id(*key);
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  char path[] = "/tmp/zq-devkey-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The file holds the raw 32 public key bytes, so sha256sum hashes exactly what device_id is
  // expected to hash.
  ASSERT_EQ(write(fd, key->public_key().data(), 32), 32);
  close(fd);
  FILE* p = popen((std::string("sha256sum ") + path).c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[65] = {};
  // Only the first 64 characters, the digest, are read; the file name that sha256sum prints after
  // it is left unread.
  size_t n = fread(buf, 1, 64, p);
  pclose(p);
  unlink(path);
  EXPECT_EQ(std::string(buf, n), id);
  // Restored from its seed, the same key.
  EXPECT_EQ(device_id(device_key_from_secret(key->seed().span())), id);
  auto other = generate_device_key();
  ASSERT_TRUE(other);
  EXPECT_NE(device_id(*other), id);
}

TEST(DeviceKey, ARefusingSourceGivesInternalAndNothingElse) {
  // Key generation, bare secrets and signing all report a refused random source as CpInternal.
  EXPECT_EQ(generate_device_key(refusing()).error(), ReasonCode::CpInternal);
  EXPECT_EQ(random_secret32(refusing()).error(), ReasonCode::CpInternal);
  const DeviceKey key = key_of_hex(std::string(64, '3'));
  auto h = sign_request_headers(key, "POST", "/v1/me", "{}", 1'800'000'000, true, refusing());
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error(), ReasonCode::CpInternal);
  // A fixed source makes the key of those bytes.
  auto fixed_key = generate_device_key(fill_with(std::vector<uint8_t>(32, 0)));
  ASSERT_TRUE(fixed_key);
  EXPECT_EQ(hex_encode(fixed_key->public_key()),
            "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29");
}

TEST(Encodings, HexBase64AndUrlSafeForms) {
  const uint8_t bytes[] = {0x00, 0xab, 0xff};
  EXPECT_EQ(hex_encode(bytes), "00abff");
  std::array<uint8_t, 32> zero{};
  // 32 bytes take 44 base64 characters: 43 carry data and one is padding.
  EXPECT_EQ(encode_key_b64(zero), std::string(43, 'A') + "=");
  const uint8_t url[] = {0xfb, 0xff, 0xfe};
  // The bytes give the 6-bit groups 62, 63, 63, 62, which the URL-safe alphabet writes as - and _;
  // three bytes need no padding.
  EXPECT_EQ(encode_b64url(url), "-__-");
  EXPECT_EQ(decode_b64url("-__-"), std::vector<uint8_t>(std::begin(url), std::end(url)));
  // Decoding refuses padding and the standard alphabet's + and / characters.
  EXPECT_FALSE(decode_b64url("AA=="));
  EXPECT_FALSE(decode_b64url("+/8"));
  auto a = random_secret32();
  auto b = random_secret32();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(*a == *b);
}

}  // namespace
}  // namespace zq::service
