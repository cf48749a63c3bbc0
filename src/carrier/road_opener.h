// The seam through which the driver opens a stream road (tcp, cdn, meet). An opener either
// starts the open, whose result it later posts as `RoadOpened` on the context's sender, or
// refuses at once with an error; the driver then fails the road at the scheduler.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "base/io_error.h"
#include "base/secret.h"
#include "base/socket_address.h"
#include "carrier/command_channel.h"
#include "carrier/host_hooks.h"
#include "carrier/shim_params.h"
#include "device/roads/road_list.h"
#include "wire/tls_config.h"

namespace zq::carrier {

// How roads are dialed; shared unchanged by the runtime and every open. The ticket, its key and
// the extra header's value are credentials: wiped when released, "<redacted>" when printed.
struct RoadDialOptions {
  wire::SharedTlsClientConfig tls;
  std::optional<SecretText> ticket;
  std::optional<Secret<32>> ticket_key;
  std::optional<ExtraHeader> extra_header;
  TcpConnectHook tcp_connect_hook;
  ResolveHook resolve_hook;
};
// "RoadDialOptions { tls: true, ticket: Some(<redacted>), ticket_key: None, extra_header: ... }"
std::string road_dial_options_debug(const RoadDialOptions& o);

// The last good addresses of each cdn (host, port), for a redial when the name stops resolving.
struct CdnAddressCache {
  std::mutex mu;
  std::map<std::pair<std::string, uint16_t>, std::vector<SocketAddr>> addresses;
};

struct OpenContext {
  std::shared_ptr<const RoadDialOptions> dial;
  std::shared_ptr<CdnAddressCache> cdn_cache;
  // Where the road delivers what it receives: the device's loopback address.
  SocketAddr tunnel_addr;
  // The driver's own sender, for `RoadOpened` and `RoadReady`.
  CommandSender sender;
};

class RoadOpener {
 public:
  virtual ~RoadOpener() = default;
  virtual tl::expected<void, IoError> open(const device::roads::HopEndpoint& row, uint64_t road_id,
                                           const OpenContext& context) = 0;
};

// Refuses every kind (Unsupported): the stand-in until the carrier shim opens stream roads.
class RefusingRoadOpener final : public RoadOpener {
 public:
  tl::expected<void, IoError> open(const device::roads::HopEndpoint&, uint64_t,
                                   const OpenContext&) override {
    return tl::make_unexpected(
        IoError{IoErrorKind::Unsupported, "this build opens no stream roads"});
  }
};

}  // namespace zq::carrier
