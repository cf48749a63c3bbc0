// Dialing one carrier leg: the candidate addresses (with the process-wide memory of addresses
// that legs of the same URL used), the checks of the URL and the extra header, and what the
// upgrade request is made of.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "base/io_error.h"
#include "base/socket_address.h"
#include "carrier/carrier_stream.h"
#include "carrier/shim_params.h"
#include "wire/ws_client.h"

namespace zq::carrier {

// The parts of a "ws://" or "wss://" URL a leg is dialed with. A user part before "@" is dropped
// here, so it is never sent nor logged.
struct LegUrl {
  bool tls = false;
  std::string host;       // without brackets: the TLS server name
  std::string authority;  // the Host header: host and port as written
  std::string path;       // the request target, "/" at least
  friend bool operator==(const LegUrl&, const LegUrl&) = default;
};

// InvalidInput "carrier url is not a ws url with a host" for anything else.
tl::expected<LegUrl, IoError> parse_leg_url(std::string_view url);

// InvalidInput "bad extra header name" or "bad extra header value".
tl::expected<void, IoError> valid_extra_header(std::string_view name, std::string_view value);

// The addresses legs of each URL text used last, most recent first: at most 4 per URL text and
// 16 URL texts. One table serves the process; tests make their own.
class RecentLegAddrs {
 public:
  static constexpr size_t kPerUrl = 4;
  static constexpr size_t kUrls = 16;

  static RecentLegAddrs& process();

  // Puts `fresh` at the front for `url`, trims, and answers the dial candidates: `fresh`, then
  // the remembered addresses of `url` not in it, with `avoid` moved to the end.
  std::vector<SocketAddr> update(const std::string& url, const std::vector<SocketAddr>& fresh,
                                 const std::optional<SocketAddr>& avoid);
  std::vector<std::pair<std::string, SocketAddr>> entries() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, SocketAddr>> entries_;
};

struct DialRequest {
  std::shared_ptr<const ShimParams> params;
  std::vector<SocketAddr> start_candidates;  // the first dial's; later dials resolve again
  std::optional<SocketAddr> avoid;           // tried last: the server of a suspect leg
  uint32_t seq = 0;
  bool first_dial() const { return seq == 1; }
};

struct DialedLeg {
  SocketAddr peer;
  std::unique_ptr<CarrierStream> stream;
  UniqueFd control_fd;  // the controller's own descriptor of the socket (close-on-exec)
  std::shared_ptr<std::atomic<bool>> stop;
};

struct DialResult {
  uint32_t seq = 0;
  tl::expected<DialedLeg, OpenError> leg;
};

inline constexpr Millis kLegConnectTimeout{8'000};
inline constexpr Millis kLegUpgradeTimeout{8'000};
inline constexpr Millis kLegSendTimeout{8'000};
inline constexpr size_t kLegMaxMessage = 2'048;

// Dials one leg: candidates, checks, TCP connection, TLS and upgrade. Never retries; a failure
// says in which phase it happened. `upgrade_wait` is for tests.
DialResult dial_leg(const DialRequest& request, RecentLegAddrs& recent = RecentLegAddrs::process(),
                    Millis upgrade_wait = kLegUpgradeTimeout);

}  // namespace zq::carrier
