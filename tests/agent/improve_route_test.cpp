/*
 * Tests improve_route, which asks a decider what to do with the running session and, when a replan
 * action comes back, sends one connect request and writes the hop from the answer. RouteBed builds
 * a state directory, a stub transport whose default answer is an echo reply for the same exit, and
 * a world holding an echoed hop record. Its ImproveEnv has a decider, clock, road snapshot and hop
 * update that the test drives. The decider is a plain function over a process-wide Script, which
 * each RouteBed resets, so a test can read every request and choose the answer.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/improve.h"
#include "agent/memory_file.h"
#include "agent/qlink_hooks.h"
#include "agent/signed_call.h"
#include "agent/test_now.h"
#include "base/json.h"
#include "files_util.h"
#include "service/device_key.h"
#include "state_util.h"
#include "stub_transport.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zq::agent {
namespace {

using test::kNow;
// The exit key used by both the hop record and echo_answer's default; an answer naming any other
// key is refused as other_exit.
constexpr const char* kExitKey = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
// The overlay address the hop record holds; an answer giving another address is also refused as
// other_exit.
constexpr const char* kOverlay = "100.64.0.2/32";

// The decider is a plain function, as the session engine takes it: the script lives here.
struct Script {
  // The request texts, in the order the decider received them; `answer` is returned to every call.
  std::vector<std::string> requests;
  std::string answer = R"({"actions":[],"state":{"replans":0}})";
};
// A function-local static that the capture-free `scripted` can reach. It is shared by all tests,
// so RouteBed resets it.
Script& script() {
  static Script s;
  return s;
}
std::optional<std::string> scripted(std::string_view request) {
  script().requests.emplace_back(request);
  return script().answer;
}

// A connect answer in the service's shape (the doubled braces are fmt's literal braces). The
// defaults match the hop record; another pubkey or v4 makes an answer for a different exit, and
// replan=false makes one without the echo flag, which is refused as no_echo.
std::string echo_answer(bool replan = true, const char* pubkey = kExitKey,
                        const char* v4 = kOverlay) {
  return fmt::format(
      R"({{"session":"s-1","session_secret":"c2VjcmV0","expires_at":1800003600,)"
      R"("overlay":{{"v4":"{}"}},"dns":["100.64.0.53"],"push":{{"ws":""}},"replan":{},)"
      R"("hops":[{{"role":"exit","endpoint":"198.18.2.11:51820","pubkey":"{}",)"
      R"("allowed_ips":["0.0.0.0/0"],"transport":"wg","psk_mode":"pq-v1","keepalive":25}}],)"
      R"("bind":"udp","install":"acked"}})",
      v4, replan ? "true" : "false", pubkey);
}

struct RouteBed {
  test_support::TempDir dir{"a20-improve"};
  std::string state_dir = dir.path() + "/state";
  const AgentIo io =
      test::with_transport(test::with_state_dir(system_agent_io(), state_dir), transport);
  State state;
  SessionWorld world;
  test::StubTransport transport{service::ApiResponse{200, {}, echo_answer()}};
  service::DeviceKey key = *service::generate_device_key();
  DeviceRegistration registration;
  std::unique_ptr<CallContext> calls;
  std::unique_ptr<ExecContext> ctx;
  int64_t now = kNow;
  // An empty but present snapshot; resetting it to nullopt means no runtime snapshot, and then
  // nothing is asked.
  std::optional<device::roads::RoadStatus> roads = device::roads::RoadStatus{};
  std::vector<json::Json> hops_given;
  // What update_hops returns. In RefusalsLeaveTheHopFileAlone, 0 gives the no_roads refusal and
  // nullopt gives no_session.
  std::optional<uint64_t> kept = 1;
  ImproveEnv env;

  RouteBed() {
    // Resets the shared script and clears any UDP mark flag left by an earlier test, so the first
    // request's event is "tick" and not "mark".
    script() = Script{};
    (void)take_udp_mark_flag();
    std::filesystem::create_directories(state_dir);
    calls =
        std::unique_ptr<CallContext>(new CallContext{key, registration, nullptr, false, false, io});
    ctx = std::unique_ptr<ExecContext>(
        new ExecContext{ExecOptions{"a20i0", 0, std::nullopt, false, false}, state, world, io});
    // Without a call context a replan is refused as "transport" and nothing is sent (see the
    // no_calls case).
    ctx->calls = calls.get();
    // The session runs for an hour past kNow, and the hop record carries the same exit key and
    // overlay that echo_answer returns by default.
    world.session_expires = kNow + 3600;
    SessionHopRecord r;
    r.voucher = test::sample_voucher(5, service::Presented::never());
    r.location = "fra";
    r.exit_pubkey = kExitKey;
    r.overlay_v4 = kOverlay;
    r.echo = true;
    r.hop_count = 1;
    world.hop_record = r;
    // The decider is the scripted function, so the test sees each request and sets each answer
    // through script().
    env.decider = scripted;
    env.now_secs = [this] { return now; };
    env.snapshot = [this] { return roads; };
    env.update_hops = [this](const json::Json& hop) {
      hops_given.push_back(hop);
      return kept;
    };
  }
  void step() { improve_route(*ctx, env); }
  json::Json request(size_t i) const { return json::Json::parse(script().requests.at(i)); }
  std::string hop_path() const { return state_dir + "/session.hop.json"; }
};

// A second step in the same clock second asks nothing. The next second asks again, and so does any
// earlier second, since only the second already used is skipped.
TEST(ImproveRoute, AtMostOneDeciderCallPerSecond) {
  RouteBed b;
  b.step();
  b.step();
  EXPECT_EQ(script().requests.size(), 1u);
  b.now += 1;
  b.step();
  EXPECT_EQ(script().requests.size(), 2u);
  // A clock stepped back to a second already used asks again: only the same second is skipped.
  b.now -= 5;
  b.step();
  EXPECT_EQ(script().requests.size(), 3u);
}

// The test build's scripted decider stands in for the strategy's only where the env names none.
TEST(ImproveRoute, TheTestDeciderOnlyReplacesTheDefault) {
  static int stand_in_calls = 0;
  stand_in_calls = 0;
  set_test_decider([](std::string_view) -> std::optional<std::string> {
    ++stand_in_calls;
    return std::string(R"({"actions":[]})");
  });
  struct Reset {
    ~Reset() { set_test_decider(nullptr); }
  } reset;
  RouteBed b;
  b.step();
  EXPECT_EQ(script().requests.size(), 1u);
  EXPECT_EQ(stand_in_calls, 0);
  // With no decider named in the env, the next step uses the test decider instead of the script.
  b.env.decider = nullptr;
  b.now += 1;
  b.step();
  EXPECT_EQ(script().requests.size(), 1u);
  EXPECT_EQ(stand_in_calls, 1);
}

// Each case takes away one condition of an echoed, running session. In none of them is the decider
// asked or anything sent.
TEST(ImproveRoute, NothingAskedOutsideAnEchoedRunningSession) {
  struct Case {
    const char* name;
    std::function<void(RouteBed&)> change;
  } cases[] = {
      {"no echo", [](RouteBed& b) { b.world.hop_record->echo = false; }},
      {"no hop record", [](RouteBed& b) { b.world.hop_record.reset(); }},
      {"expired", [](RouteBed& b) { b.world.session_expires = b.now; }},
      {"no runtime snapshot", [](RouteBed& b) { b.roads.reset(); }},
  };
  // Each case gets a fresh RouteBed, so only one condition is missing at a time. An expiry equal
  // to now already counts as expired.
  for (const Case& c : cases) {
    RouteBed b;
    c.change(b);
    b.step();
    EXPECT_TRUE(script().requests.empty()) << c.name;
    EXPECT_TRUE(b.transport.sent.empty()) << c.name;
  }
}

// The first request has an empty state. The state the decider returns is the one sent with the
// next request.
TEST(ImproveRoute, RequestCarriesTheTickFactsAndTheKeptState) {
  RouteBed b;
  script().answer = R"({"actions":[],"state":{"replans":1,"t1_done":true}})";
  device::roads::RoadStatus roads;
  // A current carrier kind of Cdn shows in the request as "carrying":"cdn", and the hop count of 1
  // shows as "hops":1.
  roads.current_kind = device::roads::RoadKind::Cdn;
  roads.rows.push_back({std::nullopt, "opening", 1, device::roads::RoadKind::Tcp});
  b.roads = roads;
  b.world.hop_record->fwd = true;
  b.world.hop_record->automatic = true;
  b.step();
  {
    const json::Json in = b.request(0);
    EXPECT_EQ(in["call"], "tick");
    EXPECT_EQ(in["event"], "tick");
    EXPECT_EQ(in["now"], kNow);
    EXPECT_EQ(in["state"], json::Json::object());
    EXPECT_EQ(in["guard"]["quiet"], false);
    EXPECT_EQ(in["guard"]["echo"], true);
    EXPECT_EQ(in["guard"]["setting_on"], true);
    EXPECT_EQ(in["road"]["carrying"], "cdn");
    EXPECT_EQ(in["road"]["fwd_sent"], true);
    EXPECT_EQ(in["road"]["user_automatic"], true);
    EXPECT_EQ(in["road"]["forced_always"], true);
    EXPECT_EQ(in["road"]["hops"], 1);
    EXPECT_EQ(in["seed"], improve_seed(system_agent_io()));
  }
  // The state comes back; a UDP mark since the last call is the next call's event; zq.conf's
  // manual routing turns the setting off.
  {
    // Writing a UDP mark through persist_udp_mark raises the process flag. The next step reports
    // event "mark" and clears the flag, as the last check shows.
    const MemoryFileHandle file = new_memory_file(b.state_dir + "/carrier.memory");
    const AgentIo io = test::fake_agent_io_at(kNow);
    persist_udp_mark(claim_memory_file(file), io)(60, 0);
  }
  ASSERT_TRUE(udp_mark_flag());
  // Manual routing in zq.conf turns setting_on off and makes the guard quiet. The empty snapshot
  // below leaves "carrying" null.
  test::put(b.state_dir + "/zq.conf", "Routing = manual\n");
  b.roads = device::roads::RoadStatus{};
  b.now += 1;
  b.step();
  const json::Json in = b.request(1);
  EXPECT_EQ(in["event"], "mark");
  EXPECT_EQ(in["state"]["replans"], 1);
  EXPECT_EQ(in["state"]["t1_done"], true);
  EXPECT_EQ(in["guard"]["quiet"], true);
  EXPECT_EQ(in["guard"]["setting_on"], false);
  EXPECT_TRUE(in["road"]["carrying"].is_null());
  EXPECT_FALSE(udp_mark_flag());
}

TEST(ImproveRoute, TwoReplanActionsSendOneEchoRequest) {
  RouteBed b;
  // Two replan actions still give a single connect, logged with the first action's trigger.
  // caps_add words already present are not listed twice.
  script().answer = R"({"actions":[{"k":"replan","reason":"t1"},{"k":"replan","reason":"t2"}],)"
                    R"("state":{},"caps_add":["replan_v1","fwd_v1",7]})";
  testing::LogCapture logs;
  b.step();
  ASSERT_EQ(b.transport.sent.size(), 1u);
  const service::ApiRequest& sent = b.transport.sent[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, "/v1/connect");
  const json::Json body = json::Json::parse(sent.body);
  EXPECT_EQ(body["exit_pubkey"], kExitKey);
  const auto caps = body["caps"].get<std::vector<std::string>>();
  EXPECT_EQ(std::count(caps.begin(), caps.end(), "replan_v1"), 1);
  EXPECT_EQ(std::count(caps.begin(), caps.end(), "fwd_v1"), 1);
  // Compact, members in byte order, as every connect body.
  EXPECT_EQ(sent.body, json::dump_sorted_line(body));
  EXPECT_EQ(logs.count("route.switch level=chain trigger=t1 result=asked"), 1u);
  EXPECT_EQ(logs.count("result=done roads=1"), 1u);
  ASSERT_EQ(b.hops_given.size(), 1u);
  EXPECT_EQ(b.hops_given[0]["pubkey"], kExitKey);
  // The hop from the answer is written to session.hop.json, and the same text is kept in
  // world.hop_text.
  const std::string written = test::slurp(b.hop_path());
  EXPECT_NE(written.find("198.18.2.11"), std::string::npos);
  EXPECT_EQ(b.world.hop_text, written);
}

// Each row is an answer, an update_hops result, or a missing call context, together with the
// refusal reason it must log. In every row the hop file keeps both its bytes and its inode.
TEST(ImproveRoute, RefusalsLeaveTheHopFileAlone) {
  using service::ApiResponse;
  struct Case {
    const char* why;
    tl::expected<ApiResponse, service::ReasonCode> answer;
    std::optional<uint64_t> kept = 1;
    bool no_calls = false;
  } cases[] = {
      {"other_exit",
       ApiResponse{200, {}, echo_answer(true, "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=")}},
      {"other_exit", ApiResponse{200, {}, echo_answer(true, kExitKey, "100.64.0.9/32")}},
      {"no_echo", ApiResponse{200, {}, echo_answer(false)}},
      {"status", ApiResponse{409, {}, R"({"error":"ticket_in_use"})"}},
      {"transport", tl::unexpected(service::ReasonCode::CpUnreachable)},
      {"transport", ApiResponse{200, {}, echo_answer()}, 1, true},
      {"no_roads", ApiResponse{200, {}, R"({"replan":true})"}},
      {"no_roads", ApiResponse{200, {}, echo_answer()}, 0},
      {"no_session", ApiResponse{200, {}, echo_answer()}, std::nullopt},
  };
  for (const Case& c : cases) {
    RouteBed b;
    script().answer = R"({"actions":[{"k":"replan"}],"state":{}})";
    b.transport.answer = c.answer;
    b.kept = c.kept;
    // Without a call context nothing is sent, and the refusal is "transport".
    if (c.no_calls) b.ctx->calls = nullptr;
    test::put(b.hop_path(), "{\"hop\":\"before\"}");
    struct stat before {};
    ASSERT_EQ(::stat(b.hop_path().c_str(), &before), 0);
    testing::LogCapture logs;
    b.step();
    EXPECT_EQ(logs.count(fmt::format("result=refused why={}", c.why)), 1u) << c.why;
    EXPECT_EQ(logs.count("result=done"), 0u) << c.why;
    struct stat after {};
    ASSERT_EQ(::stat(b.hop_path().c_str(), &after), 0);
    // Comparing inodes catches a rewrite by rename, which a comparison of contents alone would
    // miss when the bytes match.
    EXPECT_EQ(before.st_ino, after.st_ino) << c.why;
    EXPECT_EQ(test::slurp(b.hop_path()), "{\"hop\":\"before\"}") << c.why;
  }
}

TEST(ImproveRoute, NoReplanActionSendsNothing) {
  RouteBed b;
  // Answers without a replan action, or not shaped as expected, are each asked once (the clock
  // moves a second each time), and none of them sends anything.
  for (const char* answer : {R"({"actions":[{"k":"move","level":"s1","target":"ams"}]})",
                             R"({"actions":"replan"})", "not json", R"([])"}) {
    script().answer = answer;
    b.now += 1;
    b.step();
  }
  EXPECT_EQ(script().requests.size(), 4u);
  EXPECT_TRUE(b.transport.sent.empty());
}

}  // namespace
}  // namespace zq::agent
