/*
 * Drives wire_dial connections through three layouts (TLS straight to a WebSocket server, TLS to
 * an HTTP CONNECT proxy and then TLS to the target, and a WebSocket relay carrying the proxy and
 * target sessions) against in-process rigs that run calls to pump bytes both ways. Each test
 * dials, runs the rig, then inspects the connection's state, the events drain returns and what the
 * rig's servers received. Configs gives every layer its own AcceptAnyVerifier, so the names each
 * verifier records show which layer checked which name. Table tests cover how proxy answers are
 * parsed, which dial settings fail at setup, and how server_name_for picks the TLS name.
 */
#include "wire/wire_conn.h"

#include <gtest/gtest.h>

#include "wire/wire_rig.h"

namespace zq::wire {
namespace {

using namespace zq::wire::test;
using ConnTag = ConnEvent::Tag;

// One configuration per layer, each with its own verifier, so a test sees which names each
// layer's session checked.
struct Configs {
  // Separate verifier objects per layer; all() hands their configurations over in the order first
  // layer, relay inner, target.
  std::shared_ptr<AcceptAnyVerifier> first_v = std::make_shared<AcceptAnyVerifier>();
  std::shared_ptr<AcceptAnyVerifier> relay_inner_v = std::make_shared<AcceptAnyVerifier>();
  std::shared_ptr<AcceptAnyVerifier> target_v = std::make_shared<AcceptAnyVerifier>();
  WireConfigs all() const {
    return {accept_any_config(first_v), accept_any_config(relay_inner_v),
            accept_any_config(target_v)};
  }
};

using Names = std::vector<std::string>;

std::string tls_text(const WireConn& c) {
  return c.tls_error ? c.tls_error->to_string() : "no TLS error";
}

// Proxy layout with no upgrade set; the dial address is an IP literal while the first name carries
// the proxy's TLS name.
WireDial proxy_dial() {
  WireDial d;
  d.connect_target = "target.test:443";
  d.first_name = "proxy.test";
  d.target_name = "target.test";
  d.dial_address = "198.18.0.1";
  return d;
}

// Only the first Failed event counts; any later one is ignored, so a second failure would pass
// unnoticed here.
std::optional<WsError> failure(const std::vector<ConnEvent>& events) {
  for (const auto& e : events) {
    if (e.tag == ConnTag::Failed) return e.error;
  }
  return std::nullopt;
}

// ---- the proxy layout ----

// A 200 answer whose blank line starts at `offset`.
std::string head_with_blank_at(size_t offset) {
  const std::string prefix = "HTTP/1.1 200 OK\r\nX: ";
  // The prefix is 20 bytes, so for offset 8192 the header is padded with 8172 'p' and "\r\n\r\n"
  // begins at byte 8192; offset must be at least 20, or the size_t subtraction wraps.
  return prefix + std::string(offset - prefix.size(), 'p') + "\r\n\r\n";
}

TEST(WireProxy, ThroughTheProxyToTheTargetAndBack) {
  Configs cfg;
  auto c = wire_dial(proxy_dial(), cfg.all(), 0);
  ASSERT_TRUE(c);
  // Nothing for the proxy in the clear before its handshake: the request waits for it.
  EXPECT_FALSE(c->proxy->request_sent);
  ProxyRig rig;
  run(*c, rig);
  ASSERT_TRUE(wire_ready(*c)) << tls_text(*c);
  // Each verifier saw exactly one name: the first layer checked the proxy, the target layer
  // checked the target.
  EXPECT_EQ(*cfg.first_v->names, Names{"proxy.test"});
  EXPECT_EQ(*cfg.target_v->names, Names{"target.test"});
  EXPECT_EQ(rig.plaintext, "CONNECT target.test:443 HTTP/1.1\r\nHost: target.test:443\r\n\r\n");
  EXPECT_EQ(rig.proxy.sni(), "proxy.test");
  EXPECT_EQ(rig.target.sni(), "target.test");  // the target's name goes through the proxy
  EXPECT_TRUE(rig.target.s().done());

  ASSERT_TRUE(wire_send(*c, vec("hello target")));
  run(*c, rig);
  EXPECT_EQ(text(wire_take_received(*c)), "echo:hello target");
  EXPECT_TRUE(drain(*c).empty());
  // Sent once: nothing more reached the proxy's plaintext.
  EXPECT_EQ(rig.plaintext.find("CONNECT", 1), std::string::npos);
}

TEST(WireProxy, AnswerTable) {
  struct Row {
    std::string name;
    std::string answer;
    std::optional<WsError> error;  // none: the target is reached
    bool waits = false;            // neither ready nor failed
  };
  const WsError proxy{WsCode::Proxy, 0};
  // The rows fix both edges of the header limit: 8,191 bytes without a blank line still waits,
  // 8,192 fails, and a blank line starting at byte 8,191 is accepted while one at 8,192 is
  // refused.
  const std::vector<Row> rows = {
      {"HTTP/1.1 200 with a reason", "HTTP/1.1 200 Connection established\r\n\r\n", {}},
      {"HTTP/1.0 200", "HTTP/1.0 200\r\n\r\n", {}},
      {"200 with headers", "HTTP/1.1 200 OK\r\nProxy-Agent: t\r\n\r\n", {}},
      {"407", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", proxy},
      {"HTTP/2 200", "HTTP/2 200\r\n\r\n", proxy},
      {"lower-case protocol", "http/1.1 200 OK\r\n\r\n", proxy},
      {"status 2000", "HTTP/1.1 2000 OK\r\n\r\n", proxy},
      {"status 20", "HTTP/1.1 20\r\n\r\n", proxy},
      {"two spaces", "HTTP/1.1  200 OK\r\n\r\n", proxy},
      {"8,192 without a blank line", std::string(8192, 'x'), proxy},
      {"8,191 without a blank line", std::string(8191, 'x'), {}, true},
      {"blank line at 8,192", head_with_blank_at(8192), proxy},
      {"blank line at 8,191", head_with_blank_at(8191), {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Configs cfg;
    auto c = wire_dial(proxy_dial(), cfg.all(), 0);
    ASSERT_TRUE(c);
    ProxyRig rig;
    rig.answer = r.answer;
    run(*c, rig);
    const auto events = drain(*c);
    EXPECT_EQ(failure(events), r.error);
    // Ready exactly when the row expects neither an error nor waiting.
    EXPECT_EQ(wire_ready(*c), !r.error && !r.waits);
    if (r.waits) {
      // A waiting connection still holds its proxy state.
      EXPECT_TRUE(c->proxy.has_value());
    }
    // On a proxy error nothing is queued to send, writes are refused and no target session was
    // ever created.
    if (r.error) {
      // Nothing more goes out, and the target session was never started.
      EXPECT_TRUE(wire_take_output(*c).empty());
      EXPECT_FALSE(wire_write(*c, vec("x")));
      EXPECT_EQ(c->inner, nullptr);
    }
  }
}

TEST(WireProxy, BytesAfterTheAnswerFeedTheTargetSessionAtOnce) {
  Configs cfg;
  auto c = wire_dial(proxy_dial(), cfg.all(), 0);
  ASSERT_TRUE(c);
  ProxyRig rig;
  // A fatal internal_error alert, as if from the target, in the answer's own record.
  rig.after = std::string("\x15\x03\x03\x00\x02\x02\x50", 7);
  run(*c, rig);
  const auto events = drain(*c);
  // The alert reaches the target session, which was already created from the bytes after the
  // answer, so the failure is a TLS one and not a proxy one.
  EXPECT_EQ(failure(events), (WsError{WsCode::Tls, 0}));
  ASSERT_TRUE(c->tls_error);
  EXPECT_EQ(c->tls_error->name, "SSL_ERROR_INTERNAL_ERROR_ALERT") << tls_text(*c);
  EXPECT_NE(c->inner, nullptr);
}

TEST(WireProxy, WritingBeforeTheProxyAgreedNeverReachesTheProxy) {
  Configs cfg;
  auto c = wire_dial(proxy_dial(), cfg.all(), 0);
  ASSERT_TRUE(c);
  ProxyRig rig;
  // The proxy withholds its answer, so the connection stays between the proxy handshake and the
  // CONNECT reply.
  rig.answer_now = false;
  run(*c, rig);
  EXPECT_FALSE(wire_ready(*c));
  // A write before the proxy agrees is refused and fails the connection with a protocol error.
  EXPECT_FALSE(wire_write(*c, vec("GET /secret HTTP/1.1\r\n\r\n")));
  EXPECT_EQ(failure(drain(*c)), (WsError{WsCode::Protocol, 0}));
  // Running again checks the refused bytes never reached the proxy's plaintext, even later.
  run(*c, rig);
  EXPECT_EQ(rig.plaintext.find("secret"), std::string::npos);
}

// ---- dial-time failures ----

TEST(WireDialTable, SetupFailures) {
  // The upgrade used by the relay rows; alone it is not enough, since the relay also needs
  // kRelayAllowed and the inner configuration.
  WsUpgrade up{"/relay", "relay.test", {}};
  struct Row {
    std::string name;
    WireDial dial;
    // The drop flags null that layer's configuration before dialing.
    bool drop_relay_inner = false;
    bool drop_target = false;
    WsError want;
  };
  std::vector<Row> rows;
  {
    WireDial d = proxy_dial();
    // Empty first name with a host-name dial address leaves no TLS name to use, matching the
    // server_name_for row that also gives Setup.
    d.first_name = "";
    d.dial_address = "proxy.example";
    rows.push_back({"host-name dial address, no first name", d, false, false, {WsCode::Setup, 0}});
  }
  {
    WireDial d = proxy_dial();
    // A malformed first name is a Protocol error, unlike the missing pieces, which are Setup
    // errors.
    d.first_name = "proxy .test";
    rows.push_back({"first name with a space", d, false, false, {WsCode::Protocol, 0}});
  }
  {
    WireDial d = proxy_dial();
    d.upgrade = up;
    d.flags = WireDial::kRelayAllowed;
    rows.push_back({"relay without the inner configuration", d, true, false, {WsCode::Setup, 0}});
  }
  {
    WireDial d = proxy_dial();
    d.upgrade = up;
    rows.push_back({"relay not allowed", d, false, false, {WsCode::Setup, 0}});
  }
  {
    WireDial d = proxy_dial();
    rows.push_back({"proxy without the target configuration", d, false, true, {WsCode::Setup, 0}});
  }
  {
    WireDial d = proxy_dial();
    // CR LF or a space inside the target would break the one-line CONNECT request, so the dial is
    // refused at once.
    d.connect_target = "target.test:443\r\nX-Injected: 1";
    rows.push_back({"target holding CR LF", d, false, false, {WsCode::Setup, 0}});
  }
  {
    WireDial d = proxy_dial();
    d.connect_target = "target.test:443 HTTP/1.0";
    rows.push_back({"target holding a space", d, false, false, {WsCode::Setup, 0}});
  }
  {
    WireDial d = proxy_dial();
    d.target_name = "bad_name!";
    rows.push_back({"target name not a DNS name", d, false, false, {WsCode::Protocol, 0}});
  }
  {
    // No dial address is set here; the failure comes from the upgrade's path, not from naming.
    WireDial d;
    d.upgrade = WsUpgrade{"/a b", "h", {}};
    d.first_name = "ws.test";
    rows.push_back(
        {"direct upgrade with a bad path fails when created", d, false, false, {WsCode::Setup, 0}});
  }
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Configs cfg;
    WireConfigs all = cfg.all();
    if (r.drop_relay_inner) all.relay_inner = nullptr;
    if (r.drop_target) all.target = nullptr;
    auto c = wire_dial(r.dial, all, 0);
    // The row is picked by its name prefix: only the direct upgrade row expects wire_dial to
    // succeed.
    if (r.name.rfind("direct upgrade", 0) == 0) {
      // The upgrade waits for the session: the failure comes when the client is made.
      ASSERT_TRUE(c);
      WsServerRig rig;
      run(*c, rig);
      EXPECT_EQ(failure(drain(*c)), r.want);
      continue;
    }
    // Every other row must fail inside wire_dial itself, with the row's code.
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), r.want);
  }
}

// A valid given name wins even over a host-name dial address; an empty name falls back to the dial
// address only when it is an IP literal; malformed names give Protocol; the flag is true in the
// rows whose chosen name is an address.
TEST(WireServerName, Table) {
  struct Row {
    std::string name, dial;
    std::optional<ServerName> want;
    WsCode code = WsCode::Setup;
  };
  const Row rows[] = {
      {"edge.example", "198.18.0.1", ServerName{"edge.example", false}},
      {"", "198.18.0.1", ServerName{"198.18.0.1", true}},
      {"", "2001:db8::1", ServerName{"2001:db8::1", true}},
      {"", "edge.example", std::nullopt, WsCode::Setup},
      {"edge example", "198.18.0.1", std::nullopt, WsCode::Protocol},
      {"-edge.example", "198.18.0.1", std::nullopt, WsCode::Protocol},
      {"edge..example", "198.18.0.1", std::nullopt, WsCode::Protocol},
      {"10.0.0.1", "edge.example", ServerName{"10.0.0.1", true}},
      {"host.123", "198.18.0.1", std::nullopt, WsCode::Protocol},
      {std::string(64, 'a') + ".example", "198.18.0.1", std::nullopt, WsCode::Protocol},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name + " / " + r.dial);
    const auto got = server_name_for(r.name, r.dial);
    if (r.want) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *r.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, r.code);
    }
  }
}

// ---- the direct layout ----

TEST(WireDirect, WebSocketOverTls) {
  Configs cfg;
  WireDial d;
  d.upgrade = WsUpgrade{"/leg", "ws.test", {}};
  d.first_name = "ws.test";
  d.dial_address = "198.18.0.2";
  auto c = wire_dial(d, cfg.all(), 2048);
  ASSERT_TRUE(c);
  WsServerRig rig;
  run(*c, rig);
  // The handshake request must begin with the upgrade's path and host, in this order.
  EXPECT_EQ(rig.request.rfind("GET /leg HTTP/1.1\r\nHost: ws.test\r\n", 0), 0u);
  auto events = drain(*c);
  // Opening yields exactly one Opened event and nothing else.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].tag, ConnTag::Opened);
  ASSERT_TRUE(wire_send_message(*c, vec("datagram")));
  run(*c, rig);
  events = drain(*c);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].tag, ConnTag::Binary);
  EXPECT_EQ(text(events[0].data), "echo:datagram");
}

// Non-TLS bytes fail the session; the second feed must add no second Failed event.
TEST(WireDirect, TlsFailureKeepsTheErrorAndFailsOnce) {
  Configs cfg;
  WireDial d;
  d.first_name = "ws.test";
  auto c = wire_dial(d, cfg.all(), 0);
  ASSERT_TRUE(c);
  wire_feed(*c, vec("HTTP/1.1 400 Bad Request\r\n\r\n"));  // not TLS
  wire_feed(*c, vec("more garbage"));
  const auto events = drain(*c);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].error, (WsError{WsCode::Tls, 0}));
  ASSERT_TRUE(c->tls_error);
  EXPECT_FALSE(c->tls_error->name.empty()) << tls_text(*c);
  // After the failure nothing is queued to send.
  EXPECT_TRUE(wire_take_output(*c).empty());
}

// ---- the relay layout ----

WireDial relay_dial() {
  // Built on proxy_dial, so the CONNECT target and the target name carry over; the relay's
  // WebSocket adds an Origin header.
  WireDial d = proxy_dial();
  d.upgrade = WsUpgrade{"/relay", "relay.test", {{"Origin", "https://relay.test"}}};
  d.flags = WireDial::kRelayAllowed;
  d.first_name = "relay.test";
  d.relay_inner_name = "proxy.test";
  return d;
}

TEST(WireRelay, ThroughRelayProxyAndTarget) {
  Configs cfg;
  auto c = wire_dial(relay_dial(), cfg.all(), 0);
  ASSERT_TRUE(c);
  RelayRig rig;
  run(*c, rig, true);
  ASSERT_TRUE(wire_ready(*c)) << tls_text(*c);
  EXPECT_EQ(*cfg.first_v->names, Names{"relay.test"});
  // The relay, the proxy behind it and the target are each checked by their own layer's verifier.
  EXPECT_EQ(*cfg.relay_inner_v->names, Names{"proxy.test"});
  EXPECT_EQ(*cfg.target_v->names, Names{"target.test"});
  EXPECT_EQ(rig.relay.sni(), "relay.test");
  EXPECT_EQ(rig.behind.proxy.sni(), "proxy.test");
  EXPECT_EQ(rig.behind.target.sni(), "target.test");
  EXPECT_EQ(rig.behind.plaintext,
            "CONNECT target.test:443 HTTP/1.1\r\nHost: target.test:443\r\n\r\n");

  // 40,000 bytes leave in binary messages of at most 16,384 bytes.
  const std::string big(40000, 'q');
  ASSERT_TRUE(wire_send(*c, vec(big)));
  run(*c, rig, true);
  EXPECT_EQ(text(wire_take_received(*c)), "echo:" + big);
  // The largest message stays at or below kRelaySendChunk, and 40,000 bytes must have been split
  // into more than one non-empty message.
  EXPECT_LE(rig.largest_message, kRelaySendChunk);
  EXPECT_GT(rig.largest_message, 0u);
  EXPECT_TRUE(drain(*c).empty());
}

TEST(WireRelay, RefusedUpgradeIsAProxyFailure) {
  Configs cfg;
  auto c = wire_dial(relay_dial(), cfg.all(), 0);
  ASSERT_TRUE(c);
  RelayRig rig;
  rig.status = 403;
  run(*c, rig, true);
  // The relay's refusal status travels in the Proxy error, here 403.
  EXPECT_EQ(failure(drain(*c)), (WsError{WsCode::Proxy, 403}));
  EXPECT_TRUE(wire_take_output(*c).empty());
}

TEST(WireRelay, RelayClosingItsWebSocketIsReported) {
  Configs cfg;
  auto c = wire_dial(relay_dial(), cfg.all(), 0);
  ASSERT_TRUE(c);
  RelayRig rig;
  rig.close_after_open = true;
  run(*c, rig, true);
  const auto events = drain(*c);
  // The close is reported first; the proxy's hello then waiting for the relay cannot go out
  // over a closed WebSocket, which fails the connection once.
  ASSERT_EQ(events.size(), 2u);
  // The close comes first, then the single failure with code Closed.
  EXPECT_EQ(events[0].tag, ConnTag::RelayClosed);
  EXPECT_EQ(events[1].error, (WsError{WsCode::Closed, 0}));
}

}  // namespace
}  // namespace zq::wire
