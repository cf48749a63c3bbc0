// Stream roads opened by the road opener with the real shim, against the Python WebSocket peer
// serving TLS on loopback: a tcp road's datagrams both ways, what the peer saw of the connection,
// the road's ready notice and no credential in the log; a cdn road on port 443 (in a network
// namespace of the test's own) that redials to its last good address when its name stops
// resolving; and a cdn URL in clear that never dials.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "carrier/open_road.h"
#include "carrier/ws_peer.h"
#include "support/log_capture.h"
#include "support/routeless_netns.h"

namespace zq::carrier {
namespace {

namespace rd = device::roads;
using namespace std::chrono_literals;
using zq::testing::connect_first;
using zq::testing::LoopbackDevice;
using zq::testing::WsPeer;

// The host's connect hook as a test plays it: the first address, blocking.
TcpConnectHook first_address() {
  return [](const std::vector<SocketAddr>& addrs, std::chrono::milliseconds t) {
    return connect_first(addrs, static_cast<uint32_t>(t.count()));
  };
}

// The next command of `kind` on the channel within a bound; other commands are skipped.
template <typename T>
std::optional<T> next_of(CommandChannel& ch, std::chrono::seconds bound = 10s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    auto r = ch.receiver.recv_until(until);
    if (r.status != RecvStatus::Command) return std::nullopt;
    if (auto* t = std::get_if<T>(&*r.command)) return std::move(*t);
  }
}

TEST(TcpRoad, CarriesDatagramsBothWaysOverAPinnedLegWithItsTicket) {
  zq::testing::LogCapture logs(*log::Filter::parse("trace"));
  WsPeer peer(WsPeer::Options{"echo", true, 0, {}});
  LoopbackDevice device;
  const std::string ticket = "tcp-road-ticket-9f3e";
  Secret<32> key;
  key.array().fill(0xC7);
  const std::string ticket_b64 =
      base64url_encode(std::span(reinterpret_cast<const uint8_t*>(ticket.data()), ticket.size()));
  const std::string key_b64 = base64url_encode(key.span());

  auto dial = std::make_shared<RoadDialOptions>();
  dial->ticket = SecretText(ticket);
  dial->ticket_key = key;
  dial->tcp_connect_hook = first_address();
  CommandChannel channel = CommandChannel::make();
  const OpenContext ctx{dial, std::make_shared<CdnAddressCache>(), device.addr, channel.sender};
  StreamRoadOpener opener(carrier_shim_starter());
  ASSERT_TRUE(opener.open({rd::TcpWire{peer.addr(), base64_encode(peer.pin())}}, 4, ctx));
  auto opened = next_of<RoadOpened>(channel);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->road_id, 4u);
  auto* handle = std::get_if<std::unique_ptr<RoadHandle>>(&opened->result);
  ASSERT_TRUE(handle && *handle) << std::get<IoError>(opened->result).to_string();
  RoadHandle& road = **handle;
  EXPECT_EQ(road.tunnel_addr(), device.addr);

  road.start();
  auto ready = next_of<RoadReady>(channel);
  ASSERT_TRUE(ready) << "status " << int(road.status()) << "\n" << logs.text();
  EXPECT_EQ(ready->road_id, 4u);
  EXPECT_EQ(road.status(), 2);
  EXPECT_EQ(road.peer_family(), 0);

  // One message per datagram each way: the echo gives back exactly what went out.
  std::vector<std::vector<uint8_t>> sent;
  for (const size_t n : {1, 33, 1400, 2048}) {
    sent.emplace_back(n, static_cast<uint8_t>(n));
    device.send(road.loopback_addr(), n, static_cast<uint8_t>(n));
  }
  auto got = device.receive(5s, sent.size());
  std::sort(got.begin(), got.end());
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(got, sent);

  const std::string record = peer.record();
  EXPECT_TRUE(record.find(R"("tls_version": "TLSv1.3")") != std::string::npos ||
              record.find(R"("tls_version": "TLSv1.2")") != std::string::npos)
      << record;
  EXPECT_NE(record.find(R"("sni": null)"), std::string::npos) << record;
  EXPECT_NE(record.find(R"("alpn": "http/1.1")"), std::string::npos) << record;
  EXPECT_NE(record.find(R"("request_line": "GET / HTTP/1.1")"), std::string::npos) << record;
  EXPECT_NE(record.find(R"(["Host", ")" + peer.addr().to_string() + "\"]"), std::string::npos)
      << record;
  EXPECT_NE(record.find(R"(["authorization", "Ticket )" + ticket_b64 + "." + key_b64 + "\"]"),
            std::string::npos)
      << record;

  road.close();
  EXPECT_EQ(road.status(), 3);
  const std::string text = logs.text();
  EXPECT_NE(text.find("carrier connected"), std::string::npos) << text;
  for (const std::string& secret : {ticket, ticket_b64, key_b64, hex_encode(key.span())})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
}

bool loopback_up() {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq req{};
  std::snprintf(req.ifr_name, sizeof req.ifr_name, "lo");
  if (::ioctl(fd.get(), SIOCGIFFLAGS, &req) != 0) return false;
  req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
  return ::ioctl(fd.get(), SIOCSIFFLAGS, &req) == 0;
}

// The body runs in a forked child, so it answers what went wrong as text.
std::string cdn_road_on_port_443() {
  if (!loopback_up()) return "no loopback";
  WsPeer peer(WsPeer::Options{"raw", true, 443, {}});
  if (peer.addr().port() != 443 || peer.pin().size() != 32) return "peer: " + peer.log();
  LoopbackDevice device;
  std::mutex mu;
  std::vector<std::pair<std::string, uint16_t>> asked;
  auto dial = std::make_shared<RoadDialOptions>();
  wire::Pin32 pin{};
  std::copy(peer.pin().begin(), peer.pin().end(), pin.begin());
  dial->tls = wire::client_tls_config(wire::TlsOptions{wire::PinChoice{pin, "cdn.test"}, {}},
                                      /*tls13_only=*/false);
  dial->tcp_connect_hook = first_address();
  // The name resolves once, then never again.
  dial->resolve_hook = [&](const std::string& host,
                           uint16_t port) -> tl::expected<std::vector<SocketAddr>, IoError> {
    std::lock_guard g(mu);
    asked.emplace_back(host, port);
    if (asked.size() > 1) return tl::make_unexpected(IoError{IoErrorKind::NotFound, "gone"});
    return std::vector<SocketAddr>{SocketAddr(*IpAddress::parse("127.0.0.1"), port)};
  };
  CommandChannel channel = CommandChannel::make();
  const OpenContext ctx{dial, std::make_shared<CdnAddressCache>(), device.addr, channel.sender};
  StreamRoadOpener opener(carrier_shim_starter());
  if (auto r = opener.open({rd::CdnWire{"wss://cdn.test/q"}}, 2, ctx); !r)
    return r.error().to_string();
  auto opened = next_of<RoadOpened>(channel);
  if (!opened) return "not opened";
  auto* handle = std::get_if<std::unique_ptr<RoadHandle>>(&opened->result);
  if (!handle) return std::get<IoError>(opened->result).to_string();
  RoadHandle& road = **handle;
  road.start();
  if (!next_of<RoadReady>(channel)) return "not ready: " + peer.log();
  device.send(road.loopback_addr(), 100, 0x11);
  if (device.receive(5s, 1).size() != 1) return "no echo: " + peer.log();

  peer.command("close 1");
  if (!peer.wait_for("conn 2 up")) return "no redial: " + peer.log();
  if (!zq::test_support::eventually([&] { return road.status() == 2; }, 10s))
    return "the new leg is not promoted";
  device.send(road.loopback_addr(), 100, 0x22);
  // The first datagram may come back once more first: the new leg replays the last 500 ms.
  bool echoed = false;
  for (int i = 0; i < 2 && !echoed; ++i)
    for (const auto& d : device.receive(5s, 1)) echoed = echoed || d[0] == 0x22;
  if (!echoed) return "no echo on the new leg: " + peer.log();
  road.close();
  std::lock_guard g(mu);
  if (asked.size() < 2) return "asked " + std::to_string(asked.size()) + " times";
  for (const auto& [host, port] : asked)
    if (host != "cdn.test" || port != 443) return "asked for " + host + " " + std::to_string(port);
  return "";
}

TEST(CdnRoad, WithoutAPortDialsFourFortyThreeAndRedialsToTheLastGoodAddress) {
  std::string failure;
  if (!zq::testing::in_routeless_netns(cdn_road_on_port_443, failure))
    GTEST_SKIP() << "no network namespace";
  EXPECT_EQ(failure, "");
}

// cdn roads always carry a TLS configuration, so a "ws://" URL fails the leg's scheme check
// before any connection: nothing, the extra header least of all, goes out in clear.
TEST(CdnRoad, AWsUrlNeverDialsInClear) {
  WsPeer peer(WsPeer::raw());
  LoopbackDevice device;
  auto dial = std::make_shared<RoadDialOptions>();
  dial->tls = wire::client_tls_config(wire::TlsOptions{}, /*tls13_only=*/false);
  dial->extra_header = ExtraHeader{"X-Front", SecretText("front-secret")};
  dial->tcp_connect_hook = first_address();
  dial->resolve_hook = [a = peer.addr()](const std::string&, uint16_t) {
    return tl::expected<std::vector<SocketAddr>, IoError>(std::vector<SocketAddr>{a});
  };
  CommandChannel channel = CommandChannel::make();
  const OpenContext ctx{dial, std::make_shared<CdnAddressCache>(), device.addr, channel.sender};
  StreamRoadOpener opener(carrier_shim_starter());
  ASSERT_TRUE(opener.open(
      {rd::CdnWire{"ws://127.0.0.1:" + std::to_string(peer.addr().port()) + "/"}}, 1, ctx));
  auto opened = next_of<RoadOpened>(channel);
  ASSERT_TRUE(opened);
  auto* handle = std::get_if<std::unique_ptr<RoadHandle>>(&opened->result);
  ASSERT_TRUE(handle && *handle);
  (*handle)->start();
  ASSERT_TRUE(zq::test_support::eventually([&] { return (*handle)->failure().has_value(); }));
  EXPECT_EQ((*handle)->failure(), (std::pair<uint8_t, IoErrorKind>{0, IoErrorKind::InvalidInput}));
  (*handle)->close();
  EXPECT_FALSE(peer.saw("conn 1 request")) << peer.log();
}

}  // namespace
}  // namespace zq::carrier
