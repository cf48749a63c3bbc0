// What the ClientHello carries, read from the bytes the session hands to the transport: the
// first flight, and the first flight of a second connection after a full handshake with a server
// that issues tickets.
#include <gtest/gtest.h>

#include <map>

#include "base/bytes.h"
#include "tls_test_util.h"
#include "wire/tls_config.h"
#include "wire/tls_session.h"

namespace zq::wire {
namespace {

using namespace zq::wire::testing;

constexpr uint16_t kSni = 0, kAlpn = 16, kSessionTicket = 35, kPreSharedKey = 41,
                   kSupportedVersions = 43, kEch = 0xfe0d;

// Extension type -> data of the ClientHello in the first record of `flight`.
std::map<uint16_t, std::vector<uint8_t>> hello_extensions(const std::vector<uint8_t>& flight) {
  ByteReader r(flight);
  EXPECT_EQ(r.u8(), 0x16);  // handshake record
  r.skip(2);
  const auto record = r.bytes(r.u16be());
  ByteReader h(record);
  EXPECT_EQ(h.u8(), 1);  // client_hello
  const auto body = h.bytes(size_t(h.uint_be(3)));
  ByteReader b(body);
  b.skip(2 + 32);
  b.skip(b.u8());     // session id
  b.skip(b.u16be());  // cipher suites
  b.skip(b.u8());     // compression
  ByteReader e(b.bytes(b.u16be()));
  std::map<uint16_t, std::vector<uint8_t>> out;
  // Stops at the end of the block, or as soon as a read runs short. The final EXPECT then reports
  // the short read.
  while (e.ok() && e.remaining() > 0) {
    const uint16_t type = e.u16be();
    const auto data = e.bytes(e.u16be());
    out[type] = {data.begin(), data.end()};
  }
  // One check at the end covers every reader, so any length that ran past its buffer fails the
  // test.
  EXPECT_TRUE(r.ok() && h.ok() && b.ok() && e.ok());
  return out;
}

// The bytes a new session hands out before any input are its ClientHello. When creation fails, the
// result is empty and the parse above then fails its checks.
std::vector<uint8_t> first_flight(SharedTlsClientConfig config, std::optional<std::string> name) {
  auto s = TlsSession::create(std::move(config), std::move(name));
  EXPECT_TRUE(s.has_value());
  return s ? (*s)->take_output() : std::vector<uint8_t>{};
}

std::string sni_of(const std::map<uint16_t, std::vector<uint8_t>>& ext) {
  const auto it = ext.find(kSni);
  if (it == ext.end()) return "(none)";
  // server_name_list length (2), type (1), name length (2), name
  return std::string(it->second.begin() + 5, it->second.end());
}

TEST(ClientHello, AlpnVersionsAndServerName) {
  // With false, supported_versions reads {4, 3,4, 3,3}: a 4-byte list holding 0x0304 (TLS 1.3)
  // then 0x0303 (TLS 1.2). With true it is {2, 3,4}, TLS 1.3 alone.
  const auto pin_road = client_tls_config({PinChoice{Pin32{}, std::nullopt}, std::nullopt}, false);
  const auto pin_relay = client_tls_config({PinChoice{Pin32{}, ""}, std::nullopt}, true);
  const auto web = client_tls_config({DefaultChoice{}, std::nullopt}, true);
  struct Case {
    const char* name;
    SharedTlsClientConfig config;
    std::optional<std::string> dial;
    std::string want_sni;
    std::vector<uint8_t> want_versions;
  };
  // A pin without its string sends no SNI even when dialled by name, and an address never goes out
  // as SNI.
  const Case cases[] = {
      {"pin without the string, dialled by name",
       pin_road,
       "relay.zq.example",
       "(none)",
       {4, 3, 4, 3, 3}},
      {"pin with the string", pin_relay, "relay.zq.example", "relay.zq.example", {2, 3, 4}},
      {"default trust", web, "www.zq.example", "www.zq.example", {2, 3, 4}},
      {"default trust, dialled by address", web, "192.0.2.7", "(none)", {2, 3, 4}},
      {"no server name", web, std::nullopt, "(none)", {2, 3, 4}},
  };
  // A 9-byte protocol list holding one 8-byte name, "http/1.1".
  const std::vector<uint8_t> alpn{0, 9, 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ext = hello_extensions(first_flight(c.config, c.dial));
    EXPECT_EQ(sni_of(ext), c.want_sni);
    ASSERT_TRUE(ext.count(kAlpn));
    EXPECT_EQ(ext.at(kAlpn), alpn);
    ASSERT_TRUE(ext.count(kSupportedVersions));
    EXPECT_EQ(ext.at(kSupportedVersions), c.want_versions);
    // A first connection offers neither session tickets nor a pre-shared key.
    EXPECT_FALSE(ext.count(kSessionTicket));
    EXPECT_FALSE(ext.count(kPreSharedKey));
    EXPECT_FALSE(ext.count(kEch));  // no GREASE ECH without an ECH mode
  }
}

TEST(ClientHello, NoResumptionOnASecondConnection) {
  for (const bool tls13_only : {true, false}) {
    for (const char* version : {"-tls1_3", "-tls1_2"}) {
      // A client limited to TLS 1.3 cannot complete a handshake with a server limited to TLS 1.2,
      // so that pairing is skipped. Three cases remain.
      if (tls13_only && std::string(version) == "-tls1_2") continue;
      SCOPED_TRACE(std::string(version) + (tls13_only ? " 1.3 only" : " 1.2 and 1.3"));
      const uint16_t port = free_port();
      // The server has -www, so it answers the HTTP request below over the TLS connection.
      Child server(s_server_args(port, "selfsigned_expired", {"-www", version}));
      wait_listening(port);
      const auto config = client_tls_config(
          {PinChoice{Certs::get().pin("selfsigned_expired"), ""}, std::nullopt}, tls13_only);
      // A full handshake that reads the server's answer, so any ticket it issues arrives.
      auto s = *TlsSession::create(config, "test.zq.example");
      const std::string req = "GET / HTTP/1.0\r\n\r\n";
      // The request is queued before the socket exists. The session sends it once its handshake
      // completes.
      ASSERT_TRUE(s->write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size())));
      int fd = connect_loopback(port);
      ASSERT_GE(fd, 0);
      // Reading until the session reports end of stream means any ticket the server sent after the
      // handshake has been taken in by the session.
      pump(*s, fd, [&] {
        uint8_t buf[4096];
        auto r = s->read(buf);
        return r && r->kind == TlsRead::Kind::End;
      });
      ::close(fd);
      ASSERT_TRUE(s->handshake_done());

      // The same config is used for the second session. Any resumption state kept with the config
      // would show up here as a ticket or PSK extension.
      const auto second = first_flight(config, "test.zq.example");
      const auto ext = hello_extensions(second);
      EXPECT_FALSE(ext.count(kSessionTicket));
      EXPECT_FALSE(ext.count(kPreSharedKey));
    }
  }
}

}  // namespace
}  // namespace zq::wire
