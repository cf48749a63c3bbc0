// Signed documents and signed requests against the fake control plane, through the plain-HTTP
// stand-in in a network namespace of the test's own: catalogs it signed are believed only under
// the keys it published as trusted, and its independent check of device-signed headers accepts
// exactly what sign_request_headers made.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/encoding.h"
#include "service/api_route.h"
#include "service/device_key.h"
#include "service/reason_code.h"
#include "service/signed_doc.h"
#include "support/fake_control_plane.h"
#include "support/plain_http_transport.h"

namespace zq::service {
namespace {

using testing::FakeControlPlane;
using testing::in_ms;
using testing::PlainHttpTransport;

// The catalog's generated_at, 1800000000, is the value catalog_generated_at is expected to return
// when the signature is accepted.
json::Json catalog_json() {
  return json::Json{
      {"generated_at", 1800000000},
      {"expires_at", 1900000000},
      {"locations", json::Json::array(
                        {json::Json{{"id", "de-fra"}, {"min_tier", "free"}, {"status", "live"}}})}};
}

json::Json epochs_json() {
  return json::Json{{"generated_at", 1800000100},
                    {"expires_at", 1900000000},
                    {"epochs", json::Json::array({json::Json{{"id", "ep1"},
                                                             {"tier", "pro"},
                                                             {"spki", "MCow"},
                                                             {"started_at", 1},
                                                             {"expires_at", 2}}})}};
}

class SignedNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    ASSERT_TRUE(testing::enter_fresh_netns_with_loopback());
  }

  // A fresh fake for `scenario`; the previous one is stopped first (they share the port).
  FakeControlPlane& start(json::Json scenario) {
    fake_.reset();
    fake_ = std::make_unique<FakeControlPlane>();
    EXPECT_EQ(fake_->start(std::move(scenario)), "");
    return *fake_;
  }

  // Always fetches from the Catalog host. A failed exchange or a non-200 status records a nonfatal
  // failure, and a failed exchange returns an empty body.
  std::string fetch(const std::string& path) {
    auto res = transport_.exchange(
        ApiRequest{"GET", std::string(service_host(HostRole::Catalog).host), path, {}, {}},
        in_ms(5000));
    EXPECT_TRUE(res);
    if (!res) return {};
    EXPECT_EQ(res->status, 200) << path;
    return res->body;
  }

  // The two trusted keys of the fake, as this build would carry them.
  std::vector<std::string> trusted() const {
    // Only catalog_1 and catalog_2 are trusted; the key named "untrusted" is left out on purpose.
    const json::Json keys = fake_->keys();
    return {keys["catalog_1"].get<std::string>(), keys["catalog_2"].get<std::string>()};
  }

  std::unique_ptr<FakeControlPlane> fake_;
  PlainHttpTransport transport_{PlainHttpTransport::all_service_hosts_at({"127.0.0.1", 443})};
};

TEST_F(SignedNetns, CatalogsAreBelievedOnlyUnderTheTrustedKeys) {
  struct Case {
    const char* name;
    json::Json spec;
    ReasonCode want;  // None: accepted
  };
  // Of the three cases, one is accepted and two are refused. Signing with the second key shows
  // that either trusted key is believed, since the epochs use the first. Appending one space after
  // signing, or signing with the untrusted key, both give CpCatalogUnsigned.
  const Case cases[] = {
      {"signed with the second key", {{"sign_with", "catalog_2"}}, ReasonCode::None},
      {"altered after signing",
       {{"sign_with", "catalog_2"}, {"alter_after_signing", {{"append", " "}}}},
       ReasonCode::CpCatalogUnsigned},
      {"signed with the untrusted key",
       {{"sign_with", "untrusted"}},
       ReasonCode::CpCatalogUnsigned},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copies the spec so every case shares one catalog body and differs only in how it is signed.
    json::Json spec = c.spec;
    spec["json"] = catalog_json();
    json::Json epochs_spec{{"json", epochs_json()}, {"sign_with", "catalog_1"}};
    // A fresh fake per case keeps one case's signing from carrying into the next.
    start(json::Json{{"catalog", spec}, {"epochs", epochs_spec}});
    const auto key_texts = trusted();
    // The string_views point into key_texts, which has to outlive `keys` for the whole iteration.
    const std::vector<std::string_view> keys(key_texts.begin(), key_texts.end());
    const std::string doc = fetch("/v3/catalog.json");
    const std::string sig = fetch("/v3/catalog.json.sig");
    // The generated_at check and the full load_catalog must agree, both on whether the catalog is
    // accepted and on the reason when it is not.
    auto g = catalog_generated_at(doc, sig, MainList::Locations, std::nullopt, 1'800'000'000, keys);
    auto loaded = load_catalog(doc, sig, keys);
    if (c.want == ReasonCode::None) {
      ASSERT_TRUE(g);
      EXPECT_EQ(*g, 1'800'000'000);
      ASSERT_TRUE(loaded);
      ASSERT_EQ(loaded->locations.size(), 1u);
      EXPECT_EQ(loaded->locations[0].id, "de-fra");
    } else {
      ASSERT_FALSE(g);
      EXPECT_EQ(g.error(), c.want);
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error(), c.want);
    }
    // The token-epoch list, signed with the first key, passes with its own main list.
    const std::string edoc = fetch("/v1/tokens/epochs");
    const std::string esig = fetch("/v1/tokens/epochs.sig");
    auto eg = catalog_generated_at(edoc, esig, MainList::Epochs, std::nullopt, 1'800'000'000, keys);
    ASSERT_TRUE(eg);
    EXPECT_EQ(*eg, 1'800'000'100);
    // The same signed epoch document is refused when read as a locations list, so the main list
    // asked for must match the document.
    EXPECT_FALSE(
        catalog_generated_at(edoc, esig, MainList::Locations, std::nullopt, 1'800'000'000, keys));
  }
}

TEST_F(SignedNetns, TheServiceAcceptsExactlyWhatTheDeviceSigned) {
  // Only `device` is registered in the scenario's "devices", so `stranger` signs correctly but is
  // unknown to the fake.
  auto device = generate_device_key();
  auto stranger = generate_device_key();
  ASSERT_TRUE(device && stranger);
  // The fake's clock is set to the signing time, so the age of each case comes only from its
  // signed_at.
  const int64_t now = WallTime::now().sec;
  json::Json answers = json::Json::array();
  // The scripted 200 answer for POST /v1/me is given only to requests that pass the signature
  // check.
  answers.push_back({{"host", "api"},
                     {"method", "POST"},
                     {"path", "/v1/me"},
                     {"status", 200},
                     {"body", "{\"tier\":\"free\"}"}});
  start(json::Json{{"devices", json::Json::array({hex_encode(device->public_key())})},
                   {"clock_unix", now},
                   {"answers", answers}});
  const std::string api_host(service_host(HostRole::Api).host);
  const std::string body = "{\"want\":\"status\"}";

  struct Case {
    const char* name;
    const DeviceKey* signer;
    bool with_device;
    std::string sent_body;  // what goes out after signing `body`
    int64_t signed_at;
    int status;
  };
  // Sixty seconds behind is accepted and 150 is refused, so the fake's time window lies between
  // those two. An unknown key with the device header gives 404; without the header it gives 401.
  const Case cases[] = {
      {"signed, with the device header", &*device, true, body, now, 200},
      {"signed, without the device header", &*device, false, body, now, 200},
      {"a minute behind", &*device, true, body, now - 60, 200},
      {"body changed after signing", &*device, true, body + " ", now, 401},
      {"an unknown device key", &*stranger, true, body, now, 404},
      {"an unknown device key without the header", &*stranger, false, body, now, 401},
      {"two minutes behind", &*device, true, body, now - 150, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Always signs `body`, so the tampered case differs from the signed bytes only on the wire.
    auto headers = sign_request_headers(*c.signer, "POST", "/v1/me", body,
                                        static_cast<uint64_t>(c.signed_at), c.with_device);
    ASSERT_TRUE(headers);
    auto res = transport_.exchange(ApiRequest{"POST", api_host, "/v1/me", *headers, c.sent_body},
                                   in_ms(5000));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // A 404 maps to CpDeviceUnknown and a 401 to CpUnauthorized. Either way, the last log entry's
    // "auth" is not "ok".
    if (c.status != 200) {
      EXPECT_EQ(reason_of_error_body(res->body),
                c.status == 404 ? ReasonCode::CpDeviceUnknown : ReasonCode::CpUnauthorized);
      EXPECT_NE(fake_->requests().back()["auth"], "ok");
    } else {
      EXPECT_EQ(fake_->requests().back()["auth"], "ok");
    }
  }
  // An unsigned request to an account operation is refused too; other operations are not
  // checked.
  auto unsigned_me =
      transport_.exchange(ApiRequest{"POST", api_host, "/v1/me", {}, body}, in_ms(5000));
  // With no headers at all, the account operation still gets 401.
  ASSERT_TRUE(unsigned_me);
  EXPECT_EQ(unsigned_me->status, 401);
  auto health = transport_.exchange(ApiRequest{"GET", api_host, "/healthz", {}, {}}, in_ms(5000));
  ASSERT_TRUE(health);
  // /healthz needs no signature and answers 200.
  EXPECT_EQ(health->status, 200);
}

}  // namespace
}  // namespace zq::service
