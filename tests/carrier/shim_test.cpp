// The carrier shim against the Python WebSocket peer on loopback, with a UDP socket on 127.0.0.1
// playing the device: what start accepts, datagrams both ways through a leg, the size limit, the
// answer clock, the hold queue's replay and its flush after a suspicion, refused and late dials,
// and the end of the shim.
#include "carrier/shim.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "carrier/socket_text.h"
#include "carrier/ws_peer.h"
#include "support/log_capture.h"

namespace zq::carrier {
namespace {

using zq::test_support::eventually;
using namespace std::chrono_literals;
using zq::testing::connect_first;
using zq::testing::LoopbackDevice;
using zq::testing::WsPeer;

using zq::testing::sa;

// Wider than the roads' 500 ms, so that a loaded machine's slower dial or redial stays inside
// it and the held datagrams still go out.
constexpr uint32_t kTestFlushWindowMs = 2'000;

ShimParams params_to(const WsPeer& peer, const LoopbackDevice& device) {
  ShimParams p;
  p.flush_window_ms = kTestFlushWindowMs;
  p.url = "ws://127.0.0.1:" + std::to_string(peer.addr().port()) + "/";
  p.candidates = {peer.addr()};
  p.resolver = [a = peer.addr()]() -> tl::expected<std::vector<SocketAddr>, IoError> {
    return std::vector<SocketAddr>{a};
  };
  p.connector = connect_first;
  p.tunnel_addr = device.addr;
  return p;
}

// How often each payload came back to the device, by its fill byte.
std::map<uint8_t, int> fills(const std::vector<std::vector<uint8_t>>& got) {
  std::map<uint8_t, int> m;
  for (const auto& d : got)
    if (!d.empty()) ++m[d[0]];
  return m;
}

// A shim to `peer` whose first datagram (100 bytes of 0x11) went through its leg and back.
std::unique_ptr<ShimHandle> carrying_shim(const WsPeer& peer, LoopbackDevice& device,
                                          ShimParams p) {
  auto shim = start_carrier_shim(std::move(p));
  if (!shim) {
    ADD_FAILURE() << shim.error().to_string();
    return nullptr;
  }
  device.send((*shim)->loopback_addr(), 100, 0x11);
  const auto got = fills(device.receive(3s, 1));
  if (got != std::map<uint8_t, int>{{0x11, 1}}) {
    ADD_FAILURE() << "no first echo\n" << peer.log();
    return nullptr;
  }
  return std::move(*shim);
}

TEST(CarrierShimStart, OnlyLoopbackAddresses) {
  struct Case {
    std::string listen, tunnel;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"0.0.0.0:0", "127.0.0.1:9", "carrier shim listen address must be loopback"},
      {"127.0.0.1:0", "192.0.2.1:9", "carrier shim: quantum's address must be loopback"},
      {"127.0.0.2:0", "127.0.0.1:9", std::nullopt},
      {"[::1]:0", "[::1]:9", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen + " " + c.tunnel);
    ShimParams p;
    p.url = "ws://127.0.0.1:9/";
    p.listen_addr = sa(c.listen);
    p.tunnel_addr = sa(c.tunnel);
    auto r = start_carrier_shim(std::move(p));
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), (IoError{IoErrorKind::InvalidInput, *c.error}));
    } else {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ((*r)->status(), 0);
      EXPECT_TRUE((*r)->loopback_addr().ip().is_loopback());
      EXPECT_NE((*r)->loopback_addr().port(), 0);
      (*r)->close();
      EXPECT_EQ((*r)->status(), 3);
    }
  }
}

TEST(CarrierShim, CarriesDatagramsBothWaysUpToTheSizeLimit) {
  WsPeer peer;
  LoopbackDevice device;
  std::atomic<int> ready{0};
  ShimParams p = params_to(peer, device);
  p.ready = [&ready] { ++ready; };
  auto shim = start_carrier_shim(std::move(p));
  ASSERT_TRUE(shim) << shim.error().to_string();
  const SocketAddr at = (*shim)->loopback_addr();
  EXPECT_EQ((*shim)->tunnel_addr(), device.addr);

  // The first datagram wakes the shim; it is held and flushed to the leg once it is promoted.
  device.send(at, 100, 0x11);
  auto got = device.receive(3s);
  ASSERT_EQ(got.size(), 1u) << "status " << int((*shim)->status());
  EXPECT_EQ(got[0], std::vector<uint8_t>(100, 0x11));
  EXPECT_TRUE(eventually([&] { return (*shim)->status() == 2; }, 5s));
  EXPECT_GE(ready.load(), 1);
  EXPECT_EQ((*shim)->peer_family(), 0);
  EXPECT_FALSE((*shim)->failure());

  device.send(at, 2049, 0x22);
  device.send(at, 2048, 0x33);
  got = device.receive(1s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], std::vector<uint8_t>(2048, 0x33));

  (*shim)->close();
  EXPECT_EQ((*shim)->status(), 3);
  device.send(at, 100, 0x44);
  EXPECT_TRUE(device.receive(300ms).empty());
}

TEST(CarrierShim, ADialThatFailsIsRecordedWithItsPhaseAndKind) {
  LoopbackDevice device;
  ShimParams p;
  p.url = "ws://127.0.0.1:1/";
  p.candidates = {sa("127.0.0.1:1")};
  p.resolver = []() -> tl::expected<std::vector<SocketAddr>, IoError> {
    return std::vector<SocketAddr>{sa("127.0.0.1:1")};
  };
  p.connector = connect_first;
  p.tunnel_addr = device.addr;
  auto shim = start_carrier_shim(std::move(p));
  ASSERT_TRUE(shim);
  (*shim)->start();
  ASSERT_TRUE(eventually([&] { return (*shim)->failure().has_value(); }, 5s));
  EXPECT_EQ((*shim)->failure()->first, 0);
  EXPECT_EQ((*shim)->failure()->second, IoErrorKind::ConnectionRefused);
  EXPECT_EQ((*shim)->peer_family(), 2);
}

// The planner learns that a leg stopped answering only from datagrams that want an answer: a
// keepalive of 32 bytes or less never starts the clock, so a silent leg is never suspected for it.
TEST(CarrierShim, OnlyDatagramsOverThirtyTwoBytesStartTheAnswerClock) {
  for (const size_t size : {size_t{32}, size_t{33}}) {
    SCOPED_TRACE(size);
    WsPeer peer(WsPeer::raw({"mute 1"}));
    LoopbackDevice device;
    auto shim = start_carrier_shim(params_to(peer, device));
    ASSERT_TRUE(shim) << shim.error().to_string();
    device.send((*shim)->loopback_addr(), size, 0x11);
    ASSERT_TRUE(peer.wait_for("conn 1 binary " + std::to_string(size))) << peer.log();
    if (size > 32) {
      // Probed, then suspected: a spare is dialed.
      EXPECT_TRUE(peer.wait_for("conn 1 ping")) << peer.log();
      EXPECT_TRUE(peer.wait_for("conn 2 request")) << peer.log();
    } else {
      std::this_thread::sleep_for(2s);
      EXPECT_FALSE(peer.saw("conn 1 ping")) << peer.log();
      EXPECT_FALSE(peer.saw("conn 2 request")) << peer.log();
    }
  }
}

// A leg that dies takes with it what it had not delivered: its replacement gets the datagrams of
// the flush window again, and nothing older.
TEST(CarrierShim, AReplacedLegGetsTheFlushWindowAgain) {
  WsPeer peer(WsPeer::raw());
  LoopbackDevice device;
  auto shim = carrying_shim(peer, device, params_to(peer, device));
  ASSERT_TRUE(shim);
  const SocketAddr at = shim->loopback_addr();
  std::this_thread::sleep_for(std::chrono::milliseconds(kTestFlushWindowMs + 1'000));
  device.send(at, 100, 0xB2);
  ASSERT_EQ(fills(device.receive(1s, 1)), (std::map<uint8_t, int>{{0xB2, 1}})) << peer.log();
  peer.command("close 1");
  ASSERT_TRUE(peer.wait_for("conn 2 up")) << peer.log();
  EXPECT_EQ(fills(device.receive(1s)), (std::map<uint8_t, int>{{0xB2, 1}})) << peer.log();
  EXPECT_EQ(peer.count("conn 2 binary 100"), 1u) << peer.log();
}

// The first datagram waits in the hold queue while the first leg dials. A window bounds how old
// it may be when the leg is promoted; with none, everything held since the shim woke goes out.
// While conn 1 is held the planner may dial a second leg a second later, and on a loaded machine
// that one can come up first: what was held goes to whichever leg is promoted, once.
TEST(CarrierShim, TheFirstLegGetsWhatWasHeldWithinTheWindowOrSinceTheShimWoke) {
  struct Case {
    std::optional<uint32_t> window;
    bool delivered;
  };
  for (const Case c : {Case{500, false}, Case{std::nullopt, true}}) {
    SCOPED_TRACE(c.window ? std::to_string(*c.window) : "none");
    WsPeer peer(WsPeer::raw({"hold 1"}));
    LoopbackDevice device;
    ShimParams p = params_to(peer, device);
    p.flush_window_ms = c.window;
    auto shim = start_carrier_shim(std::move(p));
    ASSERT_TRUE(shim) << shim.error().to_string();
    device.send((*shim)->loopback_addr(), 100, 0x11);
    ASSERT_TRUE(peer.wait_for("conn 1 held")) << peer.log();
    std::this_thread::sleep_for(1s);
    peer.command("release 1");
    ASSERT_TRUE(eventually([&] { return (*shim)->status() == 2; }, 10s)) << peer.log();
    EXPECT_EQ(device.receive(1500ms).size(), c.delivered ? 1u : 0u) << peer.log();
    size_t sent = 0;
    for (int conn = 1; conn <= 4; ++conn)
      sent += peer.count("conn " + std::to_string(conn) + " binary 100");
    EXPECT_EQ(sent, c.delivered ? 1u : 0u) << peer.log();
  }
}

// A suspect leg gets no new datagrams; they wait in the hold queue and go to the same leg once it
// answers again (before its spare opens: the spare's upgrade is held back).
TEST(CarrierShim, WhileTheLegIsSuspectDatagramsAreHeldThenFlushedToIt) {
  WsPeer peer(WsPeer::raw({"hold 2"}));
  LoopbackDevice device;
  auto shim = carrying_shim(peer, device, params_to(peer, device));
  ASSERT_TRUE(shim);
  const SocketAddr at = shim->loopback_addr();

  peer.command("mute 1");
  ASSERT_TRUE(peer.wait_for("conn 1 muted")) << peer.log();
  device.send(at, 101, 0x22);  // unanswered: the leg is probed, then suspected
  ASSERT_TRUE(peer.wait_for("conn 2 held")) << peer.log();
  device.send(at, 102, 0x33);
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(peer.saw("conn 1 binary 102")) << "sent to a suspect leg\n" << peer.log();
  peer.command("unmute 1");
  const auto got = fills(device.receive(2s));
  EXPECT_EQ(got.count(0x33), 1u) << peer.log();
  EXPECT_EQ(peer.count("conn 1 binary 102"), 1u) << peer.log();
  EXPECT_LT(peer.at("conn 1 unmuted"), peer.at("conn 1 binary 102")) << peer.log();
  EXPECT_EQ(shim->status(), 2);
  EXPECT_FALSE(peer.saw("conn 2 up"));
}

// The road's Start while a leg carries (and has been quiet for over a second) would dial a spare;
// under leg limit mode 1 that dial is refused and only shows up as a failed spare, while mode 2
// dials it.
TEST(CarrierShim, AStartWhileALegCarriesDialsNoSpareUnderModeOne) {
  for (const uint8_t mode : {1, 2}) {
    SCOPED_TRACE(int(mode));
    WsPeer peer(WsPeer::raw());
    LoopbackDevice device;
    zq::testing::LogCapture logs;
    ShimParams p = params_to(peer, device);
    p.leg_limit_mode = mode;
    auto shim = carrying_shim(peer, device, std::move(p));
    ASSERT_TRUE(shim);
    const SocketAddr at = shim->loopback_addr();
    std::this_thread::sleep_for(1200ms);
    shim->start();
    if (mode == 1) {
      std::this_thread::sleep_for(1s);
      EXPECT_FALSE(peer.saw("conn 2 request")) << peer.log();
      EXPECT_EQ(logs.count("carrier: leg standby"), 0u) << logs.text();
      EXPECT_EQ(shim->status(), 2);
      device.send(at, 100, 0x22);
      EXPECT_EQ(fills(device.receive(1s)), (std::map<uint8_t, int>{{0x22, 1}}));
      EXPECT_EQ(peer.count("conn 1 binary 100"), 2u) << peer.log();
    } else {
      EXPECT_TRUE(peer.wait_for("conn 2 up")) << peer.log();
      EXPECT_EQ(logs.count("carrier: leg standby reason=redial"), 1u) << logs.text();
    }
  }
}

// A dial whose slot went away (a Reset while the upgrade was held back) is reset when it
// finally succeeds, even when a later dial took the same sequence number meanwhile: only the
// later one carries.
TEST(CarrierShim, ADialThatSucceedsAfterItsSlotWasClosedIsReset) {
  WsPeer peer(WsPeer::raw({"hold 1", "hold 2"}));
  LoopbackDevice device;
  auto shim = start_carrier_shim(params_to(peer, device));
  ASSERT_TRUE(shim) << shim.error().to_string();
  (*shim)->start();
  ASSERT_TRUE(peer.wait_for("conn 1 held")) << peer.log();
  (*shim)->post(ShimCommand::Reset);
  ASSERT_TRUE(eventually([&] { return (*shim)->status() == 0; }));
  (*shim)->start();
  ASSERT_TRUE(peer.wait_for("conn 2 held")) << peer.log();
  peer.command("release 1");
  ASSERT_TRUE(peer.wait_for("conn 1 reset")) << peer.log();
  peer.command("release 2");
  ASSERT_TRUE(eventually([&] { return (*shim)->status() == 2; }, 10s)) << peer.log();
  device.send((*shim)->loopback_addr(), 100, 0x11);
  EXPECT_EQ(fills(device.receive(2s)), (std::map<uint8_t, int>{{0x11, 1}})) << peer.log();
  EXPECT_TRUE(peer.saw("conn 2 binary 100")) << peer.log();
  EXPECT_FALSE(peer.saw("conn 1 binary 100")) << peer.log();
}

TEST(CarrierShim, ClosingTheHandleResetsTheLegs) {
  WsPeer peer(WsPeer::raw());
  LoopbackDevice device;
  auto shim = carrying_shim(peer, device, params_to(peer, device));
  ASSERT_TRUE(shim);
  shim->close();
  EXPECT_TRUE(peer.wait_for("conn 1 reset")) << peer.log();
  EXPECT_FALSE(peer.saw("conn 1 eof"));
  EXPECT_FALSE(peer.saw("conn 1 closed"));
}

}  // namespace
}  // namespace zq::carrier
