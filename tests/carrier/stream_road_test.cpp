// A tcp road opened by the road opener with the real shim, against the Python WebSocket peer
// serving TLS on loopback: datagrams both ways, what the peer saw of the connection, the road's
// ready notice, and no credential in the log.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "carrier/open_road.h"
#include "carrier/ws_peer.h"
#include "support/log_capture.h"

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

}  // namespace
}  // namespace zq::carrier
