/*
 * Opens one carrier leg: a TCP connection to a server of a ws or wss URL, carried through to a
 * completed WebSocket upgrade. dial_leg runs open_leg in a fixed order: gather candidates through
 * the process-wide RecentLegAddrs, check the URL and extra header, connect and set socket options,
 * then build a TLS or plain WebSocket layer and wait for the upgrade inside a CarrierStream. Each
 * failure comes back as an OpenError tagged with the phase it stopped in. RecentLegAddrs is shared
 * state under its own mutex, remembering recent addresses per URL for later dials.
 */
#include "carrier/leg_dialer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "base/log.h"
#include "carrier/log_targets.h"
#include "wire/wire_conn.h"

namespace zq::carrier {
namespace {

IoError bad_url() { return {IoErrorKind::InvalidInput, "carrier url is not a ws url with a host"}; }

bool holds_line_breaker(std::string_view s) {
  // The explicit length 4 keeps the NUL character in the set; a string_view built from the literal
  // alone would stop before it.
  return s.find_first_of(std::string_view(" \r\n\0", 4)) != std::string_view::npos;
}

bool is_token_char(unsigned char c) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         kExtra.find(static_cast<char>(c)) != std::string_view::npos;
}

OpenError dial_error(IoErrorKind kind, std::string text) {
  return {OpenPhase::Dial, IoError{kind, std::move(text)}};
}

OpenError errno_error(int err) { return {OpenPhase::Dial, IoError::from_errno(err)}; }

// A Tls error code maps to the Tls phase; every other WebSocket error counts as the Upgrade phase.
OpenPhase layer_phase(const wire::WsError& e) {
  return e.code == wire::WsCode::Tls ? OpenPhase::Tls : OpenPhase::Upgrade;
}

OpenError layer_error(const wire::WsError& e) {
  const OpenPhase phase = layer_phase(e);
  return {phase, open_failure_text(phase, e, std::nullopt, std::nullopt)};
}

template <typename T>
void set_option(int fd, int level, int name, T value) {
  (void)::setsockopt(fd, level, name, &value, sizeof value);
}

// The connected socket of a leg with its options set, its server and the controller's duplicate.
struct Connected {
  LegSocket socket;
  SocketAddr peer;
  UniqueFd control_fd;
};

tl::expected<Connected, OpenError> connect_leg(const ShimParams& params,
                                               const std::vector<SocketAddr>& candidates) {
  // The connector gets every candidate and the timeout as a 32-bit millisecond count. Its error is
  // reported in the Dial phase.
  auto fd = params.connector(candidates, static_cast<uint32_t>(kLegConnectTimeout.count()));
  if (!fd) return tl::unexpected(OpenError{OpenPhase::Dial, fd.error()});
  const int one = 1;
  // Only a TCP_NODELAY failure aborts the leg. The unsent-low-watermark and user-timeout options
  // below go through set_option, which ignores setsockopt errors.
  if (::setsockopt(fd->get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
    return tl::unexpected(errno_error(errno));
  set_option(fd->get(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, 16'384);
  set_option(fd->get(), IPPROTO_TCP, TCP_USER_TIMEOUT, 20'000u);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // The peer is read back from the socket because the connector picks which candidate won. It
  // later gives the TLS dial address and the DialedLeg's peer.
  if (::getpeername(fd->get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return tl::unexpected(errno_error(errno));
  auto peer = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
  if (!peer) return tl::unexpected(dial_error(IoErrorKind::InvalidInput, "invalid argument"));
  // This close-on-exec duplicate of the same socket is returned as control_fd, so the controller
  // holds its own descriptor while the stream owns the original.
  UniqueFd control(::fcntl(fd->get(), F_DUPFD_CLOEXEC, 0));
  if (!control) return tl::unexpected(errno_error(errno));
  LegSocket socket(std::move(*fd));
  if (auto set = socket.set_send_timeout(kLegSendTimeout); !set)
    return tl::unexpected(OpenError{OpenPhase::Dial, set.error()});
  return Connected{std::move(socket), *peer, std::move(control)};
}

std::vector<SocketAddr> leg_candidates(const DialRequest& r, RecentLegAddrs& recent) {
  const auto started = std::chrono::steady_clock::now();
  std::vector<SocketAddr> fresh;
  // The first dial uses the request's start candidates. Later dials ask the resolver; without one,
  // or when it answers none, fresh stays empty and only remembered addresses are tried.
  if (r.first_dial()) {
    fresh = r.start_candidates;
  } else if (r.params->resolver) {
    if (auto got = r.params->resolver()) fresh = std::move(*got);
  }
  auto candidates = recent.update(r.params->url, fresh, r.avoid);
  if (!r.first_dial()) {
    const auto ms = std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - started);
    ZQ_LOG(Info, kCarrierLog, "carrier: dial resolved", {"resolve_ms", ms.count()},
           {"fresh", fresh.size()}, {"candidates", candidates.size()});
  }
  return candidates;
}

// The checks before any connection, in their order; the upgrade request on success.
tl::expected<std::pair<LegUrl, wire::WsUpgrade>, OpenError> check_leg(
    const ShimParams& params, const std::vector<SocketAddr>& candidates) {
  const std::string_view url = params.url;
  if (params.tls ? !url.starts_with("wss://") : !url.starts_with("ws://"))
    return tl::unexpected(dial_error(IoErrorKind::InvalidInput,
                                     "carrier shim: tls config does not match the url scheme"));
  // An empty candidate list is reported as NotFound, before the URL itself is parsed.
  if (candidates.empty())
    return tl::unexpected(dial_error(IoErrorKind::NotFound, "carrier shim: no dial candidates"));
  auto parsed = parse_leg_url(url);
  if (!parsed) return tl::unexpected(OpenError{OpenPhase::Dial, parsed.error()});
  wire::WsUpgrade up{parsed->path, parsed->authority, {}};
  if (const auto& h = params.extra_header) {
    if (auto ok = valid_extra_header(h->name, h->value.view()); !ok)
      return tl::unexpected(OpenError{OpenPhase::Dial, ok.error()});
    up.headers.emplace_back(h->name, std::string(h->value.view()));
  }
  // For wss URLs the host must be usable as a TLS server name; plain ws skips this check.
  if (parsed->tls && !wire::server_name_for(parsed->host, parsed->host))
    return tl::unexpected(dial_error(IoErrorKind::InvalidInput, "invalid TLS server name"));
  return std::pair{std::move(*parsed), std::move(up)};
}

tl::expected<DialedLeg, OpenError> open_leg(const DialRequest& r, RecentLegAddrs& recent,
                                            Millis upgrade_wait) {
  const ShimParams& params = *r.params;
  const auto candidates = leg_candidates(r, recent);
  auto checked = check_leg(params, candidates);
  if (!checked) return tl::unexpected(checked.error());
  auto& [url, up] = *checked;
  auto connected = connect_leg(params, candidates);
  if (!connected) return tl::unexpected(connected.error());
  // stop starts false and travels with the DialedLeg.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::optional<wire::LegConn> conn;
  std::vector<uint8_t> unsent;
  if (url.tls) {
    wire::WireDial dial;
    dial.first_name = url.host;
    // TLS dials the address that actually connected, given as IP text, while first_name keeps the
    // URL host.
    dial.dial_address = connected->peer.ip().to_string();
    dial.upgrade = up;
    auto made = wire::wire_dial(dial, wire::WireConfigs{params.tls, {}, {}}, kLegMaxMessage);
    if (!made) return tl::unexpected(layer_error(made.error()));
    conn.emplace(wire::LegConn{std::move(*made)});
  } else {
    auto made = wire::WsClient::create(up, kLegMaxMessage);
    if (!made) return tl::unexpected(layer_error(made.error()));
    // On plain ws the upgrade request bytes are handed to the stream as unsent data. The TLS path
    // passes the upgrade to wire_dial instead.
    unsent.assign(made->request.begin(), made->request.end());
    conn.emplace(wire::LegConn{wire::PlainLeg{std::move(made->client), {}, std::nullopt}});
  }
  auto stream = std::make_unique<CarrierStream>(std::move(*conn), std::move(connected->socket),
                                                std::move(unsent), params.queue_cap);
  // Waits at most upgrade_wait for the upgrade; a failure is returned as the stream reports it.
  if (auto opened = stream->await_upgrade(upgrade_wait); !opened)
    return tl::unexpected(opened.error());
  return DialedLeg{connected->peer, std::move(stream), std::move(connected->control_fd),
                   std::move(stop)};
}

}  // namespace

DialResult dial_leg(const DialRequest& request, RecentLegAddrs& recent, Millis upgrade_wait) {
  return DialResult{request.seq, open_leg(request, recent, upgrade_wait)};
}

tl::expected<LegUrl, IoError> parse_leg_url(std::string_view url) {
  LegUrl out;
  if (url.starts_with("wss://")) {
    out.tls = true;
    url.remove_prefix(6);
  } else if (url.starts_with("ws://")) {
    url.remove_prefix(5);
  } else {
    return tl::unexpected(bad_url());
  }
  // The authority ends at the first '/', '?' or '#', and any userinfo up to the last '@' is
  // removed.
  const size_t end = std::min(url.find_first_of("/?#"), url.size());
  std::string_view authority = url.substr(0, end);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  std::string_view host;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return tl::unexpected(bad_url());
    host = authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, std::min(authority.rfind(':'), authority.size()));
  }
  std::string_view rest = url.substr(end);
  rest = rest.substr(0, std::min(rest.find('#'), rest.size()));
  // A space, CR, LF or NUL in the authority or the path rejects the URL, since these texts go into
  // the upgrade request's lines.
  if (host.empty() || holds_line_breaker(authority) || holds_line_breaker(rest))
    return tl::unexpected(bad_url());
  out.host = std::string(host);
  out.authority = std::string(authority);
  if (rest.empty())
    out.path = "/";
  else if (rest.starts_with('?'))
    out.path = "/" + std::string(rest);
  else
    out.path = std::string(rest);
  return out;
}

tl::expected<void, IoError> valid_extra_header(std::string_view name, std::string_view value) {
  // The name must be non-empty and made only of HTTP token characters. The value may hold tab and
  // any byte from 0x20 upward except 0x7F, including bytes above 0x7F.
  if (name.empty() || !std::all_of(name.begin(), name.end(),
                                   [](char c) { return is_token_char(static_cast<uint8_t>(c)); }))
    return tl::unexpected(IoError{IoErrorKind::InvalidInput, "bad extra header name"});
  for (char ch : value) {
    const auto c = static_cast<uint8_t>(ch);
    if (c != '\t' && (c < 0x20 || c == 0x7F))
      return tl::unexpected(IoError{IoErrorKind::InvalidInput, "bad extra header value"});
  }
  return {};
}

RecentLegAddrs& RecentLegAddrs::process() {
  // One table per process, built on first use; every caller of process() shares it.
  static RecentLegAddrs table;
  return table;
}

std::vector<SocketAddr> RecentLegAddrs::update(const std::string& url,
                                               const std::vector<SocketAddr>& fresh,
                                               const std::optional<SocketAddr>& avoid) {
  std::vector<SocketAddr> out = fresh;
  {
    std::lock_guard lock(mu_);
    // Walking fresh backwards while inserting at the front leaves fresh at the head in its own
    // order, each address lifted from any older place. For the same URL, old [x, y] and fresh [y,
    // z] give [y, z, x].
    for (auto it = fresh.rbegin(); it != fresh.rend(); ++it) {
      std::erase_if(entries_, [&](const auto& e) { return e.first == url && e.second == *it; });
      entries_.insert(entries_.begin(), {url, *it});
    }
    std::vector<std::pair<std::string, size_t>> kept;  // URL text, entries kept so far
    // Entries are scanned newest first. The first kUrls distinct URLs are kept and later URLs
    // dropped, and each kept URL keeps at most kPerUrl addresses.
    std::erase_if(entries_, [&](const auto& e) {
      auto k =
          std::find_if(kept.begin(), kept.end(), [&](const auto& p) { return p.first == e.first; });
      if (k == kept.end()) {
        if (kept.size() == kUrls) return true;
        kept.push_back({e.first, 0});
        k = kept.end() - 1;
      }
      if (k->second == kPerUrl) return true;
      ++k->second;
      return false;
    });
    // Remembered addresses for this URL that are not in fresh are appended after fresh, newest
    // first, so an empty fresh still yields candidates.
    for (const auto& [u, addr] : entries_)
      if (u == url && std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(addr);
  }
  // The avoided address, if present, is moved to the end rather than removed, so it is tried only
  // after all the others.
  if (avoid) {
    if (auto it = std::find(out.begin(), out.end(), *avoid); it != out.end()) {
      out.erase(it);
      out.push_back(*avoid);
    }
  }
  return out;
}

std::vector<std::pair<std::string, SocketAddr>> RecentLegAddrs::entries() const {
  std::lock_guard lock(mu_);
  // Returns a copy taken under the lock.
  return entries_;
}

}  // namespace zq::carrier
