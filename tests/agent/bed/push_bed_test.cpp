// The session push channel through the agent's engine host against the fake in the bed: the
// WebSocket opened on the session host with the session's bearer whatever host the push URL
// names, the pushed frames read back, a close from either side, and a refused bearer.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/bed/agent_bed_fixture.h"
#include "agent/push.h"
#include "service/api_route.h"

namespace zq::agent::bed {
namespace {

constexpr const char* kSid = "s-a20push";
constexpr const char* kBearer = "a20-bearer-secret";
constexpr const char* kPath = "/v1/session/s-a20push/ws";

std::string sess_host() { return std::string(service::service_host(service::HostRole::Sess).host); }

service::ConnectResponse answer(std::string bearer = kBearer) {
  service::ConnectResponse a;
  a.session = kSid;
  a.session_secret = SecretText(bearer);
  // Another host: only its path may be taken, and only toward the session host.
  a.push.ws = std::string("wss://elsewhere.zq.test") + kPath;
  return a;
}

json::Json frame(int after_ms, std::string_view text) {
  return json::Json{{"after_ms", after_ms}, {"text", text}};
}

class PushBed : public AgentBedTest {
 protected:
  json::Json scenario() override {
    json::Json s = base_scenario();
    s["sessions"] = json::Json{{kSid, kBearer}};
    s["session_ws"] = json::Json::array(
        {json::Json{{"frames",
                     json::Json::array({frame(100, R"({"t":"budget_low"})"), frame(150, "not json"),
                                        frame(200, R"({"t":"revoked",)"
                                                   R"("reason":"billing_chargeback"})")})}},
         json::Json{{"close_after_ms", 100}}, json::Json::object()});
    return s;
  }
  std::string bed_prefix() const override { return "a20"; }

  void SetUp() override {
    AgentBedTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    stack_ = start_stack(key_);
    submitter_ = driver_submitter(*stack_->handle);
    socket_.queue = std::make_shared<SessionSocketQueue>();
  }
  void TearDown() override {
    stack_.reset();
    AgentBedTest::TearDown();
  }

  // The stack's events for the socket's request, through the agent's own queue rule.
  std::vector<SessionSocketEvent> queued() {
    SessionSocketQueue q;
    {
      std::lock_guard<std::mutex> lock(socket_.queue->mu);
      q.active = socket_.queue->active;
      q.request_id = socket_.queue->request_id;
    }
    q.active = true;
    std::lock_guard<std::mutex> lock(stack_->mu);
    for (const engine::EngineEvent& e : stack_->events) queue_session_socket_event(q, e);
    return {q.events.begin(), q.events.end()};
  }
  size_t count(SessionSocketEvent::Kind kind) {
    size_t n = 0;
    for (const auto& e : queued()) n += e.kind == kind;
    return n;
  }
  std::vector<json::Json> socket_lines(std::string_view ws) {
    std::vector<json::Json> out;
    for (const json::Json& r : requests_to("GET", kPath))
      if (r.value("ws", "") == ws) out.push_back(r);
    return out;
  }

  std::unique_ptr<Stack> stack_;
  SocketSubmitter submitter_;
  SessionSocket socket_;
};

TEST_F(PushBed, OpensOnTheSessionHostWithTheBearerAndReadsThePushedFrames) {
  set_session_socket_target(socket_, answer());
  open_session_socket(system_agent_io(), socket_, submitter_);
  ASSERT_TRUE(wait_until([&] { return count(SessionSocketEvent::Kind::Text) == 3; }, 30));

  const auto upgrades = socket_lines("upgraded");
  ASSERT_EQ(upgrades.size(), 1u);
  EXPECT_EQ(upgrades[0]["host"], sess_host());
  EXPECT_EQ(upgrades[0]["sni"], sess_host());
  EXPECT_EQ(header(upgrades[0], "authorization"), std::string("Bearer ") + kBearer);
  for (const json::Json& r : bed_.requests())
    EXPECT_EQ(r["host"].get<std::string>().find("elsewhere"), std::string::npos) << r.dump();

  std::vector<std::optional<service::ReasonCode>> codes;
  const auto events = queued();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].kind, SessionSocketEvent::Kind::Opened);
  EXPECT_TRUE(events[0].ok);
  for (const auto& e : events)
    if (e.kind == SessionSocketEvent::Kind::Text) codes.push_back(pushed_revocation(e.bytes));
  EXPECT_EQ(codes, (std::vector<std::optional<service::ReasonCode>>{
                       std::nullopt, std::nullopt, service::ReasonCode::SessionBillingChargeback}));

  // The agent's close cancels the request: the fake sees the socket end.
  close_session_socket(socket_, submitter_);
  EXPECT_TRUE(wait_until([&] { return socket_lines("closed").size() == 1; }, 30));
}

TEST_F(PushBed, AClosedChannelReopensWithTheSamePathAndBearer) {
  // The first socket takes the first entry: burn it so the next one is closed by the fake.
  ASSERT_EQ(bed_.control(
                json::Json{{"set",
                            {{"session_ws", json::Json::array({json::Json{{"close_after_ms", 100}},
                                                               json::Json::object()})}}}}),
            (json::Json{{"ok", true}}));
  set_session_socket_target(socket_, answer());
  open_session_socket(system_agent_io(), socket_, submitter_);
  ASSERT_TRUE(wait_until([&] { return count(SessionSocketEvent::Kind::Closed) == 1; }, 30));
  // What the main loop does after its back-off: the same target, a fresh request.
  open_session_socket(system_agent_io(), socket_, submitter_);
  ASSERT_TRUE(wait_until([&] { return socket_lines("upgraded").size() == 2; }, 30));
  const auto upgrades = socket_lines("upgraded");
  EXPECT_EQ(header(upgrades[0], "authorization"), header(upgrades[1], "authorization"));
  EXPECT_EQ(upgrades[1]["path"], kPath);
  close_session_socket(socket_, submitter_);
}

TEST_F(PushBed, AnotherBearerIsRefusedAndTheOpenFails) {
  set_session_socket_target(socket_, answer("not-the-sessions-bearer"));
  open_session_socket(system_agent_io(), socket_, submitter_);
  ASSERT_TRUE(wait_until([&] { return !queued().empty(); }, 30));
  const auto events = queued();
  EXPECT_EQ(events[0].kind, SessionSocketEvent::Kind::Opened);
  EXPECT_FALSE(events[0].ok);
  EXPECT_EQ(socket_lines("refused").size(), 1u);
  EXPECT_TRUE(socket_lines("upgraded").empty());
}

}  // namespace
}  // namespace zq::agent::bed
