// zq-fuzz: cli
// A "get" reply comes from whatever listens on the socket path: the reply model, the errno
// reader and the diagnosis built from each parsed peer must take any bytes without a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cli/netdiag.h"
#include "cli/netdiag_input.h"
#include "uapi/client.h"
#include "uapi/reply_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)zq::uapi::parse_errno(text);
  auto dev = zq::uapi::parse_uapi_state(text);
  if (!dev) {
    (void)dev.error().to_string();
    return 0;
  }
  for (const auto& peer : dev->peers) {
    for (bool up : {true, false}) {
      zq::cli::NetdiagInput in = zq::cli::netdiag_input_from_peer(peer, up, 1'765'540'000);
      in.path_mtu = dev->mtu;
      const zq::cli::NetdiagReport r = zq::cli::diagnose(in);
      size_t pos = 0;
      while (zq::cli::reason_index(r.because, pos)) {
      }
    }
    for (const auto& a : peer.allowed_ips) (void)a.to_string();
    if (peer.endpoint) (void)peer.endpoint->to_string();
  }
  return 0;
}
