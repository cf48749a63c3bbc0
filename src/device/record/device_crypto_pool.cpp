/*
 * Creates a device's crypto pool on first use and hands it out. device_crypto_pool builds it from
 * the device's wake fields; worker_crypto_pool keeps the pointer in each worker's context.
 */
#include "device/record/device_crypto_pool.h"

#include <memory>
#include <mutex>

#include "device/record/device.h"
#include "device/runtime/crypto_pool.h"
#include "device/runtime/worker_loop.h"

namespace zq::device {

CryptoPool* device_crypto_pool(Device& d) {
  if (!d.datapath.crypto_fd) return nullptr;
  // Because crypto_fd is checked first, a device without the eventfd never gets a pool. call_once
  // builds the pool only once, even when several workers ask at the same time.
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
  // looked_up stays false while the context has no device, so the lookup is tried again later. A
  // null pool, once found, is kept.
  if (!w.looked_up && ctx.device) {
    w.pool = device_crypto_pool(*ctx.device);
    w.looked_up = true;
  }
  return w.pool;
}

}  // namespace zq::device
