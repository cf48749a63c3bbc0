#include "device/record/device_hooks.h"

#include <sys/socket.h>

#include "device/peers/endpoint.h"
#include "device/runtime/worker_loop.h"

namespace zq::device {

EventHandler flow_read_handler(const DeviceHooks& hooks,
                               std::shared_ptr<PinnedHandlerState> state) {
  if (hooks.pinned_read_handler) return hooks.pinned_read_handler(std::move(state));
  // Read and dropped, so that a level-triggered registration does not spin.
  return [state = std::move(state)](WorkerContext& ctx) {
    for (int i = 0; i < 100; ++i) {
      if (::recv(state->socket->fd(), ctx.receive_buffer.data(), ctx.receive_buffer.size(),
                 MSG_DONTWAIT) < 0)
        break;
    }
    return LoopAction::Continue;
  };
}

}  // namespace zq::device
