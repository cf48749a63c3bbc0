// What a device is made with: its settings and the UAPI server that the layer above gives it.
// The device record keeps its copy; the handle's creation reads it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tl/expected.hpp>

#include "device/io/uapi_clients.h"
#include "device/runtime/device_error.h"
#include "device/runtime/event_poll.h"
#include "device/runtime/worker_loop.h"

namespace zq::device {

class Device;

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
  // The UAPI server; null serves the minimal protocol (minimal_uapi_service).
  std::shared_ptr<UapiService> uapi;
  // Called once during creation, after the device record and its shared event queue exist and
  // before the TUN reader, the listeners and the workers are set up: where the data path
  // installs its handlers and timers. A failure ends creation with that error.
  std::function<tl::expected<void, DeviceError>(Device&)> prepare;
};

}  // namespace zq::device
