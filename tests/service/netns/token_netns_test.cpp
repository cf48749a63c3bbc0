// Report and observation tokens and access edges through the plain-HTTP stand-in and the fake
// control plane, in a network namespace of the test's own: the edges document of a
// device-signed GET "/v1/access/edges"; tokens blinded here under the keys of the signed catalog
// (report) and of the fake's key file (observation), blind-signed by the fake with its own keys
// (python3-cryptography), finished and presented as "PrivateToken" authorizations that the fake
// checks against its own host names; and a corrupted report signature that gives no token.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/encoding.h"
#include "service/access_edge.h"
#include "service/api_route.h"
#include "service/device_key.h"
#include "service/signed_doc.h"
#include "service/token.h"
#include "service/token_keys.h"
#include "support/fake_control_plane.h"
#include "support/fake_plane_test.h"
#include "support/plain_http_transport.h"

namespace zq::service {
namespace {

using testing::FakeControlPlane;
using testing::in_ms;
using testing::PlainHttpTransport;

constexpr char kReportKeyId[] = "rk-2026-12";
constexpr uint32_t kObsDay = 20'800;
const std::string kPin = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

json::Json token_catalog_json() {
  json::Json loc{{"id", "fra"}, {"country", "DE"}, {"status", "live"}};
  return json::Json{{"generated_at", 1800000100},
                    {"expires_at", 1900000000},
                    {"locations", json::Json::array({loc})}};
}

class TokenNetns : public testing::DevicePlaneTest {
 protected:
  void start(json::Json extra) {
    fake_ = std::make_unique<FakeControlPlane>();
    const int64_t now = WallTime::now().sec;
    json::Json scenario{{"devices", json::Json::array({hex_encode(device_->public_key())})},
                        {"clock_unix", now},
                        {"catalog", {{"json", token_catalog_json()}, {"sign_with", "catalog_1"}}}};
    for (auto it = extra.begin(); it != extra.end(); ++it) scenario[it.key()] = it.value();
    ASSERT_EQ(fake_->start(std::move(scenario)), "");
  }

  static json::Json tokens(const char* failure = nullptr) {
    const int64_t now = WallTime::now().sec;
    json::Json t{
        {"report_key",
         {{"id", kReportKeyId}, {"started_at", now - 60}, {"expires_at", now + 3600}}},
        {"obs_key", {{"id", "obs-d" + std::to_string(kObsDay)}, {"d", kObsDay}, {"test", false}}}};
    if (failure) t["failure"] = failure;
    return t;
  }

  tl::expected<ApiResponse, ReasonCode> send(HostRole role, const char* method, const char* path,
                                             Headers headers, std::string body) {
    return transport_.exchange(ApiRequest{method, std::string(service_host(role).host), path,
                                          std::move(headers), std::move(body)},
                               in_ms(8000));
  }

  // The report key valid now, as the engine finds it: from the catalog believed under the keys
  // the fake published.
  std::vector<uint8_t> report_key() {
    auto fetch = [&](const char* path) {
      auto res = send(HostRole::Catalog, "GET", path, {}, {});
      return res && res->status == 200 ? res->body : std::string();
    };
    const json::Json keys = fake_->keys();
    const std::string k1 = keys["catalog_1"], k2 = keys["catalog_2"];
    const std::string_view trusted[] = {k1, k2};
    auto catalog = load_catalog(fetch("/v3/catalog.json"), fetch("/v3/catalog.json.sig"), trusted);
    EXPECT_TRUE(catalog);
    if (!catalog) return {};
    const ReportKey* k = find_report_key(catalog->report_keys, "", WallTime::now().sec).first();
    EXPECT_NE(k, nullptr);
    if (k == nullptr) return {};
    EXPECT_EQ(k->id, kReportKeyId);
    EXPECT_EQ(catalog->obs_keys.size(), 1u);
    auto der = decode_report_key_spki(k->spki);
    return der ? *der : std::vector<uint8_t>{};
  }

  // The observation key from the fake's key file: reading a catalog `pub` is the agent's.
  std::vector<uint8_t> obs_key() {
    auto der = base64_decode(fake_->keys()["rsa"]["obs"].get<std::string>());
    return der ? *der : std::vector<uint8_t>{};
  }

  // A token input made, blinded, signed by the fake under `key_name` and finished.
  tl::expected<SecretBytes, TokenFault> make_token(const char* key_name,
                                                   const std::vector<uint8_t>& key,
                                                   bool route_issuer) {
    TokenNonce nonce{};
    EXPECT_TRUE(system_random_fill()(nonce));
    const TokenKeyId id = token_key_id(key);
    const TokenInput input =
        route_issuer ? route_token_input(nonce, id) : session_token_input(nonce, id);
    auto blinded = blind_token(input, key);
    EXPECT_TRUE(blinded);
    if (!blinded) return tl::unexpected(blinded.error());
    json::Json body{{"key", key_name}, {"blinded", hex_encode(blinded->blinded)}};
    auto res = send(HostRole::Api, "POST", "/test/tokens/sign", {}, json::dump_line(body));
    EXPECT_TRUE(res && res->status == 200);
    if (!res || res->status != 200) return tl::unexpected(TokenFault::Internal);
    auto answer = json::parse(res->body);
    EXPECT_TRUE(answer);
    auto sig = hex_decode((*answer)["sig"].get<std::string>());
    EXPECT_TRUE(sig);
    return finish_token(input, *blinded, *sig, key);
  }

  // The status of a POST carrying the token, and the fake's verdict on it.
  std::pair<uint16_t, std::string> present(HostRole role, const char* path,
                                           const SecretBytes& token) {
    auto res =
        send(role, "POST", path, {{"authorization", private_token_header(token.span())}}, "{}");
    EXPECT_TRUE(res);
    const auto log = fake_->requests();
    std::string verdict = log.empty() || !log.back().contains("token")
                              ? std::string()
                              : log.back()["token"].get<std::string>();
    return {res ? res->status : uint16_t{0}, verdict};
  }
};

TEST_F(TokenNetns, DeviceSignedEdgesRequestGivesTheScenarioEdges) {
  json::Json edges{{"edges", json::Json::array({"edge-1.example",
                                                {{"host", "edge-2.example"},
                                                 {"path", "/r/x"},
                                                 {"relay", "relay-1"},
                                                 {"relay_host", "relay.example"},
                                                 {"pin", kPin}},
                                                "edge-1.example"})}};
  start({{"access_edges", edges}});
  const int64_t now = WallTime::now().sec;
  auto headers = sign_request_headers(*device_, "GET", "/v1/access/edges", "",
                                      static_cast<uint64_t>(now), true);
  ASSERT_TRUE(headers);
  auto res = send(HostRole::Api, "GET", "/v1/access/edges", *headers, "");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto got = parse_access_edges(res->body);
  ASSERT_TRUE(got) << res->body;
  AccessEdge second = access_edge_for_host("edge-2.example", "relay-1");
  second.path = "/r/x";
  second.relay_host = "relay.example";
  second.pin = kPin;
  EXPECT_EQ(*got, (std::vector<AccessEdge>{access_edge_for_host("edge-1.example"), second}));
  EXPECT_EQ(fake_->requests().back()["auth"], "ok");

  // Unsigned, the same request is refused before any edge is given out.
  auto unsigned_res = send(HostRole::Api, "GET", "/v1/access/edges", {}, "");
  ASSERT_TRUE(unsigned_res);
  EXPECT_EQ(unsigned_res->status, 401);
}

TEST_F(TokenNetns, TokensAreAcceptedOnlyByTheirOwnIssuer) {
  start({{"tokens", tokens()}});
  const auto rk = report_key();
  ASSERT_FALSE(rk.empty());
  auto route_token = make_token("report", rk, true);
  ASSERT_TRUE(route_token) << token_fault_name(route_token.error());
  EXPECT_EQ(present(HostRole::Route, "/v1/route/batch", *route_token),
            std::make_pair(uint16_t{200}, std::string("ok")));
  // The same token names the route host as its issuer: the session host refuses it.
  EXPECT_EQ(present(HostRole::Sess, "/v1/session/obs", *route_token),
            std::make_pair(uint16_t{401}, std::string("wrong issuer")));

  const auto ok = obs_key();
  ASSERT_FALSE(ok.empty());
  auto obs_token = make_token("obs", ok, false);
  ASSERT_TRUE(obs_token) << token_fault_name(obs_token.error());
  EXPECT_EQ(present(HostRole::Sess, "/v1/session/obs", *obs_token),
            std::make_pair(uint16_t{200}, std::string("ok")));
  EXPECT_EQ(present(HostRole::Route, "/v1/route/batch", *obs_token).first, 401);

  // A token whose signature was altered after finishing is refused by the service too.
  SecretBytes altered = *route_token;
  altered.data()[altered.size() - 1] ^= 0x01;
  EXPECT_EQ(present(HostRole::Route, "/v1/route/batch", altered),
            std::make_pair(uint16_t{401}, std::string("bad signature")));
}

TEST_F(TokenNetns, CorruptedReportSignatureGivesNoToken) {
  start({{"tokens", tokens("corrupt_report_sig")}});
  const auto rk = report_key();
  ASSERT_FALSE(rk.empty());
  auto token = make_token("report", rk, true);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error(), TokenFault::Unverified);
  // Observation signatures are untouched by the switch.
  auto obs_token = make_token("obs", obs_key(), false);
  EXPECT_TRUE(obs_token);
}

}  // namespace
}  // namespace zq::service
