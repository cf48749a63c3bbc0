// The carrier shim against the Python WebSocket peer (echo) on loopback, with a UDP socket on
// 127.0.0.1 playing the device: what start accepts, datagrams both ways through a leg, the size
// limit, and the end of the shim.
#include "carrier/shim.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <vector>

#include "support/openssl_cli.h"
#include "support/run_helpers.h"

namespace zq::carrier {
namespace {

using zq::test_support::Child;
using zq::test_support::eventually;
using namespace std::chrono_literals;

SocketAddr sa(const std::string& t) { return *SocketAddr::parse(t); }

class EchoPeer {
 public:
  EchoPeer() {
    const std::string log = dir_.file("peer.log");
    child_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/python3",
                                 std::string(ZQ_SOURCE_DIR) + "/tests/wire/scripts/ws_peer.py",
                                 "127.0.0.1", "0"},
        log);
    EXPECT_TRUE(eventually([&] { return child_->log().find("port ") != std::string::npos; }, 20s))
        << child_->log();
    const std::string text = child_->log();
    port_ = static_cast<uint16_t>(std::stoi(text.substr(text.find("port ") + 5)));
  }
  SocketAddr addr() const { return SocketAddr(*IpAddress::parse("127.0.0.1"), port_); }

 private:
  zq::testing::ScratchDir dir_;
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
  // Every datagram that arrives within `wait`.
  std::vector<std::vector<uint8_t>> receive(std::chrono::milliseconds wait) {
    std::vector<std::vector<uint8_t>> got;
    std::vector<uint8_t> buf(65536);
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return got;
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
      const ssize_t r = ::recv(fd.get(), buf.data(), buf.size(), 0);
      if (r > 0) got.emplace_back(buf.begin(), buf.begin() + r);
    }
  }
  UniqueFd fd;
  SocketAddr addr;
};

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
  EchoPeer peer;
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

}  // namespace
}  // namespace zq::carrier
