// The wire connection's three layouts against independent servers, in a network namespace of
// the test's own with its servers on 198.18.0.0/24 and certificates made at run time:
//  - direct: nginx terminates TLS and passes a WebSocket upgrade to a python3-websockets server;
//  - proxy: stunnel4 (TLS) in front of tinyproxy to an `openssl s_server` target (TLS inside
//    TLS, the target's name checked through the proxy), and tinyproxy with BasicAuth (407);
//  - relay: websockify (wss), then stunnel4 pinned by key, then tinyproxy, then the target.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "support/run_helpers.h"
#include "support/wire_lab.h"
#include "wire/der.h"
#include "wire/tls_config.h"
#include "wire/wire_conn.h"

namespace zq::wire {
namespace {

// Each test runs inside the lab set up by WireLab. SetUp calls enter() and TearDown calls leave().
// The helpers below drive one WireConn over a socket the test opens itself.
class WireNetns : public ::testing::Test, public zq::test_support::WireLab {
 protected:
  void SetUp() override {
    // Making a network namespace needs root. Without it the test is skipped, not failed, and its
    // body never runs.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    enter();
  }
  void TearDown() override { leave(); }

  // Moves bytes between the connection and its socket until `done` or the bound runs out.
  template <typename Done>
  bool pump(WireConn& c, int fd, Done done, std::chrono::seconds bound = std::chrono::seconds(10)) {
    // The deadline is taken on the steady clock, so changes to the wall clock neither shorten nor
    // stretch the bound.
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      // All output the connection has ready is sent before anything else. The inner loop resends
      // the rest after a partial send.
      const auto out = wire_take_output(c);
      size_t at = 0;
      while (at < out.size()) {
        // MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE in the test process. A
        // failed or zero send ends the pump with done()'s verdict, so a test waiting for a failure
        // can still pass.
        const ssize_t n = ::send(fd, out.data() + at, out.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return done();
        at += static_cast<size_t>(n);
      }
      // done() is checked only after the flush, so bytes produced in this round reach the server
      // before the pump returns.
      if (done()) return true;
      pollfd p{fd, POLLIN, 0};
      // Each wait lasts at most 50 ms. A timeout just loops back to flush new output and check the
      // deadline again.
      if (::poll(&p, 1, 50) == 1) {
        auto got = recv_wire_conn(c, fd);
        // A read that yields nothing, or zero bytes (end of stream), ends the pump. The result is
        // whatever done() then says.
        if (!got || *got == 0) return done();
      }
    }
    // When the deadline is reached, done() is asked once more, so a condition met in the last
    // round still counts.
    return done();
  }

  // Drains every queued event, in order, until wire_next_event has none left.
  std::vector<ConnEvent> events(WireConn& c) {
    std::vector<ConnEvent> out;
    while (auto e = wire_next_event(c)) out.push_back(std::move(*e));
    return out;
  }

  SharedTlsClientConfig pinned_proxy_config() {
    // The proxy is pinned by the SHA-256 of the SubjectPublicKeyInfo inside stunnel's certificate,
    // read from the lab's DER file.
    const auto spki = certificate_spki(file_bytes(path("proxy.test.der")));
    EXPECT_TRUE(spki);
    // The pin carries an empty string rather than std::nullopt. In the config tests, that form has
    // send_sni set. With false, the config tests show TLS 1.2 allowed as well as 1.3.
    return client_tls_config(TlsOptions{PinChoice{crypto::sha256(*spki), std::string()}, {}},
                             false);
  }

  // The socket goes to stunnel. The first TLS session is checked against proxy.test. The CONNECT
  // asks for the target's TLS port, and the session inside it is checked against target.test.
  WireDial proxy_dial() {
    WireDial d;
    d.connect_target = std::string(kTarget) + ":8443";
    d.first_name = "proxy.test";
    d.target_name = "target.test";
    d.dial_address = kStunnel;
    return d;
  }
};

// Copies the bytes one for one into a string, so received text can be compared directly.
std::string text_of(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

TEST_F(WireNetns, DirectWebSocketThroughNginx) {
  start_ws_server_behind_nginx();
  WireDial d;
  d.upgrade = WsUpgrade{"/leg", "ws.test", {}};
  d.first_name = "ws.test";
  d.dial_address = kWs;
  // wire_dial only builds the connection's state. The test opens the TCP socket itself, and pump()
  // carries the bytes between the two.
  auto c = wire_dial(d, WireConfigs{roots_, nullptr, nullptr}, 2048);
  ASSERT_TRUE(c);
  const int fd = connect_to(kWs, 443);
  std::vector<ConnEvent> seen;
  // Collects new events into `seen`. It reports true once the wanted tag or a Failed event has
  // arrived, so a failure also stops the pump and the assertion below can print its details.
  const auto got = [&](ConnEvent::Tag tag) {
    for (auto& e : events(*c)) seen.push_back(std::move(e));
    for (const auto& e : seen) {
      if (e.tag == tag || e.tag == ConnEvent::Tag::Failed) return true;
    }
    return false;
  };
  ASSERT_TRUE(pump(*c, fd, [&] { return got(ConnEvent::Tag::Opened); }));
  ASSERT_EQ(seen.at(0).tag, ConnEvent::Tag::Opened)
      << "code " << int(seen.at(0).error.code) << " detail " << seen.at(0).error.detail << " "
      << (c->tls_error ? c->tls_error->to_string() : "no TLS error");
  // Cleared so that seen.at(0) below is the first event after Opened.
  seen.clear();
  std::vector<uint8_t> msg(1400);
  // The cast wraps each value, so the payload is 0, 1, ..., 255, 0, 1, ... over 1400 bytes.
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i);
  ASSERT_TRUE(wire_send_message(*c, msg));
  ASSERT_TRUE(pump(*c, fd, [&] { return got(ConnEvent::Tag::Binary); }));
  ASSERT_EQ(seen.at(0).tag, ConnEvent::Tag::Binary);
  // The binary message that comes back must equal the one sent, byte for byte.
  EXPECT_EQ(seen.at(0).data, msg);
}

TEST_F(WireNetns, ProxyTlsInsideTlsToTheTarget) {
  // Started back to front: target, then tinyproxy on 8888 without credentials, then stunnel
  // forwarding to 8888. Each layer can reach the next by the time the client connects.
  start_target();
  start_tinyproxy(8888, false);
  start_stunnel(8888);
  auto c = wire_dial(proxy_dial(), WireConfigs{roots_, nullptr, roots_}, 0);
  ASSERT_TRUE(c);
  const int fd = connect_to(kStunnel, 443);
  // On a stall, the log of the child started last (stunnel) is printed.
  ASSERT_TRUE(pump(*c, fd, [&] { return wire_ready(*c) || c->failed; })) << children_.back()->log();
  ASSERT_TRUE(wire_ready(*c)) << (c->tls_error ? c->tls_error->to_string() : "no TLS error");
  ASSERT_TRUE(wire_send(*c, std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o', '\n'}));
  std::string got;
  ASSERT_TRUE(pump(*c, fd, [&] {
    got += text_of(wire_take_received(*c));
    return got.find('\n') != std::string::npos;
  }));
  // The target answers each line reversed, so "hello\n" comes back as "olleh\n".
  EXPECT_EQ(got, "olleh\n");
  // A working raw connection leaves no event queued, failure or otherwise.
  EXPECT_TRUE(events(*c).empty());
}

TEST_F(WireNetns, TargetNameIsCheckedThroughTheProxy) {
  start_target();
  start_tinyproxy(8888, false);
  start_stunnel(8888);
  WireDial d = proxy_dial();
  d.target_name = "other.test";  // the target's certificate is for target.test only
  auto c = wire_dial(d, WireConfigs{roots_, nullptr, roots_}, 0);
  ASSERT_TRUE(c);
  const int fd = connect_to(kStunnel, 443);
  // The proxy leg succeeds here, so the pump waits for the failure from the session inside it.
  ASSERT_TRUE(pump(*c, fd, [&] { return c->failed; }));
  const auto ev = events(*c);
  // Exactly one event is queued: the TLS failure, with no earlier event before it.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].error.code, WsCode::Tls);
  ASSERT_TRUE(c->tls_error);
  EXPECT_EQ(c->tls_error->kind, TlsFailureKind::CertificateRejected) << c->tls_error->to_string();
  EXPECT_NE(c->inner, nullptr);  // the failure is the target's session, past the proxy
}

TEST_F(WireNetns, ProxyAskingForCredentialsFailsWithProxyCode) {
  start_target();
  start_tinyproxy(8889, true);
  // Port 8889 is the tinyproxy that demands credentials. The dial supplies none.
  start_stunnel(8889);
  auto c = wire_dial(proxy_dial(), WireConfigs{roots_, nullptr, roots_}, 0);
  ASSERT_TRUE(c);
  const int fd = connect_to(kStunnel, 443);
  ASSERT_TRUE(pump(*c, fd, [&] { return c->failed; }));
  const auto ev = events(*c);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].error, (WsError{WsCode::Proxy, 0}));
  // No TLS error is recorded. The TLS sessions did not fail; the failure carries the Proxy code.
  EXPECT_FALSE(c->tls_error);
}

TEST_F(WireNetns, RelayThroughWebsockifyToPinnedProxyAndTarget) {
  start_target();
  start_tinyproxy(8888, false);
  start_stunnel(8888);
  start_websockify();
  WireDial d = proxy_dial();
  d.upgrade = WsUpgrade{"/", "relay.test", {}};
  // The dial is marked as allowed to use a relay. The socket goes to websockify, whose TLS name is
  // relay.test. The session inside it must match the proxy.test pin.
  d.flags = WireDial::kRelayAllowed;
  d.first_name = "relay.test";
  d.relay_inner_name = "proxy.test";
  d.dial_address = kRelay;
  // The middle config carries the pin for stunnel's key. The first and last configs check
  // relay.test and target.test against the lab's roots.
  auto c = wire_dial(d, WireConfigs{roots_, pinned_proxy_config(), roots_}, 0);
  ASSERT_TRUE(c);
  const int fd = connect_to(kRelay, 443);
  ASSERT_TRUE(pump(*c, fd, [&] { return wire_ready(*c) || c->failed; })) << children_.back()->log();
  ASSERT_TRUE(wire_ready(*c)) << (c->tls_error ? c->tls_error->to_string() : "no TLS error")
                              << children_.back()->log();
  ASSERT_TRUE(wire_send(*c, std::vector<uint8_t>{'r', 'e', 'l', 'a', 'y', '\n'}));
  std::string got;
  ASSERT_TRUE(pump(*c, fd, [&] {
    got += text_of(wire_take_received(*c));
    return got.find('\n') != std::string::npos;
  }));
  // The target reverses the line here too, through all three layers.
  EXPECT_EQ(got, "yaler\n");
}

}  // namespace
}  // namespace zq::wire
