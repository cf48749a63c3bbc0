// The StreamSend and StreamEvent inputs: bytes for an upgraded socket, and the host's news about
// every engine stream.
#include <algorithm>
#include <array>

#include "base/socket_address.h"
#include "engine/engine_internal.h"
#include "service/api_answers.h"
#include "service/api_route.h"
#include "service/catalog_lookup.h"

namespace zq::engine {
namespace {

// The idle pool holds at most four connections; the oldest is closed first.
constexpr size_t kMaxIdle = 4;
constexpr std::string_view kDefaultCountry = "";  // unknown

bool is_socket_route(uint8_t route) {
  return route == service::route::kSessionSocket || route == service::route::kSyncSocket;
}

void stream_closed(EngineState& s, uint64_t request_id) {
  s.actions.emplace_back(EngineEvent{event::StreamClosed{request_id, 10}});
}

// Only data and close events matter for a socket. A close removes the socket before StreamClosed
// is emitted; other events are ignored.
void on_socket_event(EngineState& s, std::map<uint64_t, EngineSocket>::iterator sock,
                     StreamEventBody& ev) {
  if (auto* d = std::get_if<stream::Data>(&ev)) {
    s.actions.emplace_back(
        EngineEvent{event::StreamData{sock->second.request_id, std::move(d->bytes)}});
  } else if (std::holds_alternative<stream::Closed>(ev)) {
    const uint64_t request_id = sock->second.request_id;
    s.sockets.erase(sock);
    stream_closed(s, request_id);
  }
}

// Accepts a peer with or without a port, trying the socket address form first.
std::optional<IpAddress> peer_ip(std::string_view text) {
  if (auto sa = SocketAddr::parse(text)) return sa->ip();
  return IpAddress::parse(text);
}

// Keeps the answering connection for the next request to the same host on the same road.
void keep_connection(EngineState& s, uint64_t stream_id, bool trusted,
                     const service::ApiResponse& answer, EngineTime now) {
  std::optional<PoolKey> key;
  std::optional<std::string> answered;  // the country a probe's answer named
  bool probe = false;
  // A dispatched request gives a pool key only when it was sent with a road choice. Otherwise the
  // stream may belong to a remembered probe, which is taken out of the list and whose answer's
  // country is parsed.
  if (PendingRequest* p = dispatched_on(s, stream_id)) {
    if (p->choice) key = PoolKey{p->request.host, p->choice->plan, p->dispatch_generation};
  } else {
    const auto it =
        std::find_if(s.remembered_probes.begin(), s.remembered_probes.end(),
                     [&](const RememberedProbe& r) { return r.stream_id == stream_id; });
    if (it != s.remembered_probes.end()) {
      key = take_remembered_probe(s, static_cast<size_t>(it - s.remembered_probes.begin()))->key;
      probe = true;
      answered = service::parse_ok_cc(answer.body);
    }
  }
  // The host keeps only a connection it was asked to keep.
  if (!key || !trusted || !capability_accepts(s, *key, probe, answered))
    return close_stream_action(s, stream_id);
  // The country comes from the probe's answer first, then from the session road, and is otherwise
  // left unknown.
  std::string country = std::string(kDefaultCountry);
  if (answered) {
    country = *answered;
  } else if (const SessionRoad* road = session_road(s); road && road->country) {
    country = *road->country;
  }

  std::vector<uint64_t> closing;
  // A newer connection replaces any idle one with the same key, so each key has at most one idle
  // connection.
  std::erase_if(s.idle_pool, [&](const IdleConnection& c) {
    if (!(c.key == *key)) return false;
    closing.push_back(c.stream_id);
    return true;
  });
  s.idle_pool.push_back(IdleConnection{*key, stream_id, now, std::move(country)});
  while (s.idle_pool.size() > kMaxIdle) {
    closing.push_back(s.idle_pool.front().stream_id);
    s.idle_pool.erase(s.idle_pool.begin());
  }
  // Closing happens after the pool has been edited, in the order collected.
  for (uint64_t id : closing) close_stream_action(s, id);
}

void on_response(EngineState& s, uint64_t stream_id, const HostStream& hs,
                 service::ApiResponse answer, EngineTime now) {
  const uint8_t route = hs.route;
  // A 101 on a socket route becomes a socket bound to the request and the current network
  // generation. Without a dispatched request, the stream is closed instead.
  if (is_socket_route(route) && answer.status == 101) {
    if (PendingRequest* p = dispatched_on(s, stream_id))
      s.sockets[stream_id] = EngineSocket{p->id, s.network_generation, route};
    else
      close_stream_action(s, stream_id);
  }
  const bool service_error = service::has_error_word(answer.status, answer.body);
  // Answers below 400, or error answers the service itself gave, leave the connection reusable;
  // socket routes never go to the pool.
  if ((answer.status < 400 || service_error) && !is_socket_route(route))
    keep_connection(s, stream_id, hs.trust, answer, now);
  if (answer_is_road_failure(answer, route, race_uses_stream(s, stream_id)))
    return engine_on_response(s, stream_id, AttemptFailure{FailureCode::Inactive}, now);
  engine_on_response(s, stream_id, std::move(answer), now);
}

}  // namespace

std::optional<AttemptOutcome> close_outcome(uint8_t reason, std::optional<uint8_t> failure_index,
                                            bool written) {
  // A reused connection that had gone gives no outcome, so the request is marked undispatched at
  // the call site.
  if (reason == static_cast<uint8_t>(FailureCode::ReuseGone)) return std::nullopt;
  // A recorded failure index overrides the host's reason.
  const uint8_t index = failure_index.value_or(reason);
  if (index == static_cast<uint8_t>(FailureCode::ClosedByEngine)) return ClosedOnCommand{};
  // Indexes 8 to 11 mean TooLarge even after bytes were written; any other close after writing
  // counts as Inactive.
  if (index >= 8 && index <= 11) return AttemptFailure{FailureCode::TooLarge};
  if (written) return AttemptFailure{FailureCode::Inactive};
  // The host's codes by what they say of the road: the name, a timeout, a reset, TLS, the proxy.
  using enum FailureCode;
  static constexpr std::array<FailureCode, 16> kByIndex = {
      ResolveFailed, DeadlinePassed, Reset,     TlsFailed,    ProxyRefused, DeadlinePassed,
      Reset,         TlsFailed,      TooLarge,  TooLarge,     TooLarge,     TooLarge,
      Reset,         ResolveFailed,  TlsFailed, ResolveFailed};
  // For example, reason 1 with no failure index and nothing written gives kByIndex[1],
  // DeadlinePassed; indexes of 16 and above give Inactive.
  return AttemptFailure{index < kByIndex.size() ? kByIndex[index] : Inactive};
}

bool answer_is_road_failure(const service::ApiResponse& answer, uint8_t route, bool race_stream) {
  // A page from something in the way, not the service: the road failed, not the call. The two
  // report routes judge their own answers.
  return answer.status >= 400 && !service::has_error_word(answer.status, answer.body) &&
         route != service::route::kSupportReport && route != service::route::kRouteBatch &&
         !race_stream;
}

void handle_stream_send(EngineState& s, input::StreamSend& in) {
  auto sock = std::find_if(s.sockets.begin(), s.sockets.end(),
                           [&](const auto& e) { return e.second.request_id == in.request_id; });
  // Bytes for a request with no open socket are dropped.
  if (sock == s.sockets.end()) return;
  const auto row = service::api_route(sock->second.route);
  // Bytes over the route's body cap, or a socket whose route has no row, close the socket and tell
  // the host it closed.
  if (!row || in.bytes.size() > row->body_cap) {
    const uint64_t stream_id = sock->first;
    s.sockets.erase(sock);
    close_stream_action(s, stream_id);
    return stream_closed(s, in.request_id);
  }
  s.actions.emplace_back(HostCommand{command::SendBytes{std::move(in.bytes), sock->first}});
}

void handle_stream_event(EngineState& s, input::StreamEvent& in, EngineTime now) {
  // Socket streams are handled first; other streams must be known host streams.
  if (auto sock = s.sockets.find(in.stream_id); sock != s.sockets.end())
    return on_socket_event(s, sock, in.event);
  auto it = s.host_streams.find(in.stream_id);
  if (it == s.host_streams.end()) return;
  HostStream& hs = it->second;

  if (std::holds_alternative<stream::Written>(in.event)) {
    hs.written = true;
  } else if (auto* c = std::get_if<stream::Connected>(&in.event)) {
    // The address is checked only once per stream, and only when the stream asked for it; a
    // failure already recorded skips the check.
    if (!hs.address_check || hs.failure_index) return;
    const auto ip = peer_ip(c->peer);
    // A name that resolved into a private range was answered by something on the way.
    if (ip && is_non_public(*ip)) {
      // Index 0 later maps to ResolveFailed in close_outcome when the stream's close arrives.
      hs.failure_index = 0;
      close_stream_action(s, in.stream_id);
    }
  } else if (auto* cl = std::get_if<stream::Closed>(&in.event)) {
    // The stream is copied before erasing, because hs refers into the erased map entry.
    const HostStream gone = hs;
    s.host_streams.erase(it);
    const auto outcome =
        close_outcome(static_cast<uint8_t>(cl->code), gone.failure_index, gone.written);
    if (!outcome) {
      if (PendingRequest* p = dispatched_on(s, in.stream_id)) p->dispatched = false;
      return;
    }
    engine_on_response(s, in.stream_id, *outcome, now);
  } else if (auto* r = std::get_if<stream::Response>(&in.event)) {
    const HostStream gone = hs;
    s.host_streams.erase(it);
    on_response(s, in.stream_id, gone, std::move(r->response), now);
  }
}

}  // namespace zq::engine
