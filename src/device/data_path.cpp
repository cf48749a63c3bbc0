/*
 * Sets the device's UDP and tun read callbacks to forward to the listener and interface read
 * handlers, then, if the device has a shared poller, registers a periodic tick timer of
 * kTickPeriod.
 */
#include "device/data_path.h"

#include "device/device.h"
#include "device/device_tick.h"
#include "device/tun_read_path.h"
#include "device/udp_receive_path.h"

namespace zq::device {

namespace {

void set_handlers(Device& d) {
  d.udp_read = [](WorkerContext& ctx, UdpReader& reader) {
    return handle_listener_readable(ctx, reader);
  };
  d.tun_read = [](WorkerContext& ctx, TunQueue& queue) { return handle_iface_read(ctx, queue); };
}

tl::expected<void, DeviceError> start_tick(Device& d) {
  // With no shared poller, no tick timer is registered and installation still succeeds.
  if (!d.queues.shared.poll) return {};
  auto t = d.queues.shared.poll->new_timer(handle_device_tick, kTickPeriod);
  // A failure to create the timer is returned as the device error.
  if (!t) return tl::unexpected(t.error());
  return {};
}

}  // namespace

tl::expected<void, DeviceError> install_data_path(Device& d) {
  set_handlers(d);
  return start_tick(d);
}

}  // namespace zq::device
