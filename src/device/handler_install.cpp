/*
 * Wires the device's handlers and timers. install_data_path first stores the UDP and TUN read
 * lambdas and the upward hooks in the device record. It then registers two timers on the shared
 * event queue, the exit ledger tick first and the device tick second. A device without a shared
 * poll gets the handlers but no timers. handle_crypto_drain is a separate handler for the crypto
 * eventfd.
 */
#include "device/handler_install.h"

#include <unistd.h>

#include <memory>
#include <mutex>
#include <vector>

#include "device/datapath/pinned_socket.h"
#include "device/datapath/receive_pipeline.h"
#include "device/datapath/send_path.h"
#include "device/datapath/tun_read_path.h"
#include "device/device_tick.h"
#include "device/exit_ledger_tick.h"
#include "device/record/device.h"
#include "device/record/device_crypto_pool.h"
#include "device/roads/peer_roads.h"
#include "device/runtime/crypto_pool.h"

namespace zq::device {

namespace {

void set_handlers(Device& d) {
  d.datapath.udp_read = [](WorkerContext& ctx, UdpReader& reader) {
    return handle_listener_readable(ctx, reader);
  };
  d.datapath.tun_read = [](WorkerContext& ctx, TunQueue& queue) {
    return handle_iface_read(ctx, queue);
  };
  install_device_hooks(d);
}

tl::expected<void, DeviceError> start_tick(Device& d) {
  // With no shared poll this is a success, and neither timer exists.
  if (!d.queues.shared.poll) return {};
  // If the ledger timer fails, its error is returned and the device tick is never registered.
  if (auto t = d.queues.shared.poll->new_timer(handle_exit_ledger_tick, kExitLedgerPeriod); !t)
    return tl::unexpected(t.error());
  auto t = d.queues.shared.poll->new_timer(handle_device_tick, kTickPeriod);
  if (!t) return tl::unexpected(t.error());
  return {};
}

}  // namespace

void install_device_hooks(Device& d) {
  d.hooks.pinned_read_handler = pinned_read_handler;
  d.hooks.send_to_peer = [](Device& device, Peer& peer, std::span<const uint8_t> datagram,
                            DeviceIo& io) {
    // Every datagram sent through this hook is classed as Other.
    send_to_peer(device, peer, datagram, DatagramClass::Other, io);
  };
  d.hooks.current_road_is_carrier = current_road_is_carrier;
}

LoopAction handle_crypto_drain(WorkerContext& ctx) {
  if (!ctx.device) return LoopAction::Continue;
  Device& d = *ctx.device;
  if (!d.datapath.crypto_fd) return LoopAction::Continue;
  // A worker with a receive backlog leaves the wake-up unread and the signalled flag set, so the
  // drain can run later.
  if (ctx.receive_backlog) return LoopAction::Continue;
  uint64_t v = 0;
  // Consume the wake-up; nothing to do when another worker consumed it first.
  if (::read(d.datapath.crypto_fd.get(), &v, sizeof v) < 0) {
  }
  // The flag is cleared only after the read, so a signal raised after this point can set it again
  // and wake a worker.
  d.datapath.crypto_signalled.store(false, std::memory_order_release);
  // A worker without a crypto pool only consumes the wake-up.
  if (CryptoPool* pool = worker_crypto_pool(ctx)) pool->drain(std::chrono::microseconds(500), &ctx);
  return LoopAction::Continue;
}

tl::expected<void, DeviceError> install_data_path(Device& d) {
  set_handlers(d);
  return start_tick(d);
}

}  // namespace zq::device
