// The fixture of service tests that talk to the fake control plane as an enrolled device: each
// test in a network namespace of its own with loopback up (skipped without root), a fresh device
// key the test puts in the fake's scenario, a plain-HTTP transport that reaches every service
// host on 127.0.0.1:443, and vouchers minted from the fake issuer.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "service/api_route.h"
#include "service/catalog.h"
#include "service/device_key.h"
#include "service/signed_doc.h"
#include "service/ticket.h"
#include "service/voucher.h"
#include "support/fake_control_plane.h"
#include "support/plain_http_transport.h"

namespace zq::testing {

class DevicePlaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    ASSERT_TRUE(enter_fresh_netns_with_loopback());
    auto key = service::generate_device_key();
    ASSERT_TRUE(key);
    device_ = std::make_unique<service::DeviceKey>(*key);
  }

  // The token-epoch list as the agent gets it: fetched from the catalog host and believed under
  // the two keys the fake published.
  tl::expected<service::Catalog, service::ReasonCode> signed_epoch_list() {
    auto fetch = [&](const char* path) {
      auto res = transport_.exchange(
          service::ApiRequest{"GET",
                              std::string(service::service_host(service::HostRole::Catalog).host),
                              path,
                              {},
                              {}},
          WallTime::now().unix_ms() + 5000);
      return res && res->status == 200 ? res->body : std::string();
    };
    const json::Json keys = fake_->keys();
    const std::string k1 = keys["catalog_1"], k2 = keys["catalog_2"];
    const std::string_view trusted[] = {k1, k2};
    return service::load_catalog(fetch("/v1/tokens/epochs"), fetch("/v1/tokens/epochs.sig"),
                                 trusted);
  }

  // The epoch's key as the agent gets it: from the signed token-epoch list.
  std::vector<uint8_t> epoch_key(const std::string& id) {
    auto list = signed_epoch_list();
    if (!list) return {};
    for (const auto& e : list->epochs)
      if (e.id == id) {
        auto bytes = service::decode_epoch_spki(e.spki);
        return bytes ? *bytes : std::vector<uint8_t>{};
      }
    return {};
  }

  // A voucher minted from the fake issuer the way the agent mints one (with the first tag the
  // issuer answers, when it answers one).
  std::optional<service::Voucher> mint(const std::string& epoch,
                                       service::Tier tier = service::Tier::Pro) {
    using namespace service;
    const auto key = epoch_key(epoch);
    EXPECT_FALSE(key.empty());
    auto ticket = blind_ticket(epoch, tier, key);
    EXPECT_TRUE(ticket);
    if (!ticket) return std::nullopt;
    auto body = issue_request_body(epoch, *ticket);
    EXPECT_TRUE(body);
    const int64_t now = WallTime::now().sec;
    auto headers = sign_request_headers(*device_, "POST", "/v1/tokens/issue", *body,
                                        static_cast<uint64_t>(now), true);
    EXPECT_TRUE(headers);
    auto res = transport_.exchange(ApiRequest{"POST", std::string(service_host(HostRole::Api).host),
                                              "/v1/tokens/issue", *headers, *body},
                                   WallTime::now().unix_ms() + 8000);
    EXPECT_TRUE(res);
    if (!res) return std::nullopt;
    auto answer = parse_issue_answer(res->status, res->body);
    EXPECT_TRUE(answer);
    if (!answer || answer->sigs.empty()) return std::nullopt;
    const auto tag =
        answer->tags.empty() ? std::nullopt : decode_ticket_tag(answer->tags.front(), true);
    auto v = finalize_ticket(*ticket, answer->sigs.front(), key, 3600, now, tag,
                             static_cast<uint64_t>(answer->ticket_budget_bytes.value_or(0)));
    EXPECT_TRUE(v);
    if (!v) return std::nullopt;
    return *std::move(v);
  }

  std::unique_ptr<service::DeviceKey> device_;
  std::unique_ptr<FakeControlPlane> fake_;
  PlainHttpTransport transport_{PlainHttpTransport::all_service_hosts_at({"127.0.0.1", 443})};
};

}  // namespace zq::testing
