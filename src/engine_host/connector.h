// The engine host's connector: it turns a connect target into a connected TCP stream through the
// host resolver (system lane, DNS-over-HTTPS lanes, staggered dials) and keeps what the resolver
// learns per network. Stream threads call `connect`; the driver feeds events and snapshots.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/unique_fd.h"
#include "engine_host/resolve_spawn.h"
#include "engine_host/resolver.h"
#include "engine_host/wired_connector.h"

namespace zq::engine_host {

inline constexpr int64_t kWriteBudgetMs = 5'000;
inline constexpr int64_t kSendTimeoutCapMs = 250;
inline constexpr int kUserTimeoutMs = 20'000;

// A connected TCP socket as a byte stream. Socket time-outs are set only when they change.
class TcpConnectorStream final : public ConnectorStream {
 public:
  explicit TcpConnectorStream(UniqueFd socket, int64_t write_budget_ms = kWriteBudgetMs)
      : socket_(std::move(socket)), write_budget_ms_(write_budget_ms) {}

  // The time-out is raised to 1 ms when shorter.
  tl::expected<size_t, int> read(std::span<uint8_t> buffer, int timeout_ms) override;
  // Would-block, timed-out and interrupted writes are retried until the write budget has passed
  // without progress, which is TimedOut.
  tl::expected<void, IoError> write_all(std::span<const uint8_t> bytes) override;

  int fd() const { return socket_.get(); }

 private:
  UniqueFd socket_;
  int64_t write_budget_ms_;
  std::optional<int64_t> read_timeout_;
  std::optional<int64_t> write_timeout_;
};

class HostConnector final : public WiredConnector {
 public:
  HostConnector(std::shared_ptr<ResolverState> state, SpawnOptions options = {})
      : state_(std::move(state)), options_(std::move(options)) {}

  // A passed deadline gives 1 and a set cancel flag 9 before anything touches the network. An
  // IP literal is dialled as it is; a name is resolved from what the network learnt. The
  // socket gets TCP_NODELAY and TCP_USER_TIMEOUT (failures of either ignored).
  ConnectResult connect(const ConnectTarget& target, int64_t deadline_mono_ms,
                        const std::atomic<bool>& cancel) override;
  void on_host_event(const engine::HostEvent& event) override { state_->on_host_event(event); }
  void set_snapshot(ResolverSnapshot snapshot) override {
    state_->set_snapshot(std::move(snapshot));
  }
  void note_answer(std::string_view host, const SocketAddr& peer, bool worked) override {
    state_->note_answer(host, peer, worked);
  }

  ResolverState& state() { return *state_; }

 private:
  std::shared_ptr<ResolverState> state_;
  SpawnOptions options_;
};

}  // namespace zq::engine_host
