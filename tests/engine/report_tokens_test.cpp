// The ReportTokens input: blind signatures from an issuer key openssl made in the test finish
// the pending route-report tokens; openssl checks the tokens on its own.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/random.h"
#include "base/splitmix64.h"
#include "engine/engine.h"
#include "engine/engine_actions_util.h"
#include "engine/engine_internal.h"
#include "engine/engine_new.h"
#include "service/token.h"
#include "support/openssl_cli.h"

namespace zq::engine {
namespace {

// A day number counted from 1970. The times below come from it at 86,400 seconds per day.
constexpr int64_t kTokensDay = 20'500;
constexpr int64_t kTokensNow = kTokensDay * 86'400'000 + 3'600'000;  // 01:00 UTC on kTokensDay

// Every test in the suite shares one RSA-2048 issuer key, made once per suite in a scratch
// directory. openssl both signs and verifies with that key, apart from the engine.
class ReportTokensInput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The directory sits behind a static raw pointer so that it lasts across every test in the
    // suite; TearDownTestSuite deletes it.
    dir_ = new zq::testing::ScratchDir();
    // Writes the private key, its public key as DER (what the engine blinds under) and as PEM
    // (what openssl verifies with).
    ASSERT_TRUE(
        dir_->run("{ openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out k.pem"
                  " && openssl pkey -in k.pem -pubout -outform DER -out k.der"
                  " && openssl pkey -in k.pem -pubout -out pub.pem; }"));
  }
  static void TearDownTestSuite() { delete dir_; }

  static std::vector<uint8_t> key_der() { return dir_->read("k.der"); }

  // The id follows "report-d" plus the day. The value carries the base64 DER key and a window that
  // runs from the day's first second to the next day's first second; the request tests show that
  // any other id or window gets no request.
  static service::ReportKey report_key() {
    return {"report-d" + std::to_string(kTokensDay), base64_encode(key_der()), kTokensDay * 86'400,
            kTokensDay * 86'400 + 86'400};
  }

  // The issuer's raw RSA step over a blinded message, as lowercase hex.
  static std::string sign_blinded(const std::vector<uint8_t>& blinded) {
    // With padding off, pkeyutl -decrypt applies the private key straight to the blinded bytes. On
    // failure the helper returns a marker that is not hex, so the engine's finish step fails
    // instead of the helper aborting.
    dir_->write("blinded.bin", blinded);
    if (!dir_->run("openssl pkeyutl -decrypt -inkey k.pem -pkeyopt rsa_padding_mode:none"
                   " -in blinded.bin -out bsig.bin"))
      return "<openssl failed>";
    return hex_encode(dir_->read("bsig.bin"));
  }

  // openssl's RSASSA-PSS (SHA-384, 48-byte salt) check of a token's signature over its input.
  static bool openssl_verifies(const std::vector<uint8_t>& token) {
    // A token here is 354 bytes: the first 98 are the signed input and the remaining 256 are the
    // RSA-2048 signature.
    if (token.size() != 354) return false;
    dir_->write("msg.bin", std::vector<uint8_t>(token.begin(), token.begin() + 98));
    dir_->write("sig.bin", std::vector<uint8_t>(token.begin() + 98, token.end()));
    // Hashes the input with SHA-384, then checks the signature over that hash with PSS padding, a
    // 48-byte salt and MGF1 over SHA-384, apart from the engine's own code.
    return dir_->run(
        "openssl dgst -sha384 -binary msg.bin > hash.bin && "
        "openssl pkeyutl -verify -pubin -inkey pub.pem -in hash.bin -sigfile sig.bin "
        "-pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:48 -pkeyopt digest:sha384 "
        "-pkeyopt rsa_mgf1_md:sha384");
  }

  // A reporting engine with `n` blinded route-token requests of `day` pending.
  EngineState reporting_engine(RecordRing& ring, size_t n, uint32_t day = kTokensDay) {
    // Reporting is switched on first. The pending request is then written straight into state
    // instead of being made by a tick, so the test picks its day and its count.
    EngineState s = engine_fresh(true, 7, kTokensNow, EngineDeps{&ring, {}});
    engine_handle(s, input::Reporting{true}, kTokensNow);
    PendingTokenRequest request{report_key(), {}, day};
    const auto der = key_der();
    for (size_t i = 0; i < n; ++i) {
      PendingToken t;
      // Each token gets a fresh random nonce. Its input ties the nonce to the key id taken from
      // the DER key, and blind_token blinds that input under the same key.
      fill_random(t.nonce);
      auto blinded = service::blind_token(
          service::route_token_input(t.nonce, service::token_key_id(der)), der);
      EXPECT_TRUE(blinded);
      t.blinded = std::move(*blinded);
      request.tokens.push_back(std::move(t));
    }
    s.report.token_request = std::move(request);
    return s;
  }

  // Signs the pending blinded messages in request order, so signature i belongs to token i.
  std::vector<std::string> signatures(const EngineState& s) {
    std::vector<std::string> out;
    for (const auto& t : s.report.token_request->tokens)
      out.push_back(sign_blinded(t.blinded.blinded));
    return out;
  }

  static zq::testing::ScratchDir* dir_;
};
zq::testing::ScratchDir* ReportTokensInput::dir_ = nullptr;

TEST_F(ReportTokensInput, TokensAreAuthorizationValuesThatVerify) {
  RecordRing ring;
  EngineState s = reporting_engine(ring, 2);
  std::vector<service::TokenInput> inputs;
  // Keeps each token's input before the engine consumes the request, so the finished tokens can be
  // checked against it.
  for (const auto& t : s.report.token_request->tokens) inputs.push_back(t.blinded.input);

  // Passes one valid signature per pending token, together with the id of the key that made the
  // request.
  engine_handle(s, input::ReportTokens{signatures(s), report_key().id}, kTokensNow);

  const TokenWallet& w = s.report.wallet;
  ASSERT_EQ(w.tokens.size(), 2u);
  EXPECT_EQ(w.day, kTokensDay);
  EXPECT_TRUE(w.filled);
  // minted holds seconds: each of the two entries is kTokensNow / 1000.
  EXPECT_EQ(w.minted, (std::vector<uint64_t>{kTokensNow / 1000, kTokensNow / 1000}));
  // The filled wallet is stored at once, flagged.
  const auto writes = commands_of<command::StoreWrite>(s);
  // A single StoreWrite to the route_outbox slot with flag 1 carries the wallet.
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].slot, kSlotRouteOutbox);
  EXPECT_EQ(writes[0].flag, 1);
  EXPECT_TRUE(writes[0].bytes);
  // The request is used up, no failure day is noted, and the arrival time is kept in
  // token_seen_at.
  EXPECT_FALSE(s.report.token_failed_day);
  EXPECT_FALSE(s.report.token_request);
  EXPECT_EQ(s.report.token_seen_at, kTokensNow);
  for (size_t i = 0; i < 2; ++i) {
    // Each wallet entry is a header value: "PrivateToken token=" followed by the token in unpadded
    // base64url.
    const std::string_view text = w.tokens[i].view();
    constexpr std::string_view kPrefix = "PrivateToken token=";
    ASSERT_EQ(text.substr(0, kPrefix.size()), kPrefix);
    const std::string_view b64 = text.substr(kPrefix.size());
    EXPECT_EQ(b64.find_first_of("=+/"), std::string_view::npos) << "not unpadded base64url";
    const auto token = base64url_decode(b64);
    ASSERT_TRUE(token);
    ASSERT_EQ(token->size(), 354u);
    // The token starts with the input that was blinded, so finishing the signature kept the input
    // unchanged.
    EXPECT_TRUE(std::equal(inputs[i].begin(), inputs[i].end(), token->begin()));
    EXPECT_TRUE(openssl_verifies(*token)) << i;
  }
}

TEST_F(ReportTokensInput, ConditionsAndLimits) {
  // Each row sets up the pending request, today's held tokens, reporting and the signatures. It
  // then states the wallet size afterwards and whether the request's day is noted as failed.
  struct Case {
    const char* name;
    size_t pending;        // blinded requests; 0 for none
    uint32_t request_day;  // the day the request was made
    size_t held;           // tokens of today already in the wallet
    bool reporting;        // route reporting on
    std::optional<std::string> key;
    std::vector<int> sigs;  // per signature: the request index it signs; -1 a broken one
    size_t wallet_after;
    bool failed;  // the request's day is noted as failed
  } cases[] = {
      {"two finished", 2, kTokensDay, 0, true, "report-d20500", {0, 1}, 2, false},
      {"a bad signature ends the loop",
       3,
       kTokensDay,
       0,
       true,
       "report-d20500",
       {0, -1, 2},
       1,
       false},
      {"a bad first signature adds nothing",
       2,
       kTokensDay,
       0,
       true,
       "report-d20500",
       {-1, 1},
       0,
       true},
      {"three offered, one held: one kept",
       3,
       kTokensDay,
       1,
       true,
       "report-d20500",
       {0, 1, 2},
       2,
       false},
      {"two held: none kept", 2, kTokensDay, 2, true, "report-d20500", {0, 1}, 2, true},
      {"signature of another request", 2, kTokensDay, 0, true, "report-d20500", {1, 0}, 0, true},
      {"another key", 2, kTokensDay, 0, true, "report-d20499", {0, 1}, 0, true},
      {"no key", 2, kTokensDay, 0, true, std::nullopt, {0, 1}, 0, true},
      {"more signatures than requests", 1, kTokensDay, 0, true, "report-d20500", {0, 0}, 0, true},
      {"no signatures", 2, kTokensDay, 0, true, "report-d20500", {}, 0, true},
      {"a request of yesterday", 2, kTokensDay - 1, 0, true, "report-d20500", {0, 1}, 0, true},
      {"no request waiting", 0, kTokensDay, 0, true, "report-d20500", {}, 0, false},
      {"reporting off", 2, kTokensDay, 0, false, "report-d20500", {0, 1}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordRing ring;
    // At least one request is always made so that signatures exist. The "no request waiting" row
    // then removes it.
    EngineState s = reporting_engine(ring, std::max<size_t>(c.pending, 1), c.request_day);
    std::vector<std::string> all = signatures(s);
    if (c.pending == 0) s.report.token_request.reset();
    s.report.reporting = c.reporting;
    // Setting wallet.day to today makes held tokens count as today's, so they are not rolled away.
    s.report.wallet.day = kTokensDay;
    for (size_t i = 0; i < c.held; ++i) {
      // Placeholder entries count toward today's limit of two but are never checked as tokens.
      s.report.wallet.tokens.emplace_back("PrivateToken token=held");
      s.report.wallet.minted.push_back(1);
    }
    std::vector<std::string> sigs;
    for (int i : c.sigs) {
      // A broken signature copies the first valid one and flips the hex digit at index 10. It
      // stays well-formed hex but no longer verifies.
      std::string sig = i < 0 ? all[0] : all[static_cast<size_t>(i)];
      if (i < 0) sig[10] = sig[10] == '0' ? '1' : '0';
      sigs.push_back(sig);
    }
    engine_handle(s, input::ReportTokens{sigs, c.key}, kTokensNow);
    // The table shows the rules. Signatures finish in order until the first bad one, and held
    // tokens use up the limit of two first. A wrong or missing key, a signature count that differs
    // from the request count, a request from another day or a mismatched pairing adds nothing.
    // When nothing is added and a request was waiting, the request's day is noted as failed.
    EXPECT_EQ(s.report.wallet.tokens.size(), c.wallet_after);
    EXPECT_EQ(s.report.token_failed_day.has_value(), c.failed);
    if (c.failed) {
      EXPECT_EQ(*s.report.token_failed_day, c.request_day);
    }
    // With reporting on, the request is always cleared, whatever the outcome; with reporting off
    // it is left in place.
    EXPECT_EQ(s.report.token_request.has_value(), !c.reporting && c.pending > 0);
    // token_seen_at is set whenever reporting is on, even when the tokens are refused or no
    // request waits.
    EXPECT_EQ(s.report.token_seen_at.has_value(), c.reporting);
  }
}

// A repeatable stand-in for the system's secure source.
service::RandomFill counter_fill(uint64_t seed) {
  // The state sits in a shared_ptr, so copies of the returned function all advance one sequence.
  // Each byte is the low byte of the next splitmix64 value, and the fill always reports success.
  auto state = std::make_shared<uint64_t>(seed);
  return [state](std::span<uint8_t> out) {
    for (auto& b : out) b = static_cast<uint8_t>(splitmix64_next(*state));
    return true;
  };
}

// Here the engine makes its own requests on a tick, from a key catalog, using an injected random
// source.
class ReportTokenRequests : public ReportTokensInput {
 protected:
  // A reporting engine whose catalog lists `keys`, ticked at `now`.
  EngineState ticked(RecordRing& ring, std::vector<service::ReportKey> keys, EngineTime now,
                     service::RandomFill fill = counter_fill(1)) {
    EngineState s = engine_fresh(true, 7, now, EngineDeps{&ring, std::move(fill)});
    engine_handle(s, input::Reporting{true}, now);
    // The catalog is put straight into state and marked as listed. Earlier actions are cleared, so
    // only the tick's events are left to inspect.
    s.report.keys = std::move(keys);
    s.report.lists_keys = true;
    s.actions.clear();
    engine_handle(s, input::Tick{}, now);
    return s;
  }
};

TEST_F(ReportTokenRequests, BlindedUnderTheDaysKeyAndFinishedIntoTheWallet) {
  RecordRing ring;
  EngineState s = ticked(ring, {report_key()}, kTokensNow);
  const auto requests = events_of<event::ReportTokenRequest>(s);
  ASSERT_EQ(requests.size(), 1u);
  // expiry is in seconds and lands 60 seconds before the day ends: 20500 × 86,400 + 86,340.
  EXPECT_EQ(requests[0].expiry, static_cast<uint64_t>(kTokensDay) * 86'400 + 86'340);
  ASSERT_EQ(requests[0].blinded.size(), 2u);
  ASSERT_TRUE(s.report.token_request);
  EXPECT_EQ(s.report.token_request->day, kTokensDay);
  for (size_t i = 0; i < 2; ++i) {
    const std::string& hex = requests[0].blinded[i];
    EXPECT_EQ(hex, hex_encode(s.report.token_request->tokens[i].blinded.blinded));
    EXPECT_EQ(hex.find_first_of("ABCDEF"), std::string::npos);
    // 512 lowercase hex digits are 256 bytes, the size of an RSA-2048 modulus.
    EXPECT_EQ(hex.size(), 512u);  // RSA-2048
  }
  // A second tick asks nothing more while the request waits.
  s.actions.clear();
  // One second later, the pending request of today blocks a new one.
  engine_handle(s, input::Tick{}, kTokensNow + 1000);
  EXPECT_TRUE(events_of<event::ReportTokenRequest>(s).empty());

  engine_handle(s, input::ReportTokens{signatures(s), report_key().id}, kTokensNow + 2000);
  ASSERT_EQ(s.report.wallet.tokens.size(), 2u);
  for (const auto& t : s.report.wallet.tokens) {
    // 19 is the length of "PrivateToken token=".
    const auto token = base64url_decode(t.view().substr(19));
    ASSERT_TRUE(token);
    EXPECT_EQ(token->size(), 354u);
    EXPECT_TRUE(openssl_verifies(*token));
  }
  // Full: nothing more is asked today.
  s.actions.clear();
  // With two tokens held, the wallet is full for the day.
  engine_handle(s, input::Tick{}, kTokensNow + 3000);
  EXPECT_TRUE(events_of<event::ReportTokenRequest>(s).empty());
}

TEST_F(ReportTokenRequests, TheSameSourceGivesTheSameRequest) {
  RecordRing ring;
  // Seed 1 gives identical blinded values twice, and seed 2 gives different ones, so blinding
  // draws only from the injected fill.
  const auto a = events_of<event::ReportTokenRequest>(ticked(ring, {report_key()}, kTokensNow));
  const auto b = events_of<event::ReportTokenRequest>(ticked(ring, {report_key()}, kTokensNow));
  const auto c = events_of<event::ReportTokenRequest>(
      ticked(ring, {report_key()}, kTokensNow, counter_fill(2)));
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(a[0].blinded, b[0].blinded);
  EXPECT_NE(a[0].blinded, c[0].blinded);
}

TEST_F(ReportTokenRequests, WhenNothingIsAsked) {
  // The day's first second; the rows below add seconds to it.
  const int64_t start = kTokensDay * 86'400;
  const service::ReportKey key = report_key();
  service::ReportKey other_id = key;
  other_id.id = "report-x";
  service::ReportKey short_key = key;
  // Ends one second early, so the window no longer matches the day exactly.
  short_key.expires_at -= 1;
  service::ReportKey bad_spki = key;
  bad_spki.spki = "not base64";
  service::ReportKey not_rsa = key;
  // Valid base64 whose 44 bytes are not an RSA key.
  not_rsa.spki = base64_encode(std::vector<uint8_t>(44, 7));
  service::ReportKey second = key;
  second.id = "report-second";
  // A request is made only from the 60th second of the day until 61 seconds before its end. It
  // also needs exactly one valid key, with the day's id and the day's exact window, whose SPKI
  // decodes to an RSA key. With two valid keys nothing is asked.
  const struct {
    const char* name;
    std::vector<service::ReportKey> keys;
    int64_t secs;
    size_t blinded;  // 0: no request
  } cases[] = {
      {"the day's key", {key}, start + 3600, 2},
      {"the first minute", {key}, start + 59, 0},
      {"just after it", {key}, start + 60, 2},
      {"61 seconds left", {key}, start + 86'400 - 61, 2},
      {"60 seconds left", {key}, start + 86'400 - 60, 0},
      {"another id", {other_id}, start + 3600, 0},
      {"not the day's window", {short_key}, start + 3600, 0},
      {"two keys valid now", {key, second}, start + 3600, 0},
      {"spki not base64", {bad_spki}, start + 3600, 0},
      {"spki not an RSA key", {not_rsa}, start + 3600, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordRing ring;
    // Seconds become the engine's milliseconds.
    const EngineState s = ticked(ring, c.keys, c.secs * 1000);
    const auto requests = events_of<event::ReportTokenRequest>(s);
    ASSERT_EQ(requests.size(), c.blinded == 0 ? 0u : 1u);
    if (c.blinded) {
      EXPECT_EQ(requests[0].blinded.size(), c.blinded);
    }
    EXPECT_EQ(s.report.token_request.has_value(), c.blinded != 0);
  }
}

// A pending request of today blocks a new one, and one from an earlier day is replaced. A failure
// noted today blocks, and an earlier one does not. A filled wallet blocks, and one held token
// leaves room to ask for one more.
TEST_F(ReportTokenRequests, WalletAndEarlierRequests) {
  const struct {
    const char* name;
    std::optional<uint32_t> pending_day;
    std::optional<uint32_t> failed_day;
    size_t held;
    bool filled;
    size_t blinded;
  } cases[] = {
      {"a request of today waits", kTokensDay, std::nullopt, 0, false, 0},
      {"one of yesterday is dropped", kTokensDay - 1, std::nullopt, 0, false, 2},
      {"failed today", std::nullopt, kTokensDay, 0, false, 0},
      {"failed yesterday", std::nullopt, kTokensDay - 1, 0, false, 2},
      {"filled today", std::nullopt, std::nullopt, 0, true, 0},
      {"one held", std::nullopt, std::nullopt, 1, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordRing ring;
    EngineState s = engine_fresh(true, 7, kTokensNow, EngineDeps{&ring, counter_fill(3)});
    engine_handle(s, input::Reporting{true}, kTokensNow);
    s.report.keys = {report_key()};
    s.report.lists_keys = true;
    if (c.pending_day)
      s.report.token_request = PendingTokenRequest{report_key(), {}, *c.pending_day};
    s.report.token_failed_day = c.failed_day;
    s.report.wallet.day = kTokensDay;
    s.report.wallet.filled = c.filled;
    for (size_t i = 0; i < c.held; ++i) {
      s.report.wallet.tokens.emplace_back("PrivateToken token=held");
      s.report.wallet.minted.push_back(1);
    }
    s.actions.clear();
    engine_handle(s, input::Tick{}, kTokensNow);
    const auto requests = events_of<event::ReportTokenRequest>(s);
    ASSERT_EQ(requests.size(), c.blinded == 0 ? 0u : 1u);
    if (c.blinded) {
      EXPECT_EQ(requests[0].blinded.size(), c.blinded);
    }
  }
}

TEST(RollWalletDay, ANewDayEmptiesTheWallet) {
  struct Case {
    EngineTime now;
    int64_t day_after;
    size_t tokens_after;
    bool filled_after;
  } cases[] = {
      {kTokensNow, kTokensDay, 1, true},                            // same day: kept
      {kTokensDay * 86'400'000 + 86'399'999, kTokensDay, 1, true},  // last ms of the day
      {(kTokensDay + 1) * 86'400'000, kTokensDay + 1, 0, false},    // next day
      {-1, -1, 0, false},                                           // before 1970 rounds down
  };
  for (const auto& c : cases) {
    TokenWallet w;
    w.day = kTokensDay;
    w.tokens.emplace_back("PrivateToken token=x");
    w.minted.push_back(5);
    w.filled = true;
    // The day is the time in milliseconds floored by 86,400,000, so -1 ms gives day -1 rather than
    // 0. A change of day clears the tokens, the minted times and filled, and the same day keeps
    // them all.
    roll_wallet_day(w, c.now);
    EXPECT_EQ(w.day, c.day_after) << c.now;
    EXPECT_EQ(w.tokens.size(), c.tokens_after) << c.now;
    EXPECT_EQ(w.minted.size(), c.tokens_after) << c.now;
    EXPECT_EQ(w.filled, c.filled_after) << c.now;
  }
}

}  // namespace
}  // namespace zq::engine
