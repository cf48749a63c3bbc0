// Requests through the plain-HTTP stand-in to the fake control plane, in a network namespace
// of the test's own: the bytes served, the request framing the service sees, and the failures
// the transport must report instead of handing a parser a partial answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/encoding.h"
#include "service/api_outcome.h"
#include "service/api_route.h"
#include "service/reason_code.h"
#include "support/fake_control_plane.h"
#include "support/plain_http_transport.h"

namespace zq::service {
namespace {

using testing::FakeControlPlane;
using testing::in_ms;
using testing::PlainHttpTransport;

// The host name the service table gives a role.
std::string host_of(HostRole role) { return std::string(service_host(role).host); }

// The fake logs each answer it sent as base64; undecodable text becomes a marker string so the
// comparison fails visibly.
std::string decoded(const json::Json& b64) {
  auto bytes = base64_decode(b64.get<std::string>());
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<bad base64>");
}

class ControlPlaneNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    ASSERT_TRUE(testing::enter_fresh_netns_with_loopback());
  }

  // start returns an empty string on success and otherwise the reason, which the assertion prints.
  void start(json::Json scenario) {
    const std::string err = fake_.start(std::move(scenario));
    ASSERT_EQ(err, "");
  }

  // A GET with no headers and no body.
  ApiRequest get(HostRole role, std::string path) {
    return ApiRequest{"GET", host_of(role), std::move(path), {}, {}};
  }

  FakeControlPlane fake_;
  PlainHttpTransport transport_{PlainHttpTransport::all_service_hosts_at({"127.0.0.1", 443})};
};

json::Json small_catalog() {
  return json::Json{{"generated_at", 1800000000},
                    {"expires_at", 1900000000},
                    {"locations", json::Json::array({json::Json{{"id", "de-fra"}}})}};
}

TEST_F(ControlPlaneNetns, CatalogFilesComeByteForByteFromBothHosts) {
  start(json::Json{{"catalog", {{"json", small_catalog()}, {"sign_with", "catalog_2"}}}});
  struct Case {
    HostRole role;
    std::string path;
  };
  const std::vector<Case> cases = {
      {HostRole::Catalog, "/v3/catalog.json"},
      {HostRole::Catalog, "/v3/catalog.json.sig"},
      {HostRole::Storage, "/quor-catalog/v3/catalog.json"},
      {HostRole::Storage, "/quor-catalog/v3/catalog.json.sig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Each exchange makes exactly one logged request, whose host and path must match the ones
    // asked for and whose answer bytes must equal the body received.
    auto res = transport_.exchange(get(c.role, c.path), in_ms(5000));
    ASSERT_TRUE(res) << reason_code_str(res.error());
    EXPECT_EQ(res->status, 200);
    const auto log = fake_.requests();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back()["host"], host_of(c.role));
    EXPECT_EQ(log.back()["path"], c.path);
    EXPECT_EQ(res->body, decoded(log.back()["answer_b64"]));
  }
  // The document and its signature under both hosts are the same bytes.
  const auto log = fake_.requests();
  // Entries 0 and 2 are the document from the catalog and storage hosts, and entries 1 and 3 are
  // its signature.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0]["answer_b64"], log[2]["answer_b64"]);
  EXPECT_EQ(log[1]["answer_b64"], log[3]["answer_b64"]);
  EXPECT_NE(log[0]["answer_b64"], log[1]["answer_b64"]);
}

TEST_F(ControlPlaneNetns, ServiceSeesHostPerRoleCallerHeadersInOrderAndOneLength) {
  start(json::Json::object());
  for (const ServiceHost& h : service_hosts()) {
    SCOPED_TRACE(h.host);
    ApiRequest req{"POST", std::string(h.host), "/v1/anything", {}, "{\"a\":1}"};
    // The caller's Content-Length and lower-case host headers are not sent. The transport writes
    // Host from the request's host first, then the remaining caller headers in their order, then
    // content-length last with the real length of {"a":1}, which is 7.
    req.headers = {{"X-ZQ-Nonce", "n1"},
                   {"Content-Length", "999"},
                   {"Authorization", "Bearer t"},
                   {"host", "evil.example"},
                   {"X-ZQ-Min", "29000000"}};
    auto res = transport_.exchange(req, in_ms(5000));
    ASSERT_TRUE(res);
    const json::Json line = fake_.requests().back();
    EXPECT_EQ(line["host"], std::string(h.host));
    // The fake logs which role the host name belongs to.
    EXPECT_EQ(line["role"], std::string(host_role_name(h.role())));
    EXPECT_EQ(line["body"], "{\"a\":1}");
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& kv : line["headers"]) headers.emplace_back(kv[0], kv[1]);
    const std::vector<std::pair<std::string, std::string>> want = {{"Host", std::string(h.host)},
                                                                   {"X-ZQ-Nonce", "n1"},
                                                                   {"Authorization", "Bearer t"},
                                                                   {"X-ZQ-Min", "29000000"},
                                                                   {"content-length", "7"}};
    EXPECT_EQ(headers, want);
  }
}

TEST_F(ControlPlaneNetns, EmptyPostCarriesLengthZeroAndGetCarriesNone) {
  start(json::Json::object());
  ASSERT_TRUE(transport_.exchange({"POST", host_of(HostRole::Api), "/v1/me", {}, ""}, in_ms(5000)));
  ASSERT_TRUE(transport_.exchange(get(HostRole::Api, "/healthz"), in_ms(5000)));
  const auto log = fake_.requests();
  ASSERT_EQ(log.size(), 2u);
  // Collects every content-length value, so a doubled header would show up as two entries.
  auto lengths = [](const json::Json& line) {
    std::vector<std::string> out;
    for (const auto& kv : line["headers"])
      if (kv[0] == "content-length") out.push_back(kv[1]);
    return out;
  };
  EXPECT_EQ(lengths(log[0]), std::vector<std::string>{"0"});
  EXPECT_TRUE(lengths(log[1]).empty());
}

TEST_F(ControlPlaneNetns, ErrorAnswersReachTheCallerWithStatusHeadersAndBody) {
  json::Json answers = json::Json::array();
  // Scripted answers the fake gives for a host, method and path.
  answers.push_back({{"host", "api"},
                     {"method", "POST"},
                     {"path", "/v1/me"},
                     {"status", 401},
                     {"body", "{\"error\":\"unauthorized\"}"}});
  answers.push_back({{"host", "api"},
                     {"method", "POST"},
                     {"path", "/v1/device/register"},
                     {"status", 503},
                     {"headers", {{"Retry-After", "120"}}},
                     {"body", ""}});
  answers.push_back({{"host", "api"},
                     {"method", "POST"},
                     {"path", "/v1/account/link"},
                     {"status", 502},
                     {"body", "<html><body>Bad Gateway</body></html>"}});
  answers.push_back({{"host", "api"},
                     {"method", "GET"},
                     {"path", "/v1/access/edges"},
                     {"status", 302},
                     {"headers", {{"Location", "/elsewhere"}}}});
  start(json::Json{{"answers", answers}});

  auto r401 =
      transport_.exchange({"POST", host_of(HostRole::Api), "/v1/me", {}, "{}"}, in_ms(5000));
  ASSERT_TRUE(r401);
  EXPECT_EQ(r401->status, 401);
  EXPECT_EQ(r401->body, "{\"error\":\"unauthorized\"}");
  EXPECT_EQ(reason_of_error_body(r401->body), ReasonCode::CpUnauthorized);
  // The caller applies the answer, then the refusal it carries.
  const int64_t now = WallTime::now().sec;
  ApiSync sync{"v1", std::nullopt, 0, 0};
  // The answer is applied first, and the refusal is then applied to the state it returned.
  ApiApplied applied = apply_api_outcome(sync, "v1", now, 0, ApiAnswer{r401->status, {}});
  applied = apply_api_outcome(applied.sync, "v1", now, 0,
                              ApiRefused{reason_of_error_body(r401->body), false});
  EXPECT_EQ(applied.verdict, ApiVerdict::Wait);  // the answer scheduled a retry
  // The same refusal applied to the untouched sync gives Again, so the verdict depends on the
  // state it is applied to.
  applied =
      apply_api_outcome(sync, "v1", now, 0, ApiRefused{reason_of_error_body(r401->body), false});
  EXPECT_EQ(applied.verdict, ApiVerdict::Again);

  auto r503 = transport_.exchange({"POST", host_of(HostRole::Api), "/v1/device/register", {}, "{}"},
                                  in_ms(5000));
  ASSERT_TRUE(r503);
  EXPECT_EQ(r503->status, 503);
  // Header lookup ignores case: the fake sent Retry-After.
  EXPECT_EQ(r503->header("retry-after"), "120");
  const ApiApplied later =
      apply_api_outcome(ApiSync{}, "v1", now, 0,
                        ApiAnswer{r503->status, parse_retry_after(r503->header("retry-after"))});
  // Retry-After 120 sets next_at to now + 120.
  EXPECT_EQ(later.sync.next_at, now + 120);

  auto r502 = transport_.exchange({"POST", host_of(HostRole::Api), "/v1/account/link", {}, "{}"},
                                  in_ms(5000));
  ASSERT_TRUE(r502);
  EXPECT_EQ(r502->status, 502);
  // An HTML body on a 502 maps to CpUnreachable.
  EXPECT_EQ(reason_of_error_body(r502->body), ReasonCode::CpUnreachable);

  // A redirect is an answer like any other; it is not followed.
  auto r302 = transport_.exchange(get(HostRole::Api, "/v1/access/edges"), in_ms(5000));
  ASSERT_TRUE(r302);
  EXPECT_EQ(r302->status, 302);
  EXPECT_EQ(r302->header("location"), "/elsewhere");
  // Four exchanges made four requests, so the redirect was not followed.
  EXPECT_EQ(fake_.requests().size(), 4u);
}

TEST_F(ControlPlaneNetns, BodiesAtAndPastTheRouteCap) {
  json::Json answers = json::Json::array();
  // The body sizes straddle route caps: 4097 on the catalog signature, 4096 on the epochs
  // signature, and 65 on /healthz.
  answers.push_back({{"host", "catalog"}, {"path", "/v3/catalog.json.sig"}, {"body_size", 4097}});
  answers.push_back({{"host", "catalog"}, {"path", "/v1/tokens/epochs.sig"}, {"body_size", 4096}});
  answers.push_back({{"host", "api"}, {"path", "/healthz"}, {"body_size", 65}});
  start(json::Json{{"answers", answers}});
  // A body over the cap makes the exchange fail instead of delivering part of it.
  EXPECT_FALSE(transport_.exchange(get(HostRole::Catalog, "/v3/catalog.json.sig"), in_ms(5000)));
  auto at_cap = transport_.exchange(get(HostRole::Catalog, "/v1/tokens/epochs.sig"), in_ms(5000));
  ASSERT_TRUE(at_cap);
  // At the cap, the whole 4096 bytes arrive.
  EXPECT_EQ(at_cap->body.size(), 4096u);
  // /healthz refuses a 65-byte body.
  EXPECT_FALSE(transport_.exchange(get(HostRole::Api, "/healthz"), in_ms(5000)));
}

TEST_F(ControlPlaneNetns, ClosedPortSlowServerAndUnknownHostFail) {
  json::Json answers = json::Json::array();
  // The fake delays /healthz by 3000 ms, well past the 300 ms deadline used below.
  answers.push_back({{"host", "api"}, {"path", "/healthz"}, {"delay_ms", 3000}});
  start(json::Json{{"answers", answers}});

  PlainHttpTransport closed(PlainHttpTransport::all_service_hosts_at({"127.0.0.1", 444}));
  // Port 444 gets no answer, which is reported as CpUnreachable.
  auto r = closed.exchange(get(HostRole::Api, "/healthz"), in_ms(2000));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ReasonCode::CpUnreachable);

  auto slow = transport_.exchange(get(HostRole::Api, "/healthz"), in_ms(300));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), ReasonCode::CpUnreachable);

  // The count is taken after the slow request, so the two exchanges below are checked to reach no
  // server.
  const size_t before = fake_.requests().size();
  // A table with only the API host cannot route the catalog host, which fails as CpUnreachable.
  PlainHttpTransport only_api(
      PlainHttpTransport::HostTable{{host_of(HostRole::Api), {"127.0.0.1", 443}}});
  auto refused = only_api.exchange(get(HostRole::Catalog, "/v3/catalog.json"), in_ms(2000));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ReasonCode::CpUnreachable);
  // A host that appears in no table fails too.
  auto stranger = transport_.exchange({"GET", "example.com", "/", {}, {}}, in_ms(2000));
  ASSERT_FALSE(stranger);
  EXPECT_EQ(fake_.requests().size(), before);
}

}  // namespace
}  // namespace zq::service
