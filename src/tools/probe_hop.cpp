/*
 * Measures one probe of one exit on one road and family, using the given session. The hop is cut
 * down to the forced road's endpoints, the object's address is resolved, and the exit is first
 * checked outside any tunnel. The device is then built with the session's config, the qlink
 * runtime is launched, and the object gets a host route through the interface. The run waits up to
 * ten seconds for a handshake and, if one comes, pulls the object over plain HTTP or TLS. The
 * verdict comes from the handshake and the body bytes, and with the transports flag the runtime's
 * road-outcome records are summarised beside it as a shadow line.
 */
#include "tools/probe_hop.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include "engine/report_records.h"

namespace zq::tools {

// Only the line before the first CR is read, and 0 means unusable. For example, "HTTP/1.1 200 OK"
// gives 200, while "HTTP/2 200" and "HTTP/1.1 2x0" give 0.
uint16_t probe_status_line(std::string_view head) {
  const std::string_view line = head.substr(0, head.find('\r'));
  const size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return 0;
  if (line.substr(0, 7) != "HTTP/1.") return 0;
  std::string_view code = line.substr(sp + 1);
  code = code.substr(0, code.find(' '));
  // At most five digits are taken, so a value over 65535, such as 99999, is refused by the check
  // below rather than overflowing.
  if (code.empty() || code.size() > 5) return 0;
  uint32_t value = 0;
  for (char c : code) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > std::numeric_limits<uint16_t>::max()) return 0;
  return static_cast<uint16_t>(value);
}

// Returns whether more bytes are wanted, and once it returns false every later call also does. The
// status is parsed once, in the call that completes the head. For example, with a want of 1000, a
// head plus 600 body bytes returns true, and a further 500 returns false.
bool PullAnswer::feed(std::string_view bytes) {
  if (over_) return false;
  const bool had_head = reader_.head_done();
  reader_.feed(bytes);
  if (reader_.overflowed()) {
    over_ = true;
    return false;
  }
  if (!reader_.head_done()) return true;
  if (!had_head) {
    status_ = probe_status_line(reader_.head());
    if (status_ == 0) {
      over_ = true;
      return false;
    }
  }
  // The limit is checked only after a whole chunk has been counted, so the body count can go past
  // the want.
  if (reader_.body() >= want_) over_ = true;
  return !over_;
}

// An IPv6 host is put in brackets, and the port is added only when it differs from the scheme's
// default. For example, host "::1" on port 8080 over http gives "Host: [::1]:8080".
std::string pull_request(const ObjectUrl& url) {
  std::string host =
      url.host.find(':') != std::string::npos ? fmt::format("[{}]", url.host) : url.host;
  const uint16_t default_port = url.secure ? 443 : 80;
  if (url.port != default_port) host += fmt::format(":{}", url.port);
  // HTTP/1.0 with Connection: close lets the end of the body be seen as the server closing the
  // connection.
  return fmt::format(
      "GET {} HTTP/1.0\r\nHost: {}\r\nConnection: close\r\nUser-Agent: zq-probe\r\n\r\n", url.path,
      host);
}

namespace {

// 0 like "works", 1 like "blocked_handshake", 2 like "blocked_after_handshake"; a reset or
// time-out counts as blocked after the handshake only when it happened in the data phase.
uint8_t outcome_class(const RoadOutcomeRecord& r) {
  // The returned classes follow ProbeVerdict's order (Works 0, BlockedHandshake 1,
  // BlockedAfterHandshake 2), because shadow_entries compares them with the verdict cast to a
  // number. Unreachable (3) therefore never agrees.
  constexpr uint8_t kPhaseData = 4;
  switch (r.out) {
    case 0:
    case 6:
      return 0;
    case 1:
      return 1;
    case 2:
    case 3:
      return 2;
    default:
      return r.phase == kPhaseData ? 2 : 1;
  }
}

}  // namespace

// Records with a non-zero bsb, another road kind, or an outcome beyond the name table are skipped.
// The rest are grouped by outcome name and agreement; the map's order sorts the output by name,
// with "agree" before "differ".
std::vector<ShadowEntry> shadow_entries(const std::vector<RoadOutcomeRecord>& records,
                                        uint8_t road_kind, ProbeVerdict verdict) {
  std::map<std::pair<std::string_view, bool>, ShadowEntry> counted;
  for (const RoadOutcomeRecord& r : records) {
    if (r.bsb != 0 || r.road != road_kind || r.out >= engine::kReachOutcomeNames.size()) continue;
    const bool agree = outcome_class(r) == static_cast<uint8_t>(verdict);
    // "agree" sorts before "differ": the key's flag is the negation.
    ShadowEntry& e = counted[{engine::kReachOutcomeNames[r.out], !agree}];
    e.outcome = r.out;
    e.agree = agree;
    // The count stops at the uint32 maximum instead of wrapping to 0.
    if (e.count != std::numeric_limits<uint32_t>::max()) ++e.count;
  }
  std::vector<ShadowEntry> out;
  out.reserve(counted.size());
  for (const auto& [key, e] : counted) out.push_back(e);
  return out;
}

// Each entry becomes "name:agree|differ:count", joined by commas. With no entries the line reads,
// for example, "shadow road=udp verdict=works obs=none".
std::string shadow_line(std::string_view road, ProbeVerdict verdict,
                        const std::vector<ShadowEntry>& entries) {
  std::string obs;
  for (const ShadowEntry& e : entries) {
    if (!obs.empty()) obs += ',';
    obs += fmt::format("{}:{}:{}", engine::kReachOutcomeNames[e.outcome],
                       e.agree ? "agree" : "differ", e.count);
  }
  return fmt::format("shadow road={} verdict={} obs={}", road, verdict_word(verdict),
                     obs.empty() ? "none" : obs);
}

}  // namespace zq::tools

// ---- the run ----

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "agent/qlink.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/socket_address.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "carrier/hop.h"
#include "carrier/host_hooks.h"
#include "cli/config_to_uapi.h"
#include "cli/iface_setup.h"
#include "cli/run.h"
#include "engine_host/system_lane.h"
#include "engine_host/tcp_socket.h"
#include "strategy/book_line.h"
#include "tools/log_targets.h"
#include "uapi/client.h"
#include "wire/tls_config.h"
#include "wire/tls_session.h"

namespace zq::tools {

namespace {

using Clock = std::chrono::steady_clock;
tl::unexpected<std::string> Err(std::string text) { return tl::make_unexpected(std::move(text)); }

uint64_t elapsed_ms(Clock::time_point from) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count();
  // A negative difference is clamped to 0.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// The hop's endpoints: "endpoints" when non-empty, else one made from the single-road keys.
json::Json endpoint_list(const json::Json& hop) {
  // The older single-road keys are used only when "endpoints" is missing, not an array, or empty.
  // A carrier entry carries no "addr", so endpoint_addr later skips it.
  const auto listed = hop.find("endpoints");
  if (listed != hop.end() && listed->is_array() && !listed->empty()) return *listed;
  json::Json list = json::Json::array();
  if (const auto e = hop.find("endpoint"); e != hop.end())
    list.push_back(json::Json{{"kind", "udp"}, {"addr", *e}});
  if (const auto t = hop.find("tcp"); t != hop.end() && t->is_object()) {
    json::Json tcp = *t;
    tcp["kind"] = "tcp";
    list.push_back(std::move(tcp));
  }
  if (const auto c = hop.find("carrier"); c != hop.end() && c->is_object()) {
    json::Json cdn{{"kind", "cdn"}};
    if (const auto u = c->find("url"); u != c->end()) cdn["url"] = *u;
    list.push_back(std::move(cdn));
  }
  return list;
}

// The endpoint needs a string "addr" that SocketAddr::parse accepts.
std::optional<SocketAddr> endpoint_addr(const json::Json& e) {
  if (!e.is_object()) return std::nullopt;
  const auto a = e.find("addr");
  if (a == e.end() || !a->is_string()) return std::nullopt;
  return SocketAddr::parse(a->get<std::string>());
}

// Connected to `to` within `timeout_ms`, bound to `device` first when given, with the mark.
tl::expected<UniqueFd, int> connect_pull_socket(const SocketAddr& to, uint32_t mark,
                                                const std::optional<std::string>& device,
                                                int timeout_ms) {
  // The socket starts non-blocking so that the connect can be bounded by poll.
  UniqueFd fd(::socket(to.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return tl::make_unexpected(errno);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_MARK, &mark, sizeof mark);
  if (device && ::setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, device->c_str(),
                             static_cast<socklen_t>(device->size())) != 0)
    return tl::make_unexpected(errno);
  if (::connect(fd.get(), to.raw(), to.length()) != 0) {
    if (errno != EINPROGRESS) return tl::make_unexpected(errno);
    pollfd p{fd.get(), POLLOUT, 0};
    const int r = ::poll(&p, 1, timeout_ms);
    // A poll result of 0 is reported as ETIMEDOUT, and a negative one as the errno it set.
    if (r <= 0) return tl::make_unexpected(r == 0 ? ETIMEDOUT : errno);
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    // SO_ERROR carries the deferred result of the non-blocking connect.
    if (err != 0) return tl::make_unexpected(err);
  }
  // The socket is made blocking again, so the SO_RCVTIMEO and SO_SNDTIMEO set by the caller bound
  // each send and receive.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

struct Pull {
  // A status of 0 means no usable status line was read, including when nothing connected.
  uint16_t status = 0;
  uint64_t bytes = 0;
};

// The plain-HTTP pull; a failed connect or write is 0 bytes and no status.
Pull pull_object(const SocketAddr& to, const ObjectUrl& url, const cli::ProbeCommand& options) {
  // The connect is bounded by 5 s, each send or receive by 8 s, and the whole pull by 20 s. The 20
  // s deadline is only checked between reads, so one blocked receive can run up to 8 s past it.
  constexpr int kConnectMs = 5'000;
  constexpr int kIoSecs = 8;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  std::optional<std::string> bind_to;
  // The socket is bound to the interface only when a route metric was given.
  if (options.route_metric) bind_to = options.iface;
  auto fd = connect_pull_socket(to, options.fwmark, bind_to, kConnectMs);
  if (!fd) return {};
  const timeval tv{kIoSecs, 0};
  ::setsockopt(fd->get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd->get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const std::string request = pull_request(url);
  PullAnswer answer(options.bytes);
  std::vector<char> buf(kProbeChunk);
  const int sock = fd->get();
  // Sends until everything is written, retrying on EINTR. A zero or failed send returns false, and
  // MSG_NOSIGNAL stops a closed peer from raising SIGPIPE.
  auto send_all = [sock](const char* data, size_t size) {
    for (size_t sent = 0; sent < size;) {
      const ssize_t n = ::send(sock, data + sent, size - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  };
  // One read from the socket: the bytes, 0 at the end, -1 on a failure.
  auto receive = [&]() -> ssize_t {
    for (;;) {
      const ssize_t n = ::recv(sock, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      return n < 0 ? -1 : n;
    }
  };
  // Plain HTTP reads until the end of the stream, an error, the deadline, or feed asking for no
  // more. What was counted up to then is returned even when incomplete.
  if (!url.secure) {
    if (!send_all(request.data(), request.size())) return {};
    while (Clock::now() < deadline) {
      const ssize_t n = receive();
      if (n <= 0) break;
      if (!answer.feed(std::string_view(buf.data(), static_cast<size_t>(n)))) break;
    }
    return {answer.status(), answer.body()};
  }
  // https: the built-in web roots, the URL's host as the server name. A session that fails
  // before its handshake is done is a failed set-up: 0 bytes, no status.
  auto tls = wire::TlsSession::create(wire::client_tls_config(wire::TlsOptions{}, false), url.host);
  if (!tls) return {};
  wire::TlsSession& session = **tls;
  const auto* req = reinterpret_cast<const uint8_t*>(request.data());
  if (!session.write(std::span<const uint8_t>(req, request.size()))) return {};
  std::vector<uint8_t> plain(kProbeChunk);
  bool more = true;
  while (more && Clock::now() < deadline) {
    // Pending TLS output is flushed at the start of each round, so handshake records and the
    // request go out before the next wait on the socket.
    const std::vector<uint8_t> out = session.take_output();
    if (!out.empty() && !send_all(reinterpret_cast<const char*>(out.data()), out.size())) break;
    bool ended = false;
    for (;;) {
      auto got = session.read(plain);
      // A read failure or WouldBlock only ends this round's draining of plaintext.
      if (!got || got->kind == wire::TlsRead::Kind::WouldBlock) break;
      if (got->kind == wire::TlsRead::Kind::End) {
        ended = true;
        break;
      }
      if (!answer.feed(std::string_view(reinterpret_cast<const char*>(plain.data()), got->size))) {
        more = false;
        break;
      }
    }
    if (!more || ended || session.failure()) break;
    const ssize_t n = receive();
    if (n < 0) break;
    // The end of the stream is passed to the session and the loop goes round again, so the session
    // can report End or a failure on its next read.
    if (n == 0) {
      session.feed_eof();
      continue;
    }
    if (!session.feed(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf.data()),
                                               static_cast<size_t>(n))))
      break;
  }
  // Without a finished handshake the pull counts as nothing, even if bytes were counted.
  if (!session.handshake_done()) {
    if (session.failure())
      ZQ_LOG(Warn, kProbeLog, "the object's TLS set-up failed",
             {"error", session.failure()->to_string()});
    return {};
  }
  return {answer.status(), answer.body()};
}

// Returns "unread" when the device cannot be read, "none" when it has no peer or the first peer
// has no post-quantum state, and otherwise the first peer's state.
std::string pq_word(const tl::expected<uapi::UapiDevice, uapi::UapiError>& got) {
  if (!got) return "unread";
  if (got->peers.empty() || !got->peers.front().pq_state) return "none";
  return *got->peers.front().pq_state;
}

// The forced road's endpoints, in a hop of their own, and the first of them: the exit.
struct ForcedHop {
  json::Json hop;
  SocketAddr exit;
};

// Keeps the endpoints whose kind equals the road, whose address parses, and whose family matches,
// where 6 means IPv6 and any other value IPv4. The first one kept is the exit.
std::optional<ForcedHop> forced_road_hop(const json::Json& offered, const std::string& road,
                                         int family) {
  if (!offered.is_object()) return std::nullopt;
  json::Json kept = json::Json::array();
  std::optional<SocketAddr> exit_addr;
  for (const json::Json& e : endpoint_list(offered)) {
    const auto addr = endpoint_addr(e);
    if (!addr) continue;
    const auto kind = e.find("kind");
    if (kind == e.end() || !kind->is_string() || kind->get<std::string>() != road) continue;
    if (addr->is_v6() != (family == 6)) continue;
    if (!exit_addr) exit_addr = *addr;
    kept.push_back(e);
  }
  if (!exit_addr) return std::nullopt;
  json::Json hop = offered;
  // The older single-road keys are removed, so the hop now describes its endpoints only through
  // "endpoints".
  hop.erase("endpoint");
  hop.erase("tcp");
  hop.erase("carrier");
  if (road == "tcp")
    kept.insert(kept.begin(), json::Json{{"kind", "udp"}, {"addr", "127.0.0.1:9"}});
  hop["endpoints"] = std::move(kept);
  return ForcedHop{std::move(hop), *exit_addr};
}

// The object's address, IPv4 first; never the exit's own.
tl::expected<SocketAddr, std::string> object_address(const ObjectUrl& url, const SocketAddr& exit) {
  // Resolution is bounded by 12 s.
  auto resolved = engine_host::resolve_system_timeout(url.host, url.port, 12'000);
  if (!resolved)
    return Err(fmt::format("resolving the object's host: {}", resolved.error().message));
  if (resolved->empty()) return Err("the object's host has no address");
  SocketAddr object = resolved->front();
  // The first IPv4 address is used; the first result is used only when there is no IPv4 address.
  for (const SocketAddr& a : *resolved)
    if (!a.is_v6()) {
      object = a;
      break;
    }
  // Only the IPs are compared, so a different port on the exit's own address is still refused.
  if (object.ip() == exit.ip()) return Err("the object is served from the exit itself");
  return object;
}

cli::TunnelConfig probe_config(const ProbeSession& session, const cli::ProbeCommand& options) {
  cli::TunnelConfig config = session.config;
  // The device's own datagrams carry the probe's mark, as its sockets to the service do.
  config.fwmark.state = cli::Toggle::On;
  config.fwmark.value = options.fwmark;
  // --pq raises post-quantum to Require. Otherwise the session's setting stays as it is.
  if (options.pq) {
    config.post_quantum.presence = cli::Presence::Given;
    config.post_quantum.value = tunnel::PqMode::Require;
  }
  return config;
}

// Whether the exit's endpoint answers outside any tunnel: a refused or unroutable TCP connection,
// or a UDP socket that cannot even be connected, means it does not.
bool exit_reachable_outside(const cli::ProbeCommand& options, const SocketAddr& exit,
                            bool tcp_road) {
  // On TCP, any failure other than refused, host unreachable or network unreachable, such as a
  // timeout, still counts as reachable. On UDP the connect sends nothing; it only needs a route.
  if (tcp_road) {
    auto sock = engine_host::open_tcp_socket(options.fwmark, exit, 3'000);
    return sock || (sock.error().kind != IoErrorKind::ConnectionRefused &&
                    sock.error().kind != IoErrorKind::HostUnreachable &&
                    sock.error().kind != IoErrorKind::NetworkUnreachable);
  }
  const UniqueFd fd(::socket(exit.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
  return fd && ::connect(fd.get(), exit.raw(), exit.length()) == 0;
}

// The interface's addresses, then the object's one host route through it.
tl::expected<void, std::string> route_object(const cli::ProbeCommand& options,
                                             cli::TunnelConfig& config, const SocketAddr& object) {
  if (auto addressed = cli::address_interface(options.iface, config); !addressed)
    return Err(addressed.error());
  std::vector<std::string> route = {
      "route", "replace", fmt::format("{}/{}", object.ip().to_string(), object.is_v6() ? 128 : 32),
      "dev", options.iface};
  if (options.route_metric) {
    route.push_back("metric");
    route.push_back(std::to_string(*options.route_metric));
  }
  auto ran = cli::system_runner().ip(route);
  if (!ran) return Err(fmt::format("running ip: {}", ran.error()));
  if (!ran->status.success())
    return Err(fmt::format("ip route replace dev {}: {}", options.iface, trim(ran->err)));
  return {};
}

// The milliseconds from `since` to the first handshake, if one comes within ten seconds.
std::optional<uint64_t> wait_handshake(const std::string& dir, const std::string& iface,
                                       Clock::time_point since) {
  // Whole elapsed seconds up to 9 keep the loop going, so the wait lasts just under ten seconds,
  // checking every 25 ms. A last-handshake time of exactly zero counts as no handshake yet.
  while (elapsed_ms(since) / 1000 <= 9) {
    auto got = uapi::uapi_get(dir, iface);
    if (got && !got->peers.empty() && got->peers.front().last_handshake &&
        (got->peers.front().last_handshake->sec != 0 ||
         got->peers.front().last_handshake->nsec != 0))
      return elapsed_ms(since);
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return std::nullopt;
}

// The verdict of a pull; an answer outside 2xx is no verdict at all.
tl::expected<void, std::string> judge_pull(ProbeResult& result, const Pull& pulled,
                                           uint64_t wanted_bytes) {
  // A status of 0, meaning no answer, is not an error. A non-2xx answer such as 404 ends the run
  // without a verdict.
  if (pulled.status != 0 && (pulled.status < 200 || pulled.status > 299))
    return Err(fmt::format("the object answered {}", pulled.status));
  result.bytes_down = pulled.bytes;
  // The handshake decides first, so no handshake means BlockedHandshake whatever the byte count.
  // With a want of 1000 bytes, 999 received gives BlockedAfterHandshake.
  if (!result.handshake_ms)
    result.verdict = ProbeVerdict::BlockedHandshake;
  else if (pulled.bytes < wanted_bytes)
    result.verdict = ProbeVerdict::BlockedAfterHandshake;
  else
    result.verdict = ProbeVerdict::Works;
  return {};
}

// The road outcomes the runtime recorded since `cursor`, beside the verdict, as one line.
void write_shadow(std::FILE* out, const std::string& road, bool tcp_road, const ProbeResult& result,
                  uint64_t cursor) {
  std::vector<RoadOutcomeRecord> records;
  record_ring_read_since(RecordRing::process(), cursor,
                         [&](const RoadOutcomeRecord& r) { records.push_back(r); });
  // The kind is the value compared with each record's road field in shadow_entries.
  const uint8_t kind = tcp_road ? 5 : 4;
  std::fprintf(
      out, "%s\n",
      shadow_line(road, result.verdict, shadow_entries(records, kind, result.verdict)).c_str());
  std::fflush(out);
}

}  // namespace

tl::expected<HopOutcome, std::string> probe_hop(const cli::ProbeCommand& options,
                                                const ObjectUrl& url, const ProbeSession& session,
                                                std::FILE* shadow_out) {
  const bool tcp_road = options.road == cli::ProbeRoad::Tcp;
  const std::string road = tcp_road ? "tcp" : "udp";
  ProbeResult result;
  result.schema = 1;
  result.node = options.node;
  result.road = road;
  result.family = options.family;
  // The post-quantum values are gathered only with --pq or --legacy-caps. pq.pq starts as "none"
  // until the device is read after the pull.
  const bool extra = options.pq || options.legacy_caps;
  ProbePq pq;
  if (extra) {
    if (const auto m = session.hop.find("psk_mode"); m != session.hop.end() && m->is_string())
      pq.psk_mode = m->get<std::string>();
    if (const auto h = session.hop.find("header_mask"); h != session.hop.end() && h->is_boolean())
      pq.header_mask = h->get<bool>();
    pq.pq = "none";
  }

  // An exit with no endpoint for this road and family is NotOffered, not an error.
  auto forced = forced_road_hop(session.hop, road, options.family);
  if (!forced) return NotOffered{};
  auto object = object_address(url, forced->exit);
  if (!object) return tl::make_unexpected(object.error());
  cli::TunnelConfig config = probe_config(session, options);

  // The record's day is the one it is built on: a run that crosses midnight counts for the next.
  auto today = [] { return floor_div(static_cast<int64_t>(unix_now_secs()), kDaySeconds); };
  // The early Unreachable result creates no device and launches no runtime. It has no handshake
  // time and 0 bytes.
  if (!exit_reachable_outside(options, forced->exit, tcp_road)) {
    result.verdict = ProbeVerdict::Unreachable;
    result.day = today();
    if (extra) result.pq = pq;
    return result;
  }

  // The exit is reached only through the runtime's roads.
  auto parsed = carrier::parse_qlink_hop(forced->hop, unix_now_secs());
  if (!parsed) return Err(fmt::format("the hop: {}", carrier::hop_error_name(parsed.error())));
  // The exit's [Peer] must be in the session config; finding its key fails the run otherwise.
  if (!cli::clear_peer_endpoints(config.peers, parsed->public_key))
    return Err("the hop's exit is not a [Peer] of the session");

  // The device with one worker, like `zq run`'s, and a fresh book entry.
  auto dev = cli::CommandDevice::create(options.iface, 1);
  if (!dev) return Err(dev.error());
  if (auto applied = cli::apply_config_over_uapi(options.iface, config); !applied)
    return Err(applied.error());
  strategy::BookLine line = strategy::parse_book_line("");
  const uint64_t now = unix_now_secs();
  // Only the tcp road gets a budget window on the fresh book line.
  if (tcp_road) strategy::budget_window(line, now, 600);

  // The handshake clock starts before the launch and the routing, so handshake_ms includes both.
  const auto handshake_clock = Clock::now();
  const bool shadow = carrier::transports_flag();
  // The cursor is taken before the runtime starts, so the shadow line counts only this run's
  // records.
  const uint64_t cursor = record_ring_total(RecordRing::process());
  agent::QlinkLaunch launch;
  launch.tcp = session.tcp;
  if (session.meet_eph)
    launch.meet_secret = SecretBytes(std::span<const uint8_t>(session.meet_eph->data(), 32));
  launch.device = (*dev)->shared();
  launch.hop = forced->hop;
  launch.line = std::move(line);
  launch.now = now;
  launch.mark = options.fwmark;
  auto runtime = agent::launch_qlink_runtime(agent::system_agent_io(), std::move(launch),
                                             agent::QlinkHostHooks{});
  if (!runtime) return Err(runtime.error());

  if (auto routed = route_object(options, config, *object); !routed)
    return tl::make_unexpected(routed.error());
  const std::string dir = uapi::uapi_socket_dir();
  result.handshake_ms = wait_handshake(dir, options.iface, handshake_clock);

  Pull pulled;
  // The object is pulled only after a handshake. Otherwise `pulled` stays at no status and 0
  // bytes, which judge_pull reads as a handshake block.
  if (result.handshake_ms) {
    const auto pull_clock = Clock::now();
    pulled = pull_object(*object, url, options);
    pq.pull_ms = elapsed_ms(pull_clock);
  }
  // The post-quantum state is read after the pull, once the tunnel has been used.
  if (extra) pq.pq = pq_word(uapi::uapi_get(dir, options.iface));
  if (auto judged = judge_pull(result, pulled, options.bytes); !judged)
    return tl::make_unexpected(judged.error());
  // The shadow line goes out before the verdict is returned, and only when the transports flag was
  // set at launch. A judge_pull error skips it.
  if (shadow) write_shadow(shadow_out, road, tcp_road, result, cursor);
  if (extra) result.pq = pq;
  result.day = today();
  return result;
}

tl::expected<HopOutcome, std::string> probe_hop_stdout(const cli::ProbeCommand& options,
                                                       const ObjectUrl& url,
                                                       const ProbeSession& session) {
  // The qlink process defaults are set before each hop, then the shadow line is sent to standard
  // output.
  agent::set_qlink_process_defaults();
  return probe_hop(options, url, session, stdout);
}

}  // namespace zq::tools
