// What the rest of the program holds of a running tunnel device: the handle made by
// device_handle_new (TUN queue, event queues, UAPI socket, UDP listeners, worker threads), its
// close, and the small operations other subsystems call directly.
//
// The UAPI server lives in a library above this one; it serves connections through the
// UapiService interface defined here and handed over in the DeviceConfig. Without one the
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
#include "device/io/uapi_clients.h"
#include "device/runtime/device_error.h"
#include "device/runtime/device_io.h"
#include "device/runtime/event_poll.h"
#include "device/runtime/worker_loop.h"
#include "tunnel/tunnel.h"

namespace zq::device {

class Device;
class Peer;
struct ChainHop;

// The UAPI server, implemented by the layer above. Connections on the socket are read on the
// device's UAPI thread, never on a worker, so a slow or silent client cannot hold the data
// path: the device feeds each connection's bytes to a request of the service and asks for the
// reply only once the request needs no more input.
class UapiService {
 public:
  virtual ~UapiService() = default;
  virtual std::unique_ptr<UapiRequest> begin_request() = 0;
  // The reply to a request that needs no more input ("" sends nothing). Called on the UAPI
  // thread with no lock held: the service takes the device's read side through the gate
  // (ReadSide) while it reads or changes the device, and for a "set" the device exclusively
  // (Device::begin_exclusive / end_exclusive) only while the whole request is applied.
  virtual std::string answer(Device& device, UapiRequest& request) = 0;
  virtual UapiClientLimits client_limits() const { return {}; }
  // One request on an inherited stream that stays open between requests, on the worker that
  // holds the device's read side. Exit on a read failure (the device then stops); an end of
  // stream is answered with errno 5 and Continue.
  virtual LoopAction serve_stream(Device& device, WorkerContext& worker, int fd) = 0;
};

// Answers "get=1" with an empty dump and "errno=0", anything else with "errno=5".
std::shared_ptr<UapiService> minimal_uapi_service();

struct DeviceConfig {
  // Worker threads; worker n is started for every n below it.
  uint64_t threads = 1;
  // -1: none; otherwise an already connected UAPI stream served by the device, whose hang-up
  // stops it.
  int32_t api_fd = -1;
  // Peers get connected UDP sockets of their own.
  bool pinned_sockets = false;
  // Serve the UAPI: the socket (or api_fd), the one-second monitor and SIGINT/SIGTERM.
  bool serve_api = true;
  // The UAPI socket's directory ("<dir>/<iface>.sock").
  std::string socket_dir = "/var/run/quorvelle";
  // The UAPI server; null serves the minimal protocol above.
  std::shared_ptr<UapiService> uapi;
  // Called once during creation, after the device record and its shared event queue exist and
  // before the TUN reader, the listeners and the workers are set up: where the data path
  // installs its handlers and timers. A failure ends creation with that error.
  std::function<tl::expected<void, DeviceError>(Device&)> prepare;
};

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

// The current listen port (0 before the first bind), read through the gate.
uint16_t device_listen_port(Device& device);

// Publishes the multihop hop list and rebuilds the peer maps (an empty list is accepted).
void replace_shared_config(Device& device, std::vector<ChainHop> hops);

// The agent's per-turn road flag on every session peer that has roads.
void set_road_flag_all_peers(Device& device, bool flag, DeviceIo& io);

}  // namespace zq::device
