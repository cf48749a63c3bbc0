/*
 * Tests the observation-token flow end to end, driven through process-wide state in obs_shared()
 * that each fixture test resets before and after it runs. prepare_obs_token rewrites an outgoing
 * request body: it may add an obs_blinded request, which it also records as pending, and a
 * cc_label flag. refresh_obs_tickets reads the issuer's answer and checks the signature against
 * the day's catalog key. It either holds a token, later read back with obs_authorization, or
 * refuses it and drops the pending request. The same answer can carry country labels, which are
 * stored per voucher and network and looked up with find_cc_label, while queued session
 * observations are drained to the session host.
 */
#include "agent/sessobs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/obs_keys.h"
#include "base/encoding.h"
#include "base/json.h"
#include "service/api_route.h"
#include "service/token.h"
#include "support/log_capture.h"

namespace zq::agent {
namespace {

using test::rsa_key;

// kDayStart is the first second of day kDay when days count 86,400 seconds from zero: 20000 *
// 86,400 = 1,728,000,000.
constexpr int64_t kDay = 20000;
constexpr int64_t kDayStart = kDay * 86'400;
// A minimal request body with one blinded message; tests compare the returned text with it to show
// the body came back untouched.
constexpr char kBody[] = R"({"epoch_id":"ep-1","blinded":["00"],"nonce_hash":["11"]})";
constexpr char kSig86[] =
    "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

// Narrows the day to uint32_t and stores the public key text of `key`; `test` is the cohort flag
// that key selection compares.
service::ObsKey obs_key(std::string id, const test::RsaKeyPair& key, int64_t day, bool test) {
  return service::ObsKey{std::move(id), key.pub(), static_cast<uint32_t>(day), test};
}

// A catalog with the day's key for each cohort, each its own RSA key.
service::Catalog obs_catalog() {
  service::Catalog c;
  // Ids follow the "obs-d<day>" and "obs-test-d<day>" pattern, which the key-selection cases show
  // must match the cohort as well as the day.
  c.obs_keys = {obs_key("obs-d20000", rsa_key("obs"), kDay, false),
                obs_key("obs-test-d20000", rsa_key("obs-test"), kDay, true)};
  return c;
}

service::Voucher voucher_with_nonce(uint8_t seed) {
  service::Voucher v;
  // The nonce bytes are seed, seed+1, … wrapping modulo 256, so different seeds give vouchers that
  // label lookups tell apart.
  for (size_t i = 0; i < v.nonce.size(); ++i) v.nonce[i] = static_cast<uint8_t>(seed + i);
  return v;
}

std::optional<PendingObsToken> pending() {
  ObsShared& o = obs_shared();
  // Copies the pending request out under the shared mutex, so the lock is released before the test
  // calls into the code under test again.
  std::lock_guard<std::mutex> lock(o.mu);
  return o.state.pending;
}

json::Json parsed(const std::string& body) {
  auto v = json::parse(body);
  // A body that does not parse reads as an empty value, so contains() checks simply fail instead
  // of dereferencing an empty result.
  return v ? *v : json::Json();
}

class ObsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each named key comes from an openssl command, so a machine without it fails here once
    // instead of in every assertion.
    ASSERT_TRUE(rsa_key("obs").ok() && rsa_key("obs-test").ok() && rsa_key("other").ok())
        << "the openssl command made no key";
    // State is process-wide, so each test starts with nothing pending or held and with observation
    // switched on.
    test::reset_obs_state();
    test::set_obs_active(true);
  }
  void TearDown() override { test::reset_obs_state(); }
  // Keeps the cohort switch unset for each fixture test, which the cohort cases show selects the
  // ordinary cohort.
  test::CohortEnv cohort_{nullptr};
};

// The request is made only from 60 seconds after the day starts until 61 seconds before it ends:
// +59 is refused, +60 asked, 86,400−61 asked, 86,400−60 refused.
TEST_F(ObsTest, TokenIsAskedForOnlyInsideTheDayWindow) {
  const service::Catalog catalog = obs_catalog();
  struct Case {
    int64_t at;
    bool asked;
  } cases[] = {
      {kDayStart + 30, false},          {kDayStart + 59, false},
      {kDayStart + 60, true},           {kDayStart + 86'400 - 61, true},
      {kDayStart + 86'400 - 60, false}, {kDayStart + 86'400 - 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at - kDayStart);
    // Reset per case, since a request left pending by the previous case would otherwise still be
    // present.
    test::reset_obs_state();
    test::set_obs_active(true);
    const json::Json body = parsed(prepare_obs_token(kBody, catalog, c.at));
    EXPECT_EQ(body.contains("obs_blinded"), c.asked);
    EXPECT_EQ(pending().has_value(), c.asked);
    if (c.asked) {
      const auto blinded = base64_decode(body["obs_blinded"].get<std::string>());
      ASSERT_TRUE(blinded);
      // 256 bytes is the size of a blinded message under these test keys, and what goes into the
      // body must equal what was kept pending.
      EXPECT_EQ(blinded->size(), 256u);
      EXPECT_EQ(*blinded, pending()->blinded.blinded);
    }
  }
}

// Only the exact text "1" selects the test cohort; "true", "01", "1 " with a trailing space, the
// empty string and an unset variable all select the ordinary one.
TEST_F(ObsTest, CohortSwitchSelectsTheTestKeyOnlyForExactlyOne) {
  const service::Catalog catalog = obs_catalog();
  const struct {
    const char* env;
    bool test;
  } cases[] = {{nullptr, false}, {"0", false}, {"1", true},  {"true", false},
               {"1 ", false},    {"", false},  {"01", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    test::CohortEnv env(c.env);
    test::reset_obs_state();
    test::set_obs_active(true);
    (void)prepare_obs_token(kBody, catalog, kDayStart + 3600);
    const auto p = pending();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->test_cohort, c.test);
    // Checks the pick by key identity, not just by the flag, so a right flag paired with the wrong
    // key still fails.
    EXPECT_EQ(p->key_id, service::token_key_id(rsa_key(c.test ? "obs-test" : "obs").der()));
  }
}

// Each case leaves no usable key, so the body comes back byte for byte and nothing is pending. Two
// keys of the same name count as none, and so does a key whose text does not decode.
TEST_F(ObsTest, OnlyOneKeyOfTheDaysNameForTheDayAndCohortIsUsed) {
  const auto& k = rsa_key("obs");
  const struct {
    const char* name;
    std::vector<service::ObsKey> keys;
  } cases[] = {
      {"none", {}},
      {"two of the name",
       {obs_key("obs-d20000", k, kDay, false), obs_key("obs-d20000", k, kDay, false)}},
      {"name of the test cohort", {obs_key("obs-test-d20000", k, kDay, false)}},
      {"cohort flag differs", {obs_key("obs-d20000", k, kDay, true)}},
      {"day differs", {obs_key("obs-d20000", k, kDay + 1, false)}},
      {"another day's name", {obs_key("obs-d19999", k, kDay, false)}},
      {"key that does not decode", {service::ObsKey{"obs-d20000", "%%%", 20000, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::reset_obs_state();
    test::set_obs_active(true);
    service::Catalog catalog;
    catalog.obs_keys = c.keys;
    EXPECT_EQ(prepare_obs_token(kBody, catalog, kDayStart + 3600), kBody);
    EXPECT_FALSE(pending());
  }
}

// kBody already holds one blinded message. With 7 reports the total is 8, so obs_blinded is left
// out; with 6 the total is 7 and it is added.
TEST_F(ObsTest, ObsBlindedRidesOnlyBelowEightBlindedMessages) {
  const service::Catalog catalog = obs_catalog();
  const auto body_with = [](size_t reports) {
    json::Json b = parsed(kBody);
    json::Json list = json::Json::array();
    for (size_t i = 0; i < reports; ++i) list.push_back("ab");
    b["report_blinded"] = list;
    return json::dump_line(b);
  };
  const std::string full = body_with(7);
  const json::Json out = parsed(prepare_obs_token(full, catalog, kDayStart + 3600));
  EXPECT_FALSE(out.contains("obs_blinded"));
  // The request stays pending and rides on the next request that has room.
  ASSERT_TRUE(pending());
  // The later call sends the same pending request again instead of making a new one, as the
  // comparison with pending() shows.
  const json::Json next = parsed(prepare_obs_token(body_with(6), catalog, kDayStart + 3700));
  ASSERT_TRUE(next.contains("obs_blinded"));
  EXPECT_EQ(base64_decode(next["obs_blinded"].get<std::string>()), pending()->blinded.blinded);
}

// Label keys are present, yet an inactive state still returns the body unchanged, so the cc_label
// member is suppressed too.
TEST_F(ObsTest, InactiveLeavesTheBodyAndDropsThePendingRequest) {
  service::Catalog catalog = obs_catalog();
  catalog.label_keys = {service::LabelKey{"label-1", "AAAA"}};
  (void)prepare_obs_token(kBody, catalog, kDayStart + 3600);
  ASSERT_TRUE(pending());
  test::set_obs_active(false);
  EXPECT_FALSE(obs_active());
  EXPECT_EQ(prepare_obs_token(kBody, catalog, kDayStart + 3600), kBody);
  EXPECT_FALSE(pending());
}

TEST_F(ObsTest, LabelIsAskedForExactlyWhenTheCatalogListsLabelKeys) {
  service::Catalog catalog;
  // With no label keys and no observation keys, nothing is added.
  EXPECT_EQ(prepare_obs_token(kBody, catalog, kDayStart + 3600), kBody);
  catalog.label_keys = {service::LabelKey{"label-1", "AAAA"}};
  const json::Json out = parsed(prepare_obs_token(kBody, catalog, kDayStart + 3600));
  EXPECT_EQ(out["cc_label"], true);
  // The catalog lists no observation key, so only the label flag is added, and the existing
  // members stay.
  EXPECT_FALSE(out.contains("obs_blinded"));
  EXPECT_EQ(out["epoch_id"], "ep-1");
}

// The issuer's answer members for the pending request, signed under `signer`, naming `named`.
std::string obs_answer(const test::RsaKeyPair& signer, const test::RsaKeyPair& named) {
  // Returns an empty object when nothing is pending, so a failing case does not reach the signing
  // step.
  const auto p = pending();
  if (!p) return "{}";
  // Signs the blinded message directly with the signer's key, standing in for the issuer, while
  // the answer may name a different key.
  const auto sig = signer.raw_sign(p->blinded.blinded);
  return json::dump_line(json::Json{{"obs_key", named.pub()}, {"obs_sig", base64_encode(sig)}});
}

TEST_F(ObsTest, VerifiedTokenIsHeldForTheDay) {
  const service::Catalog catalog = obs_catalog();
  const int64_t now = kDayStart + 3600;
  (void)prepare_obs_token(kBody, catalog, now);
  const auto asked = pending();
  ASSERT_TRUE(asked);
  testing::LogCapture logs;
  refresh_obs_tickets(obs_answer(rsa_key("obs"), rsa_key("obs")), voucher_with_nonce(1),
                      network_label(), now);
  // The answer is both signed and named by the day's key, so no refusal may be logged.
  EXPECT_EQ(logs.count("obs token refused"), 0u);
  EXPECT_FALSE(pending());
  // Asked 60 seconds later on the same day, so the header comes from the held token.
  const auto header = obs_authorization(now + 60);
  ASSERT_TRUE(header);
  const std::string_view text = header->view();
  ASSERT_TRUE(text.starts_with("PrivateToken token="));
  // 19 is the length of "PrivateToken token=": 12 + 1 space + 6.
  const auto token = base64url_decode(text.substr(19));
  ASSERT_TRUE(token);
  ASSERT_EQ(token->size(), kObsTokenLen);
  // The token's leading kTokenInputLen bytes must be the input the pending request was blinded
  // from, linking the held token to that request.
  EXPECT_FALSE(service::token_input_differs(
      asked->blinded.input, std::span<const uint8_t>(*token).first(service::kTokenInputLen)));
  // A held token stops new requests for the day, and is gone the next day.
  EXPECT_EQ(prepare_obs_token(kBody, catalog, now + 60), kBody);
  // At the first second of the next day the header is gone.
  EXPECT_FALSE(obs_authorization(kDayStart + 86'400));
}

// Naming a key missing from the catalog gives epoch_unknown. A signature under the wrong key gives
// ticket_invalid, as does a 255-byte one, one byte short of the 256 that verified. A signature
// that is not base64 gives bad_request.
TEST_F(ObsTest, TokenThatDoesNotVerifyIsRefusedAndNothingIsHeld) {
  const service::Catalog catalog = obs_catalog();
  const int64_t now = kDayStart + 3600;
  const struct {
    const char* name;
    std::function<std::string()> answer;
    const char* code;
  } cases[] = {
      {"another key named", [] { return obs_answer(rsa_key("other"), rsa_key("other")); },
       "cp.epoch_unknown"},
      {"signed under another key", [] { return obs_answer(rsa_key("other"), rsa_key("obs")); },
       "cp.ticket_invalid"},
      {"signature not base64",
       [] {
         return json::dump_line(json::Json{{"obs_key", rsa_key("obs").pub()}, {"obs_sig", "!!"}});
       },
       "cp.bad_request"},
      {"signature too short",
       [] {
         return json::dump_line(
             json::Json{{"obs_key", rsa_key("obs").pub()},
                        {"obs_sig", base64_encode(std::vector<uint8_t>(255, 1))}});
       },
       "cp.ticket_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::reset_obs_state();
    test::set_obs_active(true);
    (void)prepare_obs_token(kBody, catalog, now);
    ASSERT_TRUE(pending());
    const std::string answer = c.answer();
    testing::LogCapture logs;
    refresh_obs_tickets(answer, voucher_with_nonce(1), network_label(), now);
    const std::string text = logs.text();
    // Every refusal logs the same phrase plus a code, and drops both the pending request and any
    // token.
    EXPECT_NE(text.find("obs token refused"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("code=") + c.code), std::string::npos) << text;
    EXPECT_FALSE(pending());
    EXPECT_FALSE(obs_authorization(now));
  }
}

// An answer that has obs_key but no obs_sig is not treated as a refusal, so the request stays
// pending for a later answer.
TEST_F(ObsTest, AnswerWithoutTheTokenMembersKeepsTheRequestPending) {
  (void)prepare_obs_token(kBody, obs_catalog(), kDayStart + 3600);
  refresh_obs_tickets(R"({"obs_key":"x"})", voucher_with_nonce(1), network_label(),
                      kDayStart + 3600);
  EXPECT_TRUE(pending());
}

json::Json label(const char* cc, const char* sig = kSig86) {
  // Every label carries day 20000, the same day as kDay, so it counts as current for
  // kDayStart+3600.
  return json::Json{{"cc", cc}, {"d", 20000}, {"sig", sig}};
}

TEST_F(ObsTest, FirstAcceptedOfEightLabelsIsStoredUnderTheTicket) {
  const int64_t now = kDayStart + 3600;
  const service::Voucher v = voucher_with_nonce(1);
  json::Json labels = json::Json::array(
      {label("de"), label("DE", "short"), json::Json{{"cc", "FR"}}, 7, label("NL"), label("FR")});
  refresh_obs_tickets(json::dump_line(json::Json{{"cc_labels", labels}}), v, network_label(), now);
  const auto found = find_cc_label(v, network_label(), now);
  ASSERT_TRUE(found);
  // The stored label is returned exactly as its one-line JSON text.
  EXPECT_EQ(*found, json::dump_line(label("NL")));
  // Only the same ticket on the same network finds it.
  EXPECT_FALSE(find_cc_label(voucher_with_nonce(2), network_label(), now));
  EXPECT_FALSE(find_cc_label(v, "wifi", now));
}

TEST_F(ObsTest, NinthLabelIsIgnored) {
  const int64_t now = kDayStart + 3600;
  const service::Voucher v = voucher_with_nonce(1);
  json::Json labels = json::Json::array();
  // The eight lowercase entries are rejected like "de", and the ninth entry is outside those
  // examined, so nothing is stored.
  for (int i = 0; i < 8; ++i) labels.push_back(label("xx"));
  labels.push_back(label("SE"));
  refresh_obs_tickets(json::dump_line(json::Json{{"cc_labels", labels}}), v, network_label(), now);
  EXPECT_FALSE(find_cc_label(v, network_label(), now));
}

TEST_F(ObsTest, StoringALabelReplacesItsIdAndDropsEarlierDays) {
  const service::Voucher a = voucher_with_nonce(1), b = voucher_with_nonce(2);
  const auto cc = [](const char* c) { return service::Label{c, 20000, kSig86}; };
  {
    ObsShared& o = obs_shared();
    std::lock_guard<std::mutex> lock(o.mu);
    // Called directly under the shared lock; a second store for the same voucher and network
    // replaces the first instead of adding an entry.
    store_cc_label(o.state, a, network_label(), cc("DE"), kDayStart);
    store_cc_label(o.state, a, network_label(), cc("FR"), kDayStart + 10);
    EXPECT_EQ(o.state.labels.size(), 1u);
  }
  EXPECT_EQ(find_cc_label(a, network_label(), kDayStart + 20), json::dump_line(label("FR")));
  {
    ObsShared& o = obs_shared();
    std::lock_guard<std::mutex> lock(o.mu);
    // Storing on the next day drops voucher a's entry from the earlier day, leaving one entry
    // whose last_day is kDay + 1.
    store_cc_label(o.state, b, network_label(), cc("NL"), kDayStart + 86'400);
    ASSERT_EQ(o.state.labels.size(), 1u);
    EXPECT_EQ(o.state.labels[0].last_day, kDay + 1);
  }
  EXPECT_FALSE(find_cc_label(a, network_label(), kDayStart + 86'400));
  EXPECT_TRUE(find_cc_label(b, network_label(), kDayStart + 86'400));
}

TEST(NetLabel, TextFollowsTheLabelGrammar) {
  // Tests run on the "wired" label.
  EXPECT_EQ(network_label(), "wired");
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"wired", "wired"},
               {"wifi:home", "wifi:home"},
               {"eth.0a1b", "eth.0a1b"},
               {"cell:0123456789abcdef", "cell:0123456789abcdef"},
               {"cell:0123456789abcdefg", "other"},
               {"wifi:", "other"},
               {"wifi:Home", "other"},
               {"lan", "other"},
               {"wiredx", "other"},
               {"", "other"}};
  // Accepted forms are a known prefix alone or followed by ':' or '.' and a lowercase hex or
  // lowercase suffix. A 17-character cell suffix, an empty suffix, uppercase, or an unknown prefix
  // all become "other".
  for (const auto& c : cases) EXPECT_EQ(net_label_text(c.in), c.out) << c.in;
}

// A transport that keeps what it was asked.
struct Recorder : service::ServiceTransport {
  std::vector<std::pair<service::ApiRequest, int64_t>> sent;
  tl::expected<service::ApiResponse, service::ReasonCode> exchange(const service::ApiRequest& r,
                                                                   int64_t deadline) override {
    sent.emplace_back(r, deadline);
    // Every exchange answers 500, so the test shows that draining does not stop at a failed post.
    return service::ApiResponse{500, {}, "{}"};
  }
};

TEST(SessionObs, QueuedObservationsArePostedToTheSessionHostInOrder) {
  test::reset_obs_state();
  queue_session_obs(QueuedObs{SecretText("s-1"), SecretText("PrivateToken token=AA"), "{\"n\":1}"});
  queue_session_obs(QueuedObs{SecretText("s-2"), SecretText("PrivateToken token=BB"), "{\"n\":2}"});
  Recorder transport;
  // The deadline passed in is 1,000,000; each recorded request must carry 1,008,000, that is 8,000
  // later.
  drain_session_obs(transport, 1'000'000);
  ASSERT_EQ(transport.sent.size(), 2u);
  const auto& [first, deadline] = transport.sent[0];
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.host, service::service_host(service::HostRole::Sess).host);
  EXPECT_EQ(first.path, "/v1/session/obs");
  using H = std::vector<std::pair<std::string, std::string>>;
  // The header list is compared in order, so the order matters as well as the values.
  EXPECT_EQ(first.headers, (H{{"Authorization", "PrivateToken token=AA"},
                              {"Quor-Session", "s-1"},
                              {"Content-Type", "application/json"}}));
  EXPECT_EQ(first.body, "{\"n\":1}");
  EXPECT_EQ(deadline, 1'008'000);
  EXPECT_EQ(transport.sent[1].first.body, "{\"n\":2}");
  // The queue is empty after draining even though every post got 500.
  EXPECT_TRUE(take_session_obs().empty());
}

}  // namespace
}  // namespace zq::agent
