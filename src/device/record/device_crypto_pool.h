// The crypto job pool of a device, looked up by the receive and TUN read paths that hand it
// batches and by the drain handler that runs them.
#pragma once

namespace zq::device {

class Device;
class CryptoPool;
struct WorkerContext;

// The device's crypto job pool: one per device, shared by its workers, made on first use and
// freed with the device. Null while the device has no crypto helpers (one worker, or no
// crypto eventfd): every worker then seals and opens its own messages.
CryptoPool* device_crypto_pool(Device& device);
// The same, looked up once per worker and kept in its context.
CryptoPool* worker_crypto_pool(WorkerContext& ctx);

}  // namespace zq::device
