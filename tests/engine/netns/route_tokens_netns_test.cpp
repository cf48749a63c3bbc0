// Route-report tokens end to end against the fake control plane, in a network namespace of the
// test's own: the engine takes the signed catalog with the day's report key, asks for blinded
// tokens, the fake signs them with its own key, the engine finishes them into its wallet, and
// the batch it then builds is posted to the fake, which checks the token on its own. A log
// captured over it all holds none of the secrets.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/log.h"
#include "engine/engine.h"
#include "engine/engine_actions_util.h"
#include "engine/engine_internal.h"
#include "engine/report_records.h"
#include "service/api_route.h"
#include "support/fake_control_plane.h"
#include "support/fake_plane_test.h"
#include "support/log_capture.h"
#include "support/plain_http_transport.h"

namespace zq::engine {
namespace {

constexpr int64_t kDaySecs = 86'400;

json::Json catalog_json() {
  json::Json loc{{"id", "fra"}, {"country", "DE"}, {"status", "live"}};
  return json::Json{{"generated_at", 1800000100},
                    {"expires_at", 4102444800},
                    {"locations", json::Json::array({loc})}};
}

class RouteTokensNetns : public zq::testing::DevicePlaneTest {
 protected:
  void start(const char* failure = nullptr) {
    fake_ = std::make_unique<zq::testing::FakeControlPlane>();
    json::Json tokens{{"report_key",
                       {{"id", "report-d" + std::to_string(day_)},
                        {"started_at", day_ * kDaySecs},
                        {"expires_at", day_ * kDaySecs + kDaySecs}}}};
    if (failure) tokens["failure"] = failure;
    json::Json scenario{{"clock_unix", now_ / 1000},
                        {"catalog", {{"json", catalog_json()}, {"sign_with", "catalog_1"}}},
                        {"tokens", tokens}};
    ASSERT_EQ(fake_->start(std::move(scenario)), "");
    const json::Json keys = fake_->keys();
    keys_ = {keys["catalog_1"], keys["catalog_2"]};
    views_ = {keys_[0], keys_[1]};
  }

  tl::expected<service::ApiResponse, service::ReasonCode> send(service::ApiRequest request) {
    return transport_.exchange(std::move(request), WallTime::now().unix_ms() + 8000);
  }

  std::string fetch(const char* path) {
    auto res = send(service::ApiRequest{
        "GET", std::string(service::service_host(service::HostRole::Catalog).host), path, {}, {}});
    return res && res->status == 200 ? res->body : std::string();
  }

  // A reporting engine on network "wifi" that took the fake's signed catalog.
  EngineState engine(RecordRing& ring) {
    EngineState s = engine_fresh(true, 7, now_, EngineDeps{&ring, {}}, views_);
    engine_handle(s, input::Reporting{true}, now_);
    engine_handle(s, HostEvent{HostEventKind::Label, 0, 0, "wifi"}, now_);
    engine_handle(s, input::Catalog{fetch("/v3/catalog.json"), fetch("/v3/catalog.json.sig"), "DE"},
                  now_);
    EXPECT_TRUE(s.report.lists_keys);
    EXPECT_TRUE(s.network_key);
    return s;
  }

  // The fake's blind signature of each blinded message.
  std::vector<std::string> sign(const std::vector<std::string>& blinded) {
    std::vector<std::string> out;
    for (const auto& hex : blinded) {
      json::Json body{{"key", "report"}, {"blinded", hex}};
      auto res =
          send(service::ApiRequest{"POST",
                                   std::string(service::service_host(service::HostRole::Api).host),
                                   "/test/tokens/sign",
                                   {},
                                   json::dump_line(body)});
      EXPECT_TRUE(res && res->status == 200);
      if (!res || res->status != 200) return {};
      out.push_back((*json::parse(res->body))["sig"].get<std::string>());
    }
    return out;
  }

  // The tokens the engine asked for as it took the catalog, signed by the fake and handed back.
  std::vector<std::string> fill_wallet(EngineState& s) {
    const auto requests = events_of<event::ReportTokenRequest>(s);
    EXPECT_EQ(requests.size(), 1u);
    if (requests.size() != 1) return {};
    EXPECT_EQ(requests[0].blinded.size(), 2u);
    engine_handle(s,
                  input::ReportTokens{sign(requests[0].blinded), "report-d" + std::to_string(day_)},
                  now_ + 2);
    return requests[0].blinded;
  }

  // A record of this network, old enough to be reported, and no jitter.
  void one_record(EngineState& s) {
    add_report_record(s.report, *s.network_key,
                      Record{static_cast<uint32_t>(day_), 0, std::nullopt, 0, 0, 0, 0, 0},
                      now_ - 7'200'000);
    s.report.jitter_delay = 0;
  }

  const PendingRequest* batch(const EngineState& s) {
    for (const auto& p : s.pending)
      if (p.request.path == "/v1/route/batch") return &p;
    return nullptr;
  }

  static std::optional<std::string> authorization(const PendingRequest& p) {
    for (const auto& [n, v] : p.request.headers)
      if (n == "authorization") return v;
    return std::nullopt;
  }

  // The engine's own time: 10:00 UTC of a fixed day, so that the half hour the batch waits stays
  // inside it whatever the wall clock says.
  int64_t day_ = 20'800;
  int64_t now_ = day_ * kDaySecs * 1000 + 36'000'000;
  std::vector<std::string> keys_;
  std::vector<std::string_view> views_;
};

TEST_F(RouteTokensNetns, SignedTokensFillTheWalletAndAuthoriseTheBatch) {
  zq::testing::LogCapture log(*log::Filter::parse("trace"));
  start();
  RecordRing ring;
  EngineState s = engine(ring);
  const auto blinded = fill_wallet(s);
  ASSERT_EQ(s.report.wallet.tokens.size(), 2u);
  std::vector<std::string> tokens;
  for (const auto& t : s.report.wallet.tokens) {
    tokens.emplace_back(t.view());
    const auto bytes = base64url_decode(t.view().substr(19));
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), 354u);
  }
  // A second request while the wallet is full asks nothing more.
  s.actions.clear();
  engine_handle(s, input::Tick{}, now_ + 3);
  EXPECT_TRUE(events_of<event::ReportTokenRequest>(s).empty());

  one_record(s);
  engine_handle(s, input::Tick{}, now_ + 1'800'003);
  const PendingRequest* p = batch(s);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(authorization(*p), tokens[0]);
  EXPECT_EQ(s.report.wallet.tokens.size(), 1u);
  auto res = send(p->request);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(fake_->requests().back()["token"], "ok");

  // The answer as the step settles its answers: accepted and counted.
  s.actions.clear();
  finish_request(s, p->id, *res, std::nullopt);
  settle_answers(s, now_ + 1'800'004);
  EXPECT_TRUE(s.report.ring.empty());
  EXPECT_EQ(s.report.up.count, 1);
  EXPECT_FALSE(s.report.auth);

  const std::string text = log.text();
  for (const auto& t : tokens) EXPECT_EQ(text.find(t.substr(19, 40)), std::string::npos);
  for (const auto& b : blinded) EXPECT_EQ(text.find(b.substr(0, 40)), std::string::npos);
}

TEST_F(RouteTokensNetns, ACorruptedSignatureLeavesTheBatchWithoutAuthorization) {
  start("corrupt_report_sig");
  RecordRing ring;
  EngineState s = engine(ring);
  fill_wallet(s);
  EXPECT_TRUE(s.report.wallet.tokens.empty());
  EXPECT_EQ(s.report.token_failed_day, static_cast<uint32_t>(day_));

  one_record(s);
  const EngineTime due = now_ + 1'800'003;
  s.actions.clear();
  engine_handle(s, input::Tick{}, due);
  EXPECT_EQ(events_of<event::ReportTokenNeeded>(s).size(), 1u);
  EXPECT_EQ(batch(s), nullptr);
  engine_handle(s, input::Tick{}, due + 29'999);
  EXPECT_EQ(batch(s), nullptr);
  engine_handle(s, input::Tick{}, due + 30'000);
  const PendingRequest* p = batch(s);
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(authorization(*p));
  auto res = send(p->request);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
}

}  // namespace
}  // namespace zq::engine
