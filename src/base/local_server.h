// A server for local sockets on one thread of its own: every connection is read and written
// without blocking from one epoll loop, so a client that is slow, silent or gone holds a
// bounded slot and never a thread. Several kinds of connection (each a `LocalService`: how to
// admit it, how to read its request, how to answer it, its bounds) share the one loop; a
// service's connections come from a listener the loop accepts on, or are handed over by
// another thread that accepted them (`add`).
//
// A connection lives through four phases: admitted at accept (a refused one is closed, or
// answered without being read, before anything else happens), reading (its request is fed the
// bytes as they arrive until it needs no more), answering (the service's answer may be "not
// yet": the loop asks again when `poke` is called or when the time the answer named has come)
// and writing (the reply goes out as the client takes it, then the connection is closed).
//
// Bounds, per connection: `read_wait` for the next bytes and `total_time` for the whole request
// (a silent or trickling client is then ended as a broken request and answered as such), the
// same two for the reply (a client that does not read is closed). Per service: at most
// `max_clients` open at once and `max_per_peer` from one peer.
//
// Threads: the loop's thread runs every service callback; `add_service`, `listen`, `add`,
// `poke` and `stop` may be called from any other thread. The callbacks must not block.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tl/expected.hpp>
#include <vector>

#include "base/unique_fd.h"

namespace zq {

// One request as the server reads it: fed the bytes of a connection as they arrive.
class LocalRequest {
 public:
  virtual ~LocalRequest() = default;
  // Takes the next bytes; true once the request needs no more input (whole, broken or unknown).
  virtual bool feed(std::string_view bytes) = 0;
  // No more input comes: `at_end` when the client ended its side, false when reading failed,
  // timed out or went past a cap.
  virtual void end(bool at_end) = 0;
  // The reply was written whole (true), or the client went away or stopped taking it (false).
  virtual void sent(bool whole) { (void)whole; }
};

// What a service's answer gives: the reply ("" sends nothing), or not yet.
struct LocalAnswer {
  using Clock = std::chrono::steady_clock;
  std::optional<std::string> reply;
  Clock::time_point again_at{};  // without a reply: when to ask again at the latest

  static LocalAnswer now(std::string reply) { return {std::move(reply), {}}; }
  static LocalAnswer later(Clock::time_point again_at) { return {std::nullopt, again_at}; }
};

// How long a client may take to send its request and to read the reply, and how much of what
// it sends after the request is read away before the close.
struct LocalClientLimits {
  std::chrono::milliseconds read_wait{2000};   // longest wait for the next bytes either way
  std::chrono::milliseconds total_time{5000};  // longest time for the request, then the reply
  size_t max_drain_bytes = 64u << 10;
};

// The judgement of a connection at accept, before anything is read from it.
struct LocalAdmission {
  enum class Kind : uint8_t { Serve, Answer, Close };
  Kind kind = Kind::Serve;
  std::string reply;  // Answer: written at once, without reading the request
  std::string peer;   // the peer's key for `max_per_peer`; "" counts against no peer share

  static LocalAdmission serve(std::string peer = "") { return {Kind::Serve, "", std::move(peer)}; }
  static LocalAdmission answer(std::string reply) { return {Kind::Answer, std::move(reply), ""}; }
  static LocalAdmission close() { return {Kind::Close, "", ""}; }
};

struct LocalService {
  // The peer of an accepted connection; none: every connection is served and counted as "".
  std::function<LocalAdmission(int fd, const sockaddr_storage& peer)> admit;
  std::function<std::unique_ptr<LocalRequest>()> begin;
  std::function<LocalAnswer(LocalRequest&)> answer;
  LocalClientLimits limits;
  size_t max_clients = 64;
  size_t max_per_peer = 0;  // 0: no share per peer
  // A connection past `max_clients`: with no refusal text, the oldest one still being read of
  // the peer that holds the most gives way (a crowd that never finishes must not lock out the
  // one that would); with one, the new connection gets that text, unread, and is closed.
  std::optional<std::string> refuse_when_full;
};

class LocalServer {
 public:
  using ServiceId = size_t;

  // Made stopped; nothing runs until start. The thread carries `thread_name`; its own failures
  // are logged under `log_target`.
  LocalServer(std::string thread_name, std::string log_target);
  ~LocalServer();  // stops
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // Any thread, before or after start.
  ServiceId add_service(LocalService service);
  // Accepts on `listener` (made non-blocking here) for the service, from the loop's thread.
  void listen(ServiceId service, UniqueFd listener);

  // The errno of what failed.
  tl::expected<void, int> start();
  // Takes an accepted connection over (closed at once when the thread does not run), judged by
  // the service's `admit` like an accepted one. Any thread.
  void add(ServiceId service, UniqueFd connection);
  // Asks every answer that was not ready yet again. Any thread.
  void poke();
  // Ends the thread and closes every connection and listener it held. Never from the thread.
  void stop();

  bool running() const { return running_; }
  // Connections open now, over every service (the loop's figure, read from any thread).
  size_t open_connections() const { return open_.load(); }

 private:
  struct Service;
  struct Client;
  struct Listener;
  struct Incoming {
    ServiceId service;
    UniqueFd fd;
    bool listener;
  };
  void run();
  void wake();
  void take_incoming();
  void accept_on(Listener& l);
  void admit_client(const std::shared_ptr<Service>& s, UniqueFd fd, const sockaddr_storage& peer);
  bool make_room(const std::shared_ptr<Service>& s, UniqueFd& fd);
  void on_event(Client& c, uint32_t events);
  void read_some(Client& c);
  void respond(Client& c);
  void ask(Client& c);
  void write_some(Client& c);
  void finish(Client& c, bool whole);
  void expire(Client& c);
  void close_client(Client& c);
  void watch(Client& c, uint32_t events);
  int next_timeout_ms() const;

  const std::string thread_name_;
  const std::string log_target_;
  UniqueFd epoll_fd_;
  UniqueFd wake_fd_;
  std::thread thread_;
  bool running_ = false;  // changed only by start and stop
  std::atomic<size_t> open_{0};

  std::mutex incoming_mu_;
  std::vector<std::shared_ptr<Service>> services_;  // under incoming_mu_
  std::vector<Incoming> incoming_;                  // under incoming_mu_
  bool stopping_ = false;                           // under incoming_mu_
  bool accepting_ = false;                          // under incoming_mu_
  bool poked_ = false;                              // under incoming_mu_

  // The thread's own.
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::vector<std::unique_ptr<Client>> clients_;  // in arrival order
};

}  // namespace zq
