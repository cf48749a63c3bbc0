// The agent's connect against the fake control plane, each test in a network
// namespace of its own: the executor with an engine that asks for one connect,
// a voucher minted from the fake issuer in the wallet, POST /v1/connect through
// the plain-HTTP stand-in, and what the answer does to the ticket, the wallet
// on disk and the exit.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/connect_attempt.h"
#include "agent/exec.h"
#include "agent/improve.h"
#include "agent/signed_call.h"
#include "agent/state.h"
#include "agent/test_now.h"
#include "base/clock.h"
#include "base/encoding.h"
#include "base/file_read.h"
#include "support/fake_plane_test.h"
#include "support/log_capture.h"
#include "support/run_helpers.h"
#include "support/temp_dir.h"
#include "uapi/client.h"

namespace zq::agent {
namespace {

using service::Presented;
using service::ReasonCode;
using session::AnswerOutcome;
using session::OutcomeKind;
using session::SessionOutput;

// The same epoch id names the catalog row and the issuer key, so minted vouchers belong to an
// epoch the fake lists.
constexpr char kEpoch[] = "ep-2026-12";

// One catalog row for the pro tier, whose expiry matches the catalog's own expires_at.
json::Json epoch_row() {
  return json::Json{{"id", kEpoch},
                    {"tier", "pro"},
                    {"spki", "@rsa:ep1"},
                    {"started_at", 1800000000},
                    {"expires_at", 1900000000}};
}

// A transport that hands every request to the plain-HTTP one, running a look
// first.
struct LookingTransport : service::ServiceTransport {
  // Held by reference, so the wrapper must not outlive the transport it forwards to.
  service::ServiceTransport &inner;
  // Optional hook called with each request just before it is forwarded, for example to snapshot
  // disk state at send time.
  std::function<void(const service::ApiRequest &)> look;
  explicit LookingTransport(service::ServiceTransport &t) : inner(t) {}
  // Runs the look first, then forwards with the same deadline and returns the inner result
  // unchanged.
  tl::expected<service::ApiResponse, ReasonCode> exchange(const service::ApiRequest &r,
                                                          int64_t deadline) override {
    if (look) look(r);
    return inner.exchange(r, deadline);
  }
};

class ConnectAttemptNetns : public zq::testing::DevicePlaneTest {
 protected:
  // Starts a fresh fake plane with this device registered, a signed single-epoch catalog and a
  // pro-tier issuer whose tickets live 3600 seconds, then rebuilds the call context, executor and
  // exec context. It must run before mint() or connect().
  void start(json::Json extra = json::Json::object()) {
    fake_ = std::make_unique<zq::testing::FakeControlPlane>();
    json::Json epochs{{"generated_at", 1800000100},
                      {"expires_at", 1900000000},
                      {"epochs", json::Json::array({epoch_row()})}};
    json::Json scenario{
        {"devices", json::Json::array({hex_encode(device_->public_key())})},
        {"clock_unix", WallTime::now().sec},
        {"epochs", {{"json", epochs}, {"sign_with", "catalog_2"}}},
        {"issuer",
         {{"epochs", {{kEpoch, {{"key", "ep1"}, {"tier", "pro"}}}}}, {"ticket_ttl", 3600}}},
        {"connect", json::Json::object()}};
    // Overrides are shallow: an `extra` key replaces the whole top-level value; for example,
    // {"connect": {...}} replaces the empty connect object instead of merging into it.
    for (auto &[k, v] : extra.items()) scenario[k] = v;
    // The fake reports success as an empty error string.
    ASSERT_EQ(fake_->start(std::move(scenario)), "");
    std::filesystem::create_directories(state_dir_);
    calls_ = std::unique_ptr<CallContext>(
        new CallContext{*device_, registration_, nullptr, false, false, io_});
    ExecSeams seams = default_exec_seams();
    // Stands in for the engine: answer events are recorded and produce no effects, while any other
    // event asks for exactly one connect (id 1, counter 1) to "fra".
    seams.step = [this](session::SessionEngine &, const session::SessionInput &in) {
      SessionOutput out;
      if (const auto *a = std::get_if<session::AnswerEvent>(&in.event)) {
        answers_.push_back(a->outcome);
        return out;
      }
      session::SessionEffect e;
      e.kind = session::EffectKind::Connect;
      e.id = 1;
      e.counter = 1;
      e.request = session::LocationRequest{};
      e.request->location = "fra";
      out.effects.push_back(e);
      return out;
    };
    ex_ = std::make_unique<SessionExecutor>(slot_, system_agent_io(), std::move(seams));
    // Built before `calls` is wired in on the next line, so the context has the call context
    // before any turn runs.
    ctx_ = std::unique_ptr<ExecContext>(
        new ExecContext{ExecOptions{"a15n0", 0, std::nullopt, false, false}, state_, world_, io_});
    ctx_->calls = calls_.get();
  }

  // One turn: the engine asks for one connect and hears its answer.
  AnswerOutcome connect() {
    answers_.clear();
    exec_turn(*ex_, *ctx_, session::TickEvent{});
    EXPECT_EQ(answers_.size(), 1u);
    return answers_.empty() ? AnswerOutcome{} : answers_.back();
  }

  // Reads the first voucher's presented mark from state.json; an empty wallet and a first voucher
  // with no mark both give nullopt.
  std::optional<Presented> mark_on_disk() {
    const State s = load_state(state_dir_);
    if (s.vouchers.empty()) return std::nullopt;
    return s.vouchers.front().presented;
  }

  // Keeps only the recorded /v1/connect requests, in the order the fake received them.
  std::vector<json::Json> connects() {
    std::vector<json::Json> out;
    for (auto &r : fake_->requests())
      if (r["path"] == "/v1/connect") out.push_back(r);
    return out;
  }

  test_support::TempDir dir_{"a15-connect-netns"};
  std::string state_dir_ = dir_.path() + "/state";
  const AgentIo io_ =
      test::with_transport(test::with_state_dir(system_agent_io(), state_dir_), looking_);
  LookingTransport looking_{transport_};
  DeviceRegistration registration_;
  std::unique_ptr<CallContext> calls_;
  State state_;
  SessionWorld world_;
  ExecutorSlot slot_;
  std::unique_ptr<SessionExecutor> ex_;
  std::unique_ptr<ExecContext> ctx_;
  std::vector<AnswerOutcome> answers_;
};

TEST_F(ConnectAttemptNetns, TheFakeTakesTheBodyAndTheTicket) {
  start();
  auto v = mint(kEpoch);
  ASSERT_TRUE(v);
  world_.wallet.push_back(*v);
  std::string at_send;
  // Snapshots state.json at the moment the connect leaves, to check what was already on disk by
  // then.
  looking_.look = [&](const service::ApiRequest &r) {
    if (r.path == "/v1/connect") at_send = test_support::read_file(state_dir_ + "/state.json");
  };
  const AnswerOutcome out = connect();
  EXPECT_EQ(out.kind, OutcomeKind::Connected) << static_cast<int>(out.code);
  // The ticket was shown on disk before the request left.
  EXPECT_NE(at_send.find("\"presented\": {\n        \"At\": \"fra\""), std::string::npos)
      << at_send;
  const auto sent = connects();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["status"], 200);
  EXPECT_EQ(sent[0]["ticket"]["verified"], true);
  EXPECT_FALSE(sent[0]["ticket"].contains("fault"));
  const json::Json body = json::Json::parse(sent[0]["body"].get<std::string>());
  const auto caps = body["caps"].get<std::vector<std::string>>();
  // The request body must advertise each of these capabilities.
  for (const char *cap : {"obf_trailer_v2", "header_mask_v1", "chain_v1", "qlink_v1"})
    EXPECT_NE(std::find(caps.begin(), caps.end(), cap), caps.end()) << cap;
  // The ticket is spent: gone from the wallet and from disk; the answer waits
  // to be applied.
  EXPECT_TRUE(world_.wallet.empty());
  EXPECT_EQ(mark_on_disk(), std::nullopt);
  ASSERT_EQ(ex_->answered.size(), 1u);
  // The answer is queued on the executor as attempt 1 rather than applied in this turn.
  EXPECT_EQ(ex_->answered[0].attempt, 1u);
}

TEST_F(ConnectAttemptNetns, ScriptedRefusalsDecideTheTicketsFate) {
  struct Case {
    const char *name;
    json::Json answer;
    std::optional<Presented> before;
    ReasonCode code;
    std::optional<Presented> after;
  };
  const json::Json sess_connect = {{"host", "sess"}, {"path", "/v1/connect"}};
  // Builds a one-entry answer script for /v1/connect on the "sess" host, merging the given status,
  // body or drop into it.
  auto scripted = [&](json::Json extra) {
    json::Json a = sess_connect;
    for (auto &[k, v] : extra.items()) a[k] = v;
    return json::Json::array({a});
  };
  // Fate per refusal: an expired ticket leaves the wallet on disk, a no-candidate refusal keeps
  // whatever mark the ticket had, and a dropped request marks the ticket as shown at "fra".
  const Case cases[] = {
      {"expired", scripted({{"status", 401}, {"body", R"({"error":"ticket_expired"})"}}),
       Presented::never(), ReasonCode::CpTicketExpired, std::nullopt},
      {"no candidate, first showing",
       scripted({{"status", 400}, {"body", R"({"error":"no_candidate"})"}}), Presented::never(),
       ReasonCode::CpNoCandidate, Presented::never()},
      {"no candidate, shown before",
       scripted({{"status", 400}, {"body", R"({"error":"no_candidate"})"}}), Presented::at("fra"),
       ReasonCode::CpNoCandidate, Presented::at("fra")},
      {"dropped", scripted({{"drop", true}}), Presented::never(), ReasonCode::CpUnreachable,
       Presented::at("fra")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts a new fake and executor, but the state directory and world carry over, so
    // the wallet is reassigned before each connect.
    start({{"answers", c.answer}});
    auto v = mint(kEpoch);
    ASSERT_TRUE(v);
    v->presented = c.before;
    world_.wallet = {*v};
    const AnswerOutcome out = connect();
    EXPECT_EQ(out.kind, OutcomeKind::Refused);
    EXPECT_EQ(out.code, c.code);
    EXPECT_EQ(out.from, session::RefusedFrom::Connect);
    EXPECT_EQ(mark_on_disk(), c.after);
    // Shuts down this case's fake so the next start() gets a fresh one with its own script.
    fake_.reset();
  }
}

TEST_F(ConnectAttemptNetns, ATicketTheServiceSpentIsRefusedAndDropped) {
  start();
  auto v = mint(kEpoch);
  ASSERT_TRUE(v);
  world_.wallet = {*v};
  ASSERT_EQ(connect().kind, OutcomeKind::Connected);
  // A copy of the spent ticket comes back into the wallet.
  service::Voucher copy = *v;
  copy.presented = Presented::never();
  world_.wallet = {copy};
  const AnswerOutcome out = connect();
  EXPECT_EQ(out.kind, OutcomeKind::Refused);
  EXPECT_EQ(out.code, ReasonCode::CpTicketInUse);
  EXPECT_TRUE(world_.wallet.empty());
  EXPECT_EQ(mark_on_disk(), std::nullopt);
}

TEST_F(ConnectAttemptNetns, ALocationAboveTheTicketsTierIsRefusedAndTheTicketKept) {
  // Requires premium at "fra", above the pro tier of the minted ticket.
  start({{"connect", {{"min_tier", {{"fra", "premium"}}}}}});
  auto v = mint(kEpoch);
  ASSERT_TRUE(v);
  world_.wallet = {*v};
  const AnswerOutcome out = connect();
  EXPECT_EQ(out.code, ReasonCode::CpTierRequired);
  EXPECT_EQ(mark_on_disk(), Presented::never());
  // Not spent: the next attempt at a location of its tier pays with it.
  fake_->control({{"set", {{"connect", json::Json::object()}}}});
  EXPECT_EQ(connect().kind, OutcomeKind::Connected);
}

TEST_F(ConnectAttemptNetns, TheExitLetsTheSessionKeyIn) {
  const std::string iface = "a15x0";
  // The genkey output ends in a newline, which the config below relies on to separate PrivateKey
  // from ListenPort.
  const std::string exit_key = test_support::sh(std::string(ZQ_BINARY) + " genkey").out;
  ASSERT_FALSE(exit_key.empty());
  const std::string conf = dir_.path() + "/exit.conf";
  test_support::write_file(conf, "[Interface]\nPrivateKey = " + exit_key + "ListenPort = 51820\n");
  test_support::Child exit({ZQ_BINARY, "run", "--iface", iface, "--config", conf},
                           dir_.path() + "/exit.log");
  const std::string socket_dir = "/var/run/quorvelle";
  // Waits until the exit has created its UAPI socket before pointing the fake at it.
  ASSERT_TRUE(test_support::eventually([&] {
    return test_support::exists(socket_dir + "/" + iface + ".sock");
  })) << exit.log();
  const std::string exit_pub =
      test_support::sh("echo '" + exit_key.substr(0, 44) + "' | " + ZQ_BINARY + " pubkey").out;
  // Gives the fake the exit's endpoint, public key and UAPI location, so a connect adds the
  // session key to that real device.
  start({{"exit", {{"endpoint", "127.0.0.1:51820"}, {"pubkey", exit_pub.substr(0, 44)}}},
         {"exit_uapi", {{"dir", socket_dir}, {"iface", iface}}}});
  auto v = mint(kEpoch);
  ASSERT_TRUE(v);
  world_.wallet = {*v};
  ASSERT_EQ(connect().kind, OutcomeKind::Connected);
  ASSERT_EQ(ex_->answered.size(), 1u);
  EXPECT_EQ(ex_->answered[0].answer.response.overlay.v4, "100.64.0.2/32");
  EXPECT_EQ(ex_->answered[0].answer.response.dns, std::vector<std::string>{"100.64.0.53"});
  // A raw UAPI get; the session's public key must appear in hex, with the overlay /32 as its
  // allowed IP.
  const auto dump = uapi::uapi_transact(socket_dir, iface, "get=1\n\n");
  ASSERT_TRUE(dump);
  EXPECT_NE(dump->find("public_key=" + hex_encode(v->sk_pub) + "\n"), std::string::npos) << *dump;
  EXPECT_NE(dump->find("allowed_ip=100.64.0.2/32\n"), std::string::npos) << *dump;
}

// A decider that asks for a replan every time.
std::optional<std::string> always_replan(std::string_view) {
  return R"({"actions":[{"k":"replan","reason":"t1"}],"state":{},"caps_add":["replan_v1"]})";
}

TEST_F(ConnectAttemptNetns, TheServiceEchoesAReplanOfTheRunningSession) {
  start({{"connect", {{"replan_endpoint", "198.18.9.9:51820"}}}});
  auto v = mint(kEpoch);
  ASSERT_TRUE(v);
  world_.wallet = {*v};
  ASSERT_EQ(connect().kind, OutcomeKind::Connected);
  ASSERT_EQ(ex_->answered.size(), 1u);
  const AnsweredConnect &u = ex_->answered[0].answer;
  const auto exit = service::exit_hop(u.response.hops);
  ASSERT_NE(exit, nullptr);
  // Records the running session as if it had been applied from this answer, with echo set, so that
  // improve_route has a paid session to replan.
  SessionHopRecord record;
  record.voucher = u.voucher;
  record.location = "fra";
  record.exit_pubkey = exit->pubkey;
  record.overlay_v4 = u.response.overlay.v4;
  record.echo = true;
  record.hops_effective = u.hops.effective;
  record.hop_count = u.hops.hop_count;
  world_.hop_record = record;
  world_.session_expires = u.response.expires_at;

  std::vector<json::Json> hops;
  int64_t now = WallTime::now().sec;
  ImproveEnv env;
  env.decider = always_replan;
  // Each call advances the clock by one second, so successive replans never share a timestamp.
  env.now_secs = [&] { return ++now; };
  env.snapshot = [] { return device::roads::RoadStatus{}; };
  // Records each hop update instead of touching a device and reports one changed entry.
  env.update_hops = [&](const json::Json &hop) -> std::optional<uint64_t> {
    hops.push_back(hop);
    return 1;
  };
  const std::string hop_file = state_dir_ + "/session.hop.json";
  struct Case {
    const char *mode;
    const char *outcome;
  } cases[] = {{"other_exit", "result=refused why=other_exit"},
               {"no_echo", "result=refused why=no_echo"},
               {"echo", "result=done roads=1"}};
  for (const Case &c : cases) {
    ASSERT_EQ(fake_->control(
                  {{"set",
                    {{"connect", {{"replan", c.mode}, {"replan_endpoint", "198.18.9.9:51820"}}}}}}),
              (json::Json{{"ok", true}}));
    testing::LogCapture logs;
    // Keeps the exec context's clock in step with the environment clock before each replan.
    ctx_->now_ms = now * 1000;
    improve_route(*ctx_, env);
    EXPECT_EQ(logs.count(c.outcome), 1u) << c.mode << logs.text();
    if (std::string_view(c.mode) != "echo") {
      EXPECT_TRUE(hops.empty()) << c.mode;
      EXPECT_FALSE(test_support::exists(hop_file)) << c.mode;
    }
  }
  // Every replan was answered as an echo of the paid session, none as a ticket in use.
  const auto sent = connects();
  // One first connect plus one per replan case; the loop starts at 1 to skip that first paid
  // connect.
  ASSERT_EQ(sent.size(), 4u);
  for (size_t i = 1; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i]["status"], 200);
    EXPECT_EQ(sent[i]["ticket"]["verified"], true);
    const json::Json body = json::Json::parse(sent[i]["body"].get<std::string>());
    EXPECT_EQ(body["exit_pubkey"], exit->pubkey);
    const auto caps = body["caps"].get<std::vector<std::string>>();
    // replan_v1 appears exactly once, so adding it from the decider does not duplicate a
    // capability already sent.
    EXPECT_EQ(std::count(caps.begin(), caps.end(), "replan_v1"), 1);
  }
  // Only the echo case updated the hops and wrote the new endpoint to the hop file.
  ASSERT_EQ(hops.size(), 1u);
  EXPECT_NE(hops[0].dump().find("198.18.9.9:51820"), std::string::npos) << hops[0].dump();
  EXPECT_NE(test_support::read_file(hop_file).find("198.18.9.9:51820"), std::string::npos);
}

}  // namespace
}  // namespace zq::agent
