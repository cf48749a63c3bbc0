/*
 * Opens tcp and cdn stream roads by starting a carrier shim and posting the outcome.
 * StreamRoadOpener::open checks the endpoint on the caller's thread. It fills ShimParams from
 * base_params, which builds the RoadRecord, plus the road's URL, candidates, resolver, TLS and
 * header. start_and_post then runs the ShimStarter and sends RoadOpened on the context's sender. A
 * cdn road resolves and starts on a spawned thread, so its failures arrive as RoadOpened rather
 * than as open's return. Each road has one atomic closed flag, shared by its connector and its
 * ShimRoadHandle.
 */
#include "carrier/open_road.h"

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <variant>

#include "base/encoding.h"
#include "base/secret.h"
#include "carrier/road_connector.h"
#include "carrier/shim.h"
#include "wire/tls_config.h"

namespace zq::carrier {

namespace {

namespace rd = device::roads;

IoError refused(IoErrorKind kind, std::string text) { return IoError{kind, std::move(text)}; }

// The driver's handle: closing sets the road's closed flag first, so that a connector call still
// under way stops at its next turn, then closes the shim.
class ShimRoadHandle final : public RoadHandle {
 public:
  ShimRoadHandle(std::unique_ptr<RoadHandle> shim, std::shared_ptr<std::atomic<bool>> closed)
      : shim_(std::move(shim)), closed_(std::move(closed)) {}
  uint8_t status() const override { return shim_->status(); }
  SocketAddr loopback_addr() const override { return shim_->loopback_addr(); }
  void start() override { shim_->start(); }
  std::optional<SocketAddr> tunnel_addr() const override { return shim_->tunnel_addr(); }
  std::optional<std::pair<uint8_t, IoErrorKind>> failure() const override {
    return shim_->failure();
  }
  uint8_t peer_family() const override { return shim_->peer_family(); }
  void close() override {
    closed_->store(true);
    shim_->close();
  }

 private:
  std::unique_ptr<RoadHandle> shim_;
  std::shared_ptr<std::atomic<bool>> closed_;
};

// The shim's settings both kinds share, and the road's record.
ShimParams base_params(const OpenContext& ctx, uint64_t id,
                       const std::shared_ptr<std::atomic<bool>>& closed) {
  ShimParams p;
  RoadRecord record = RoadRecord::make(ctx, id, closed);
  p.tunnel_addr = record.device_addr;
  p.connector = std::move(record.connector);
  p.ready = std::move(record.ready);
  p.extra_callback = std::move(record.extra_callback);
  p.idle_timeout_ms = kDefaultIdleTimeoutMs;
  p.flush_window_ms = kDefaultFlushWindowMs;
  p.queue_cap = kDefaultQueueCap;
  p.leg_limit_mode = 1;
  p.leg_limit = 2;
  return p;
}

// "scheme://<redacted>@host/..." for a URL with a user part; others unchanged.
std::string url_without_user(const std::string& url) {
  const size_t sep = url.find("://");
  if (sep == std::string::npos) return url;
  const size_t auth_end = url.find_first_of("/?#", sep + 3);
  const size_t at = url.rfind('@', auth_end == std::string::npos ? url.size() : auth_end);
  // An '@' found before "://" is not a user part, so the URL is left unchanged.
  if (at == std::string::npos || at < sep + 3) return url;
  return url.substr(0, sep + 3) + "<redacted>" + url.substr(at);
}

void start_and_post(const ShimStarter& start, ShimParams params, uint64_t id,
                    std::shared_ptr<std::atomic<bool>> closed, const CommandSender& sender) {
  auto shim = start(std::move(params));
  RoadOpened opened{id, IoError{}};
  // A started shim is wrapped so that closing the road also sets the closed flag its connector
  // watches. The send's result is ignored.
  if (shim)
    opened.result = std::make_unique<ShimRoadHandle>(std::move(*shim), std::move(closed));
  else
    opened.result = shim.error();
  (void)sender.send(std::move(opened));
}

}  // namespace

RoadRecord RoadRecord::make(const OpenContext& ctx, uint64_t id,
                            std::shared_ptr<std::atomic<bool>> closed) {
  RoadRecord r;
  r.device_addr = ctx.tunnel_addr;
  // The connector owns a RoadConnector made from the dial's TCP hook and the road's closed flag,
  // and turns the shim's millisecond time-out into a duration.
  r.connector = [c = RoadConnector(ctx.dial->tcp_connect_hook, std::move(closed))](
                    const std::vector<SocketAddr>& candidates, uint32_t timeout_ms) {
    return c(candidates, std::chrono::milliseconds(timeout_ms));
  };
  r.ready = ReadyNotifier(ctx.sender, id);
  return r;
}

std::string RoadRecord::debug_string() const {
  return fmt::format("RoadRecord {{ device: {}, connector: {}, ready: {}, extra: {} }}",
                     device_addr.to_string(), static_cast<bool>(connector),
                     static_cast<bool>(ready), static_cast<bool>(extra_callback));
}

std::string shim_params_debug(const ShimParams& p) {
  std::string candidates;
  for (const auto& c : p.candidates) candidates += (candidates.empty() ? "" : ", ") + c.to_string();
  const auto ms = [](const std::optional<uint32_t>& v) {
    return v ? std::to_string(*v) : std::string("none");
  };
  return fmt::format(
      "ShimParams {{ url: {}, candidates: [{}], tls: {}, extra_header: {}, idle_timeout_ms: {}, "
      "flush_window_ms: {}, listen: {}, tunnel: {}, queue_cap: {}, leg_limit_mode: {}, "
      "leg_limit: {} }}",
      url_without_user(p.url), candidates, static_cast<bool>(p.tls),
      p.extra_header ? p.extra_header->debug_string() : "none", ms(p.idle_timeout_ms),
      ms(p.flush_window_ms), p.listen_addr.to_string(), p.tunnel_addr.to_string(), p.queue_cap,
      p.leg_limit_mode, p.leg_limit);
}

ShimStarter carrier_shim_starter() {
  return [](ShimParams params) -> tl::expected<std::unique_ptr<RoadHandle>, IoError> {
    // Converts the shim's own handle into the RoadHandle pointer that a ShimStarter answers.
    auto shim = start_carrier_shim(std::move(params));
    if (!shim) return tl::make_unexpected(shim.error());
    return std::unique_ptr<RoadHandle>(std::move(*shim));
  };
}

tl::expected<CdnTarget, IoError> parse_cdn_url(std::string_view url) {
  const auto not_url = [] {
    return tl::make_unexpected(refused(IoErrorKind::InvalidInput, "cdn road: not a URL"));
  };
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return not_url();
  for (char c : url.substr(0, sep))
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'))
      return not_url();
  std::string_view auth = url.substr(sep + 3);
  // The authority stops at the first '/', '?' or '#', and the user part is dropped up to its last
  // '@'.
  auth = auth.substr(0, auth.find_first_of("/?#"));
  if (const size_t at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  // A space, control character or DEL anywhere in what remains makes it no URL.
  for (char c : auth)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return not_url();
  CdnTarget out;
  std::string_view host = auth, port;
  if (auth.starts_with("[")) {
    const size_t close = auth.find(']');
    if (close == std::string_view::npos) return not_url();
    // A bracketed host must parse as IPv6 and be followed by nothing or ':port'. The brackets are
    // not kept.
    host = auth.substr(1, close - 1);
    std::string_view rest = auth.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return not_url();
      port = rest.substr(1);
    }
    if (!IpAddress::parse(host) || !IpAddress::parse(host)->v6) return not_url();
  } else {
    // The last colon splits host and port, so "cdn.example:8443" gives port 8443.
    if (const size_t colon = auth.rfind(':'); colon != std::string_view::npos) {
      host = auth.substr(0, colon);
      port = auth.substr(colon + 1);
    }
    // An IPv6 literal must be bracketed; anything else with these is no host name.
    if (host.find_first_of(":[]") != std::string_view::npos) return not_url();
  }
  // An empty port, as in "host:", keeps the default 443. Otherwise every character must be a digit
  // and the value at most 65535; a value too big for unsigned is an error from from_chars.
  if (!port.empty()) {
    unsigned v = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    if (ec != std::errc() || end != port.data() + port.size() || v > 65535) return not_url();
    out.port = static_cast<uint16_t>(v);
  }
  if (host.empty())
    return tl::make_unexpected(refused(IoErrorKind::InvalidInput, "cdn road: no host"));
  out.host = std::string(host);
  return out;
}

std::string tcp_road_url(const SocketAddr& address) {
  return fmt::format("wss://{}/", address.to_string());
}

bool is_authorization_header(const ExtraHeader& h) {
  constexpr std::string_view kName = "authorization";
  // Compares length first, then each byte lower-cased against the lower-case name.
  if (h.name.size() != kName.size()) return false;
  for (size_t i = 0; i < kName.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(h.name[i])) != kName[i]) return false;
  return true;
}

tl::expected<ExtraHeader, IoError> tcp_ticket_header(const RoadDialOptions& dial) {
  // A missing ticket gives PermissionDenied before the empty-ticket and key checks, which give
  // InvalidInput.
  if (!dial.ticket)
    return tl::make_unexpected(refused(IoErrorKind::PermissionDenied, "no ticket for a tcp road"));
  if (dial.ticket->empty() || !dial.ticket_key)
    return tl::make_unexpected(
        refused(IoErrorKind::InvalidInput, "tcp road: pin or ticket unusable"));
  const auto ticket = dial.ticket->view();
  std::string t =
      base64url_encode(std::span(reinterpret_cast<const uint8_t*>(ticket.data()), ticket.size()));
  std::string k = base64url_encode(dial.ticket_key->span());
  std::string value = "Ticket " + t + "." + k;
  // The header is built from value before the wipe; the local ticket, key and value strings are
  // then overwritten.
  ExtraHeader h{"authorization", SecretText(value)};
  for (std::string* s : {&t, &k, &value}) secure_wipe(s->data(), s->size());
  return h;
}

tl::expected<void, IoError> StreamRoadOpener::open(const rd::HopEndpoint& row, uint64_t id,
                                                   const OpenContext& ctx) {
  if (std::holds_alternative<rd::MeetWire>(row.wire))
    return tl::make_unexpected(refused(IoErrorKind::Unsupported, "meet roads arrive with QB7"));
  if (const auto* tcp = std::get_if<rd::TcpWire>(&row.wire)) {
    auto header = tcp_ticket_header(*ctx.dial);
    // The pin is decoded whatever the header's state, but a header error is the one returned; a
    // bad pin only replaces a good header.
    const auto pin = wire::decode_pin32(tcp->pin);
    if (header && !pin)
      header = tl::make_unexpected(
          refused(IoErrorKind::InvalidInput, "tcp road: pin or ticket unusable"));
    if (!header) return tl::make_unexpected(header.error());
    // One closed flag per road, shared by the connector built in base_params and the handle made
    // in start_and_post.
    auto closed = std::make_shared<std::atomic<bool>>(false);
    ShimParams p = base_params(ctx, id, closed);
    p.url = tcp_road_url(tcp->address);
    p.candidates = {tcp->address};
    // The resolver answers only the endpoint's own address, with no lookup.
    p.resolver = [a = tcp->address]() -> tl::expected<std::vector<SocketAddr>, IoError> {
      return std::vector<SocketAddr>{a};
    };
    p.tls = wire::client_tls_config(wire::TlsOptions{wire::PinChoice{*pin, std::nullopt}, {}},
                                    /*tls13_only=*/false);
    p.extra_header = std::move(*header);
    // The shim starts on the caller's thread and its outcome goes to the sender, so open returns
    // success even when the start fails.
    start_and_post(start_, std::move(p), id, std::move(closed), ctx.sender);
    return {};
  }
  if (const auto* cdn = std::get_if<rd::CdnWire>(&row.wire)) {
    // The URL is parsed before any thread starts, so a malformed URL is refused by open itself.
    auto target = parse_cdn_url(cdn->url);
    if (!target) return tl::make_unexpected(target.error());
    auto spawned = spawn_(
        "quor-qlink-cdn", kCdnStackBytes,
        [start = start_, url = cdn->url, target = *target, id, ctx] {
          CdnResolver resolver(ctx.dial->resolve_hook, ctx.cdn_cache, target.host, target.port);
          auto addresses = resolver();
          if (!addresses) {
            (void)ctx.sender.send(RoadOpened{id, addresses.error()});
            return;
          }
          // Checked only after a successful resolution, so a road with both problems reports the
          // resolver's error.
          if (ctx.dial->extra_header && is_authorization_header(*ctx.dial->extra_header)) {
            (void)ctx.sender.send(RoadOpened{
                id, refused(IoErrorKind::InvalidInput, "no Authorization header on a cdn road")});
            return;
          }
          auto closed = std::make_shared<std::atomic<bool>>(false);
          ShimParams p = base_params(ctx, id, closed);
          p.url = url;
          p.candidates = std::move(*addresses);
          p.resolver = resolver;
          p.tls = ctx.dial->tls;
          p.extra_header = ctx.dial->extra_header;
          start_and_post(start, std::move(p), id, std::move(closed), ctx.sender);
        });
    // After parsing, a spawn failure is the only cdn error open returns itself.
    if (!spawned) return tl::make_unexpected(spawned.error());
    return {};  // the thread is detached when `spawned` goes
  }
  return tl::make_unexpected(refused(IoErrorKind::Unsupported, "not a stream road"));
}

}  // namespace zq::carrier
