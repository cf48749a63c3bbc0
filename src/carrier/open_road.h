// Opening a stream road by its kind: a tcp road becomes a carrier shim over a pinned wss leg to
// the endpoint's address, carrying the ticket in its upgrade; a cdn road becomes a carrier shim
// over a wss leg to the endpoint's URL, resolved on its own "quor-qlink-cdn" thread. udp and
// transit roads are the device's own, and meeting points are not opened by this build: those
// are refused at once.
//
// The opener posts each started road's `RoadOpened` (its handle or the shim's error) on the
// context's sender; the driver picks it up on a later turn. The shim itself is reached through
// `ShimStarter`, which takes the filled parameters and answers the shim's handle.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "base/io_error.h"
#include "base/named_thread.h"
#include "carrier/road_opener.h"
#include "carrier/shim_params.h"

namespace zq::carrier {

inline constexpr size_t kCdnStackBytes = 262'144;
inline constexpr uint16_t kCdnDefaultPort = 443;

using ShimStarter =
    std::function<tl::expected<std::unique_ptr<RoadHandle>, IoError>(ShimParams params)>;

struct CdnTarget {
  std::string host;  // without brackets
  uint16_t port = kCdnDefaultPort;
  bool operator==(const CdnTarget&) const = default;
};
// "scheme://[user@]host[:port][/...]": InvalidInput "cdn road: not a URL" or "cdn road: no
// host". The port defaults to 443 whatever the scheme.
tl::expected<CdnTarget, IoError> parse_cdn_url(std::string_view url);

// "wss://192.0.2.1:443/", "wss://[2001:db8::1]:443/".
std::string tcp_road_url(const SocketAddr& address);

// The tcp road's "authorization" header, "Ticket <ticket>.<key>" in unpadded base64url, after the
// dial options' checks: PermissionDenied "no ticket for a tcp road", InvalidInput "tcp road: pin
// or ticket unusable" (an empty ticket, no ticket key).
tl::expected<ExtraHeader, IoError> tcp_ticket_header(const RoadDialOptions& dial);

// Whether the header is an "authorization" header (ASCII case ignored).
bool is_authorization_header(const ExtraHeader& h);

// What every started road hands its shim besides its URL, candidates and TLS: built once per
// road, then moved into the ShimParams. It holds no credential.
struct RoadRecord {
  SocketAddr device_addr;  // 127.0.0.1 and the device's UDP listen port
  LegConnector connector;  // the road's connector, behind its closed flag
  std::function<void()> ready;
  std::function<void()> extra_callback;  // absent for both kinds

  static RoadRecord make(const OpenContext& context, uint64_t road_id,
                         std::shared_ptr<std::atomic<bool>> closed);
  // "RoadRecord { device: 127.0.0.1:51820, connector: true, ready: true, extra: false }"
  std::string debug_string() const;
};

// The parameters a shim starts with, its ticket and header values "<redacted>", as are the user
// part of the URL and nothing else:
// "ShimParams { url: wss://192.0.2.1:443/, candidates: [192.0.2.1:443], tls: true,
// extra_header: authorization: <redacted>, ... }"
std::string shim_params_debug(const ShimParams& p);

// start_carrier_shim (shim.h) as a ShimStarter.
ShimStarter carrier_shim_starter();

class StreamRoadOpener final : public RoadOpener {
 public:
  explicit StreamRoadOpener(ShimStarter start, ThreadSpawner spawn = spawn_named_thread)
      : start_(std::move(start)), spawn_(std::move(spawn)) {}

  tl::expected<void, IoError> open(const device::roads::HopEndpoint& row, uint64_t road_id,
                                   const OpenContext& context) override;

 private:
  ShimStarter start_;
  ThreadSpawner spawn_;
};

}  // namespace zq::carrier
