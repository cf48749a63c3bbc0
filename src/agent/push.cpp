#include "agent/push.h"

#include <fmt/format.h>

#include <deque>
#include <mutex>
#include <utility>

#include "agent/agent_io.h"
#include "agent/log_targets.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/log.h"
#include "engine_host/driver.h"
#include "service/api_route.h"

namespace zq::agent {

namespace {

constexpr std::string_view kWssScheme = "wss://";

std::string_view session_host() { return service::service_host(service::HostRole::Sess).host; }

// The path of a "wss://" URL, from the first "/" after its host; none without one.
std::optional<std::string> wss_path(std::string_view url) {
  if (!url.starts_with(kWssScheme)) return std::nullopt;
  const std::string_view rest = url.substr(kWssScheme.size());
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  return std::string(rest.substr(slash));
}

}  // namespace

SocketSubmitter driver_submitter(engine_host::DriverHandle& handle) {
  SocketSubmitter s;
  s.fresh_id = [&handle] { return handle.next_request_id.fetch_add(1); };
  s.submit = [&handle](engine::EngineInput input) {
    engine_host::submit_driver_command(*handle.driver, std::move(input));
  };
  s.cancel = [&handle](uint64_t id) {
    engine_host::submit_cancel(*handle.driver, static_cast<int64_t>(id));
  };
  return s;
}

std::string session_socket_path(const service::ConnectResponse& answer) {
  // Only the path is taken: the channel carries the session's bearer token, which must reach
  // nobody but this build's own session host, whatever host the answer names.
  if (auto path = wss_path(answer.push.ws);
      path &&
      service::route_for_request(session_host(), "GET", *path) == service::route::kSessionSocket)
    return *path;
  return fmt::format(fmt::runtime(kSessionSocketPathPattern), answer.session);
}

void set_session_socket_target(SessionSocket& socket, const service::ConnectResponse& answer) {
  socket.target = session_socket_path(answer);
  socket.session_id = answer.session;
  socket.bearer = answer.session_secret;
}

void open_session_socket(const AgentIo& io, SessionSocket& socket,
                         const SocketSubmitter& submitter) {
  if (!socket.target || !socket.queue) return;
  service::ApiRequest request{"GET", std::string(session_host()), *socket.target, {}, {}};
  request.headers.emplace_back("Authorization", fmt::format("Bearer {}", socket.bearer.view()));
  const uint64_t id = submitter.fresh_id();
  std::optional<uint64_t> superseded;
  {
    std::lock_guard<std::mutex> lock(socket.queue->mu);
    if (socket.queue->active) superseded = socket.queue->request_id;
    socket.queue->active = true;
    socket.queue->request_id = id;
    socket.queue->events.clear();
  }
  // A reopen that finds the last request still live (a session applied while a reopen was
  // pending) ends it, so that the service never holds two sockets for one session.
  if (superseded) submitter.cancel(*superseded);
  submitter.submit(
      engine::input::Request{std::move(request), id, io.wall_ms() + kSessionSocketDeadlineMs});
}

void close_session_socket(SessionSocket& socket, const SocketSubmitter& submitter) {
  if (socket.queue) {
    bool was_active = false;
    uint64_t id = 0;
    {
      std::lock_guard<std::mutex> lock(socket.queue->mu);
      socket.queue->events.clear();
      was_active = socket.queue->active;
      id = socket.queue->request_id;
      socket.queue->active = false;
    }
    if (was_active) submitter.cancel(id);
  }
  socket.target.reset();
}

std::optional<service::ReasonCode> pushed_revocation(std::span<const uint8_t> frame) {
  const std::string_view text(reinterpret_cast<const char*>(frame.data()), frame.size());
  const auto parsed = json::parse(text);
  const auto member = [&](const char* key) -> const json::Json* {
    const auto it = parsed->find(key);
    return it == parsed->end() ? nullptr : &*it;
  };
  const json::Json* t = parsed && parsed->is_object() ? member("t") : nullptr;
  const json::Json* reason = parsed && parsed->is_object() ? member("reason") : nullptr;
  const json::Json* remaining = parsed && parsed->is_object() ? member("remaining") : nullptr;
  if (!parsed || !parsed->is_object() || (t && !t->is_string()) ||
      (reason && !reason->is_string()) || (remaining && !remaining->is_number())) {
    // A peer that keeps sending junk must not fill the log: one line, below the default level.
    ZQ_LOG(Debug, kPushTarget, "a pushed frame was ignored", {"bytes", frame.size()});
    return std::nullopt;
  }
  if (!t || t->get<std::string>() != "revoked") return std::nullopt;
  using service::ReasonCode;
  const std::string why = reason ? reason->get<std::string>() : std::string();
  if (why == "quota_exceeded") return ReasonCode::SessionQuotaExceeded;
  if (why == "billing_chargeback") return ReasonCode::SessionBillingChargeback;
  return ReasonCode::SessionRevoked;
}

}  // namespace zq::agent
