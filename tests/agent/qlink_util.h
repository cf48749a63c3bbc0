// A real carrier runtime on an in-process device (no TUN, no sockets of its own) whose one peer
// is the hop's exit, for tests of what the agent does while a runtime runs.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/json.h"
#include "carrier/qlink_runtime.h"
#include "device/peer_table.h"
#include "device/record/device.h"
#include "device/runtime/device_io.h"
#include "support/loopback.h"

namespace zq::agent::test {

// The device's key is seed 1, its exit peer's seed 2.
inline std::shared_ptr<device::Device> device_with_exit_peer() {
  auto owner = std::make_shared<device::Device>("zqagq0", device::DeviceConfig{});
  EXPECT_TRUE(set_identity_key(*owner, device::Identity::Session, zq::testing::private_key(1),
                               BootTime::now()));
  device::PeerSection s;
  s.public_key = zq::testing::public_key(2);
  EXPECT_EQ(update_peer(*owner, s, BootTime::now(), WallTime::now()), device::kPeerOk);
  return owner;
}

inline std::string exit_key_b64() {
  const auto k = zq::testing::public_key(2);
  return base64_encode(std::vector<uint8_t>(k.begin(), k.end()));
}

// A hop with one udp road to a loopback address nobody answers.
inline json::Json loopback_hop() {
  return *json::parse(R"({"pubkey":")" + exit_key_b64() +
                      R"(","endpoints":[{"kind":"udp","addr":"127.0.0.1:9"}]})");
}

inline std::optional<carrier::QlinkRuntime> stand_in_runtime(
    const std::shared_ptr<device::Device>& device) {
  carrier::QlinkOptions o;
  o.device = device;
  o.io = &device::kernel_io();
  auto r = carrier::start_qlink_runtime(loopback_hop(), {}, unix_now_secs(), std::move(o), {});
  if (!r) {
    ADD_FAILURE() << carrier::qlink_start_error_debug(r.error());
    return std::nullopt;
  }
  return std::move(*r);
}

}  // namespace zq::agent::test
