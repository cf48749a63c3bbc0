// The handshake retry that follows data sent into silence: 15 whole seconds after the last
// packet came in, once per want.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tunnel/tunnel.h"
#include "tunnel_test_util.h"

namespace zq::tunnel {
namespace {

using std::chrono::milliseconds;
using testing::ipv4_packet;
using testing::TunnelPair;

std::string silent_step(Tunnel& t, BootTime at) {
  std::vector<uint8_t> out(2048);
  auto r = t.update_timers(out, at, false);
  if (r.is_done()) return "done";
  if (r.is_error()) return "error";
  if (r.is_send() && r.data[0] == 1) return "initiation";
  return "other";
}

TEST(TunnelTimersSilence, DataIntoSilenceRetriesTheHandshakeAfter15Seconds) {
  TunnelPair p;
  ASSERT_TRUE(p.handshake(*p.a, *p.b));
  const BootTime t0 = p.now;
  // One data packet leaves 1 s after the handshake; nothing comes back.
  std::vector<uint8_t> out(2048);
  ASSERT_TRUE(p.a->encapsulate(ipv4_packet(60), out, t0 + milliseconds(1000)).is_send());
  EXPECT_EQ(silent_step(*p.a, t0 + milliseconds(14'999)), "done");
  EXPECT_EQ(silent_step(*p.a, t0 + milliseconds(15'000)), "initiation");
}

TEST(TunnelTimersSilence, NoRetryWhenThePeerAnsweredAfterTheData) {
  TunnelPair p;
  ASSERT_TRUE(p.handshake(*p.a, *p.b));
  const BootTime t0 = p.now;
  std::vector<uint8_t> out(2048), back(2048);
  auto r = p.a->encapsulate(ipv4_packet(60), out, t0 + milliseconds(1000));
  ASSERT_TRUE(r.is_send());
  std::vector<uint8_t> msg(r.data.begin(), r.data.end());
  p.now = t0 + milliseconds(1000);
  ASSERT_EQ(p.b->receive(msg, back, false, p.now).kind, TunnelResult::Kind::DeliverIpv4);
  // B answers with data 2 s later: A's last send is older than its last receive.
  auto r2 = p.b->encapsulate(ipv4_packet(60), out, t0 + milliseconds(2000));
  ASSERT_TRUE(r2.is_send());
  std::vector<uint8_t> reply(r2.data.begin(), r2.data.end());
  ASSERT_EQ(p.a->receive(reply, back, false, t0 + milliseconds(2000)).kind,
            TunnelResult::Kind::DeliverIpv4);
  for (int64_t ms = 2'250; ms <= 40'000; ms += 250) {
    const std::string got = silent_step(*p.a, t0 + milliseconds(ms));
    ASSERT_NE(got, "initiation") << "at " << ms << " ms";
  }
}

}  // namespace
}  // namespace zq::tunnel
