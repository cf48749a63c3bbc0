// The agent's signed calls and device registration against the fake control plane, through the
// plain-HTTP stand-in in a network namespace of the test's own: one re-registration when the
// service forgets the device, none from the register call or inside the back-off, the marker
// file, the start-up pass, and no secret in the log.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/files_util.h"
#include "agent/register.h"
#include "agent/signed_call.h"
#include "agent/test_now.h"
#include "base/clock.h"
#include "base/encoding.h"
#include "base/text.h"
#include "support/fake_plane_test.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zq::agent {
namespace {

using json::Json;

// The stand-in transport, noting whether the marker file existed when each register call left.
class MarkerWatch final : public service::ServiceTransport {
 public:
  MarkerWatch(service::ServiceTransport& inner, std::string marker)
      : inner_(inner), marker_(std::move(marker)) {}
  tl::expected<service::ApiResponse, service::ReasonCode> exchange(
      const service::ApiRequest& request, int64_t deadline_unix_ms) override {
    // The marker's existence is read before the request is passed on, so each entry says whether
    // the file was present when that register call was sent, not after its answer came back.
    if (request.path == kRegisterPath)
      marker_at_register.push_back(std::filesystem::exists(marker_));
    return inner_.exchange(request, deadline_unix_ms);
  }
  // One entry per register exchange, in the order they were sent; other paths add nothing.
  std::vector<bool> marker_at_register;

 private:
  // Held by reference, so the inner transport must outlive the watch; in the fixture it is the
  // base class's transport, which is built before watch_.
  service::ServiceTransport& inner_;
  std::string marker_;
};

// Builds one scripted answer for the fake. A negative `times` leaves the key out; the tests that
// pass 1 get a refusal on the first request only, after which the fake answers that path from its
// own records.
Json scripted(const char* path, int status, Json body, int times = -1) {
  Json a{{"host", "api"},
         {"method", "POST"},
         {"path", path},
         {"status", status},
         {"body_json", std::move(body)}};
  if (times >= 0) a["times"] = times;
  return a;
}

Json error_body(const char* word) { return Json{{"error", word}}; }

class SignedCallNetns : public testing::DevicePlaneTest {
 protected:
  void SetUp() override {
    DevicePlaneTest::SetUp();
    // If the base skipped the test (no root or no TUN) or failed, nothing more is set up.
    if (IsSkipped() || HasFatalFailure()) return;
    // The registration writes and reads the marker at the same path that watch_ observes.
    registration_.marker = marker();
  }

  // Starts the fake; `known` puts this device among its records.
  void start(Json answers, bool known = true, Json extra = Json::object()) {
    // `extra` comes first, so its own "devices" or "answers" keys are overwritten by the ones set
    // below.
    Json scenario = extra;
    // An unknown device gets an empty record list, so the fake answers its signed calls as from a
    // device it does not know.
    scenario["devices"] = known ? Json::array({pub_hex()}) : Json::array();
    scenario["answers"] = std::move(answers);
    fake_ = std::make_unique<testing::FakeControlPlane>();
    ASSERT_EQ(fake_->start(std::move(scenario)), "");
  }

  // A context over `io` sending to the watched transport; the io is kept until the next call.
  CallContext context(AgentIo io = system_agent_io()) {
    // The new io replaces the one kept from the previous call to context().
    io_ = test::with_transport(std::move(io), watch_);
    return CallContext{*device_, registration_, nullptr, false, false, io_};
  }

  std::string pub_hex() const { return hex_encode(device_->public_key()); }
  std::string id() const { return service::device_id(*device_); }
  std::string marker() const { return dir_.file(std::string(kRegisteredMarkerFile)); }

  // The paths the fake was asked for, in order.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const Json& r : fake_->requests()) out.push_back(r["path"].get<std::string>());
    return out;
  }
  std::vector<Json> requests_to(std::string_view path) const {
    std::vector<Json> out;
    for (const Json& r : fake_->requests())
      if (r["path"] == std::string(path)) out.push_back(r);
    return out;
  }
  static bool has_header(const Json& request, std::string_view lower) {
    // Header names are lower-cased before the comparison, so `lower` must already be written in
    // lower case.
    for (const Json& h : request["headers"])
      if (ascii_lower(h[0].get<std::string>()) == lower) return true;
    return false;
  }

  test_support::TempDir dir_;
  // The marker path starts empty and is filled in by SetUp, once dir_ exists.
  DeviceRegistration registration_{"routeros", {}, std::nullopt};
  MarkerWatch watch_{transport_, dir_.file(std::string(kRegisteredMarkerFile))};
  AgentIo io_;
};

TEST_F(SignedCallNetns, UnauthorizedOnceRegistersAgainThenRepeatsTheCall) {
  // The 401 is scripted for one answer only, so the repeat after registering is answered from the
  // fake's records with 200.
  start(Json::array({scripted("/v1/me", 401, error_body("unauthorized"), 1)}));
  CallContext ctx = context();
  auto reply = cp_call(ctx, "/v1/me", "{}");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(json::parse(reply->body).value()["tier"], "free");
  EXPECT_EQ(paths(), (std::vector<std::string>{"/v1/me", std::string(kRegisterPath), "/v1/me"}));

  const auto reg = requests_to(kRegisterPath);
  ASSERT_EQ(reg.size(), 1u);
  // The register call goes without the device header, while each /v1/me request carries it.
  EXPECT_FALSE(has_header(reg[0], "x-zq-device"));
  EXPECT_EQ(reg[0]["auth"], "ok");
  EXPECT_EQ(reg[0]["body"], R"({"mk_pub":")" + pub_hex() + R"(","platform":"routeros"})");
  EXPECT_EQ(reg[0]["status"], 409);  // the fake knew the device all along
  for (const Json& me : requests_to("/v1/me")) EXPECT_TRUE(has_header(me, "x-zq-device"));
  EXPECT_EQ(test::slurp(marker()), id());
  EXPECT_EQ(registration_.book.applied, id());
}

TEST_F(SignedCallNetns, DeviceUnknownRemovesTheMarkerBeforeRegisteringAndRewritesIt) {
  start(Json::array(), /*known=*/false);
  // Marker and book both claim this device is registered, but the fake does not know it, so /v1/me
  // is refused with 404.
  test::put(marker(), id());
  registration_.book.applied = id();
  CallContext ctx = context();
  auto reply = cp_call(ctx, "/v1/me", "{}");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(paths(), (std::vector<std::string>{"/v1/me", std::string(kRegisterPath), "/v1/me"}));
  EXPECT_EQ(requests_to("/v1/me")[0]["status"], 404);
  EXPECT_EQ(requests_to(kRegisterPath)[0]["status"], 201);
  // A single false: the stale marker was removed before the one register call went out, then
  // written again after it succeeded.
  EXPECT_EQ(watch_.marker_at_register, std::vector<bool>{false});
  EXPECT_EQ(test::slurp(marker()), id());
  EXPECT_EQ(registration_.book.applied, id());
}

TEST_F(SignedCallNetns, RefusalsThatAreNotAboutTheDeviceAreAnsweredAsTheyAre) {
  // Both answers are scripted without a count, so they hold for every request to those paths.
  start(Json::array({scripted("/v1/me", 403, error_body("seat_limit")),
                     scripted(kRegisterPath.data(), 401, error_body("unauthorized"))}));
  CallContext ctx = context();
  auto seat = cp_call(ctx, "/v1/me", "{}");
  ASSERT_TRUE(seat) << seat.error();
  EXPECT_EQ(seat->status, 403);
  EXPECT_EQ(seat->body, R"({"error":"seat_limit"})");
  // A 403 for a seat limit is not about the device, so the reply is handed back and no
  // registration follows.
  EXPECT_EQ(paths(), std::vector<std::string>{"/v1/me"});
  // The book equals a default ApiSync: no attempt, no error, nothing applied.
  EXPECT_EQ(registration_.book, service::ApiSync{});

  // The register call itself never registers again, whatever it is answered.
  const std::string body = register_body(*device_, "routeros");
  // Sent straight to the register path with a 20-second deadline, bypassing cp_call.
  auto refused = cp_authed_request(ctx, registration_, kRegisterPath, body, false,
                                   WallTime::now().unix_ms() + 20'000);
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(paths(), (std::vector<std::string>{"/v1/me", std::string(kRegisterPath)}));
  // A refused register call writes no marker.
  EXPECT_FALSE(std::filesystem::exists(marker()));
}

TEST_F(SignedCallNetns, ARegisterCallWithoutAnAnswerFailsTheCall) {
  // With "drop" set the fake sends no answer at all, which the transport reports as
  // cp.unreachable.
  Json drop = scripted(kRegisterPath.data(), 200, Json::object());
  drop["drop"] = true;
  start(Json::array({scripted("/v1/me", 401, error_body("unauthorized")), drop}));
  CallContext ctx = context();
  auto reply = cp_call(ctx, "/v1/me", "{}");
  ASSERT_FALSE(reply);
  // The error keeps the first call's 401 and adds why the registration failed; the call is not
  // repeated.
  EXPECT_EQ(reply.error(), "POST /v1/me: 401 (register: cp.unreachable)");
  EXPECT_EQ(paths(), (std::vector<std::string>{"/v1/me", std::string(kRegisterPath)}));
  EXPECT_EQ(registration_.book.last_error, "cp.unreachable");
  EXPECT_EQ(registration_.book.attempts, 1u);
}

TEST_F(SignedCallNetns, ASecondRefusalInsideTheBackOffDoesNotRegisterAgain) {
  start(Json::array({scripted("/v1/me", 401, error_body("unauthorized"))}));
  CallContext ctx = context();
  // Both scripts hold for every request, so the first call registers and repeats, and the repeat
  // is refused again with 401.
  for (int call = 0; call < 3; ++call) {
    SCOPED_TRACE(call);
    auto reply = cp_call(ctx, "/v1/me", "{}");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 401);
  }
  EXPECT_EQ(requests_to(kRegisterPath).size(), 1u);
  // One call, one register call and the repeat; then one call each inside the back-off.
  EXPECT_EQ(requests_to("/v1/me").size(), 4u);
  EXPECT_EQ(registration_.book.attempts, 1u);
  // The failed registration set a back-off time in the future, which is what kept calls two and
  // three from registering.
  EXPECT_GT(registration_.book.next_at, WallTime::now().sec);
}

TEST_F(SignedCallNetns, RetryAfterComesThroughTheTransport) {
  Json limited = scripted("/v1/me", 429, error_body("rate_limited"));
  // The value is padded with spaces; the expected 120 shows they are trimmed before it is parsed.
  limited["headers"] = Json::array({Json::array({"Retry-After", " 120 "})});
  start(Json::array({limited}));
  CallContext ctx = context();
  auto reply = cp_call(ctx, "/v1/me", "{}");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 429);
  EXPECT_EQ(reply->retry_after, 120);
}

TEST_F(SignedCallNetns, ARefusingRandomSourceSendsNothing) {
  start(Json::array());
  AgentIo refusing = system_agent_io();
  // A fill that fails stops the signing, so the call ends before any byte is sent.
  refusing.fill = [](std::span<uint8_t>) { return false; };
  CallContext ctx = context(refusing);
  auto reply = cp_call(ctx, "/v1/me", "{}");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "signing /v1/me: CpInternal");
  EXPECT_TRUE(fake_->requests().empty());
}

// A fixed clock and a counting random fill (so that nonces never repeat).
AgentIo fixed_sources(const std::shared_ptr<std::atomic<int64_t>>& now_ms) {
  // The clock reads the shared atomic on each call, so the test can move time forward after the io
  // has been built.
  AgentIo io = test::fake_agent_io([now_ms] { return now_ms->load(); });
  // The counter is shared by every copy of the io, so the bytes keep counting across fills: a
  // first fill of 8 gives 00..07, the next starts at 08; being a uint8_t it wraps after 255.
  auto counter = std::make_shared<uint8_t>(0);
  io.fill = [counter](std::span<uint8_t> out) {
    for (uint8_t& b : out) b = (*counter)++;
    return true;
  };
  return io;
}

TEST_F(SignedCallNetns, ThePassAfterAServerErrorWaitsAsTheBackOffSays) {
  const int64_t t = WallTime::now().sec;
  // The device is unknown, so a registration is needed; the fake's clock is set to the same second
  // as the fixed clock.
  start(Json::array({scripted(kRegisterPath.data(), 500, error_body("overloaded"), 1)}), false,
        Json{{"clock_unix", t}});
  auto now_ms = std::make_shared<std::atomic<int64_t>>(t * 1000);
  const AgentIo io = fixed_sources(now_ms);
  CallContext ctx = context(io);

  const RegistrationPassResult first = registration_pass(ctx);
  EXPECT_FALSE(first.registered);
  EXPECT_EQ(first.error, "cp.internal (status 500)");
  // The stamp took the first eight random bytes, 00 01 .. 07.
  service::ApiSync want;
  // The expected back-off is computed by the same function from the same time and the first eight
  // random bytes read as one big-endian number.
  service::schedule_retry(want, t, false, 0, 0x0001020304050607ull);
  EXPECT_EQ(first.wait_s, want.next_at - t);
  EXPECT_EQ(registration_.book.next_at, want.next_at);
  // The attempt flag is set even though the registration failed.
  EXPECT_TRUE(ctx.registration_attempted);

  // Inside the wait: no POST.
  const RegistrationPassResult waiting = registration_pass(ctx);
  EXPECT_FALSE(waiting.registered);
  EXPECT_EQ(waiting.error, "waiting out the last failure");
  // The wait reported inside the back-off is measured from the unmoved clock, so it equals the
  // first one.
  EXPECT_EQ(waiting.wait_s, want.next_at - t);
  EXPECT_EQ(requests_to(kRegisterPath).size(), 1u);

  // Once it is over, the next pass registers.
  now_ms->store(want.next_at * 1000);
  const RegistrationPassResult done = registration_pass(ctx);
  EXPECT_TRUE(done.registered) << done.error;
  EXPECT_EQ(requests_to(kRegisterPath).size(), 2u);
  EXPECT_EQ(test::slurp(marker()), id());
}

TEST_F(SignedCallNetns, AMarkerOfThisDeviceSkipsTheRegistrationPost) {
  start(Json::array(), /*known=*/false);
  struct Case {
    const char* name;
    std::string marker_text;
    size_t posts;
  };
  // A marker naming this device is matched even with a trailing line feed, so no POST is sent; a
  // 64-character id of another device makes the pass register.
  const Case cases[] = {
      {"this device with a line feed", id() + "\n", 0},
      {"another device", std::string(64, 'a'), 1},
  };
  size_t posts = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::put(marker(), c.marker_text);
    // A fresh registration for each case, with an empty book, so only the marker file decides
    // whether the POST is sent.
    DeviceRegistration reg{"routeros", {}, marker()};
    // Built here rather than through context(), so the fixture's io_ is left as it was.
    const AgentIo io = test::with_transport(system_agent_io(), watch_);
    CallContext ctx{*device_, reg, nullptr, false, false, io};
    const RegistrationPassResult pass = registration_pass(ctx);
    EXPECT_TRUE(pass.registered) << pass.error;
    posts += c.posts;
    // The fake is not restarted between cases, so the expected count of register calls adds up
    // across them.
    EXPECT_EQ(requests_to(kRegisterPath).size(), posts);
    // registration_attempted is set only when the POST was actually sent.
    EXPECT_EQ(ctx.registration_attempted, c.posts != 0);
    EXPECT_EQ(reg.book.applied, id());
  }
}

TEST_F(SignedCallNetns, RegisterAnswersAreLoggedAndTheLinkedFlagHandedOn) {
  auto info = log::Filter::parse("info");
  ASSERT_TRUE(info);
  struct Case {
    const char* name;
    bool known;
    bool on_demand;
    const char* log_line;
    std::optional<bool> linked;
  };
  // Unknown device: 201 and no linked callback. Known linked device: 409, the callback gets true
  // and the log names the account's last four characters. With on-demand pairing the same 409 logs
  // "account=" with nothing after it.
  const Case cases[] = {
      {"a new device", false, false, "registered a new device", std::nullopt},
      {"a linked device", true, false, "device already registered linked=true account=12ab", true},
      {"on-demand pairing", true, true, "device already registered linked=true account=", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json devices = Json::array();
    if (c.known)
      devices.push_back(Json{{"pub", pub_hex()}, {"linked", true}, {"account_id_last4", "12ab"}});
    // A new fake for each case, so its device records start over from that case's list.
    fake_ = std::make_unique<testing::FakeControlPlane>();
    ASSERT_EQ(fake_->start(Json{{"devices", devices}}), "");
    testing::LogCapture logs(*info);
    std::optional<bool> linked;
    CallContext ctx = context();
    ctx.on_linked = [&](bool l) { linked = l; };
    ctx.on_demand_pairing = c.on_demand;
    auto reply = register_device(ctx, register_body(*device_, "routeros"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.known ? 409 : 201);
    EXPECT_TRUE(ctx.registration_attempted);
    EXPECT_EQ(linked, c.linked);
    const std::string text = logs.text();
    EXPECT_NE(text.find(std::string("zq::agent::up: ") + c.log_line), std::string::npos) << text;
    if (c.on_demand) {
      // With on-demand pairing the account's last four characters appear nowhere in the log.
      EXPECT_EQ(text.find("12ab"), std::string::npos);
    }
  }
}

TEST_F(SignedCallNetns, NoSecretNonceOrSignatureReachesTheLog) {
  auto trace = log::Filter::parse("trace");
  ASSERT_TRUE(trace);
  start(Json::array(), /*known=*/false);  // a refusal, a registration and the repeat
  testing::LogCapture logs(*trace);
  CallContext ctx = context();
  auto reply = cp_call(ctx, "/v1/me", "{}");
  ASSERT_TRUE(reply) << reply.error();
  const std::string text = logs.text();
  EXPECT_NE(text.find("zq::agent"), std::string::npos) << "nothing was logged";
  // The device seed, in both the hex and the base64 form.
  std::vector<std::string> secrets{hex_encode(device_->seed().span()),
                                   base64_encode(device_->seed().span())};
  for (const Json& r : fake_->requests())
    for (const Json& h : r["headers"]) {
      const std::string name = ascii_lower(h[0].get<std::string>());
      if (name == "x-zq-nonce" || name == "x-zq-sig") secrets.push_back(h[1]);
    }
  // Worked count: two seed forms, plus one nonce and one signature for each of the three signed
  // requests (the refused /v1/me, the register call and the repeat): 2 + 2 * 3 = 8.
  ASSERT_EQ(secrets.size(), 2u + 2 * 3);
  for (const std::string& s : secrets) EXPECT_EQ(text.find(s), std::string::npos) << s;
}

TEST_F(SignedCallNetns, TheServiceRefusesAReplayedNonce) {
  start(Json::array());
  const std::string body = "{}";
  // Signed once, so both exchanges below carry the same nonce.
  auto headers = service::sign_request_headers(*device_, "POST", "/v1/me", body,
                                               static_cast<uint64_t>(WallTime::now().sec), true);
  ASSERT_TRUE(headers);
  const service::ApiRequest request{"POST",
                                    std::string(service::service_host(service::HostRole::Api).host),
                                    "/v1/me", *headers, body};
  std::vector<int> statuses;
  for (int i = 0; i < 2; ++i) {
    auto res = transport_.exchange(request, WallTime::now().unix_ms() + 5000);
    ASSERT_TRUE(res);
    statuses.push_back(res->status);
  }
  // The first is accepted; the second is refused with 401 because its nonce was already used.
  EXPECT_EQ(statuses, (std::vector<int>{200, 401}));
  EXPECT_EQ(fake_->requests().back()["auth"], "nonce replayed");
}

TEST_F(SignedCallNetns, TheFakeAnswersFromRecordsItsControlSocketChanges) {
  start(Json::array(), /*known=*/false);
  CallContext ctx = context();
  auto registered = register_device(ctx, register_body(*device_, "routeros"));
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->status, 201);
  // Another member set over the control socket keeps the registration.
  ASSERT_EQ(fake_->control(Json{{"set", {{"cc", "NL"}}}}), (Json{{"ok", true}}));
  auto me = cp_call(ctx, "/v1/me", "{}");
  ASSERT_TRUE(me) << me.error();
  EXPECT_EQ(me->status, 200);
  // Both sides are dumped with sorted keys, so the order of the members does not matter.
  EXPECT_EQ(json::dump_sorted_line(json::parse(me->body).value()),
            json::dump_sorted_line((Json{{"account", {{"linked", false}}}, {"tier", "free"}})));

  // Setting "devices" replaces the records.
  const Json record{{"pub", pub_hex()},
                    {"linked", true},
                    {"tier", "pro"},
                    {"account_id_last4", "9z9z"},
                    {"pair_code", "WXYZ-7777"}};
  // The new record has this device's key, so the device stays known, now linked and on the pro
  // tier.
  ASSERT_EQ(fake_->control(Json{{"set", {{"devices", Json::array({record})}}}}),
            (Json{{"ok", true}}));
  me = cp_call(ctx, "/v1/me", "{}");
  ASSERT_TRUE(me) << me.error();
  EXPECT_EQ(json::dump_sorted_line(json::parse(me->body).value()),
            json::dump_sorted_line((Json{
                {"account", {{"account_id_last4", "9z9z"}, {"linked", true}}}, {"tier", "pro"}})));
  auto pair = cp_call(ctx, "/v1/device/pair", "{}");
  ASSERT_TRUE(pair) << pair.error();
  EXPECT_EQ(pair->status, 201);
  EXPECT_EQ(json::parse(pair->body).value()["code"], "WXYZ-7777");
  auto again = register_device(ctx, register_body(*device_, "routeros"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 409);
  EXPECT_EQ(json::dump_sorted_line(json::parse(again->body).value()),
            json::dump_sorted_line((Json{{"account_id_last4", "9z9z"},
                                         {"error", "device_exists"},
                                         {"linked", true},
                                         {"suspended", false}})));
  // Both register calls are the explicit ones made above; cp_call never registered again along the
  // way.
  EXPECT_EQ(requests_to(kRegisterPath).size(), 2u);  // no re-registration along the way
}

}  // namespace
}  // namespace zq::agent
