#include "device/record/device_hooks.h"

#include "device/peers/endpoint.h"
#include "device/record/device.h"
#include "device/runtime/worker_loop.h"

namespace zq::device {

EventHandler flow_read_handler(const DeviceHooks& hooks,
                               std::shared_ptr<PinnedHandlerState> state) {
  if (hooks.pinned_read_handler) return hooks.pinned_read_handler(std::move(state));
  // Read and dropped, so that a level-triggered registration does not spin.
  return [state = std::move(state)](WorkerContext& ctx) {
    return drop_socket_datagrams(ctx, state->socket->fd());
  };
}

}  // namespace zq::device
