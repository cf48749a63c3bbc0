/*
 * Tests token construction: the 98-byte token input made from a challenge digest, nonce and key
 * id, and the URL-safe authorization header. A published test vector loaded from a JSON fixture is
 * driven through blinding and finish_token, and finish_token's fault codes are checked for bad
 * answers. It also covers the day-window arithmetic and the key and nonce lookup helpers, which
 * filter record lists by id, time window, day and cohort, or by nonce hash and last day. Byte
 * helpers at the top build fixed inputs so expected values can be written directly.
 */
#include "service/token.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "crypto/blind_rsa.h"
#include "crypto/crypto.h"
#include "service/api_route.h"
#include "service/token_keys.h"

namespace zq::service {
namespace {

// Throws rather than returning empty, so a typo in a hex constant fails the test loudly instead of
// comparing against nothing.
std::vector<uint8_t> unhex(std::string_view h) {
  auto b = hex_decode(h);
  if (!b) throw std::runtime_error("bad hex in test");
  return *b;
}

// Fills N bytes with first, first+1, and so on, wrapping modulo 256, so different starting values
// give distinct inputs.
template <size_t N>
std::array<uint8_t, N> fixed(uint8_t first) {
  std::array<uint8_t, N> a{};
  for (size_t i = 0; i < N; ++i) a[i] = static_cast<uint8_t>(first + i);
  return a;
}

std::vector<uint8_t> vector_of(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

// Challenges and their SHA-256, written out by hand (not through the encoder) for a 13- and a
// 14-character issuer name.
struct ChallengeCase {
  std::string_view issuer;
  std::string_view challenge_hex;
  std::string_view digest_hex;
};
constexpr ChallengeCase kChallenges[] = {
    {"sess.test.net", "0002000d736573732e746573742e6e6574000000",
     "205e38227e948790e02c2043ddb05762a46462a57666d83249030764038bb77f"},
    {"route.test.net", "0002000e726f7574652e746573742e6e6574000000",
     "f5b52cf1a365d26ad04ba67fc57cc2daeeb1a8e35870bca329504777c382dfab"},
};

// The input is 2 type bytes, the 32-byte nonce, the 32-byte SHA-256 of the challenge and the
// 32-byte key id, for 98 bytes in all. The challenge grows with the issuer name: 7 + 13 = 20 bytes
// for the first case.
TEST(TokenInput, MatchesHandBuiltChallengeAndInput) {
  const TokenNonce nonce = fixed<32>(0x10);
  const TokenKeyId key_id = fixed<32>(0xA0);
  for (const auto& c : kChallenges) {
    SCOPED_TRACE(c.issuer);
    const auto challenge = encode_token_challenge(c.issuer);
    ASSERT_TRUE(challenge);
    EXPECT_EQ(*challenge, unhex(c.challenge_hex));
    EXPECT_EQ(challenge->size(), 7 + c.issuer.size());
    std::vector<uint8_t> want = {0x00, 0x02};
    want.insert(want.end(), nonce.begin(), nonce.end());
    const auto digest = unhex(c.digest_hex);
    want.insert(want.end(), digest.begin(), digest.end());
    want.insert(want.end(), key_id.begin(), key_id.end());
    const auto in = token_input(c.issuer, nonce, key_id);
    ASSERT_TRUE(in);
    EXPECT_EQ(vector_of(*in), want);
  }
}

// The session and route inputs must equal token_input for the hosts that service_host returns, so
// they differ whenever those hosts differ.
TEST(TokenInput, IssuersAreTheSessAndRouteHostsOfTheHostSetting) {
  const TokenNonce nonce = fixed<32>(1);
  const TokenKeyId key_id = fixed<32>(2);
  EXPECT_EQ(session_token_input(nonce, key_id),
            token_input(service_host(HostRole::Sess).host, nonce, key_id));
  EXPECT_EQ(route_token_input(nonce, key_id),
            token_input(service_host(HostRole::Route).host, nonce, key_id));
  EXPECT_NE(session_token_input(nonce, key_id), route_token_input(nonce, key_id));
  const TokenInput in = route_token_input(nonce, key_id);
  EXPECT_EQ(in[0], 0x00);
  EXPECT_EQ(in[1], 0x02);
}

// The issuer length must fit 16 bits: 0xFFFF characters encode to 7 + 0xFFFF bytes, and 0x10000
// characters are refused.
TEST(TokenInput, ChallengeEdges) {
  EXPECT_EQ(encode_token_challenge("")->size(), 7u);
  EXPECT_EQ(encode_token_challenge(std::string(0xFFFF, 'a'))->size(), 7u + 0xFFFF);
  EXPECT_FALSE(encode_token_challenge(std::string(0x10000, 'a')));
}

// token_input_differs compares both content and length. Changing the first or last bit, dropping a
// byte (97) or adding one (99) each count as a difference, and so does an empty received value.
TEST(TokenInput, DiffersTable) {
  const TokenInput base = route_token_input(fixed<32>(3), fixed<32>(4));
  std::vector<uint8_t> same(base.begin(), base.end());
  std::vector<uint8_t> last = same;
  last.back() ^= 1;
  std::vector<uint8_t> first = same;
  first.front() ^= 0x80;
  std::vector<uint8_t> short97(same.begin(), same.end() - 1);
  std::vector<uint8_t> long99 = same;
  long99.push_back(0);
  const struct {
    const char* name;
    const std::vector<uint8_t>& received;
    bool differs;
  } cases[] = {{"identical", same, false},
               {"last byte", last, true},
               {"first byte", first, true},
               {"97 bytes", short97, true},
               {"99 bytes", long99, true}};
  for (const auto& c : cases) EXPECT_EQ(token_input_differs(base, c.received), c.differs) << c.name;
  EXPECT_TRUE(token_input_differs(base, {}));
}

TEST(TokenHeader, UrlSafeBase64WithoutPaddingOrQuotes) {
  const std::vector<uint8_t> token = {0xfb, 0xff, 0xbf, 0x00};
  // Standard base64 of these bytes would be "+/+/AA==". The header uses '-' and '_' and drops the
  // padding. An empty token leaves nothing after "token=".
  EXPECT_EQ(private_token_header(token), "PrivateToken token=-_-_AA");
  EXPECT_EQ(private_token_header({}), "PrivateToken token=");
}

TEST(TokenKeyId, IsSha256OfTheBytesAsGiven) {
  const std::vector<uint8_t> der = {0x30, 0x03, 0x02, 0x01, 0x00};
  EXPECT_EQ(token_key_id(der), crypto::sha256(der));
  // The id of an empty key is the SHA-256 of empty input, so the key bytes are hashed as given,
  // with no parsing or normalizing.
  EXPECT_EQ(hex_encode(token_key_id({})),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The report key decoder wants padded standard base64 and refuses unpadded text and URL-safe
  // characters.
  EXPECT_EQ(decode_report_key_spki("MAMCAQA="), der);
  EXPECT_FALSE(decode_report_key_spki("MAMCAQA"));
  EXPECT_FALSE(decode_report_key_spki("MAMCAQA_"));
}

// RFC 9578 Appendix A.2, test vector 1, as printed in the RFC.
struct Vector {
  json::Json v;
  // Every vector field is a hex string, and this reads it and decodes it to bytes.
  std::vector<uint8_t> at(const char* name) const { return unhex(v.at(name).get<std::string>()); }
};
Vector rfc9578_vector() {
  // ZQ_FIXTURES is the fixture directory the build defines. A parse failure throws with the
  // parser's message.
  std::ifstream in(std::string(ZQ_FIXTURES) + "/service/rfc9578_a2.json");
  std::stringstream ss;
  ss << in.rdbuf();
  auto v = json::parse(ss.str());
  if (!v) throw std::runtime_error("fixture: " + v.error());
  return Vector{*v};
}

// The vector's blinding with its own salt and blind, through the same core blind_token uses.
BlindedToken blinded_for(const Vector& vec, const TokenInput& input) {
  // This uses the vector's own salt and blinding value instead of random ones, so the blinded
  // output can be compared with the vector byte for byte.
  const auto key = crypto::RsaPublicKey::from_spki(vec.at("pkS"));
  if (!key) throw std::runtime_error("vector key refused");
  auto b = crypto::blind_with(*key, input, vec.at("salt"), vec.at("blind"));
  if (!b) throw std::runtime_error("vector blinding failed");
  return BlindedToken{input, b->blinded, std::move(b->inv)};
}

TEST(TokenVector, FinishingTheResponseGivesTheRfcToken) {
  const Vector vec = rfc9578_vector();
  const auto pk = vec.at("pkS");
  const auto want = vec.at("token");
  TokenNonce nonce{};
  // The vector's nonce is copied into the fixed 32-byte array that the input builder takes.
  std::memcpy(nonce.data(), vec.at("nonce").data(), 32);
  const TokenInput input =
      token_input_for_challenge(vec.at("token_challenge"), nonce, token_key_id(pk));
  // A finished token is the 98-byte input followed by the signature, so its first 98 bytes must
  // equal the computed input.
  EXPECT_EQ(vector_of(input), std::vector<uint8_t>(want.begin(), want.begin() + 98));
  const BlindedToken blinded = blinded_for(vec, input);
  // The token request is type, the key id's last byte, then the blinded message.
  const auto request = vec.at("token_request");
  EXPECT_EQ(request[2], token_key_id(pk)[31]);
  EXPECT_EQ(blinded.blinded, std::vector<uint8_t>(request.begin() + 3, request.end()));
  // finish_token unblinds the issuer's response with the stored inverse and checks it under pk.
  // The result must match the vector's token exactly.
  auto token = finish_token(input, blinded, vec.at("token_response"), pk);
  ASSERT_TRUE(token) << token_fault_name(token.error());
  EXPECT_EQ(vector_of(token->span()), want);
  const auto key = crypto::RsaPublicKey::from_spki(pk);
  ASSERT_TRUE(key);
  // The signature starts at offset 98 and must verify as plain PSS over the input, independently
  // of finish_token.
  EXPECT_TRUE(crypto::pss_verify(*key, input, token->span().subspan(98)));
}

TEST(TokenVector, NoTokenFromABadAnswerOrAnotherKey) {
  const Vector vec = rfc9578_vector();
  const auto pk = vec.at("pkS");
  TokenNonce nonce{};
  std::memcpy(nonce.data(), vec.at("nonce").data(), 32);
  const TokenInput input =
      token_input_for_challenge(vec.at("token_challenge"), nonce, token_key_id(pk));
  const BlindedToken blinded = blinded_for(vec, input);
  const auto good = vec.at("token_response");
  auto flipped = good;
  flipped[100] ^= 0x01;
  auto shorter = good;
  shorter.pop_back();
  auto longer = good;
  longer.insert(longer.begin(), 0x00);
  // Bytes of all 0xFF are at least the modulus, so they are not a valid RSA value.
  const std::vector<uint8_t> above_n(good.size(), 0xFF);
  // Another 2048-bit key: the RSA fixture key of the ticket tests.
  const auto other_key = unhex(
      "30820122300d06092a864886f70d01010105000382010f003082010a0282010100d3226aa9a95e3c1184206b10"
      "c3587234267181c490e86c29c576b988c29cefab6826ca5507410fc01fb626125e1fb9ed8c9b4e813ce49b6e00"
      "9b6e45f3e7fd86d905361632235e874930b823a529ce7e72adca15006a63c356a14070d96c509753b1eae3a851"
      "39ecbfce59a62171825e61f229308c5efa35be823d198bdb8c442681af621565ac6604fc63892e8116971acae7"
      "f57b116ca4ee8bb695c02bb8bf2634294e20f600adcc71be75830a7c3e48fee3badd7a7ccef5ef43eb0e6de13f"
      "bc614395f7fa31f6287fa5fe6c4bd546e03d69ec2bdc5cccc6e9e7688b17401c5c9aae7a3b735d98ee02955a3c"
      "021aff3caf0d7f969a4f729e06baef17fe19310203010001");
  TokenInput other_input = input;
  // Byte 97 is the last byte of the key id, so the asked-for input differs from the one that was
  // blinded.
  other_input[97] ^= 1;
  const struct {
    const char* name;
    const TokenInput& asked;
    std::vector<uint8_t> sig;
    std::vector<uint8_t> key;
    // The cases sort failures by kind. A wrong length or an out-of-range value is BadSignature, a
    // well-formed value that does not verify is Unverified, an unparsable key is BadKey, and an
    // input that differs from the blinded one is InputMismatch.
    TokenFault fault;
  } cases[] = {
      {"one bit flipped", input, flipped, pk, TokenFault::Unverified},
      {"one byte short", input, shorter, pk, TokenFault::BadSignature},
      {"one byte long", input, longer, pk, TokenFault::BadSignature},
      {"not below n", input, above_n, pk, TokenFault::BadSignature},
      {"empty", input, {}, pk, TokenFault::BadSignature},
      {"key the answer was not made under", input, good, other_key, TokenFault::Unverified},
      {"unreadable key", input, good, {0x30, 0x00}, TokenFault::BadKey},
      {"another input asked for", other_input, good, pk, TokenFault::InputMismatch},
  };
  for (const auto& c : cases) {
    auto token = finish_token(c.asked, blinded, c.sig, c.key);
    ASSERT_FALSE(token) << c.name;
    EXPECT_EQ(token.error(), c.fault) << c.name << ": " << token_fault_name(token.error());
  }
}

TEST(TokenBlind, BlindsToTheModulusAndRefusesBadKeysAndSources) {
  const Vector vec = rfc9578_vector();
  const auto pk = vec.at("pkS");
  const TokenInput input = route_token_input(fixed<32>(5), token_key_id(pk));
  // Without an explicit source, blind_token draws its own randomness.
  auto a = blind_token(input, pk);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->input, input);
  EXPECT_EQ(a->blinded.size(), 256u);
  EXPECT_EQ(a->blind_secret.size(), 256u);
  auto b = blind_token(input, pk);
  ASSERT_TRUE(b);
  // Two blindings of the same input differ, which shows that fresh salt and blinding values are
  // drawn each call.
  EXPECT_NE(a->blinded, b->blinded) << "fresh salt and blinding factor each time";
  auto refused = blind_token(input, pk, [](std::span<uint8_t>) { return false; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), TokenFault::RandomFailed);
  // This DER parses as a tiny structure but not as an RSA SPKI, so the key is refused with BadKey.
  auto bad = blind_token(input, std::vector<uint8_t>{0x30, 0x03, 0x02, 0x01, 0x00});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), TokenFault::BadKey);
}

// day_window returns [day × 86,400, that + 86,400), clamped to the int64 range. For day 20,000
// this gives 1,728,000,000 to 1,728,086,400. Days beyond the range clamp both ends to the limit.
TEST(DayWindow, SaturatesAtBothEnds) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const struct {
    int64_t day;
    int64_t start, end;
  } cases[] = {
      {0, 0, 86'400},
      {-1, -86'400, 0},
      {20'000, 1'728'000'000, 1'728'086'400},
      {kMax / 86'400, kMax / 86'400 * 86'400, kMax},  // the end overflows
      {kMax / 86'400 + 1, kMax, kMax},
      {kMax, kMax, kMax},
      {kMin / 86'400, kMin / 86'400 * 86'400, kMin / 86'400 * 86'400 + 86'400},
      {kMin / 86'400 - 1, kMin, kMin / 86'400 * 86'400},
      {kMin, kMin, kMin},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(day_window(c.day), std::make_pair(c.start, c.end)) << "day " << c.day;
  }
}

// Collects the id of each match in iteration order, so the tests can compare order as well as
// membership.
std::vector<std::string> ids_of(const auto& matches) {
  std::vector<std::string> ids;
  for (const auto& k : matches) ids.push_back(k.id);
  return ids;
}

// A key matches if its id equals the one asked for or its half-open window [start, end) holds the
// time. Matches keep list order and each key appears at most once. At 160, rk-a [100, 200) and
// rk-b [150, 300) match, while rk-d [200, 200) is empty and never matches.
TEST(FindReportKey, ByIdOrWindowInListOrder) {
  const std::vector<ReportKey> keys = {
      {"rk-a", "A", 100, 200}, {"rk-b", "B", 150, 300}, {"rk-c", "C", 300, 400},
      {"rk-a", "A2", 0, 10},   {"rk-d", "D", 200, 200},
  };
  const struct {
    const char* id;
    int64_t at;
    std::vector<std::string> want;
  } cases[] = {
      {"none", 160, {"rk-a", "rk-b"}},          // id matches nothing: window matches in order
      {"rk-c", 160, {"rk-a", "rk-b", "rk-c"}},  // either condition suffices
      {"rk-a", 350, {"rk-a", "rk-c", "rk-a"}},  // every key of the id, each once
      {"none", 200, {"rk-b"}},                  // the end is outside; an empty window holds nothing
      {"none", 100, {"rk-a"}},                  // the start is inside
      {"rk-b", 150, {"rk-a", "rk-b"}},          // a key matching both yields once
      {"none", 1000, {}},
  };
  for (const auto& c : cases) {
    auto m = find_report_key(keys, c.id, c.at);
    EXPECT_EQ(ids_of(m), c.want) << c.id << " at " << c.at;
  }
  // The id's key comes first here only because it is first in the list; the old rk-a whose
  // window [0, 10) holds 0 follows.
  auto m = find_report_key(keys, "rk-b", 0);
  ASSERT_NE(m.first(), nullptr);
  EXPECT_EQ(m.first()->spki, "B");
  std::vector<std::string> spkis;
  for (const ReportKey& k : m) spkis.push_back(k.spki);
  EXPECT_EQ(spkis, (std::vector<std::string>{"B", "A2"}));
  // With an empty list, first() is null rather than an error.
  EXPECT_EQ(find_report_key({}, "rk-a", 0).first(), nullptr);
}

// A key matches by id, or by equal day and the same test flag. An empty id matches by day and flag
// only, so the test key on day 20,000 is picked only when test is true.
TEST(FindObsKey, ByIdOrDayAndCohort) {
  const std::vector<ObsKey> keys = {
      {"obs-d20000", "p1", 20000, false},
      {"obs-test-d20000", "p2", 20000, true},
      {"obs-d20001", "p3", 20001, false},
  };
  const struct {
    const char* id;
    uint32_t day;
    bool test;
    std::vector<std::string> want;
  } cases[] = {
      {"", 20000, false, {"obs-d20000"}},
      {"", 20000, true, {"obs-test-d20000"}},
      {"obs-d20001", 20000, true, {"obs-test-d20000", "obs-d20001"}},
      {"obs-d20000", 20000, false, {"obs-d20000"}},
      {"", 20002, false, {}},
  };
  for (const auto& c : cases) {
    auto m = find_obs_key(keys, c.id, c.day, c.test);
    EXPECT_EQ(ids_of(m), c.want) << c.id << " " << c.day << " " << c.test;
  }
}

// Only records whose hash text is the lowercase hex of the hash match. The upper-case record never
// matches, even with an unlimited last day.
TEST(FindByNonceHash, LowercaseHexAndSaturatingLastDay) {
  const auto hash = fixed<32>(0xA0);
  const std::string lower = hex_encode(hash);
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A record still matches on the day after its last day, and the first match in list order wins.
  // At day 100 "expired" (last 99) wins, and at 101 it drops out, so "current" wins. A last day of
  // 0xFFFFFFFF saturates instead of wrapping to 0, so "forever" still matches at day 0xFFFFFFFF.
  const std::vector<NonceRecord> records = {
      {upper, "upper", 1, 0xFFFFFFFF},
      {lower, "expired", 2, 99},
      {lower, "current", 3, 100},
      {lower, "forever", 4, 0xFFFFFFFF},
  };
  const struct {
    uint32_t day;
    std::optional<std::pair<uint64_t, std::string>> want;
  } cases[] = {
      {100, std::make_pair(uint64_t{2}, std::string("expired"))},  // last day 99, plus one
      {101, std::make_pair(uint64_t{3}, std::string("current"))},
      {102, std::make_pair(uint64_t{4}, std::string("forever"))},
      {0xFFFFFFFF, std::make_pair(uint64_t{4}, std::string("forever"))},
  };
  for (const auto& c : cases) EXPECT_EQ(find_by_nonce_hash(records, hash, c.day), c.want) << c.day;
  const std::vector<NonceRecord> only_upper = {{upper, "upper", 1, 0xFFFFFFFF}};
  EXPECT_EQ(find_by_nonce_hash(only_upper, hash, 0), std::nullopt);
  // A hash that no record carries yields nothing.
  EXPECT_EQ(find_by_nonce_hash(records, fixed<32>(0), 0), std::nullopt);
}

}  // namespace
}  // namespace zq::service
