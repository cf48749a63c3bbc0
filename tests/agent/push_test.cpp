/*
 * Tests the session push channel: how a connect answer becomes a socket path, how opening and
 * closing the socket turn into engine requests and cancels, and how a pushed frame is read as a
 * revocation. A Recorder collects every request and cancel the socket code submits, in order, and
 * hands out request ids from 7 upward. Each test then feeds events into the shared
 * SessionSocketQueue by hand to see which request id the queue still accepts. The order of open,
 * feed, close and reopen matters, because a close or a reopen forgets the old request id together
 * with the events already queued for it.
 */
#include "agent/push.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/apply.h"
#include "agent/exec.h"
#include "agent/state.h"
#include "agent/test_now.h"
#include "service/api_route.h"

namespace zq::agent {
namespace {

// Fixed clock in milliseconds that every request deadline in these tests is measured from.
constexpr int64_t kPushNowMs = 1'800'000'000'000;

// What the channel asked of the engine, in order.
struct Recorder {
  // Each fresh_id call returns this value and then adds one, so the first open gets id 7 and a
  // reopen gets id 8.
  uint64_t next_id = 7;
  std::vector<engine::input::Request> requests;
  std::vector<uint64_t> cancels;
  // Clock for the socket code that always reads kPushNowMs.
  const AgentIo io = test::fake_agent_io([] { return kPushNowMs; });

  SocketSubmitter submitter() {
    SocketSubmitter s;
    s.fresh_id = [this] { return next_id++; };
    // Only a Request may be submitted; any other EngineInput alternative fails the ASSERT_NE,
    // which returns from this lambda only.
    s.submit = [this](engine::EngineInput input) {
      auto* r = std::get_if<engine::input::Request>(&input);
      ASSERT_NE(r, nullptr);
      requests.push_back(std::move(*r));
    };
    s.cancel = [this](uint64_t id) { cancels.push_back(id); };
    return s;
  }
};

// The host the Sess role maps to; requests must go here whatever host the answer's ws URL names.
std::string sess_host() { return std::string(service::service_host(service::HostRole::Sess).host); }

// Builds a connect answer in which only the session, its secret and the push ws URL are set.
service::ConnectResponse answer(std::string session, std::string ws,
                                std::string secret = "s3cr3t-bearer") {
  service::ConnectResponse a;
  a.session = std::move(session);
  a.session_secret = SecretText(secret);
  a.push.ws = std::move(ws);
  return a;
}

SessionSocket socket_with_queue() {
  SessionSocket s;
  s.queue = std::make_shared<SessionSocketQueue>();
  return s;
}

// Queues a two-byte StreamData for request `id`; the tests below show the queue keeps it only
// while `id` is the active request.
void feed_text(SessionSocketQueue& q, uint64_t id) {
  queue_session_socket_event(q, engine::event::StreamData{id, {'{', '}'}});
}

// The answer's path is kept only for a lower-case wss URL with a host and a path of exactly
// /v1/session/<id>/ws. An empty URL, the ws or WSS scheme, a missing host, another path or extra
// segments fall back to the path built from the answer's session, "abc".
TEST(SessionSocketTarget, PathFromAnswer) {
  const std::string host = sess_host();
  struct Case {
    std::string ws;
    std::string want;
  } cases[] = {
      // Another host with a session path: only the path is used.
      {"wss://elsewhere.example/v1/session/other/ws", "/v1/session/other/ws"},
      {"wss://" + host + "/v1/session/abc/ws", "/v1/session/abc/ws"},
      {"", "/v1/session/abc/ws"},
      {"ws://" + host + "/v1/session/x/ws", "/v1/session/abc/ws"},
      {"wss://" + host, "/v1/session/abc/ws"},
      {"wss:///v1/session/x/ws", "/v1/session/abc/ws"},
      {"wss://" + host + "/v1/connect", "/v1/session/abc/ws"},
      {"wss://" + host + "/v1/session/x/ws/extra", "/v1/session/abc/ws"},
      {"WSS://" + host + "/v1/session/x/ws", "/v1/session/abc/ws"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(session_socket_path(answer("abc", c.ws)), c.want) << c.ws;
  }
}

TEST(SessionSocket, OpenSendsOneRequestToTheSessionHostWithTheBearer) {
  Recorder rec;
  SessionSocket s = socket_with_queue();
  // A leftover Closed event from before the open; the open must clear it, as the empty queue
  // checked below shows.
  s.queue->events.push_back(SessionSocketEvent{SessionSocketEvent::Kind::Closed, false, {}});
  set_session_socket_target(s, answer("abc", "wss://elsewhere.example/v1/session/abc/ws"));
  open_session_socket(rec.io, s, rec.submitter());

  ASSERT_EQ(rec.requests.size(), 1u);
  const engine::input::Request& r = rec.requests[0];
  EXPECT_EQ(r.id, 7u);
  // The deadline is the clock plus 20 s: 1 800 000 000 000 + 20 000.
  EXPECT_EQ(r.deadline, kPushNowMs + 20'000);
  EXPECT_EQ(r.request.method, "GET");
  EXPECT_EQ(r.request.host, sess_host());
  EXPECT_EQ(r.request.path, "/v1/session/abc/ws");
  ASSERT_EQ(r.request.headers.size(), 1u);
  EXPECT_EQ(r.request.headers[0].first, "Authorization");
  EXPECT_EQ(r.request.headers[0].second, "Bearer s3cr3t-bearer");
  EXPECT_TRUE(r.request.body.empty());
  // Running the built request through the service's router confirms it lands on the session socket
  // route.
  EXPECT_EQ(service::route_for_request(r.request.host, r.request.method, r.request.path),
            service::route::kSessionSocket);
  EXPECT_TRUE(s.queue->active);
  EXPECT_EQ(s.queue->request_id, 7u);
  EXPECT_TRUE(s.queue->events.empty());
  EXPECT_TRUE(rec.cancels.empty());
}

// Without set_session_socket_target, both open and close do nothing at all.
TEST(SessionSocket, NothingWithoutATarget) {
  Recorder rec;
  SessionSocket s = socket_with_queue();
  open_session_socket(rec.io, s, rec.submitter());
  close_session_socket(s, rec.submitter());
  EXPECT_TRUE(rec.requests.empty());
  EXPECT_TRUE(rec.cancels.empty());
  EXPECT_FALSE(s.queue->active);
}

// A close with no request in flight has nothing to cancel, yet it still drops the target.
TEST(SessionSocket, CloseOfANeverOpenedChannelSubmitsNoCancel) {
  Recorder rec;
  SessionSocket s = socket_with_queue();
  set_session_socket_target(s, answer("abc", ""));
  close_session_socket(s, rec.submitter());
  EXPECT_TRUE(rec.cancels.empty());
  EXPECT_FALSE(s.target.has_value());
  // Forgotten: a reopen after the close finds nothing to open.
  open_session_socket(rec.io, s, rec.submitter());
  EXPECT_TRUE(rec.requests.empty());
}

// After a close, events already queued for id 7 are dropped, and later data or a StreamClosed for
// 7 are ignored.
TEST(SessionSocket, CloseCancelsOnceAndDropsTheOldRequestsEvents) {
  Recorder rec;
  SessionSocket s = socket_with_queue();
  set_session_socket_target(s, answer("abc", ""));
  open_session_socket(rec.io, s, rec.submitter());
  feed_text(*s.queue, 7);
  ASSERT_EQ(s.queue->events.size(), 1u);

  close_session_socket(s, rec.submitter());
  EXPECT_EQ(rec.cancels, std::vector<uint64_t>{7});
  EXPECT_TRUE(s.queue->events.empty());
  feed_text(*s.queue, 7);
  queue_session_socket_event(*s.queue, engine::event::StreamClosed{7, 10});
  EXPECT_TRUE(s.queue->events.empty());

  // A second close has nothing left to cancel.
  close_session_socket(s, rec.submitter());
  EXPECT_EQ(rec.cancels.size(), 1u);
}

// A reopen reuses the same target, so the path and headers match while only the id changes.
TEST(SessionSocket, AReopenTakesAFreshIdAndEndsTheOldOne) {
  Recorder rec;
  SessionSocket s = socket_with_queue();
  set_session_socket_target(s, answer("abc", ""));
  open_session_socket(rec.io, s, rec.submitter());
  open_session_socket(rec.io, s, rec.submitter());
  ASSERT_EQ(rec.requests.size(), 2u);
  EXPECT_EQ(rec.requests[0].request.path, rec.requests[1].request.path);
  EXPECT_EQ(rec.requests[0].request.headers, rec.requests[1].request.headers);
  EXPECT_EQ(rec.requests[1].id, 8u);
  // The first request was still live: it is cancelled rather than left open beside the new one.
  EXPECT_EQ(rec.cancels, std::vector<uint64_t>{7});
  feed_text(*s.queue, 7);
  EXPECT_TRUE(s.queue->events.empty());
  // Only the new id's events are accepted after the reopen.
  feed_text(*s.queue, 8);
  EXPECT_EQ(s.queue->events.size(), 1u);
}

// session_push_channel restarts the socket for each applied answer and tears it down when given
// nullptr.
TEST(SessionPushChannel, AppliedSessionRestartsTheChannelAndTeardownClosesIt) {
  Recorder rec;
  State state;
  SessionWorld world;
  // Points the state directory at a path that does not exist, so nothing can be read from disk.
  const AgentIo io = test::with_state_dir(rec.io, "/nonexistent");
  ExecContext ctx{ExecOptions{}, state, world, io};

  // Without a channel (no state hook, no control socket) nothing is sent.
  const service::ConnectResponse first = answer("one", "");
  session_push_channel(ctx, &first);
  EXPECT_TRUE(rec.requests.empty());

  // Installing a PushChannel with a queue and a submitter is what makes session_push_channel act.
  world.push_channel = std::make_shared<PushChannel>();
  world.push_channel->socket.queue = std::make_shared<SessionSocketQueue>();
  world.push_channel->submitter = rec.submitter();
  session_push_channel(ctx, &first);
  const service::ConnectResponse second = answer("two", "", "other-bearer");
  session_push_channel(ctx, &second);
  ASSERT_EQ(rec.requests.size(), 2u);
  EXPECT_EQ(rec.requests[1].request.path, "/v1/session/two/ws");
  EXPECT_EQ(rec.requests[1].request.headers[0].second, "Bearer other-bearer");
  // The second answer cancels the first live request, id 7, before opening id 8 with the new
  // session and bearer.
  EXPECT_EQ(rec.cancels, std::vector<uint64_t>{7});

  // Teardown cancels id 8, forgets the target and sends no new request.
  session_push_channel(ctx, nullptr);
  EXPECT_EQ(rec.cancels, (std::vector<uint64_t>{7, 8}));
  EXPECT_FALSE(world.push_channel->socket.target.has_value());
  EXPECT_EQ(rec.requests.size(), 2u);
}

std::vector<uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Only a single JSON object whose "t" is "revoked" yields a reason. A known reason string maps to
// its own code, and a missing or unknown reason gives SessionRevoked. A reason or remaining of the
// wrong type, a non-object, two concatenated objects, other "t" values and empty input all give
// nullopt.
TEST(PushedFrame, OnlyARevocationCounts) {
  using service::ReasonCode;
  struct Case {
    std::string_view frame;
    std::optional<ReasonCode> want;
  } cases[] = {
      {R"({"t":"revoked","reason":"billing_chargeback"})", ReasonCode::SessionBillingChargeback},
      {R"({"t":"revoked","reason":"quota_exceeded","remaining":0})",
       ReasonCode::SessionQuotaExceeded},
      {R"({"t":"revoked"})", ReasonCode::SessionRevoked},
      {R"({"t":"revoked","reason":"something_new","extra":[1]})", ReasonCode::SessionRevoked},
      {R"({"t":"budget_low","remaining":1024})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"reason":"billing_chargeback"})", std::nullopt},
      {"not json", std::nullopt},
      {R"(["revoked"])", std::nullopt},
      {R"("revoked")", std::nullopt},
      {R"({"t":1})", std::nullopt},
      {R"({"t":"revoked","reason":5})", std::nullopt},
      {R"({"t":"revoked","remaining":"lots"})", std::nullopt},
      {R"({"t":"revoked"} {"t":"revoked"})", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pushed_revocation(bytes(c.frame)), c.want) << c.frame;
  }
}

}  // namespace
}  // namespace zq::agent
