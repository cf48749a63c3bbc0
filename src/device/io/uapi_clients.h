// The UAPI clients of a running device, served on a thread of their own ("quor-uapi") so that
// the time a client takes never holds a data-plane worker. A worker only accepts a connection
// and hands it over; this thread reads every connection without blocking, feeds what arrives
// to the connection's request, asks for the reply once the request needs no more input, and
// writes the reply without blocking either. Only answering touches the device (the caller's
// answer function takes the device's read side, and a "set" the write gate for its applying).
//
// Bounds, per connection: `read_wait` for the next bytes and `total_time` for the whole
// request (a silent or trickling client is then answered as a broken request), the same two for
// the reply (a client that does not read is closed), and at most kMaxClients open at once (a
// new client closes the oldest one still being read).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tl/expected.hpp>
#include <vector>

#include "base/unique_fd.h"
#include "device/runtime/device_error.h"

namespace zq::device {

// One request as the UAPI server reads it: fed the bytes of a connection as they arrive.
class UapiRequest {
 public:
  virtual ~UapiRequest() = default;
  // Takes the next bytes; true once the request needs no more input (whole, broken or unknown).
  virtual bool feed(std::string_view bytes) = 0;
  // No more input comes: `at_end` when the client ended its side, false when reading failed,
  // timed out or went past a cap.
  virtual void end(bool at_end) = 0;
};

// How long a UAPI client may take to send its request and to read the reply, and how much of
// what it sends after the request is read away before the close.
struct UapiClientLimits {
  std::chrono::milliseconds read_wait{2000};   // longest wait for the next bytes either way
  std::chrono::milliseconds total_time{5000};  // longest time for the request, then the reply
  size_t max_drain_bytes = 64u << 10;
};

class UapiClients {
 public:
  static constexpr size_t kMaxClients = 64;

  using BeginRequest = std::function<std::unique_ptr<UapiRequest>()>;
  // The reply to a request that needs no more input; "" sends nothing.
  using Answer = std::function<std::string(UapiRequest&)>;

  // Made stopped; nothing runs until start.
  UapiClients(BeginRequest begin, Answer answer, UapiClientLimits limits = {});
  ~UapiClients();  // stops
  UapiClients(const UapiClients&) = delete;
  UapiClients& operator=(const UapiClients&) = delete;

  tl::expected<void, DeviceError> start();
  // Takes an accepted connection over (closed at once when the thread does not run). Called
  // from any thread.
  void add(UniqueFd connection);
  // Ends the thread and closes every connection it held. Never from the thread itself.
  void stop();

 private:
  struct Client;
  void run();
  void take_new_clients();
  void on_event(Client& c, uint32_t events);
  void read_some(Client& c);
  void respond(Client& c);
  void write_some(Client& c);
  void finish(Client& c);
  void expire(Client& c);
  void drop(int fd);
  int next_timeout_ms() const;

  BeginRequest begin_;
  Answer answer_;
  const UapiClientLimits limits_;
  UniqueFd epoll_fd_;
  UniqueFd wake_fd_;
  std::thread thread_;
  bool running_ = false;  // changed only by start and stop

  std::mutex incoming_mu_;
  std::vector<UniqueFd> incoming_;
  bool stopping_ = false;   // under incoming_mu_
  bool accepting_ = false;  // under incoming_mu_

  std::vector<std::unique_ptr<Client>> clients_;  // the thread's own, in arrival order
};

}  // namespace zq::device
