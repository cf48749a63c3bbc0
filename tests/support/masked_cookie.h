// A masked cookie reply as a peer under load sends it: `sender` builds an initiation (recorded in
// its recent mask keys, as sending it masked does), and the other side's handshake gate, driven
// to its limit, answers it with a cookie reply masked with that initiation's key.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "base/socket_address.h"
#include "device/peers/peer.h"
#include "tunnel/rate_limiter.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_internal.h"

namespace zq::device::testing {

inline std::vector<uint8_t> masked_cookie_reply(Peer& sender, tunnel::RateLimiter& gate,
                                                const SocketAddr& sender_address, BootTime now) {
  std::vector<uint8_t> init(512);
  {
    std::lock_guard g(sender.lock);
    auto r = sender.tunnel->send_handshake_initiation(init, now, {});
    EXPECT_TRUE(r.is_send());
    init.resize(r.data.size());
    uint32_t index = 0;
    std::memcpy(&index, init.data() + 4, 4);
    sender.tunnel->recent_mask_keys()->record(sending_mask_key(*sender.tunnel), now, index);
  }
  while (gate.admit()) {
  }
  auto src = tunnel::SourceAddress::from_sockaddr(sender_address.raw());
  EXPECT_TRUE(src);
  std::vector<uint8_t> reply(256);
  auto v = tunnel::rate_limiter_verify(gate, src ? &*src : nullptr, init, reply, true, now);
  EXPECT_EQ(v.kind, tunnel::RateVerdict::Kind::Reply);
  reply.resize(v.kind == tunnel::RateVerdict::Kind::Reply ? v.reply_length : 0);
  return reply;
}

}  // namespace zq::device::testing
