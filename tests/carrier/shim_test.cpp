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

#include "support/log_capture.h"
#include "support/openssl_cli.h"
#include "support/run_helpers.h"

namespace zq::carrier {
namespace {

using zq::test_support::Child;
using zq::test_support::eventually;
using namespace std::chrono_literals;

SocketAddr sa(const std::string& t) { return *SocketAddr::parse(t); }

// tests/wire/scripts/ws_peer.py on 127.0.0.1: the default echo server, or its "raw" mode steered
// through a control file, which prints what happens to each connection ("conn 1 up", ...).
class WsPeer {
 public:
  // `commands` are in the control file before the peer starts.
  explicit WsPeer(std::vector<std::string> extra = {}, std::vector<std::string> commands = {}) {
    for (const auto& c : commands) command(c);
    std::vector<std::string> argv = {
        "/usr/bin/python3", std::string(ZQ_SOURCE_DIR) + "/tests/wire/scripts/ws_peer.py",
        "127.0.0.1",        "0",
        "--control",        control_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    child_ = std::make_unique<Child>(argv, dir_.file("peer.log"));
    EXPECT_TRUE(eventually([&] { return child_->log().find("port ") != std::string::npos; }, 20s))
        << child_->log();
    const std::string text = child_->log();
    port_ = static_cast<uint16_t>(std::stoi(text.substr(text.find("port ") + 5)));
  }
  static WsPeer raw(std::vector<std::string> commands = {}) {
    return WsPeer({"--mode", "raw"}, std::move(commands));
  }
  SocketAddr addr() const { return SocketAddr(*IpAddress::parse("127.0.0.1"), port_); }
  // "hold 2", "release 1", "mute 1", "unmute 1", "close 1".
  void command(const std::string& line) { std::ofstream(control_, std::ios::app) << line << "\n"; }
  std::string log() const { return child_->log(); }
  size_t count(const std::string& line) const {
    const std::string t = log();
    size_t n = 0;
    for (size_t at = t.find(line + "\n"); at != std::string::npos; at = t.find(line + "\n", at + 1))
      if (at == 0 || t[at - 1] == '\n') ++n;
    return n;
  }
  bool saw(const std::string& line) const { return count(line) > 0; }
  bool wait_for(const std::string& line, std::chrono::seconds bound = 10s) const {
    return eventually([&] { return saw(line); }, bound);
  }
  // Where a line first appears in the log, npos when it does not.
  size_t at(const std::string& line) const { return log().find(line + "\n"); }

 private:
  zq::testing::ScratchDir dir_;
  std::string control_ = dir_.file("control");
  std::unique_ptr<Child> child_;
  uint16_t port_ = 0;
};

tl::expected<UniqueFd, IoError> connect_first(const std::vector<SocketAddr>& candidates, uint32_t) {
  UniqueFd fd(::socket(candidates.front().family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(fd.get(), candidates.front().raw(), candidates.front().length()) != 0)
    return tl::unexpected(IoError::from_errno(errno, "connect"));
  return fd;
}

// The device's end: a UDP socket on 127.0.0.1.
struct Device {
  Device() {
    fd = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const SocketAddr any = sa("127.0.0.1:0");
    EXPECT_EQ(::bind(fd.get(), any.raw(), any.length()), 0);
    addr = *SocketAddr::local_of(fd.get());
  }
  void send(const SocketAddr& to, size_t n, uint8_t fill) {
    std::vector<uint8_t> d(n, fill);
    EXPECT_EQ(::sendto(fd.get(), d.data(), d.size(), 0, to.raw(), to.length()),
              static_cast<ssize_t>(n));
  }
  // Every datagram that arrives within `wait`, or the first `most` of them.
  std::vector<std::vector<uint8_t>> receive(std::chrono::milliseconds wait,
                                            size_t most = SIZE_MAX) {
    std::vector<std::vector<uint8_t>> got;
    std::vector<uint8_t> buf(65536);
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || got.size() >= most) return got;
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
      const ssize_t r = ::recv(fd.get(), buf.data(), buf.size(), 0);
      if (r > 0) got.emplace_back(buf.begin(), buf.begin() + r);
    }
  }
  UniqueFd fd;
  SocketAddr addr;
};

ShimParams params_to(const WsPeer& peer, const Device& device) {
  ShimParams p;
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
  Device device;
  std::atomic<int> ready{0};
  ShimParams p;
  p.url = "ws://127.0.0.1:" + std::to_string(peer.addr().port()) + "/";
  p.candidates = {peer.addr()};
  p.resolver = [a = peer.addr()]() -> tl::expected<std::vector<SocketAddr>, IoError> {
    return std::vector<SocketAddr>{a};
  };
  p.connector = connect_first;
  p.tunnel_addr = device.addr;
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
  Device device;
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
    WsPeer peer = WsPeer::raw({"mute 1"});
    Device device;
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
// the last 500 ms again, and nothing older.
TEST(CarrierShim, AReplacedLegGetsTheLastHalfSecondAgain) {
  WsPeer peer = WsPeer::raw();
  Device device;
  auto shim = start_carrier_shim(params_to(peer, device));
  ASSERT_TRUE(shim) << shim.error().to_string();
  const SocketAddr at = (*shim)->loopback_addr();
  device.send(at, 100, 0xA1);
  ASSERT_EQ(fills(device.receive(3s, 1)), (std::map<uint8_t, int>{{0xA1, 1}})) << peer.log();
  std::this_thread::sleep_for(1500ms);
  device.send(at, 100, 0xB2);
  ASSERT_EQ(fills(device.receive(1s, 1)), (std::map<uint8_t, int>{{0xB2, 1}})) << peer.log();
  peer.command("close 1");
  ASSERT_TRUE(peer.wait_for("conn 2 up")) << peer.log();
  EXPECT_EQ(fills(device.receive(1s)), (std::map<uint8_t, int>{{0xB2, 1}})) << peer.log();
  EXPECT_EQ(peer.count("conn 2 binary 100"), 1u) << peer.log();
}

// A suspect leg gets no new datagrams; they wait in the hold queue and go to the same leg once it
// answers again (before its spare opens: the spare's upgrade is held back).
TEST(CarrierShim, WhileTheLegIsSuspectDatagramsAreHeldThenFlushedToIt) {
  WsPeer peer = WsPeer::raw({"hold 2"});
  Device device;
  auto shim = start_carrier_shim(params_to(peer, device));
  ASSERT_TRUE(shim) << shim.error().to_string();
  const SocketAddr at = (*shim)->loopback_addr();
  device.send(at, 100, 0x11);
  ASSERT_EQ(fills(device.receive(3s, 1)), (std::map<uint8_t, int>{{0x11, 1}})) << peer.log();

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
  EXPECT_EQ((*shim)->status(), 2);
  EXPECT_FALSE(peer.saw("conn 2 up"));
}

// The road's Start while a leg carries (and has been quiet for over a second) would dial a spare;
// under leg limit mode 1 that dial is refused and only shows up as a failed spare, while mode 2
// dials it.
TEST(CarrierShim, AStartWhileALegCarriesDialsNoSpareUnderModeOne) {
  for (const uint8_t mode : {1, 2}) {
    SCOPED_TRACE(int(mode));
    WsPeer peer = WsPeer::raw();
    Device device;
    zq::testing::LogCapture logs;
    ShimParams p = params_to(peer, device);
    p.leg_limit_mode = mode;
    auto shim = start_carrier_shim(std::move(p));
    ASSERT_TRUE(shim) << shim.error().to_string();
    const SocketAddr at = (*shim)->loopback_addr();
    device.send(at, 100, 0x11);
    ASSERT_EQ(fills(device.receive(3s, 1)), (std::map<uint8_t, int>{{0x11, 1}})) << peer.log();
    std::this_thread::sleep_for(1200ms);
    (*shim)->start();
    if (mode == 1) {
      std::this_thread::sleep_for(1s);
      EXPECT_FALSE(peer.saw("conn 2 request")) << peer.log();
      EXPECT_EQ(logs.count("carrier: leg standby"), 0u) << logs.text();
      EXPECT_EQ((*shim)->status(), 2);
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
  WsPeer peer = WsPeer::raw({"hold 1", "hold 2"});
  Device device;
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
  WsPeer peer = WsPeer::raw();
  Device device;
  auto shim = start_carrier_shim(params_to(peer, device));
  ASSERT_TRUE(shim) << shim.error().to_string();
  device.send((*shim)->loopback_addr(), 100, 0x11);
  ASSERT_EQ(fills(device.receive(3s, 1)), (std::map<uint8_t, int>{{0x11, 1}})) << peer.log();
  (*shim)->close();
  EXPECT_TRUE(peer.wait_for("conn 1 reset")) << peer.log();
  EXPECT_FALSE(peer.saw("conn 1 eof"));
  EXPECT_FALSE(peer.saw("conn 1 closed"));
}

}  // namespace
}  // namespace zq::carrier
