// What a started stream road dials and resolves through, and how it says it is ready:
//   - the connector: the host's TCP-connect hook behind the road's closed flag, raced as one
//     background attempt with the whole time-out ("quor-qlink-syn") beside attempts of at most
//     500 ms on the calling thread, so that one unanswered address cannot hold the road back;
//   - the cdn resolver: the host's resolve hook, falling back to the last good addresses of the
//     (host, port) when the name stops resolving;
//   - the ready notifier: posts RoadReady for its road on the runtime's channel.
// All three are called from the shim's threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "base/io_error.h"
#include "base/named_thread.h"
#include "base/socket_address.h"
#include "base/unique_fd.h"
#include "carrier/command_channel.h"
#include "carrier/host_hooks.h"
#include "carrier/road_opener.h"

namespace zq::carrier {

inline constexpr size_t kSynStackBytes = 65'536;
inline constexpr std::chrono::milliseconds kConnectSlice{500};

// How long the connector waits after a failed attempt of `kind` that took `took`: 50 ms for
// errors the network answers at once (no route, no permission, no address), 500 ms for the rest,
// less the attempt's own time, never below zero and never past `left`.
std::chrono::milliseconds connect_pause(IoErrorKind kind, std::chrono::milliseconds took,
                                        std::chrono::milliseconds left);

class RoadConnector {
 public:
  RoadConnector(TcpConnectHook hook, std::shared_ptr<std::atomic<bool>> closed,
                ThreadSpawner spawn = spawn_named_thread)
      : hook_(std::move(hook)), closed_(std::move(closed)), spawn_(std::move(spawn)) {}

  tl::expected<UniqueFd, IoError> operator()(const std::vector<SocketAddr>& candidates,
                                             std::chrono::milliseconds timeout) const;

 private:
  TcpConnectHook hook_;
  std::shared_ptr<std::atomic<bool>> closed_;
  ThreadSpawner spawn_;
};

class CdnResolver {
 public:
  CdnResolver(ResolveHook hook, std::shared_ptr<CdnAddressCache> cache, std::string host,
              uint16_t port)
      : hook_(std::move(hook)), cache_(std::move(cache)), host_(std::move(host)), port_(port) {}

  tl::expected<std::vector<SocketAddr>, IoError> operator()() const;

 private:
  ResolveHook hook_;
  std::shared_ptr<CdnAddressCache> cache_;
  std::string host_;
  uint16_t port_;
};

class ReadyNotifier {
 public:
  ReadyNotifier(CommandSender sender, uint64_t road_id)
      : state_(std::make_shared<State>(std::move(sender))), road_id_(road_id) {}
  void operator()() const {
    std::lock_guard g(state_->mu);
    (void)state_->sender.send(RoadReady{road_id_});
  }

 private:
  struct State {
    explicit State(CommandSender s) : sender(std::move(s)) {}
    std::mutex mu;
    CommandSender sender;
  };
  std::shared_ptr<State> state_;
  uint64_t road_id_;
};

}  // namespace zq::carrier
