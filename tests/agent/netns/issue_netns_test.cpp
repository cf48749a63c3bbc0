// The ticket issue and the session observations against the fake control plane, in a network
// namespace of each test's own: the device-signed POST /v1/tokens/issue as it leaves, the voucher
// the fake's connect accepts, the gates after refusals, the report tokens riding on the request,
// and the daily observation token from its request to the observation the fake accepts. The
// agent runs on a clock the test sets (the fake is told the same time); the transport's deadlines
// are moved onto the real clock.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "agent/issue.h"
#include "agent/obs_keys.h"
#include "agent/sessobs.h"
#include "agent/state.h"
#include "agent/test_now.h"
#include "base/clock.h"
#include "base/encoding.h"
#include "base/json.h"
#include "crypto/crypto.h"
#include "service/api_route.h"
#include "service/connect.h"
#include "service/ticket.h"
#include "support/fake_plane_test.h"
#include "support/log_capture.h"
#include "support/openssl_cli.h"
#include "support/temp_dir.h"

namespace zq::agent {
namespace {

using service::ReasonCode;

// A day count; kDayStart is that day's first Unix second, kDay * 86'400. Observation keys and
// country labels below are stamped with kDay, and every clock the tests set stays within
// [kDayStart, kDayStart + 86'400).
constexpr int64_t kDay = 20000;
constexpr int64_t kDayStart = kDay * 86'400;
// The one epoch id, shared by the served epoch list, the issuer's key map and the exact request
// body the first test matches.
constexpr char kIssueEpoch[] = "ep-free";

// The transport of the fixture with each deadline moved from the test's clock onto the real one.
struct Rebased : service::ServiceTransport {
  service::ServiceTransport& inner;
  // A reference to the fixture's now_ms_, not a copy, so each exchange rebases against the clock
  // as set_clock last left it.
  const int64_t& agent_now_ms;
  Rebased(service::ServiceTransport& t, const int64_t& now) : inner(t), agent_now_ms(now) {}
  tl::expected<service::ApiResponse, ReasonCode> exchange(const service::ApiRequest& r,
                                                          int64_t deadline) override {
    // Keeps the time left rather than the instant. With the agent clock at 3'600'000 ms and a
    // deadline of 3'608'000, the inner transport gets the real now plus 8'000 ms.
    return inner.exchange(r, deadline - agent_now_ms + WallTime::now().unix_ms());
  }
};

// The epoch list the fake signs and serves. It is generated 100 s before the day and valid for 40
// days, with a free epoch that began a day earlier and runs 30 days, so it is current at every
// clock these tests set.
json::Json epochs_json() {
  return json::Json{
      {"generated_at", kDayStart - 100},
      {"expires_at", kDayStart + 40 * 86'400},
      {"epochs", json::Json::array({json::Json{{"id", kIssueEpoch},
                                               {"tier", "free"},
                                               {"spki", "@rsa:ep1"},
                                               {"started_at", kDayStart - 86'400},
                                               {"expires_at", kDayStart + 30 * 86'400}}})}};
}

// The fake issuer's settings for that epoch. ticket_ttl comes back as the voucher's ttl_secs
// (3600), and remaining_today appears in the "ticket issued" log line (4), as the first test
// checks.
json::Json issuer_json() {
  return json::Json{{"epochs", {{kIssueEpoch, {{"key", "ep1"}, {"tier", "free"}}}}},
                    {"ticket_ttl", 3600},
                    {"remaining_today", 4}};
}

std::string hex_of_sha256(std::span<const uint8_t> bytes) {
  return hex_encode(crypto::sha256(bytes));
}

// Hex texts of `n` 256-byte messages below any 2048-bit modulus, each told apart by a byte.
std::vector<std::string> report_messages(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    std::vector<uint8_t> m(256, 0x11);
    m[0] = 0x01;
    m[255] = static_cast<uint8_t>(i);
    out.push_back(hex_encode(m));
  }
  return out;
}

class IssueNetns : public testing::DevicePlaneTest {
 protected:
  void SetUp() override {
    DevicePlaneTest::SetUp();
    // When the base fixture skips, nothing else is set up, and the tests' own bodies are not run.
    if (IsSkipped()) return;
    // Observation state and the engine slot's report batch are held outside the fixture. Both are
    // cleared here and again in TearDown, so no test starts with another's token or batch.
    test::reset_obs_state();
    (void)agent_engine_slot().take_batch();
    std::filesystem::create_directories(dir_.path());
    // The issue calls run on io_, whose clock is now_ms_ and whose transport is rebased_, not on
    // the executor's system io.
    calls_ = std::make_unique<CallContext>(
        CallContext{*device_, registration_, nullptr, false, false, io_});
    ctx_.calls = calls_.get();
    ctx_.now_ms = now_ms_;
    ctx_.status = &status_;
    // Records every report-token hand-off for the tests to inspect, and answers true so the
    // hand-off counts as taken.
    ctx_.report_tokens = [this](engine::input::ReportTokens t) {
      handed_.push_back(std::move(t));
      return true;
    };
  }
  void TearDown() override {
    test::reset_obs_state();
    (void)agent_engine_slot().take_batch();
  }

  // The fake with the free epoch, the issuer and `more` members; the test's clock at `at`.
  void start(json::Json more = json::Json::object()) {
    // Only this fixture's device key is registered. clock_unix gives the fake the agent's time in
    // whole seconds.
    json::Json scenario{{"devices", json::Json::array({hex_encode(device_->public_key())})},
                        {"clock_unix", now_ms_ / 1000},
                        {"epochs", {{"json", epochs_json()}, {"sign_with", "catalog_2"}}},
                        {"issuer", issuer_json()}};
    // Members of `more` are added, or replace the defaults of the same name, as the tests do for
    // "connect", "tokens" and "issuer".
    for (auto& [k, v] : more.items()) scenario[k] = v;
    fake_ = std::make_unique<testing::FakeControlPlane>();
    ASSERT_EQ(fake_->start(std::move(scenario)), "");
    // The catalog's epochs are the ones fetched from the fake through signed_epoch_list, not
    // epochs_json itself.
    auto list = signed_epoch_list();
    ASSERT_TRUE(list);
    catalog_.epochs = list->epochs;
    ctx_.catalog = &catalog_;
  }
  // Moves the test's clock and tells the fake.
  void set_clock(int64_t unix_s) {
    // ctx_.now_ms holds a copy and must be set as well; the fake is told the same second, so both
    // sides agree on gates and expiries.
    now_ms_ = unix_s * 1000;
    ctx_.now_ms = now_ms_;
    ASSERT_EQ(fake_->control({{"set", {{"clock_unix", unix_s}}}}), json::Json({{"ok", true}}));
  }
  // Changes scenario members on the running fake, such as scripted answers or issuer settings,
  // without restarting it.
  void set(json::Json members) {
    ASSERT_EQ(fake_->control({{"set", members}}), json::Json({{"ok", true}}));
  }
  // Filters the fake's request log by path. Each entry is a JSON record, read below for its path,
  // body, auth, token and status.
  std::vector<json::Json> requests_to(std::string_view path) {
    std::vector<json::Json> out;
    for (auto& r : fake_->requests())
      if (r.value("path", "") == path) out.push_back(r);
    return out;
  }
  // Gives a null Json when no issue was sent or its body does not parse, so later contains()
  // checks come out false instead of throwing.
  json::Json last_issue_body() {
    auto issues = requests_to("/v1/tokens/issue");
    if (issues.empty()) return json::Json();
    auto v = json::parse(issues.back()["body"].get<std::string>());
    return v ? *v : json::Json();
  }
  std::string rsa_pub(const char* name) { return fake_->keys()["rsa"][name].get<std::string>(); }

  // One hour into the day.
  int64_t now_ms_ = (kDayStart + 3600) * 1000;
  test_support::TempDir dir_{"a14-issue"};
  // The calls' clock is the test's; the random fill stays the kernel's.
  const AgentIo io_ = test::with_transport(
      test::with_state_dir(test::fake_agent_io([this] { return now_ms_; }), dir_.path()), rebased_);
  // Wraps the fixture's transport_ and reads now_ms_ by reference, so deadlines computed on the
  // agent clock are moved onto the real one.
  Rebased rebased_{transport_, now_ms_};
  DeviceRegistration registration_;
  std::unique_ptr<CallContext> calls_;
  State state_;
  SessionWorld world_;
  StatusRecord status_;
  service::Catalog catalog_;
  std::vector<engine::input::ReportTokens> handed_;
  // The executor's sources stay the system's.
  AgentIo ctx_io_ = test::with_state_dir(system_agent_io(), dir_.path());
  // The executor context reads state_, world_ and status_ in place. Checks on wallet, gates and
  // status therefore look straight at what the issue changed.
  ExecContext ctx_{ExecOptions{}, state_, world_, ctx_io_};
};

TEST_F(IssueNetns, FreeTicketIsSentAsIssuedWalletedAndAcceptedByConnect) {
  start({{"connect", {{"shape", "one_exit"}}}});
  testing::LogCapture logs;
  // An earlier error and a retry time are set first, so that the success below is seen to clear
  // them.
  status_.facts.last_error = "cp.unreachable";
  status_.facts.retry_at = 5;
  const TicketIssue out = schedule_ticket_issue(ctx_, true);
  ASSERT_TRUE(out.issued) << logs.text();
  ASSERT_EQ(world_.wallet.size(), 1u);
  const service::Voucher& v = world_.wallet.back();
  EXPECT_EQ(v.nonce, *out.issued);
  EXPECT_EQ(v.presented, service::Presented::never());
  EXPECT_EQ(v.tier, service::Tier::Free);
  EXPECT_EQ(v.ttl_secs, 3600);
  // minted_at is the agent clock in seconds, not the real time.
  EXPECT_EQ(v.minted_at, now_ms_ / 1000);

  // Byte for byte: the epoch, one blinded message of the key's length, the nonce's hash.
  const auto issues = requests_to("/v1/tokens/issue");
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0]["auth"], "ok");
  const std::string body = issues[0]["body"].get<std::string>();
  std::smatch m;
  // 512 hex digits are one 256-byte blinded message, and 64 are one SHA-256 hash. The match must
  // cover the whole body, so no report_blinded, obs_blinded or cc_label member may appear.
  const std::regex shape(
      R"re(\{"epoch_id":"ep-free","blinded":\["([0-9a-f]{512})"\],"nonce_hash":\["([0-9a-f]{64})"\]\})re");
  ASSERT_TRUE(std::regex_match(body, m, shape)) << body;
  // The second capture group is the nonce hash, which must equal the SHA-256 of the nonce kept in
  // the voucher.
  EXPECT_EQ(m[2].str(), hex_of_sha256(v.nonce));

  // Kept in state.json before success was told, and the status's ticket error cleared.
  const State stored = load_state(dir_.path());
  // The voucher is read back from the state directory, not from memory.
  ASSERT_EQ(stored.vouchers.size(), 1u);
  EXPECT_EQ(stored.vouchers[0].nonce, v.nonce);
  EXPECT_FALSE(status_.facts.last_error);
  EXPECT_EQ(status_.facts.retry_at, 0);
  // The issue gate is open again after the success.
  EXPECT_EQ(world_.issue.needed_not_before, 0);
  EXPECT_NE(logs.text().find("ticket issued epoch=ep-free tier=free remaining_today=4"),
            std::string::npos)
      << logs.text();

  // The fake's connect verifies the ticket (RSASSA-PSS, SHA-384, 48-byte salt).
  auto meet = service::random_secret32();
  ASSERT_TRUE(meet);
  const auto req = service::build_connect_request(v, "nl-ams", 1, std::nullopt, {}, *meet);
  // Sent directly through the fixture's transport_, with a real-clock deadline eight seconds away,
  // because the agent clock plays no part in this exchange.
  auto res = transport_.exchange(
      service::ApiRequest{"POST",
                          std::string(service::service_host(service::HostRole::Sess).host),
                          "/v1/connect",
                          {{"Authorization", std::string(req.authorization.view())},
                           {"Content-Type", "application/json"}},
                          req.body},
      WallTime::now().unix_ms() + 8000);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;

  // And so does the openssl command, under the epoch key of the signed list.
  testing::ScratchDir dir;
  const auto key = service::decode_epoch_spki(catalog_.epochs[0].spki);
  ASSERT_TRUE(key);
  // The message that is signed: a fixed ASCII prefix, then the epoch id, the SHA-256 of the
  // voucher's public key and the nonce.
  std::vector<uint8_t> msg{'q', 'u', 'o', 'r', '-', 't', 'i', 'c', 'k', 'e', 't', '-', 'v', '1'};
  msg.insert(msg.end(), v.epoch_id.begin(), v.epoch_id.end());
  const auto pub_hash = crypto::sha256(v.sk_pub);
  msg.insert(msg.end(), pub_hash.begin(), pub_hash.end());
  msg.insert(msg.end(), v.nonce.begin(), v.nonce.end());
  dir.write("pub.der", *key);
  dir.write("msg.bin", msg);
  dir.write("sig.bin", std::vector<uint8_t>(v.sig.span().begin(), v.sig.span().end()));
  // Hashes the message with SHA-384, then verifies the signature with PSS padding, a 48-byte salt
  // and MGF1 over SHA-384 under the epoch key in DER.
  EXPECT_TRUE(
      dir.run("openssl dgst -sha384 -binary msg.bin > hash.bin && "
              "openssl pkeyutl -verify -pubin -keyform DER -inkey pub.der -in hash.bin "
              "-sigfile sig.bin -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:48 "
              "-pkeyopt digest:sha384 -pkeyopt rsa_mgf1_md:sha384"));
}

TEST_F(IssueNetns, UnwritableWalletKeepsTheVoucherInMemory) {
  start();
  // Points state at a directory that does not exist, so saving the wallet fails while the issue
  // itself still succeeds.
  ctx_io_.state_dir = dir_.path() + "/gone";
  testing::LogCapture logs;
  const TicketIssue out = schedule_ticket_issue(ctx_, true);
  ASSERT_TRUE(out.issued);
  ASSERT_EQ(world_.wallet.size(), 1u);
  EXPECT_EQ(world_.wallet[0].nonce, *out.issued);
  EXPECT_TRUE(state_.vouchers.empty());
  EXPECT_NE(logs.text().find("the voucher ring was not persisted"), std::string::npos);
  // Only last_seen is set; the failed write closed no gate.
  EXPECT_EQ(world_.issue, (IssueGates{.last_seen = now_ms_ / 1000}));
}

TEST_F(IssueNetns, RefusalsCloseTheGateForTheirRetryTime) {
  start();
  struct Case {
    const char* name;
    json::Json answers;
    ReasonCode code;
    std::optional<int64_t> exact;  // the wait in seconds, else 1..10
  } cases[] = {
      {"429 with Retry-After: 120",
       json::Json::array({{{"path", "/v1/tokens/issue"},
                           {"status", 429},
                           {"times", 1},
                           {"headers", {{"retry-after", "120"}}},
                           {"body_json", {{"error", "rate_limited"}}}}}),
       ReasonCode::CpRateLimited, 120},
      {"503 without a delay",
       json::Json::array({{{"path", "/v1/tokens/issue"},
                           {"status", 503},
                           {"times", 1},
                           {"body_json", {{"error", "node_unavailable"}}}}}),
       ReasonCode::CpNodeUnavailable, std::nullopt},
      {"Retry-After above an hour",
       json::Json::array({{{"path", "/v1/tokens/issue"},
                           {"status", 429},
                           {"times", 1},
                           {"headers", {{"retry-after", "86400"}}},
                           {"body_json", {{"error", "rate_limited"}}}}}),
       ReasonCode::CpRateLimited, 3600},
  };
  // Each case starts 4000 s after the last. That is past any wait it could leave (at most 3600 s
  // plus one more second), so the clock only ever moves forward.
  int64_t at = kDayStart + 3600;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with the gates open.
    world_.issue = IssueGates{};
    set_clock(at);
    set({{"answers", c.answers}});
    testing::LogCapture logs;
    const TicketIssue first = schedule_ticket_issue(ctx_, true);
    ASSERT_FALSE(first.issued);
    EXPECT_EQ(first.code, c.code);
    ASSERT_TRUE(first.retry_after_ms);
    // Whole seconds. The 120 of Retry-After is kept, 86400 is cut to 3600, and a 503 without a
    // delay gets between 1 and 10 s.
    const int64_t wait = *first.retry_after_ms / 1000;
    if (c.exact) {
      EXPECT_EQ(wait, *c.exact);
    } else {
      EXPECT_GE(wait, 1);
      EXPECT_LE(wait, 10);
    }
    // The gate closes until the refusal time plus the wait, and the status shows the same instant.
    EXPECT_EQ(world_.issue.needed_not_before, at + wait);
    EXPECT_EQ(status_.facts.retry_at, at + wait);
    EXPECT_EQ(status_.facts.last_error, std::string(service::reason_code_str(c.code)));
    EXPECT_NE(logs.text().find(fmt::format("a ticket was not issued: /v1/tokens/issue {}: {}; "
                                           "retry in {}s",
                                           c.answers[0]["status"].get<int>(),
                                           service::reason_code_str(c.code), wait)),
              std::string::npos)
        << logs.text();
    // A change of the fake's clock would serve the scripted refusal again.
    set({{"answers", json::Json::array()}});
    // Still closed a second before; nothing is sent.
    const size_t sent = requests_to("/v1/tokens/issue").size();
    // One second short of the gate, the call repeats the refusal's code with 1000 ms left and
    // sends nothing.
    set_clock(at + wait - 1);
    const TicketIssue held = schedule_ticket_issue(ctx_, true);
    EXPECT_EQ(held.code, c.code);
    EXPECT_EQ(held.retry_after_ms, 1000u);
    EXPECT_EQ(requests_to("/v1/tokens/issue").size(), sent);
    // Open at the time: the next issue goes out and succeeds.
    set_clock(at + wait);
    EXPECT_TRUE(schedule_ticket_issue(ctx_, true).issued);
    // Moves on past this case's gate before the next case sets its clock.
    at += 4000;
  }
}

TEST_F(IssueNetns, ReportTokensRideOnTheRequestAndReachTheEngine) {
  start({{"tokens", json::Json::object()}});
  // From the cases below: nine messages attach only seven, and an expiry equal to now attaches
  // none. An answer without a signature still hands its report tokens on, while the ticket fails.
  struct Case {
    const char* name;
    size_t messages;
    int64_t expiry_from_now;
    const char* failure;
    size_t attached;
    bool issued;
  } cases[] = {
      {"nine messages", 9, 60, nullptr, 7, true},
      {"expired batch", 3, 0, nullptr, 0, true},
      {"answer without a signature", 2, 60, "no_sig", 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handed_.clear();
    world_.issue = IssueGates{};
    json::Json issuer = issuer_json();
    if (c.failure) issuer["failure"] = c.failure;
    set({{"issuer", issuer}});
    const int64_t now = now_ms_ / 1000;
    const auto messages = report_messages(c.messages);
    // The expiry is in Unix seconds; with expiry_from_now 0 it equals now, and the batch is then
    // left out.
    agent_engine_slot().keep_batch(
        ReportBatch{messages, static_cast<uint64_t>(now + c.expiry_from_now)});
    testing::LogCapture logs;
    const TicketIssue out = schedule_ticket_issue(ctx_, true);
    EXPECT_EQ(out.issued.has_value(), c.issued);
    const json::Json body = last_issue_body();
    if (!c.attached) {
      EXPECT_FALSE(body.contains("report_blinded"));
      EXPECT_TRUE(handed_.empty());
      // A batch that was not attached stays in the slot. It is taken here so the next case starts
      // with none.
      EXPECT_TRUE(agent_engine_slot().batch());
      (void)agent_engine_slot().take_batch();
      continue;
    }
    // What is attached is the first `attached` messages, in their order.
    EXPECT_EQ(body["report_blinded"], json::Json(std::vector<std::string>(
                                          messages.begin(), messages.begin() + c.attached)));
    ASSERT_EQ(handed_.size(), 1u);
    EXPECT_EQ(handed_[0].report_key, "rk-1");
    EXPECT_EQ(handed_[0].signatures.size(), c.attached);
    // Once attached, the batch leaves the slot, even when the ticket itself fails.
    EXPECT_FALSE(agent_engine_slot().batch());
    if (!c.issued) {
      EXPECT_EQ(out.code, ReasonCode::CpInternal);
      EXPECT_NE(logs.text().find("/v1/tokens/issue returned no signature"), std::string::npos);
    }
  }
}

TEST_F(IssueNetns, MessageOfTheWrongLengthIsABadRequest) {
  start({{"tokens", json::Json::object()}});
  std::vector<std::string> messages = report_messages(1);
  // Cut to 508 hex digits, 254 bytes, two short of the key's length. The whole issue then fails as
  // a bad request.
  messages[0].resize(254 * 2);
  agent_engine_slot().keep_batch(ReportBatch{messages, static_cast<uint64_t>(now_ms_ / 1000 + 60)});
  const TicketIssue out = schedule_ticket_issue(ctx_, true);
  EXPECT_FALSE(out.issued);
  EXPECT_EQ(out.code, ReasonCode::CpBadRequest);
}

// The catalog's observation keys: the fake's "obs" key under `name`, for the day and cohort.
void add_obs_key(service::Catalog& c, const std::string& name, const std::string& pub, bool test) {
  // Every key is stamped with kDay; `test` marks it as belonging to the test cohort.
  c.obs_keys.push_back(service::ObsKey{name, pub, static_cast<uint32_t>(kDay), test});
}

TEST_F(IssueNetns, ObservationTokenFromItsRequestToTheAcceptedObservation) {
  start({{"tokens", json::Json::object()}});
  add_obs_key(catalog_, "obs-d20000", rsa_pub("obs"), false);
  test::set_obs_active(true);
  // With the cohort variable unset, keys not flagged as test are the ones chosen, as the cohort
  // cases below also show.
  test::CohortEnv cohort(nullptr);

  // Thirty seconds into the day, no observation token is asked for and none is held; at sixty
  // seconds one is.
  set_clock(kDayStart + 30);
  ASSERT_TRUE(schedule_ticket_issue(ctx_, true).issued);
  EXPECT_FALSE(last_issue_body().contains("obs_blinded"));
  EXPECT_FALSE(obs_authorization(kDayStart + 30));

  set_clock(kDayStart + 60);
  ASSERT_TRUE(schedule_ticket_issue(ctx_, true).issued);
  const json::Json body = last_issue_body();
  ASSERT_TRUE(body.contains("obs_blinded"));
  // The blinded observation message is 256 bytes, one block for the 2048-bit obs key.
  EXPECT_EQ(base64_decode(body["obs_blinded"].get<std::string>())->size(), 256u);
  const auto header = obs_authorization(kDayStart + 60);
  ASSERT_TRUE(header);

  // The day's token authorises the observation the main loop posts.
  queue_session_obs(QueuedObs{SecretText("session-1"), *header, R"({"v":1})"});
  // Drained through rebased_, so the deadline set on the agent clock is moved to the real one.
  drain_session_obs(rebased_, now_ms_);
  const auto posted = requests_to("/v1/session/obs");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["token"], "ok");
  EXPECT_EQ(posted[0]["status"], 200);
  EXPECT_EQ(posted[0]["body"], R"({"v":1})");

  // One token a day: the next issue asks for none.
  set_clock(kDayStart + 120);
  ASSERT_TRUE(schedule_ticket_issue(ctx_, true).issued);
  EXPECT_FALSE(last_issue_body().contains("obs_blinded"));
}

TEST_F(IssueNetns, CohortSwitchPicksTheKeyOfItsName) {
  start({{"tokens", json::Json::object()}});
  test::set_obs_active(true);
  // Only "1" selects keys flagged test; "0", an unset variable and "yes" select the rest. A token
  // is asked for only when the one listed key belongs to the selected cohort.
  const struct {
    const char* env;
    const char* listed;
    bool test_flag;
    bool asked;
  } cases[] = {
      {"1", "obs-test-d20000", true, true}, {"1", "obs-d20000", false, false},
      {"0", "obs-d20000", false, true},     {"0", "obs-test-d20000", true, false},
      {nullptr, "obs-d20000", false, true}, {"yes", "obs-test-d20000", true, false},
  };
  int64_t at = kDayStart + 3600;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.env ? c.env : "(unset)") << " " << c.listed);
    // Each case starts with no token held; otherwise the first case's token for the day would stop
    // every later request.
    test::reset_obs_state();
    test::set_obs_active(true);
    test::CohortEnv cohort(c.env);
    catalog_.obs_keys.clear();
    add_obs_key(catalog_, c.listed, rsa_pub("obs"), c.test_flag);
    // Sixty seconds later per case, past the point in the day where a token is first asked for.
    set_clock(at += 60);
    ASSERT_TRUE(schedule_ticket_issue(ctx_, true).issued);
    EXPECT_EQ(last_issue_body().contains("obs_blinded"), c.asked);
    EXPECT_EQ(obs_authorization(at).has_value(), c.asked);
  }
}

TEST_F(IssueNetns, ObservationTokenUnderAnotherKeyIsRefused) {
  json::Json issuer = issuer_json();
  issuer["failure"] = "obs_other_key";
  start({{"tokens", json::Json::object()}, {"issuer", issuer}});
  add_obs_key(catalog_, "obs-d20000", rsa_pub("obs"), false);
  test::set_obs_active(true);
  test::CohortEnv cohort(nullptr);
  testing::LogCapture logs;
  ASSERT_TRUE(schedule_ticket_issue(ctx_, true).issued);
  EXPECT_TRUE(last_issue_body().contains("obs_blinded"));
  // The ticket is still issued; only the observation token is refused, and no authorization is
  // kept for it.
  EXPECT_NE(logs.text().find("obs token refused code=cp.ticket_invalid"), std::string::npos)
      << logs.text();
  EXPECT_FALSE(obs_authorization(now_ms_ / 1000));
}

json::Json cc_label(const char* cc) {
  // A country label for `cc` on day kDay, with a signature text of 86 characters.
  return json::Json{{"cc", cc}, {"d", kDay}, {"sig", std::string(86, 'Q')}};
}

TEST_F(IssueNetns, CountryLabelIsFoundAgainOnlyThroughItsTicket) {
  start({{"tokens", json::Json::object()}});
  // One label key, 32 bytes each of value 7.
  catalog_.label_keys = {service::LabelKey{"label-1", base64_encode(std::vector<uint8_t>(32, 7))}};
  test::set_obs_active(true);
  struct Case {
    const char* name;
    json::Json labels;
    std::optional<std::string> stored;
  } cases[] = {
      {"ninth label ignored",
       [] {
         json::Json l = json::Json::array();
         for (int i = 0; i < 8; ++i) l.push_back(cc_label("d"));
         l.push_back(cc_label("SE"));
         return l;
       }(),
       std::nullopt},
      {"first valid label", json::Json::array({cc_label("x1"), cc_label("NL"), cc_label("FR")}),
       json::dump_line(cc_label("NL"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Json issuer = issuer_json();
    issuer["cc_labels"] = c.labels;
    set({{"issuer", issuer}});
    ASSERT_TRUE(schedule_ticket_issue(ctx_, true).issued);
    EXPECT_EQ(last_issue_body()["cc_label"], true);
    const service::Voucher& v = world_.wallet.back();
    // The label is looked up through the voucher it came with; the result is the stored one-line
    // JSON or nothing.
    EXPECT_EQ(find_cc_label(v, network_label(), now_ms_ / 1000), c.stored);
    // The voucher from the earlier case must not yield this case's label.
    if (world_.wallet.size() > 1) {
      EXPECT_FALSE(find_cc_label(world_.wallet.front(), network_label(), now_ms_ / 1000));
    }
  }
}

TEST_F(IssueNetns, NoSecretReachesTheLogAtTrace) {
  start({{"tokens", json::Json::object()}});
  add_obs_key(catalog_, "obs-d20000", rsa_pub("obs"), false);
  test::set_obs_active(true);
  test::CohortEnv cohort(nullptr);
  agent_engine_slot().keep_batch(
      ReportBatch{report_messages(2), static_cast<uint64_t>(now_ms_ / 1000 + 60)});
  // At trace level every log line is captured, so the secret search sees everything written.
  auto trace = log::Filter::parse("trace");
  ASSERT_TRUE(trace);
  testing::LogCapture logs(*trace);
  ASSERT_TRUE(schedule_ticket_issue(ctx_, true).issued);
  const auto header = obs_authorization(now_ms_ / 1000);
  ASSERT_TRUE(header);
  queue_session_obs(QueuedObs{SecretText("session-secret-1"), *header, R"({"v":1})"});
  drain_session_obs(rebased_, now_ms_);
  ASSERT_EQ(requests_to("/v1/session/obs").at(0)["token"], "ok");

  const service::Voucher& v = world_.wallet.back();
  const std::string text = logs.text();
  ASSERT_NE(text.find("ticket issued"), std::string::npos);
  const std::vector<uint8_t> sig(v.sig.span().begin(), v.sig.span().end());
  const std::vector<uint8_t> priv(v.sk_priv.span().begin(), v.sk_priv.span().end());
  // The header text past its first 19 characters; only its first 40 characters are searched for
  // below.
  const std::string_view token = header->view().substr(19);
  const std::string secrets[] = {
      hex_encode(v.nonce), base64_encode(v.nonce), base64url_encode(v.nonce),
      hex_encode(sig),     base64_encode(sig),     base64url_encode(sig),
      hex_encode(priv),    base64_encode(priv),    std::string(token.substr(0, 40)),
      "session-secret-1",
  };
  // No form of any secret, in hex, base64 or base64url, may appear anywhere in the captured log.
  for (const std::string& s : secrets) EXPECT_EQ(text.find(s), std::string::npos) << s;
}

}  // namespace
}  // namespace zq::agent
