// The fixture of service tests that talk to the fake control plane as an enrolled device: each
// test in a network namespace of its own with loopback up (skipped without root), a fresh device
// key the test puts in the fake's scenario, and a plain-HTTP transport that reaches every
// service host on 127.0.0.1:443.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json.h"
#include "service/api_route.h"
#include "service/catalog.h"
#include "service/device_key.h"
#include "service/signed_doc.h"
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

  std::unique_ptr<service::DeviceKey> device_;
  std::unique_ptr<FakeControlPlane> fake_;
  PlainHttpTransport transport_{PlainHttpTransport::all_service_hosts_at({"127.0.0.1", 443})};
};

}  // namespace zq::testing
