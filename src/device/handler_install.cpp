#include "device/handler_install.h"

#include <unistd.h>

#include <memory>
#include <mutex>
#include <vector>

#include "device/datapath/receive_pipeline.h"
#include "device/datapath/tun_read_path.h"
#include "device/device.h"
#include "device/device_tick.h"
#include "device/exit_ledger_tick.h"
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
}

tl::expected<void, DeviceError> start_tick(Device& d) {
  if (!d.queues.shared.poll) return {};
  if (auto t = d.queues.shared.poll->new_timer(handle_exit_ledger_tick, kExitLedgerPeriod); !t)
    return tl::unexpected(t.error());
  auto t = d.queues.shared.poll->new_timer(handle_device_tick, kTickPeriod);
  if (!t) return tl::unexpected(t.error());
  return {};
}

}  // namespace

CryptoPool* device_crypto_pool(Device& d) {
  if (!d.datapath.crypto_fd) return nullptr;
  std::call_once(d.datapath.crypto_pool_once, [&d] {
    CryptoPool::Wake wake;
    wake.idle_workers = &d.datapath.idle_workers;
    wake.fd = d.datapath.crypto_fd.get();
    wake.signalled = &d.datapath.crypto_signalled;
    d.datapath.crypto_pool = std::make_unique<CryptoPool>(wake);
  });
  return d.datapath.crypto_pool.get();
}

namespace {
struct WorkerPool {
  bool looked_up = false;
  CryptoPool* pool = nullptr;
};
}  // namespace

CryptoPool* worker_crypto_pool(WorkerContext& ctx) {
  auto& w = ctx.state<WorkerPool>();
  if (!w.looked_up && ctx.device) {
    w.pool = device_crypto_pool(*ctx.device);
    w.looked_up = true;
  }
  return w.pool;
}

LoopAction handle_crypto_drain(WorkerContext& ctx) {
  if (!ctx.device) return LoopAction::Continue;
  Device& d = *ctx.device;
  if (!d.datapath.crypto_fd) return LoopAction::Continue;
  if (ctx.receive_backlog) return LoopAction::Continue;
  uint64_t v = 0;
  // Consume the wake-up; nothing to do when another worker consumed it first.
  if (::read(d.datapath.crypto_fd.get(), &v, sizeof v) < 0) {
  }
  d.datapath.crypto_signalled.store(false, std::memory_order_release);
  if (CryptoPool* pool = worker_crypto_pool(ctx)) pool->drain(std::chrono::microseconds(500), &ctx);
  return LoopAction::Continue;
}

tl::expected<void, DeviceError> install_data_path(Device& d) {
  set_handlers(d);
  return start_tick(d);
}

}  // namespace zq::device
