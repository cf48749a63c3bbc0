// The pieces of POST /v1/connect that the agent's connect attempt and the probe tool share: the
// capability words the client announces, the hops decision that sizes the route, the request
// itself with its deadline, the readers of the answer's hop list, and the tcp-road credentials a
// ticket gives.
//
// I/O contract: only post_connect does I/O, one blocking request through the service transport;
// it never retries (the session engine does). The authorization value and the tcp-road ticket
// are bearer credentials: they live in wiped buffers and nothing here logs them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "agent/exec.h"
#include "base/json.h"
#include "base/secret.h"
#include "base/socket_address.h"
#include "cli/command_line.h"
#include "cli/config_file.h"
#include "service/catalog_policies.h"
#include "service/device_key.h"
#include "service/transport.h"
#include "service/voucher.h"

namespace zq::agent {

inline constexpr std::string_view kConnectPath = "/v1/connect";
// The longest a connect waits, and the most a turn may spend from its start.
inline constexpr int64_t kConnectWaitMs = 20'000;
inline constexpr int64_t kConnectTurnMs = 45'000;

// The capability words, in the order the service expects them: "transit_pairs_v1" when both
// transit-pair arguments hold; "obf_trailer_v2", "header_mask_v1", "chain_v1" always;
// "carrier_race_v1", "fwd_v1" when their arguments hold; "obs_v1", "region_v1" while session
// observations are active.
std::vector<std::string> client_caps(bool carrier_race, bool forwarding, bool transit_a,
                                     bool transit_b, bool observations);

// The route's size from the hops setting (a HopsMode number; unset falls back to single when
// `fallback`, else automatic), the connect's multi-hop demand, the market (its `hops` of 2 or
// more forces multi-hop on an automatic setting) and the account's hop limit (none: at most 2).
HopsChoice choose_hops(std::optional<uint32_t> setting, bool fallback, bool demand,
                       const service::Market* market, std::optional<uint8_t> hop_limit);

// The service's answer to a connect, as it came.
struct ConnectReply {
  uint16_t status = 0;
  std::string body;  // invalid UTF-8 replaced
};

// POST /v1/connect to the session host with "Authorization" then "Content-Type", waiting until
// the lesser of now + 20 s and turn + 45 s. A transport failure gives "POST /v1/connect: " and
// the dotted reason.
tl::expected<ConnectReply, std::string> post_connect(const AgentIo& io,
                                                     service::ServiceTransport& transport,
                                                     const SecretText& authorization,
                                                     std::string_view body, int64_t turn_ms);

// The exit hop of a connect answer's "hops" array: the first element whose "role" is "exit",
// else the last one. None when the text is not JSON, "hops" is not an array, or it is empty.
std::optional<json::Json> parse_hops(std::string_view text);

// The endpoints of the hops that are not the exit, in order: only those that read as an IPv4
// "a.b.c.d:port" or a bracketed IPv6 "[addr]:port" (host names and anything else are skipped).
std::vector<SocketAddr> non_exit_hop_addrs(const json::Json& hops);

// What a tcp road presents for a ticket: epoch_id || nonce || sig, and the session public key.
struct TcpRoadCredentials {
  SecretBytes ticket;
  Secret<32> key;
};
TcpRoadCredentials tcp_road_credentials(const service::Voucher& voucher);

// The session one `zq probe` run works on. The configuration text holds the session's private
// key, `meet_eph` is a private key and the voucher carries its own: all three stay in wiped
// buffers and are written only into the probe's mode-0600 hold file.
struct ProbeSession {
  SecretText conf;
  cli::TunnelConfig config;                 // `conf` parsed
  json::Json hop;                           // the exit hop, as the connect answer gave it
  std::optional<service::Voucher> voucher;  // none in the lab
  std::optional<TcpRoadCredentials> tcp;
  std::optional<Secret<32>> meet_eph;
};

// The probe's socket mark and MTU for the sessions it connects.
inline constexpr uint32_t kProbeSessionMtu = 1416;

// The location a node id names: the part before the first "-" without its trailing ASCII digits
// when it ends in one ("ab12-cd" is "ab", "12-cd" is ""), else the whole id ("ab-cd").
std::string node_location(std::string_view node);

// The probe's whole connect for one voucher, pinned to --node: a fresh meeting secret, the
// location (--location, else node_location), the capability words (no "header_mask_v1" under
// --legacy-caps), a one-hop body with "node" set, POST /v1/connect through `transport`, and the
// answer made into the session's configuration (the probe's mark, MTU 1416). Nothing is written
// to disk. Errors: "meet_eph: {}", POST /v1/connect's own, "/v1/connect {status}: {reason}",
// "the connect answer did not parse: {}", "the connect answer has no exit hop".
tl::expected<ProbeSession, std::string> connect_session(
    const AgentIo& io, service::ServiceTransport& transport, const cli::ProbeCommand& options,
    const service::Voucher& voucher,
    const service::RandomFill& fill = service::system_random_fill());

}  // namespace zq::agent
