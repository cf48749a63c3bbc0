// The carrier shim: one stream road made to look like a UDP path to the device. It owns a UDP
// socket on a loopback address, connected to the device's loopback address, carries every
// datagram the device sends it over the active WebSocket leg and hands every message a leg
// receives back to the device as a datagram.
//
// One controller thread, "quor-carrier-ctl", owns the shim's state: it polls its commands and
// the dial results before each read of the socket (at most 100 ms, so the leg planner ticks at
// least that often), runs the planner and carries out its actions. Dials run on unnamed threads
// of their own, and every open leg on an unnamed pump thread. The owner holds the shim's handle;
// closing it ends the controller, which resets every open leg.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <tl/expected.hpp>

#include "base/io_error.h"
#include "base/named_thread.h"
#include "base/socket_address.h"
#include "carrier/command_channel.h"
#include "carrier/leg_dialer.h"
#include "carrier/leg_planner.h"
#include "carrier/leg_pump.h"
#include "carrier/shim_params.h"

namespace zq::carrier {

enum class ShimCommand : uint8_t { Start = 0, Path = 1, Reset = 2 };

inline constexpr size_t kShimMaxDatagram = 2'048;
inline constexpr size_t kShimHoldQueue = 32;
inline constexpr uint32_t kShimTickMs = 100;

// What the controller, the pumps and the handle share.
struct ShimShared {
  mutable std::mutex status_mu;
  ShimStatus status = ShimStatus::Idle;
  SocketAddr local_addr;
  std::shared_ptr<SharedTunnelAddr> tunnel = std::make_shared<SharedTunnelAddr>();
  mutable std::mutex failure_mu;
  std::optional<std::pair<uint8_t, IoErrorKind>> last_failure;
  mutable std::mutex peer_mu;
  std::optional<SocketAddr> peer_addr;
  std::atomic<bool> running{true};
  std::mutex command_mu;
  std::deque<ShimCommand> commands;
  std::mutex dial_mu;
  // Each result with the token of the dial that made it: a Reset starts the planner's sequence
  // numbers again, so a number alone could match a later dial's slot.
  std::deque<std::pair<uint64_t, DialResult>> dial_results;

  void post(ShimCommand c) {
    std::lock_guard g(command_mu);
    commands.push_back(c);
  }
};

// The shim's handle, as the road's handle (open_road.h) wraps it. Its status is the planner's
// ShimStatus byte (Idle 0, Wanted 1, Connected 2, Failed 3), and 3 once closed.
class ShimHandle final : public RoadHandle {
 public:
  ShimHandle(std::shared_ptr<ShimShared> shared, NamedThread controller)
      : shared_(std::move(shared)), controller_(std::move(controller)) {}
  ~ShimHandle() override { close(); }
  uint8_t status() const override;
  SocketAddr loopback_addr() const override { return shared_->local_addr; }
  void start() override { shared_->post(ShimCommand::Start); }
  std::optional<SocketAddr> tunnel_addr() const override { return shared_->tunnel->get(); }
  std::optional<std::pair<uint8_t, IoErrorKind>> failure() const override;
  uint8_t peer_family() const override;
  // Ends the controller (within its 100 ms read) and waits for it; it resets every open leg.
  void close() override;
  void post(ShimCommand c) { shared_->post(c); }

 private:
  std::shared_ptr<ShimShared> shared_;
  NamedThread controller_;
};

// InvalidInput "carrier shim listen address must be loopback" or "carrier shim: quantum's
// address must be loopback"; a bind or connect error unchanged; Other "spawning the carrier shim
// controller thread".
tl::expected<std::unique_ptr<ShimHandle>, IoError> start_carrier_shim(ShimParams params);

}  // namespace zq::carrier
