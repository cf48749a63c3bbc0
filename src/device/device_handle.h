// What the rest of the program holds of a running tunnel device: the handle made by
// device_handle_new (TUN queue, event queues, UAPI socket, UDP listeners, worker threads), its
// close, and the small operations other subsystems call directly.
//
// The UAPI server lives in a library above this one; it serves connections through the
// UapiService interface (record/device_config.h) handed over in the DeviceConfig. Without one the
// device answers "get=1" with an empty dump and every other request with "errno=5".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "base/clock.h"
#include "base/ip_address.h"
#include "base/socket_address.h"
#include "crypto/crypto.h"
#include "device/record/device_config.h"
#include "device/runtime/device_error.h"
#include "device/runtime/device_io.h"
#include "device/runtime/event_poll.h"
#include "device/runtime/worker_loop.h"
#include "tunnel/tunnel.h"

namespace zq::device {

class Device;
class Peer;
struct ChainHop;

// Answers "get=1" with an empty dump and "errno=0", anything else with "errno=5".
std::shared_ptr<UapiService> minimal_uapi_service();

class DeviceHandle {
 public:
  DeviceHandle() = default;
  DeviceHandle(std::shared_ptr<Device> device, std::vector<WorkerThread> threads);
  DeviceHandle(DeviceHandle&&) noexcept = default;
  DeviceHandle& operator=(DeviceHandle&& other) noexcept;
  ~DeviceHandle();  // closes the device; the threads are then released without joining

  const std::shared_ptr<Device>& device() const { return device_; }
  // The worker threads in worker order; a caller may take them out and join them.
  std::vector<WorkerThread>& threads() { return threads_; }
  // Joins every worker still held (they end once the device stops).
  void join();

 private:
  std::shared_ptr<Device> device_;
  std::vector<WorkerThread> threads_;
};

// Builds and starts the device: TUN queue `name` (a decimal number names an inherited
// descriptor), event queues, UAPI socket, UDP listeners, workers. Logs "Device started".
tl::expected<DeviceHandle, DeviceError> device_handle_new(const std::string& name,
                                                          DeviceConfig config);

// Stops the workers (without waiting for them), closes the UDP sockets and removes the socket
// file. Logs "Device closing" and "Device closed". Closing again is harmless. Must not be called
// from a worker that holds the read side.
void device_handle_close(DeviceHandle& handle);
void device_close(Device& device);

// Whether the device has been told to stop (SIGINT or SIGTERM, its socket file removed, a close):
// start-up steps still running on the caller's side stop at the next check.
bool device_stopping(const Device& device);

// Publishes the multihop hop list and rebuilds the peer maps (an empty list is accepted).
void replace_shared_config(Device& device, std::vector<ChainHop> hops);

// The agent's per-turn road flag on every session peer that has roads.
void set_road_flag_all_peers(Device& device, bool flag, DeviceIo& io);

}  // namespace zq::device
