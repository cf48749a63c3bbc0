// The UAPI clients of a running device, served on a thread of their own ("quor-uapi") so that
// the time a client takes never holds a data-plane worker. A worker only accepts a connection
// and hands it over; this thread reads every connection without blocking, feeds what arrives
// to the connection's request, asks for the reply once the request needs no more input, and
// writes the reply without blocking either (base/local_server.h is the loop). Only answering
// touches the device (the caller's answer function takes the device's read side, and a "set"
// the write gate for its applying).
//
// Bounds, per connection: `read_wait` for the next bytes and `total_time` for the whole
// request (a silent or trickling client is then answered as a broken request), the same two for
// the reply (a client that does not read is closed), and at most kMaxClients open at once (a
// new client closes the oldest one still being read).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <tl/expected.hpp>

#include "base/local_server.h"
#include "base/unique_fd.h"
#include "device/runtime/device_error.h"

namespace zq::device {

// One request as the UAPI server reads it: fed the bytes of a connection as they arrive.
using UapiRequest = LocalRequest;

// How long a UAPI client may take to send its request and to read the reply, and how much of
// what it sends after the request is read away before the close.
using UapiClientLimits = LocalClientLimits;

class UapiClients {
 public:
  static constexpr size_t kMaxClients = 64;

  using BeginRequest = std::function<std::unique_ptr<UapiRequest>()>;
  // The reply to a request that needs no more input; "" sends nothing.
  using Answer = std::function<std::string(UapiRequest&)>;

  // Made stopped; nothing runs until start.
  UapiClients(BeginRequest begin, Answer answer, UapiClientLimits limits = {});
  UapiClients(const UapiClients&) = delete;
  UapiClients& operator=(const UapiClients&) = delete;

  tl::expected<void, DeviceError> start();
  // Takes an accepted connection over (closed at once when the thread does not run). Called
  // from any thread.
  void add(UniqueFd connection);
  // Ends the thread and closes every connection it held. Never from the thread itself.
  void stop() { server_.stop(); }

 private:
  LocalServer server_;
  LocalServer::ServiceId service_;
};

}  // namespace zq::device
