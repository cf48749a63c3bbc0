// The Tunnel's side of the post-quantum exchange: the step run by the timers and the send path,
// and the handling of received post-quantum frames.
#include "tunnel/tunnel.h"

namespace zq::tunnel {

TunnelResult Tunnel::pq_tick(std::span<uint8_t> /*out*/, BootTime /*now*/) {
  return TunnelResult::done();
}

TunnelResult Tunnel::handle_pq_frame(uint32_t /*receiver*/, size_t /*message_len*/,
                                     std::span<const uint8_t> /*body*/,
                                     std::span<uint8_t> /*out*/, BootTime /*now*/) {
  return TunnelResult::done();
}

}  // namespace zq::tunnel
