/*
 * Checks the ticket and voucher layer against its own rules and against the openssl command-line
 * tool. Pure functions are driven by case tables: scope validation, the ticket message layout, tag
 * decoding, issue-answer parsing, wallet removal and day rolling. The TicketRoundTrip fixture runs
 * openssl once per suite to make two 2048-bit RSA keys in a scratch directory that every fixture
 * test shares. A ticket flows from blind_ticket, through a raw openssl private-key operation
 * standing in for the issuer, into finalize_ticket, and the resulting voucher's signature is then
 * verified again by openssl. A deterministic Counter random source makes blinding repeatable and
 * lets each random draw be refused in turn.
 */
#include "service/ticket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding.h"
#include "crypto/crypto.h"
#include "support/openssl_cli.h"

namespace zq::service {
namespace {

// Turns 64 hex digits into a 32-byte key, copying whatever the decoder returns into a zeroed
// array; every caller in this file passes exactly 64 digits.
std::array<uint8_t, 32> key_bytes(std::string_view hex) {
  auto v = hex_decode(hex);
  std::array<uint8_t, 32> a{};
  std::copy(v->begin(), v->end(), a.begin());
  return a;
}

// The cases trace the scope rules: 64 characters pass and 65 fail, and empty segments are refused
// whether they come from a leading, trailing or doubled slash. Only a ".." segment is refused, so
// "." and "..." pass. Letters, digits, '-', '_', '.' and '/' are accepted, while space, '+',
// non-ASCII bytes, an embedded NUL, a quote and a backslash are not.
TEST(TicketScope, Rules) {
  struct Case {
    std::string scope;
    bool ok;
  };
  const std::vector<Case> cases = {
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"", false},
      {"free/2026-12", true},
      {"a//b", false},
      {"/a", false},
      {"a/", false},
      {"a/../b", false},
      {"..", false},
      {"a/./b", true},
      {".", true},
      {"...", true},
      {"a b", false},
      {"a+b", false},
      {"A-Z_0.9", true},
      {"é", false},
      {std::string("a\0b", 3), false},
      {"a\"b", false},
      {"a\\b", false},
  };
  // SCOPED_TRACE tags each failure with the scope under test, because a bare EXPECT_EQ on a bool
  // would not show which case failed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scope);
    EXPECT_EQ(is_ticket_scope(c.scope), c.ok);
  }
}

TEST(TicketMessage, AllTwelveSmallOrderKeysAreRefused) {
  const std::vector<const char*> small = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "cdeb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b880",
      "4c9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f11d7",
      "d9ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
      "daffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
      "dbffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
  };
  // An all-zero nonce is enough here, because only the key decides the outcome.
  const TicketNonce nonce{};
  for (const char* k : small) {
    SCOPED_TRACE(k);
    auto got = ticket_message("ep1", key_bytes(k), nonce);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), TicketMessageFault::SmallOrderKey);
  }
  // Neighbours of the refused values are ordinary keys.
  for (const char* k : {"0200000000000000000000000000000000000000000000000000000000000000",
                        "ebffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                        "dcffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
                        "e1eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"}) {
    SCOPED_TRACE(k);
    EXPECT_TRUE(ticket_message("ep1", key_bytes(k), nonce));
  }
  // The key here is itself a refused one, yet the error is BadScope, so the scope is checked
  // before the key.
  auto bad_scope = ticket_message("a b", key_bytes(small[1]), nonce);
  ASSERT_FALSE(bad_scope);
  EXPECT_EQ(bad_scope.error(), TicketMessageFault::BadScope);
}

// The expected size is the sum of the parts: the 14-byte label, the 10-byte scope, a 32-byte
// SHA-256 of the public key and the nonce, so 14 + 10 + 32 + 16 = 72. The nonce is therefore 16
// bytes.
TEST(TicketMessage, LayoutForATenCharacterScope) {
  std::array<uint8_t, 32> pub{};
  pub.fill(9);
  TicketNonce nonce{};
  // Each nonce byte is set to its own index, so a nonce copied at the wrong offset would not
  // compare equal.
  for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<uint8_t>(i);
  auto msg = ticket_message("ep-2026-12", pub, nonce);
  ASSERT_TRUE(msg);
  ASSERT_EQ(msg->size(), 72u);
  EXPECT_EQ(std::string(msg->begin(), msg->begin() + 14), "quor-ticket-v1");
  EXPECT_EQ(std::string(msg->begin() + 14, msg->begin() + 24), "ep-2026-12");
  const auto h = crypto::sha256(pub);
  // The hash starts at 24, right after the label and scope, and the nonce starts at 24 + 32 = 56.
  EXPECT_TRUE(std::equal(h.begin(), h.end(), msg->begin() + 24));
  EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), msg->begin() + 56));
}

// decode_ticket_tag yields nothing when present is false, even for valid text. Otherwise it needs
// exactly 32 hex digits, in upper, lower or mixed case: 30 or 34 digits, a 'g' or a space inside
// are all refused.
TEST(TicketTag, HexOfSixteenBytesInEitherCase) {
  struct Case {
    std::string text;
    bool present;
    bool want;
  };
  const std::vector<Case> cases = {
      {"00112233445566778899aabbccddeeff", true, true},
      {"00112233445566778899AABBCCDDEEFF", true, true},
      {"00112233445566778899aAbBcCdDeEfF", true, true},
      {"00112233445566778899aabbccddeeff", false, false},
      {"00112233445566778899aabbccddee", true, false},
      {"00112233445566778899aabbccddeeff00", true, false},
      {"00112233445566778899aabbccddeefg", true, false},
      {"0011223344556677 899aabbccddeeff", true, false},
      {"", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto tag = decode_ticket_tag(c.text, c.present);
    EXPECT_EQ(tag.has_value(), c.want);
    if (tag) {
      // Hex digits 20 and 21 are "aa", "AA" or "aA" in the passing cases, so byte 10 must decode
      // to 0xaa in every case.
      EXPECT_EQ((*tag)[10], 0xaa);
    }
  }
}

// parse_issue_answer maps the HTTP status and body to a reason code. A 429 carrying a JSON error
// word gives CpRateLimited, and a non-JSON 502 page gives CpUnreachable. A 200 must hold exactly
// one JSON object with tier, epoch_id and a sigs array of strings, and any other 200 body gives
// CpBadRequest.
TEST(IssueAnswer, StatusesAndShapes) {
  struct Case {
    const char* name;
    uint16_t status;
    std::string body;
    std::optional<ReasonCode> error;
  };
  const std::string good =
      R"({"tier":"pro","epoch_id":"ep1","remaining_today":4,"ticket_ttl":3600,"sigs":["ab"],)"
      R"("tags":["00112233445566778899aabbccddeeff"],"ticket_budget_bytes":1000000,)"
      R"("cap_bytes":5,"report_key":"x","report_sigs":["y"]})";
  // The cases show that a repeated key, trailing bytes or a second object are refused rather than
  // resolved. Optional numbers may be null, but tags may not.
  const std::vector<Case> cases = {
      {"full answer", 200, good, std::nullopt},
      {"required only", 200, R"({"tier":"free","epoch_id":"e","sigs":[]})", std::nullopt},
      {"nulls for optional numbers", 200,
       R"({"tier":"free","epoch_id":"e","sigs":["a"],"ticket_ttl":null,"ticket_budget_bytes":null})",
       std::nullopt},
      {"refused with a word", 429, R"({"error":"rate_limited"})", ReasonCode::CpRateLimited},
      {"gateway page", 502, "<html>bad gateway</html>", ReasonCode::CpUnreachable},
      {"200 with an error body", 200, R"({"error":"rate_limited"})", ReasonCode::CpBadRequest},
      {"trailing data", 200, good + "x", ReasonCode::CpBadRequest},
      {"second object", 200, good + "{}", ReasonCode::CpBadRequest},
      {"repeated sigs", 200, R"({"tier":"free","epoch_id":"e","sigs":["a"],"sigs":["b"]})",
       ReasonCode::CpBadRequest},
      {"repeated tier", 200, R"({"tier":"free","tier":"pro","epoch_id":"e","sigs":[]})",
       ReasonCode::CpBadRequest},
      {"missing sigs", 200, R"({"tier":"free","epoch_id":"e"})", ReasonCode::CpBadRequest},
      {"sigs not texts", 200, R"({"tier":"free","epoch_id":"e","sigs":[1]})",
       ReasonCode::CpBadRequest},
      {"unknown tier", 200, R"({"tier":"gold","epoch_id":"e","sigs":[]})",
       ReasonCode::CpBadRequest},
      {"ttl as text", 200, R"({"tier":"free","epoch_id":"e","sigs":[],"ticket_ttl":"60"})",
       ReasonCode::CpBadRequest},
      {"ttl fraction", 200, R"({"tier":"free","epoch_id":"e","sigs":[],"ticket_ttl":1.5})",
       ReasonCode::CpBadRequest},
      {"tags null", 200, R"({"tier":"free","epoch_id":"e","sigs":[],"tags":null})",
       ReasonCode::CpBadRequest},
      {"array form", 200, R"(["free","e",null,null,[]])", ReasonCode::CpBadRequest},
      {"not JSON", 200, "", ReasonCode::CpBadRequest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_issue_answer(c.status, c.body);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.error);
    } else {
      ASSERT_TRUE(got);
    }
  }
  // The fields of the full answer are read back, confirming that each JSON field reaches its
  // struct member unchanged.
  auto full = parse_issue_answer(200, good);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->tier, Tier::Pro);
  EXPECT_EQ(full->epoch_id, "ep1");
  EXPECT_EQ(full->remaining_today, 4);
  EXPECT_EQ(full->ticket_ttl, 3600);
  EXPECT_EQ(full->sigs, std::vector<std::string>{"ab"});
  EXPECT_EQ(full->tags, std::vector<std::string>{"00112233445566778899aabbccddeeff"});
  EXPECT_EQ(full->ticket_budget_bytes, 1000000);
  // Without sigs the decoder fails, and its error text names the target struct, which is what the
  // find checks.
  auto err = decode_issue_response(R"({"tier":"free","epoch_id":"e"})");
  ASSERT_FALSE(err);
  EXPECT_NE(err.error().find("struct IssueResponse"), std::string::npos) << err.error();
}

// remove_voucher drops every voucher whose nonce matches and keeps the survivors in order.
// Removing nonce 1 from a, b, c, d leaves b, d, and a nonce that is absent changes nothing.
TEST(Wallet, RemoveVoucherAndRollDay) {
  auto voucher = [](uint8_t n, const char* epoch) {
    Voucher v;
    v.nonce.fill(n);
    v.epoch_id = epoch;
    return v;
  };
  std::vector<Voucher> wallet;
  wallet.push_back(voucher(1, "a"));
  wallet.push_back(voucher(2, "b"));
  wallet.push_back(voucher(1, "c"));
  wallet.push_back(voucher(3, "d"));
  TicketNonce absent{};
  absent.fill(9);
  remove_voucher(wallet, absent);
  ASSERT_EQ(wallet.size(), 4u);
  TicketNonce one{};
  one.fill(1);
  remove_voucher(wallet, one);
  ASSERT_EQ(wallet.size(), 2u);
  EXPECT_EQ(wallet[0].epoch_id, "b");
  EXPECT_EQ(wallet[1].epoch_id, "d");

  struct Case {
    int64_t at;
    int64_t day;
  };
  // Days come from floor division by 86,400, so negative times round down: -1 gives day -1 and
  // -86,401 gives day -2. At INT64_MIN truncation would be one too high, hence the expected
  // INT64_MIN / 86,400 - 1.
  for (const Case& c : std::vector<Case>{{0, 0},
                                         {86'399, 0},
                                         {86'400, 1},
                                         {-1, -1},
                                         {-86'400, -1},
                                         {-86'401, -2},
                                         {INT64_MIN, INT64_MIN / 86'400 - 1},
                                         {INT64_MAX, INT64_MAX / 86'400}}) {
    SCOPED_TRACE(c.at);
    // The record starts on day 5 unless the expected day is 5, when it starts on day 4. The start
    // day therefore always differs from the target, so the first roll_day must reset the item and
    // count.
    DayRecord<std::string> r{std::string("token"), c.day == 5 ? 4 : 5, 3};
    roll_day(r, c.at);
    EXPECT_EQ(r.day, c.day);
    EXPECT_FALSE(r.item);
    EXPECT_EQ(r.count, 0u);
    r.item = "again";
    r.count = 2;
    roll_day(r, c.at);  // the same day changes nothing
    EXPECT_EQ(r.item, "again");
    EXPECT_EQ(r.count, 2u);
  }
}

// Only padded standard base64 is accepted. An unpadded length ("AQI"), URL-safe characters ("-_"),
// symbols and a trailing space all give CpEpochUnknown.
TEST(EpochSpki, DecodesStandardBase64Only) {
  auto ok = decode_epoch_spki("AQID");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<uint8_t>{1, 2, 3}));
  for (const char* bad : {"AQI", "AQ-_", "!!!!", "AQID "}) {
    auto got = decode_epoch_spki(bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), ReasonCode::CpEpochUnknown);
  }
}

// A counter source: every byte the next number, so two runs from the same start agree.
struct Counter {
  // Each fill writes consecutive values carried on from the previous call, so a new Counter always
  // produces the same stream.
  uint8_t next = 1;
  int calls = 0;
  int refuse_on = 0;  // refuse the n-th call (1-based); 0 never
  bool operator()(std::span<uint8_t> out) {
    // calls is incremented before the comparison, so refuse_on = 1 refuses the very first draw.
    if (++calls == refuse_on) return false;
    for (auto& b : out) b = next++;
    return true;
  }
};

// Tickets against a key openssl made in the test, signed blindly by openssl, checked by it.
class TicketRoundTrip : public ::testing::Test {
 protected:
  // Key k is the issuer key, kept as a private PEM, a public DER SPKI and a public PEM. Key o is a
  // second key used to sign with the wrong key. Generating them once per suite keeps the slow RSA
  // generation out of each test.
  static void SetUpTestSuite() {
    dir_ = new zq::testing::ScratchDir();
    ASSERT_TRUE(
        dir_->run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out k.pem"
                  " && openssl pkey -in k.pem -pubout -outform DER -out k.der"
                  " && openssl pkey -in k.pem -pubout -out pub.pem"));
    ASSERT_TRUE(
        dir_->run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out o.pem"));
  }
  // dir_ is allocated in SetUpTestSuite and freed here, so the fixture tests must not keep it
  // across suites.
  static void TearDownTestSuite() { delete dir_; }

  // The issuer's blind signature as lowercase hex, made with the private key in `pem`.
  static std::string sign_blinded(const std::vector<uint8_t>& blinded, const char* pem = "k.pem") {
    dir_->write("blinded.bin", blinded);
    // A raw private-key operation with no padding computes the bare RSA signature of the blinded
    // value, which is what a blind-signing issuer returns. On failure the returned text is not
    // hex.
    if (!dir_->run(std::string("openssl pkeyutl -decrypt -inkey ") + pem +
                   " -pkeyopt rsa_padding_mode:none -in blinded.bin -out bsig.bin"))
      return "<openssl failed>";
    return hex_encode(dir_->read("bsig.bin"));
  }

  // Reads the issuer public key as a DER SPKI, the form that blind_ticket and finalize_ticket
  // take.
  std::vector<uint8_t> key() const { return dir_->read("k.der"); }

  // Each call starts a new Counter, so two calls with the same arguments blind identically. On
  // failure it records a test failure and returns an empty BlindTicket, letting the caller's later
  // checks fail instead of crashing.
  BlindTicket fresh(const char* epoch = "ep-2026-12", Tier tier = Tier::Pro) {
    Counter c;
    // std::ref passes the counter by reference, so its state advances across draws inside
    // blind_ticket.
    auto t = blind_ticket(epoch, tier, key(), std::ref(c));
    EXPECT_TRUE(t);
    return t ? *std::move(t) : BlindTicket{};
  }

  static zq::testing::ScratchDir* dir_;
};
// The static pointer needs a definition outside the class, and it stays null until SetUpTestSuite
// runs.
zq::testing::ScratchDir* TicketRoundTrip::dir_ = nullptr;

TEST_F(TicketRoundTrip, VoucherVerifiesUnderOpenssl) {
  const BlindTicket t = fresh();
  // A 2048-bit modulus makes the blinded value 256 bytes long.
  EXPECT_EQ(t.blinded.size(), 256u);
  auto tag = decode_ticket_tag("00112233445566778899aabbccddeeff", true);
  // The arguments are the ticket, the hex blind signature, the issuer key, a 3600-second TTL, the
  // mint time, the tag and a 5000-byte budget. The test then checks that each one lands in the
  // voucher.
  auto v = finalize_ticket(t, sign_blinded(t.blinded), key(), 3600, 1'800'000'000, tag, 5000);
  ASSERT_TRUE(v) << reason_code_str(v.error());
  EXPECT_EQ(v->epoch_id, "ep-2026-12");
  EXPECT_EQ(v->nonce, t.nonce);
  EXPECT_EQ(v->sk_pub, t.session_public);
  EXPECT_TRUE(v->sk_priv == t.session_private);
  EXPECT_EQ(v->tier, Tier::Pro);
  EXPECT_EQ(v->minted_at, 1'800'000'000);
  EXPECT_EQ(v->ttl_secs, 3600);
  EXPECT_EQ(v->tag, *tag);
  EXPECT_EQ(v->budget_bytes, 5000u);
  // A freshly finalized voucher has never been presented.
  EXPECT_EQ(v->presented, Presented::never());
  EXPECT_EQ(v->sig.size(), 256u);

  // The message is rebuilt from the ticket's own fields so that openssl verifies exactly what the
  // voucher claims.
  auto msg = ticket_message(t.epoch_id, t.session_public, t.nonce);
  ASSERT_TRUE(msg);
  dir_->write("msg.bin", *msg);
  dir_->write("sig.bin", std::vector<uint8_t>(v->sig.span().begin(), v->sig.span().end()));
  // openssl verifies the unblinded signature as RSA-PSS with SHA-384, a 48-byte salt and
  // MGF1-SHA-384 over the SHA-384 of the message. This is the scheme finalize_ticket must produce.
  EXPECT_TRUE(
      dir_->run("openssl dgst -sha384 -binary msg.bin > hash.bin && "
                "openssl pkeyutl -verify -pubin -inkey pub.pem -in hash.bin -sigfile sig.bin "
                "-pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:48 -pkeyopt digest:sha384 "
                "-pkeyopt rsa_mgf1_md:sha384"));

  // Without a tag the budget is dropped and the tag is zero.
  auto untagged = finalize_ticket(t, sign_blinded(t.blinded), key(), 60, 1, std::nullopt, 5000);
  // The same blind signature can be finalized again, since finalize_ticket does not change the
  // ticket.
  ASSERT_TRUE(untagged);
  EXPECT_EQ(untagged->tag, TicketTag{});
  EXPECT_EQ(untagged->budget_bytes, 0u);

  // The formatters show the epoch and tier only.
  EXPECT_EQ(fmt::format("{}", *v), "voucher(epoch ep-2026-12, tier pro)");
  EXPECT_EQ(fmt::format("{}", t), "blind ticket(epoch ep-2026-12, tier pro)");
}

TEST_F(TicketRoundTrip, BadBlindSignaturesAndKeys) {
  const BlindTicket t = fresh();
  const std::string good = sign_blinded(t.blinded);
  std::string flipped = good;
  // Changing one hex digit changes a single byte of the signature, which must then fail
  // verification.
  flipped[40] = flipped[40] == '0' ? '1' : '0';
  // The other key signs a value below both moduli (its top byte cleared): the blinded message
  // itself may lie above the other modulus, and then the other key could not sign it at all.
  std::vector<uint8_t> below_both = t.blinded;
  // Clearing the first byte puts the value below the other key's modulus as well.
  below_both[0] = 0;
  const std::string other_key = sign_blinded(below_both, "o.pem");
  ASSERT_NE(other_key, "<openssl failed>");
  struct Case {
    const char* name;
    std::string sig;
    std::vector<uint8_t> key;
    ReasonCode want;
  };
  // Malformed hex (odd length, non-hex) gives CpBadRequest. A signature that decodes but is the
  // wrong length, out of range, altered, made under the wrong key or empty gives CpTicketInvalid.
  // A key that is not an SPKI gives CpEpochUnknown.
  const std::vector<Case> cases = {
      {"odd length", good.substr(1), key(), ReasonCode::CpBadRequest},
      {"not hex", "zz" + good.substr(2), key(), ReasonCode::CpBadRequest},
      {"one byte short", good.substr(2), key(), ReasonCode::CpTicketInvalid},
      {"one byte long", "00" + good, key(), ReasonCode::CpTicketInvalid},
      {"at or above n", std::string(512, 'f'), key(), ReasonCode::CpTicketInvalid},
      {"one bit flipped", flipped, key(), ReasonCode::CpTicketInvalid},
      {"under another key", other_key, key(), ReasonCode::CpTicketInvalid},
      {"empty", "", key(), ReasonCode::CpTicketInvalid},
      {"key not an SPKI", good, {1, 2, 3}, ReasonCode::CpEpochUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = finalize_ticket(t, c.sig, c.key, 60, 1, std::nullopt, 0);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error(), c.want);
  }
  // A ticket whose epoch id was altered after blinding no longer rebuilds its message.
  BlindTicket renamed = fresh();
  const std::string sig = sign_blinded(renamed.blinded);
  // After renaming, the epoch id is no longer a valid scope, so the message cannot be rebuilt.
  // finalize reports CpTicketInvalid for this rather than CpBadRequest.
  renamed.epoch_id = "a b";
  auto v = finalize_ticket(renamed, sig, key(), 60, 1, std::nullopt, 0);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), ReasonCode::CpTicketInvalid);
}

// blind_ticket draws randomness in a fixed order: session key, nonce, salt, then blinding factor.
// refuse_on 1 to 4 fails each draw in turn, and every such failure is CpInternal.
TEST_F(TicketRoundTrip, BlindTicketCodesAndFixedSources) {
  const auto k = key();
  struct Case {
    const char* name;
    int refuse_on;
    std::string epoch;
    std::vector<uint8_t> key;
    ReasonCode want;
  };
  // The last case uses an unreadable key and refuses the first draw, yet the result is CpInternal,
  // so randomness is drawn before the key is parsed.
  const std::vector<Case> cases = {
      {"session key draw refused", 1, "ep1", k, ReasonCode::CpInternal},
      {"nonce draw refused", 2, "ep1", k, ReasonCode::CpInternal},
      {"salt draw refused", 3, "ep1", k, ReasonCode::CpInternal},
      {"blinding factor draw refused", 4, "ep1", k, ReasonCode::CpInternal},
      {"key bytes not RSA", 0, "ep1", {0x30, 0x00}, ReasonCode::CpEpochUnknown},
      {"epoch id not a scope", 0, "ep 1", k, ReasonCode::CpBadRequest},
      {"random refused before the key is read", 1, "ep1", {0x30}, ReasonCode::CpInternal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Counter counter;
    counter.refuse_on = c.refuse_on;
    auto t = blind_ticket(c.epoch, Tier::Free, c.key, std::ref(counter));
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), c.want);
  }
  // A default-constructed RandomFill makes blind_ticket fail with CpInternal.
  auto none = blind_ticket("ep1", Tier::Free, k, RandomFill{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), ReasonCode::CpInternal);

  // Two fresh() calls start identical Counters, so every derived value must match, including the
  // blinding secret.
  const BlindTicket a = fresh("ep1", Tier::Premium);
  const BlindTicket b = fresh("ep1", Tier::Premium);
  EXPECT_EQ(a.blinded, b.blinded);
  EXPECT_EQ(a.nonce, b.nonce);
  EXPECT_EQ(a.session_public, b.session_public);
  EXPECT_TRUE(a.session_private == b.session_private);
  EXPECT_TRUE(std::equal(a.blind_secret.span().begin(), a.blind_secret.span().end(),
                         b.blind_secret.span().begin(), b.blind_secret.span().end()));
  EXPECT_EQ(a.tier, Tier::Premium);
}

// The request body is JSON with the epoch id, the blinded value in hex and the SHA-256 of the
// nonce in hex, each wrapped in a one-element array. Its field order is fixed, so the whole string
// can be compared.
TEST_F(TicketRoundTrip, IssueRequestBody) {
  const BlindTicket t = fresh("free/2026.12");
  auto body = issue_request_body("free/2026.12", t);
  ASSERT_TRUE(body);
  const std::string want = R"({"epoch_id":"free/2026.12","blinded":[")" + hex_encode(t.blinded) +
                           R"("],"nonce_hash":[")" + hex_encode(crypto::sha256(t.nonce)) + R"("]})";
  EXPECT_EQ(*body, want);
  // Any epoch id that fails the scope rules is refused with CpBadRequest before it is written.
  // This includes text with quotes that would otherwise add fields to the JSON.
  for (const char* bad : {"x\",\"blinded\":[\"00", "a b", "", "a/../b"}) {
    SCOPED_TRACE(bad);
    auto refused = issue_request_body(bad, t);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ReasonCode::CpBadRequest);
  }
}

}  // namespace
}  // namespace zq::service
