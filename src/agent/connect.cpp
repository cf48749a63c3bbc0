/*
 * Assembles the pieces of a connect to the session service and the probe's complete connect built
 * from them. client_caps and choose_hops shape the request, and post_connect sends it once with a
 * deadline. parse_hops, non_exit_hop_addrs and tcp_road_credentials read the answer and the
 * voucher. connect_session chains these steps in a fixed order: meeting secret, location,
 * capabilities, request body, POST, answer parse, configuration text and its parse, then the exit
 * hop. The first failing step ends it with its error string.
 */
#include "agent/connect.h"

#include <algorithm>
#include <span>
#include <utility>

#include "agent/agent_io.h"
#include "agent/session_files.h"
#include "agent/sessobs.h"
#include "base/clock.h"
#include "engine_host/engine_conn.h"
#include "service/api_route.h"
#include "service/connect.h"
#include "service/reason_code.h"

namespace zq::agent {

std::vector<std::string> client_caps(bool carrier_race, bool forwarding, bool transit_a,
                                     bool transit_b, bool observations) {
  std::vector<std::string> caps;
  if (transit_a && transit_b) caps.emplace_back("transit_pairs_v1");
  caps.emplace_back("obf_trailer_v2");
  caps.emplace_back("header_mask_v1");
  caps.emplace_back("chain_v1");
  if (carrier_race) caps.emplace_back("carrier_race_v1");
  if (forwarding) caps.emplace_back("fwd_v1");
  if (observations) {
    caps.emplace_back("obs_v1");
    caps.emplace_back("region_v1");
  }
  return caps;
}

HopsChoice choose_hops(std::optional<uint32_t> setting, bool fallback, bool demand,
                       const service::Market* market, std::optional<uint8_t> hop_limit) {
  constexpr uint32_t kSingle = 0, kAutomatic = 1, kAlways = 2, kAlwaysThree = 3;
  // An unset setting means single under `fallback`, else automatic.
  const uint32_t mode = setting.value_or(fallback ? kSingle : kAutomatic);
  // Demand lifts any mode below 3 to always (2); mode 3 and above stay as set.
  const uint32_t requested = demand && mode < kAlwaysThree ? kAlways : mode;
  const bool market_forces = market && market->hops >= 2;
  HopsChoice c;
  c.requested = requested;
  // Only an automatic request is forced by the market. Example: unset setting, no fallback, no
  // demand, market hops 2 gives requested 1, effective 2, count 2, multi_hop true, forced false.
  c.effective = requested == kAutomatic && market_forces ? kAlways : requested;
  // The count follows `requested`, not `effective`, so automatic counts as 2 hops whether or not
  // the market forces it.
  uint8_t count = requested == kSingle ? 1 : requested >= kAlwaysThree ? 3 : 2;
  // The cap only ever lowers the count: an account limited to one hop gets one.
  const uint8_t cap = !hop_limit ? 2 : *hop_limit < 2 ? 1 : *hop_limit;
  // Example: requested 3 with a limit of 3 keeps 3 hops; with no limit the cap of 2 gives 2; a
  // limit of 0 or 1 gives 1.
  c.hop_count = std::min(count, cap);
  c.multi_hop = c.effective >= kAlways;
  // Set when the hops are multi only because demand lifted an automatic setting, not because the
  // market asked for them.
  c.forced = !market_forces && mode == kAutomatic && requested >= kAlways;
  return c;
}

tl::expected<ConnectReply, std::string> post_connect(const AgentIo& io,
                                                     service::ServiceTransport& transport,
                                                     const SecretText& authorization,
                                                     std::string_view body, int64_t turn_ms) {
  const int64_t now = io.wall_ms();
  // Example: a turn that began 30 s ago gives turn + 45 s = now + 15 s, which beats now + 20 s.
  const int64_t deadline = std::min(now + kConnectWaitMs, turn_ms + kConnectTurnMs);
  service::ApiRequest request;
  request.method = "POST";
  request.host = std::string(service::service_host(service::HostRole::Sess).host);
  request.path = std::string(kConnectPath);
  request.headers.emplace_back("Authorization", std::string(authorization.view()));
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::string(body);
  auto answer = transport.exchange(request, deadline);
  // The header held the bearer ticket in a plain string: it goes before the request does.
  std::string& auth_copy = request.headers.front().second;
  secure_wipe(auth_copy.data(), auth_copy.size());
  // Only transport failures are errors here; any HTTP status, including a refusal, comes back as a
  // reply for the caller to judge.
  if (!answer)
    return tl::make_unexpected(
        fmt::format("POST {}: {}", kConnectPath, service::reason_code_str(answer.error())));
  const auto* bytes = reinterpret_cast<const uint8_t*>(answer->body.data());
  return ConnectReply{answer->status,
                      engine_host::utf8_lossy(std::span(bytes, answer->body.size()))};
}

std::optional<json::Json> parse_hops(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto it = doc->find("hops");
  if (it == doc->end() || !it->is_array() || it->empty()) return std::nullopt;
  for (const json::Json& hop : *it)
    if (json::get_string(hop, "role") == "exit") return hop;
  return it->back();
}

std::vector<SocketAddr> non_exit_hop_addrs(const json::Json& hops) {
  std::vector<SocketAddr> out;
  // Anything but an array yields an empty list, not an error.
  if (!hops.is_array()) return out;
  for (const json::Json& hop : hops) {
    if (json::get_string(hop, "role") == "exit") continue;
    const std::optional<std::string> endpoint = json::get_string(hop, "endpoint");
    if (!endpoint) continue;
    if (auto addr = SocketAddr::parse(*endpoint)) out.push_back(*addr);
  }
  return out;
}

TcpRoadCredentials tcp_road_credentials(const service::Voucher& voucher) {
  TcpRoadCredentials c;
  const size_t id_len = voucher.epoch_id.size();
  // One buffer sized for all three parts. Example: an 8-byte epoch id and a 16-byte nonce put the
  // nonce at offset 8 and the signature at 24.
  c.ticket = SecretBytes(id_len + voucher.nonce.size() + voucher.sig.size());
  uint8_t* p = c.ticket.data();
  std::copy(voucher.epoch_id.begin(), voucher.epoch_id.end(), p);
  std::copy(voucher.nonce.begin(), voucher.nonce.end(), p + id_len);
  std::copy(voucher.sig.data(), voucher.sig.data() + voucher.sig.size(),
            p + id_len + voucher.nonce.size());
  c.key = Secret<32>(voucher.sk_pub);
  return c;
}

std::string node_location(std::string_view node) {
  const size_t dash = node.find('-');
  if (dash == std::string_view::npos) return std::string(node);
  std::string_view head = node.substr(0, dash);
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  // A head not ending in a digit keeps the whole id: "fra3x-1" stays "fra3x-1".
  if (head.empty() || !is_digit(head.back())) return std::string(node);
  while (!head.empty() && is_digit(head.back())) head.remove_suffix(1);
  return std::string(head);
}

tl::expected<ProbeSession, std::string> connect_session(const AgentIo& io,
                                                        service::ServiceTransport& transport,
                                                        const cli::ProbeCommand& options,
                                                        const service::Voucher& voucher,
                                                        const service::RandomFill& fill) {
  auto meet = service::random_secret32(fill);
  if (!meet)
    return tl::make_unexpected(fmt::format("meet_eph: {}", service::reason_code_str(meet.error())));
  // An explicit --location wins over the one derived from the node id.
  const std::string location = options.location ? *options.location : node_location(options.node);
  // Only one of the two transit arguments holds, so "transit_pairs_v1" is never announced here.
  std::vector<std::string> caps = client_caps(false, false, false, true, obs_active());
  if (options.legacy_caps) std::erase(caps, "header_mask_v1");
  service::ConnectRequest request =
      service::build_connect_request(voucher, location, 1, std::nullopt, caps, *meet);
  // Pinned to one exit: the body stays compact and in byte order with "node" in its place.
  if (auto body = json::parse(request.body); body && body->is_object()) {
    (*body)["node"] = options.node;
    request.body = json::dump_sorted_line(*body);
  }
  // The turn starts now, so the deadline works out to now + 20 s, the lesser of the two bounds.
  auto reply = post_connect(io, transport, request.authorization, request.body, io.wall_ms());
  if (!reply) return tl::make_unexpected(reply.error());
  auto answer = service::parse_connect_answer(reply->status, reply->body);
  if (!answer)
    return tl::make_unexpected(fmt::format("{} {}: {}", kConnectPath, reply->status,
                                           service::reason_code_str(answer.error())));
  SecretText conf = write_session_conf(*answer, voucher.sk_priv, options.fwmark, kProbeSessionMtu,
                                       std::nullopt, 1, true);
  auto config = cli::parse_config(conf.view());
  if (!config)
    return tl::make_unexpected(
        fmt::format("the connect answer did not parse: {}", config.error().to_string()));
  // The exit hop is read from the raw reply body, not from the parsed answer.
  auto hop = parse_hops(reply->body);
  if (!hop) return tl::make_unexpected(std::string("the connect answer has no exit hop"));
  // The voucher is copied into the session; the meeting secret, text and parsed config are moved.
  ProbeSession session{
      std::move(conf), std::move(*config), std::move(*hop), voucher, tcp_road_credentials(voucher),
      std::move(*meet)};
  return session;
}

}  // namespace zq::agent
