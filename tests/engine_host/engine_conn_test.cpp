/*
 * Exercises the engine connection without sockets: requests are serialised, connect plans are
 * resolved, and each exchange is driven in memory against a TLS server or a proxy rig. The helpers
 * share one loop shape. They take the connection's output and hand it to the server side, let a
 * callback answer the decrypted plaintext, and feed the server's bytes back with conn_feed until
 * neither side has anything to say. Events are then drained in order, and timers are checked by
 * calling conn_timers with explicit clock values measured from the creation time given to
 * ws_connect. The answer reader, the tunnel and the failure-code mappings are also driven on their
 * own.
 */
#include "engine_host/engine_conn.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <functional>

#include "service/api_route.h"
#include "wire/wire_rig.h"

namespace zq::engine_host {
namespace {

using namespace zq::wire::test;
using engine::PlanDirect;
using engine::PlanEdge;
using engine::PlanFront;
using engine::PlanRelay;
namespace route = service::route;

// One verifier object backs both the trust value and the client config, so both halves of the
// shared config judge certificates the same way.
wire::SharedTlsConfig accept_any_shared() {
  auto v = std::make_shared<wire::test::AcceptAnyVerifier>();
  return {wire::CustomVerifier{v}, accept_any_config(v)};
}

service::ApiRequest get_request(std::string path = "/healthz") {
  return {"GET", "api.test", std::move(path), {}, {}};
}

// An in-process TLS server for one connection; `on_read` sees the plaintext so far.
struct Peer {
  // The server answers for "api.test"; `seen` accumulates every plaintext byte it has decrypted,
  // across runs, until a test clears it.
  MemServer server{"api.test"};
  std::string seen;
  std::function<void(Peer&)> on_read;
  // Clock handed to conn_feed with each server flight; it is zero unless a test sets it.
  int64_t now = 0;

  void say(std::string_view s) {
    server.s().write(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  void say(const std::vector<uint8_t>& b) { server.s().write(b.data(), b.size()); }

  // Each round moves the connection's output into the server and lets `on_read` react to new
  // plaintext. It then feeds whatever the server wrote back into the connection. Both directions
  // empty means the exchange has settled, and the 64-round cap ends exchanges that never do.
  void run(EngineConn& c) {
    for (int i = 0; i < 64; ++i) {
      std::vector<uint8_t> out;
      conn_take_output(c, out);
      server.s().feed(out.data(), out.size());
      const std::string plain = server.s().read_all();
      if (!plain.empty()) {
        seen += plain;
        if (on_read) on_read(*this);
      }
      std::vector<uint8_t> back;
      server.s().take_output(back);
      if (out.empty() && back.empty()) return;
      conn_feed(c, back, now);
    }
  }
};

// Defaults to a fronted plan for "api.test" with no ECH list and creation time 0; a failed connect
// puts its failure code in the message.
EngineConn connect(uint8_t route_index, service::ApiRequest req,
                   engine::ConnectPlan plan = PlanFront{"api.test"}) {
  auto c = ws_connect(plan, route_index, std::nullopt, accept_any_shared(), std::move(req), 0);
  EXPECT_TRUE(c) << (c ? 0 : int(c.error()));
  return std::move(*c);
}

// Pops events in order until the queue is empty; popped events are gone from the connection.
std::vector<EngineConnEvent> drain(EngineConn& c) {
  std::vector<EngineConnEvent> out;
  while (auto e = conn_next_event(c)) out.push_back(std::move(*e));
  return out;
}

// Returns the first Response among the events, or nullptr when there is none.
const EngineConnEvent::Response* response_of(const std::vector<EngineConnEvent>& ev) {
  for (const auto& e : ev)
    if (const auto* r = std::get_if<EngineConnEvent::Response>(&e.body)) return r;
  return nullptr;
}

std::string str(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

// Answers once the request head (and its declared body) has arrived.
std::function<void(Peer&)> answer_with(std::string answer) {
  // The mutable `sent` flag lets the answer go out once, as soon as the blank line ending the
  // request head has been seen.
  return [answer = std::move(answer), sent = false](Peer& p) mutable {
    if (!sent && p.seen.find("\r\n\r\n") != std::string::npos) {
      sent = true;
      p.say(answer);
    }
  };
}

// ---- requests ----

TEST(EngineConnRequest, FormOfTheRequest) {
  struct Row {
    std::string method;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string expected;
  };
  // "host" comes first, taken from the authority argument, and the caller's Host and
  // Content-Length are dropped. POST and PUT get a content-length even when empty, a body gives
  // any method one (DELETE "xy" gives 2), and an empty GET gets none. Other headers keep their
  // case, their order and a tab inside the value. With body "{}" and a claimed length of 99, the
  // sent length is 2.
  const std::vector<Row> rows = {
      {"GET", "", {}, "GET /p HTTP/1.1\r\nhost: a.test\r\n\r\n"},
      {"POST", "", {}, "POST /p HTTP/1.1\r\nhost: a.test\r\ncontent-length: 0\r\n\r\n"},
      {"PUT", "", {}, "PUT /p HTTP/1.1\r\nhost: a.test\r\ncontent-length: 0\r\n\r\n"},
      {"DELETE", "xy", {}, "DELETE /p HTTP/1.1\r\nhost: a.test\r\ncontent-length: 2\r\n\r\nxy"},
      {"POST",
       "{}",
       {{"Host", "evil.test"}, {"X-A", "1"}, {"CONTENT-LENGTH", "99"}, {"x-b", "two\tparts"}},
       "POST /p HTTP/1.1\r\nhost: a.test\r\nX-A: 1\r\nx-b: two\tparts\r\ncontent-length: "
       "2\r\n\r\n{}"},
  };
  for (const auto& r : rows) {
    const service::ApiRequest req{r.method, "a.test", "/p", r.headers, r.body};
    const auto got = http_request_bytes(req, "a.test");
    ASSERT_TRUE(got) << r.method;
    EXPECT_EQ(*got, r.expected);
  }
}

TEST(EngineConnRequest, BadPartsAreRefused) {
  // Each request breaks one rule: a space in the method, an empty method, a space in the path, a
  // path not starting with '/', a '(' in a header name, or CR LF or a DEL byte in a header value.
  const std::vector<service::ApiRequest> bad = {
      {"GE T", "a", "/p", {}, {}},
      {"", "a", "/p", {}, {}},
      {"GET", "a", "/p q", {}, {}},
      {"GET", "a", "p", {}, {}},
      {"GET", "a", "/p", {{"X(", "v"}}, {}},
      {"GET", "a", "/p", {{"X", "a\r\nInjected: 1"}}, {}},
      {"GET", "a", "/p", {{"X", "a\x7f"}}, {}},
  };
  for (const auto& req : bad)
    EXPECT_EQ(http_request_bytes(req, "a.test"), tl::unexpected(FailureCode::LocalSetup))
        << req.method << " " << req.path;
}

// ---- plans ----

TEST(EngineConnPlan, TargetsAuthoritiesAndLimits) {
  // 32 bytes, the length of a SHA-256 digest, as pins carry.
  const std::string pin = base64_encode(std::vector<uint8_t>(32, 7));
  struct Row {
    engine::ConnectPlan plan;
    std::string host;
    uint16_t port;
    std::string authority;
    int64_t limit;
  };
  // An IPv6 host is bracketed in the authority. A relay plan connects to its own address and port,
  // and its authority is the target without ":443". The edge plan connects to the edge on 443 with
  // an inactivity limit of 8,000 instead of 5,000. None offers ECH because no list is passed.
  const std::vector<Row> rows = {
      {PlanDirect{"api.test", false}, "api.test", 443, "api.test", 5000},
      {PlanDirect{"2001:db8::1", false}, "2001:db8::1", 443, "[2001:db8::1]", 5000},
      {PlanDirect{"198.18.0.1", false}, "198.18.0.1", 443, "198.18.0.1", 5000},
      {PlanFront{"front.test"}, "front.test", 443, "front.test", 5000},
      {PlanRelay{"198.18.0.9", "relay.test", "api.test:443", pin, 8443}, "198.18.0.9", 8443,
       "api.test", 5000},
      {PlanRelay{"relay.test", "relay.test", "api.test", std::nullopt, 443}, "relay.test", 443,
       "api.test", 5000},
      {PlanEdge{"edge.test", "/r", "relay.test", "api.test:443", pin}, "edge.test", 443, "api.test",
       8000},
  };
  for (const auto& r : rows) {
    auto c =
        ws_connect(r.plan, route::kHealth, std::nullopt, accept_any_shared(), get_request(), 0);
    ASSERT_TRUE(c) << r.authority;
    EXPECT_EQ(c->connect_host, r.host);
    EXPECT_EQ(c->connect_port, r.port);
    EXPECT_EQ(c->authority, r.authority);
    EXPECT_EQ(c->inactivity_limit, r.limit);
    EXPECT_FALSE(c->ech_offered);
  }
}

TEST(EngineConnPlan, PinsAreChecked) {
  // One byte short of a digest, so rows using it fail as TlsFailed; text that is not base64 fails
  // the same way, while an edge plan with no pin fails as LocalSetup.
  const std::string short_pin = base64_encode(std::vector<uint8_t>(31, 7));
  struct Row {
    engine::ConnectPlan plan;
    FailureCode code;
  };
  const std::vector<Row> rows = {
      {PlanRelay{"198.18.0.9", "relay.test", "api.test:443", short_pin, 443},
       FailureCode::TlsFailed},
      {PlanRelay{"198.18.0.9", "relay.test", "api.test:443", "not base64!", 443},
       FailureCode::TlsFailed},
      {PlanEdge{"edge.test", "/r", "relay.test", "api.test:443", std::nullopt},
       FailureCode::LocalSetup},
      {PlanEdge{"edge.test", "/r", "relay.test", "api.test:443", short_pin},
       FailureCode::TlsFailed},
  };
  for (const auto& r : rows) {
    auto c =
        ws_connect(r.plan, route::kHealth, std::nullopt, accept_any_shared(), get_request(), 0);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), r.code);
  }
}

TEST(EngineConnPlan, UnusableEchListFallsBackWithoutOffering) {
  // Neither text is a usable configuration list, so the connection is still built but goes without
  // ECH.
  for (const std::string text : {"!!", "AAAA"}) {
    auto c = ws_connect(PlanDirect{"api.test", true}, route::kHealth, text, accept_any_shared(),
                        get_request(), 0);
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->ech_offered);
  }
}

// ---- the HTTP exchange in memory ----

TEST(EngineConnHttp, GetOverTls) {
  auto c = connect(route::kHealth, get_request());
  Peer p;
  // The header value holds a lone 0xff byte, which is not valid UTF-8.
  p.on_read = answer_with(
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Odd: \xff\r\nContent-Length: 8\r\n\r\nok "
      "cc=DE");
  p.run(c);
  EXPECT_EQ(p.seen, "GET /healthz HTTP/1.1\r\nhost: api.test\r\n\r\n");
  const auto ev = drain(c);
  // RequestWritten is queued when the request leaves, ahead of the Response.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<EngineConnEvent::RequestWritten>(ev[0].body));
  const auto* r = response_of(ev);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(str(r->body), "ok cc=DE");
  using H = std::pair<std::string, std::string>;
  // Names come back lowercased and in order, and the invalid byte is replaced by U+FFFD, whose
  // UTF-8 form is EF BF BD.
  EXPECT_EQ(r->headers, (std::vector<H>{{"content-type", "text/plain"},
                                        {"x-odd", "\xEF\xBF\xBD"},
                                        {"content-length", "8"}}));
  // A complete keep-alive answer marks this exchange closed while leaving the session reusable.
  EXPECT_TRUE(c.closed);
  EXPECT_TRUE(conn_reusable(c));
  conn_timers(c, 1'000'000);  // a complete answer has no inactivity limit
  EXPECT_TRUE(drain(c).empty());

  // Kept alive: the same session carries the next request.
  ASSERT_TRUE(conn_reuse(c, {"POST", "api.test", "/v1/x", {}, "{}"}, route::kMe, 2'000'000));
  p.seen.clear();
  p.on_read = answer_with("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  p.run(c);
  EXPECT_EQ(p.seen, "POST /v1/x HTTP/1.1\r\nhost: api.test\r\ncontent-length: 2\r\n\r\n{}");
  const auto again = drain(c);
  ASSERT_NE(response_of(again), nullptr);
  EXPECT_EQ(response_of(again)->status, 204);
  // The answer's Connection: close ends reuse: the connection reports itself not reusable and
  // conn_reuse refuses.
  EXPECT_FALSE(conn_reusable(c));
  EXPECT_FALSE(conn_reuse(c, get_request(), route::kHealth, 0));
}

TEST(EngineConnHttp, InactivityBeforeTheAnswer) {
  auto c = connect(route::kHealth, get_request());
  Peer p;
  p.run(c);
  drain(c);
  // Created at 0 with a 5,000 limit, the connection is still healthy at 4,999 and inactive at
  // exactly 5,000.
  conn_timers(c, 4'999);
  EXPECT_FALSE(conn_first_failure(c));
  conn_timers(c, 5'000);
  EXPECT_EQ(conn_first_failure(c), FailureCode::Inactive);
  // Still delivered in order, once.
  const auto ev = drain(c);
  ASSERT_EQ(ev.size(), 1u);
  // Later timer ticks and an I/O error add no events; the first failure stays the only one
  // reported.
  conn_timers(c, 20'000);
  conn_on_io_error(c, true);
  EXPECT_TRUE(drain(c).empty());

  const std::string pin = base64_encode(std::vector<uint8_t>(32, 7));
  // Created at 100, the edge plan's 8,000 limit runs out at 8,100.
  auto edge = ws_connect(PlanEdge{"edge.test", "/r", "relay.test", "api.test:443", pin},
                         route::kHealth, std::nullopt, accept_any_shared(), get_request(), 100);
  ASSERT_TRUE(edge);
  conn_timers(*edge, 8'099);
  EXPECT_FALSE(conn_first_failure(*edge));
  conn_timers(*edge, 8'100);
  EXPECT_EQ(conn_first_failure(*edge), FailureCode::Inactive);
}

TEST(EngineConnHttp, EndOfData) {
  {
    auto c = connect(route::kHealth, get_request());
    Peer p;
    // Ten bytes are announced but four arrive, so the end of data fails as Closed rather than
    // giving a short body.
    p.on_read = answer_with("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf");
    p.run(c);
    EXPECT_FALSE(conn_first_failure(c));
    conn_on_eof(c);
    EXPECT_EQ(conn_first_failure(c), FailureCode::Closed);
  }
  {
    auto c = connect(route::kHealth, get_request());
    Peer p;
    // Without a length, the body runs until the end of data, which completes the answer instead of
    // failing it.
    p.on_read = answer_with("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of it");
    p.run(c);
    EXPECT_TRUE(c.events.size() == 1);  // RequestWritten only: the body runs until the close
    conn_on_eof(c);
    const auto ev = drain(c);
    const auto* r = response_of(ev);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(str(r->body), "all of it");
    EXPECT_FALSE(conn_first_failure(c));
  }
}

// ---- relayed and edge plans in memory ----

// The standard base64 SHA-256 of a server's public key, as plans carry pins.
std::string pin_of(const MemServer& server) {
  // Given a null pointer, i2d_PUBKEY allocates the DER buffer itself, so it is released with
  // OPENSSL_free after hashing; the digest covers the encoded public key, not the whole
  // certificate.
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(X509_get0_pubkey(server.identity().cert.get()), &der);
  std::vector<uint8_t> digest(32);
  unsigned len = 0;
  EVP_Digest(der, size_t(n), digest.data(), &len, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  return base64_encode(digest);
}

// The service behind the relay: answers one HTTP request.
void serve_ok(ProxyRig& rig, std::string* seen) {
  // The "answered" marker appended to `seen` limits the service to one answer, and the tests
  // compare `seen` with the marker included.
  rig.serve = [seen](MemSession& t) {
    *seen += t.read_all();
    if (seen->find("\r\n\r\n") != std::string::npos &&
        seen->find("answered") == std::string::npos) {
      *seen += "answered";
      const std::string a = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nok cc=DE";
      t.write(reinterpret_cast<const uint8_t*>(a.data()), a.size());
    }
  };
}

template <typename Rig>
void run_rig(EngineConn& c, Rig& rig) {
  for (int i = 0; i < 64; ++i) {
    std::vector<uint8_t> out;
    conn_take_output(c, out);
    const auto back = rig.exchange(out);
    if (out.empty() && back.empty()) return;
    conn_feed(c, back, 0);
  }
}

TEST(EngineConnRelay, PinnedRelayThenTheService) {
  // A wrong pin must stop the connection at the relay's TLS handshake, before any request reaches
  // the service.
  for (const bool right_pin : {true, false}) {
    ProxyRig rig;
    std::string seen;
    serve_ok(rig, &seen);
    const std::string pin =
        right_pin ? pin_of(rig.proxy) : base64_encode(std::vector<uint8_t>(32, 1));
    auto c = ws_connect(PlanRelay{"198.18.0.9", "proxy.test", "target.test:443", pin, 8443},
                        route::kHealth, std::nullopt, accept_any_shared(), get_request(), 0);
    ASSERT_TRUE(c);
    run_rig(*c, rig);
    if (!right_pin) {
      EXPECT_EQ(conn_first_failure(*c), FailureCode::TlsFailed);
      EXPECT_TRUE(seen.empty());
      continue;
    }
    EXPECT_EQ(rig.proxy.sni(), "proxy.test");  // the pinned session sends the relay's name
    // The CONNECT names the target with its port and a matching Host; the inner session then sends
    // "target.test" without the port, and the request's host line uses that name too.
    EXPECT_EQ(rig.plaintext, "CONNECT target.test:443 HTTP/1.1\r\nHost: target.test:443\r\n\r\n");
    EXPECT_EQ(rig.target.sni(), "target.test");
    EXPECT_EQ(seen, "GET /healthz HTTP/1.1\r\nhost: target.test\r\n\r\nanswered");
    const auto ev = drain(*c);
    ASSERT_NE(response_of(ev), nullptr);
    EXPECT_EQ(str(response_of(ev)->body), "ok cc=DE");
  }
}

TEST(EngineConnRelay, RefusingProxyGivesFour) {
  ProxyRig rig;
  // A proxy's refusal of the CONNECT maps to ProxyRefused.
  rig.answer = "HTTP/1.1 403 Forbidden\r\n\r\n";
  auto c =
      ws_connect(PlanRelay{"198.18.0.9", "proxy.test", "target.test:443", pin_of(rig.proxy), 443},
                 route::kHealth, std::nullopt, accept_any_shared(), get_request(), 0);
  ASSERT_TRUE(c);
  run_rig(*c, rig);
  EXPECT_EQ(conn_first_failure(*c), FailureCode::ProxyRefused);
}

TEST(EngineConnEdge, ThroughTheEdgeTheRelayAndTheService) {
  RelayRig rig;
  std::string seen;
  serve_ok(rig.behind, &seen);
  auto c = ws_connect(
      PlanEdge{"relay.test", "/edge", "proxy.test", "target.test:443", pin_of(rig.behind.proxy)},
      route::kHealth, std::nullopt, accept_any_shared(), get_request(), 0);
  ASSERT_TRUE(c);
  run_rig(*c, rig);
  // Only the request line sent to the edge is checked: it carries the edge path from the plan.
  EXPECT_EQ(rig.request.substr(0, rig.request.find("\r\n")), "GET /edge HTTP/1.1");
  EXPECT_EQ(rig.behind.proxy.sni(), "proxy.test");
  EXPECT_EQ(seen, "GET /healthz HTTP/1.1\r\nhost: target.test\r\n\r\nanswered");
  const auto ev = drain(*c);
  // On failure, the message shows the failure code, or -1 if there is none.
  ASSERT_NE(response_of(ev), nullptr)
      << (conn_first_failure(*c) ? int(*conn_first_failure(*c)) : -1);
  EXPECT_EQ(response_of(ev)->status, 200);
}

// ---- the answer reader on its own ----

std::optional<HttpAnswer> feed_all(HttpAnswerReader& r, std::string_view s,
                                   std::optional<FailureCode>* failure = nullptr) {
  // Returns the answer once it is complete. Nullopt with `failure` unset means more bytes are
  // needed, and nullopt with it set means the feed failed.
  auto got = http_answer_feed(r, {reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  if (!got) {
    if (failure) *failure = got.error();
    return std::nullopt;
  }
  return std::move(*got);
}

TEST(EngineConnAnswer, InterimChunkedAndUntilClose) {
  {
    auto r = http_answer_reader(1000);
    // The 100 Continue interim answer is skipped, the chunk extension is ignored and the trailer
    // is consumed; a chunked answer keeps the connection alive.
    const auto a =
        feed_all(*r,
                 "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nTransfer-Encoding: "
                 "chunked\r\n\r\n3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 201);
    EXPECT_EQ(str(a->body), "abcde");
    EXPECT_TRUE(a->keep_alive);
  }
  {
    auto r = http_answer_reader(1000);
    // With neither a length nor chunking, the body runs to the end of data, and the answer cannot
    // keep the connection alive.
    EXPECT_FALSE(feed_all(*r, "HTTP/1.1 200 OK\r\n\r\nuntil "));
    EXPECT_FALSE(feed_all(*r, "close"));
    const auto a = http_answer_eof(*r);
    ASSERT_TRUE(a && *a);
    EXPECT_EQ(str((*a)->body), "until close");
    EXPECT_FALSE((*a)->keep_alive);
  }
  {
    auto r = http_answer_reader(1000);
    EXPECT_FALSE(feed_all(*r, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab"));
    // Five bytes announced and two given, so the end of data fails as Closed.
    EXPECT_EQ(http_answer_eof(*r), tl::unexpected(FailureCode::Closed));
  }
}

TEST(EngineConnAnswer, HeadLimitAndBodyCap) {
  // Builds a head of exactly n bytes with no blank line, so it never completes: at kHttpMaxHead it
  // is still waiting, and one byte more is a Protocol failure.
  const auto head_of = [](size_t n) {
    const std::string start = "HTTP/1.1 200 OK\r\nX: ";
    return start + std::string(n - start.size(), 'h');
  };
  for (const size_t n : {kHttpMaxHead, kHttpMaxHead + 1}) {
    auto r = http_answer_reader(1000);
    std::optional<FailureCode> failure;
    EXPECT_FALSE(feed_all(*r, head_of(n), &failure));
    if (n == kHttpMaxHead) {
      EXPECT_FALSE(failure) << n;
    } else {
      EXPECT_EQ(failure, FailureCode::Protocol) << n;
    }
  }
  // A cap of 100 admits a body of exactly 100 bytes; 101 fails as TooLarge.
  for (const size_t body : {size_t{100}, size_t{101}}) {
    auto r = http_answer_reader(100);
    std::optional<FailureCode> failure;
    const auto a = feed_all(*r,
                            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body) +
                                "\r\n\r\n" + std::string(body, 'b'),
                            &failure);
    if (body == 100) {
      ASSERT_TRUE(a);
      EXPECT_EQ(a->body.size(), 100u);
    } else {
      EXPECT_EQ(failure, FailureCode::TooLarge);
    }
  }
  auto r = http_answer_reader(100);
  std::optional<FailureCode> failure;
  // A status code containing a non-digit fails as Protocol.
  EXPECT_FALSE(feed_all(*r, "HTTP/1.1 2x0 OK\r\n\r\n", &failure));
  EXPECT_EQ(failure, FailureCode::Protocol);
}

// ---- the tunnel ----

struct TunnelPeer : Peer {
  // Set once the upgrade has been answered; until then `seen` is scanned for the end of the
  // request head.
  bool open = false;
  // Client bytes not yet parsed into whole frames.
  std::vector<uint8_t> frames;
  std::vector<ClientFrame> got;
  // "101" accepts the upgrade; any other value sends a refusal with that status and a JSON content
  // type.
  std::string status = "101";
  // Bytes written right after the answer, in the same flight.
  std::vector<uint8_t> after_answer;

  TunnelPeer() {
    on_read = [this](Peer&) {
      if (!open) {
        const size_t blank = seen.find("\r\n\r\n");
        if (blank == std::string::npos) return;
        open = true;
        if (status == "101") {
          // The accepting answer is derived from the key in the client's request.
          say(answer_101(request_key(seen)));
        } else {
          say("HTTP/1.1 " + status + " Forbidden\r\nContent-Type: application/json\r\n\r\n");
        }
        if (!after_answer.empty()) say(after_answer);
        // Bytes after the head belong to frames, not to the upgrade request.
        append(frames, vec(seen.substr(blank + 4)));
      } else {
        append(frames, vec(seen));
      }
      seen.clear();
      // Parses every complete frame; a partial one stays in `frames` for the next read.
      for (;;) {
        ClientFrame f = take_client_frame(frames);
        if (!f.ok) break;
        got.push_back(std::move(f));
      }
    };
  }
  // After the upgrade, `seen` holds only bytes not yet framed.
};

TEST(EngineConnTunnel, MessagesBothWays) {
  struct Row {
    uint8_t route;
    uint8_t opcode;
  };
  for (const Row row : {Row{route::kSessionSocket, wire::ws_opcode::kBinary},
                        Row{route::kSyncSocket, wire::ws_opcode::kText}}) {
    service::ApiRequest req{"GET", "api.test", "/ws/s1", {{"Authorization", "Bearer t"}}, {}};
    auto c = connect(row.route, req);
    TunnelPeer p;
    // "hel" is an unfinished data frame, a ping arrives between its parts, and the continuation
    // "lo" ends it.
    p.after_answer = server_frame(row.opcode, "hel", false);
    append(p.after_answer, server_frame(wire::ws_opcode::kPing, "pp"));
    append(p.after_answer, server_frame(wire::ws_opcode::kContinuation, "lo"));
    p.run(c);
    ASSERT_TRUE(tunnel_open(c));
    const auto ev = drain(c);
    const auto* r = response_of(ev);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->status, 101);
    // The fragments reassemble into one message, "hello", queued last.
    ASSERT_TRUE(std::holds_alternative<EngineConnEvent::Message>(ev.back().body));
    EXPECT_EQ(str(std::get<EngineConnEvent::Message>(ev.back().body).bytes), "hello");
    ASSERT_TRUE(conn_send_message(c, bytes("to server")));
    p.run(c);
    // The ping is answered with a pong carrying its payload, ahead of the client's own message.
    // That message's opcode follows the route: binary for the session socket, text for sync.
    ASSERT_EQ(p.got.size(), 2u);
    EXPECT_EQ(p.got[0].opcode, wire::ws_opcode::kPong);
    EXPECT_EQ(p.got[0].payload, "pp");
    EXPECT_EQ(p.got[1].opcode, row.opcode);
    EXPECT_EQ(p.got[1].payload, "to server");
    // An open tunnel has no inactivity limit.
    conn_timers(c, 1'000'000);
    EXPECT_TRUE(tunnel_open(c));
  }
}

TEST(EngineConnTunnel, ClosesAndBadFrames) {
  struct Row {
    std::vector<uint8_t> frames;
    FailureCode code;
  };
  // A close with a two-byte code ends as Closed. A one-byte close payload, a continuation with
  // nothing to continue, reserved opcode 3 and text that is not UTF-8 are Protocol failures. Text
  // one byte over the route's body cap is TooLarge.
  const std::vector<Row> rows = {
      {server_frame(wire::ws_opcode::kClose, "\x03\xe8"), FailureCode::Closed},
      {server_frame(wire::ws_opcode::kClose, "\x03"), FailureCode::Protocol},
      {server_frame(wire::ws_opcode::kContinuation, "x"), FailureCode::Protocol},
      {server_frame(3, "x"), FailureCode::Protocol},
      {server_frame(wire::ws_opcode::kText, "\xff"), FailureCode::Protocol},
      {server_frame(wire::ws_opcode::kText,
                    std::string(service::api_route(route::kSyncSocket)->body_cap + 1, 'x')),
       FailureCode::TooLarge},
  };
  for (const auto& row : rows) {
    auto c = connect(route::kSyncSocket, {"GET", "api.test", "/sync", {}, {}});
    TunnelPeer p;
    p.after_answer = row.frames;
    p.run(c);
    EXPECT_EQ(conn_first_failure(c), row.code);
    if (row.code == FailureCode::Closed) {
      std::vector<uint8_t> out;
      conn_take_output(c, out);  // the echo is still handed over
      p.server.s().feed(out.data(), out.size());
      p.seen += p.server.s().read_all();
      // The callback is invoked by hand to parse the echoed frame, which carries the same code
      // back.
      p.on_read(p);
      ASSERT_EQ(p.got.size(), 1u);
      EXPECT_EQ(p.got[0].opcode, wire::ws_opcode::kClose);
      EXPECT_EQ(p.got[0].payload, "\x03\xe8");
    }
  }
}

TEST(EngineConnTunnel, RefusedUpgradeBecomesAResponse) {
  // The refused upgrade is handed over as an ordinary response with its body, and the connection
  // closes without a failure.
  auto c = connect(route::kSessionSocket, {"GET", "api.test", "/ws/s1", {}, {}});
  TunnelPeer p;
  p.status = "403";
  p.after_answer = vec(R"({"error":"no"})");
  p.run(c);
  const auto ev = drain(c);
  const auto* r = response_of(ev);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(str(r->body), R"({"error":"no"})");
  // Header names are lowercased here too.
  EXPECT_EQ(r->headers.at(0).first, "content-type");
  EXPECT_TRUE(c.closed);
  EXPECT_FALSE(conn_first_failure(c));
}

// A refused upgrade whose body comes in reads of its own, as TLS records may split it: the
// refusal is handed over once its announced body is whole (or the data ends), so the service's
// error word is never lost to a record boundary.
TEST(EngineConnTunnel, RefusalBodyIsAwaitedToItsLength) {
  // Exactly 24 bytes, matching the announced Content-Length.
  const std::string word = R"({"error":"unauthorized"})";
  const std::string head = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 24\r\n\r\n";
  const uint32_t cap = service::api_route(route::kSessionSocket)->body_cap;
  // Announces ten bytes past the route's body cap; only the capped amount is awaited.
  const std::string big(cap + 10, 'x');
  struct Row {
    const char* label;
    std::vector<std::string> reads;
    bool eof;
    std::optional<std::string> body;  // none: nothing handed over yet
  };
  const std::vector<Row> rows = {
      {"body with the head", {head + word}, false, word},
      {"body in a later read", {head, word}, false, word},
      {"body split over reads", {head + word.substr(0, 5), word.substr(5)}, false, word},
      {"head alone waits", {head}, false, std::nullopt},
      {"part of the body waits", {head + word.substr(0, 5)}, false, std::nullopt},
      {"data ends inside the body", {head, word.substr(0, 5)}, true, word.substr(0, 5)},
      {"bytes past the length are not body", {head + word + "xyz"}, false, word},
      {"no length: what came with the head",
       {"HTTP/1.1 403 Forbidden\r\n\r\nabc", "def"},
       false,
       "abc"},
      {"a length past the limit waits for the limit only",
       {"HTTP/1.1 403 Forbidden\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n",
        big.substr(0, cap)},
       false,
       big.substr(0, cap)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // The tunnel is driven without a connection: the key comes from counting_key, the message
    // limit is the route's cap, and TunnelOutput bundles where events, the closed flag and reply
    // bytes go.
    EngineConn::Tunnel t;
    t.key = counting_key();
    t.frames.max_message = cap;
    std::deque<EngineConnEvent> events;
    std::vector<uint8_t> replies;
    bool closed = false;
    wire::WsMaskPool pool;
    const wire::WsRandom random = CountingRandom{}.source();
    const TunnelOutput out{events, closed, replies, pool, random};
    // Each string is a separate read, as TLS records would arrive.
    for (const auto& r : row.reads) tunnel_read(t, vec(r), out);
    if (row.eof) {
      // Data ending inside the body hands over what arrived, and tunnel_eof reports that it did.
      EXPECT_TRUE(tunnel_eof(t, out));
    }
    if (!row.body) {
      EXPECT_TRUE(events.empty());
      EXPECT_FALSE(closed);
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    const auto* r = std::get_if<EngineConnEvent::Response>(&events[0].body);
    ASSERT_NE(r, nullptr);
    EXPECT_GE(r->status, 401);
    EXPECT_EQ(str(r->body), *row.body);
    EXPECT_TRUE(closed);
    // A refusal leaves no frames to send back.
    EXPECT_TRUE(replies.empty());
    EXPECT_FALSE(tunnel_eof(t, out));  // handed over once
  }
}

TEST(EngineConnTunnel, HeadersThatCouldSplitTheUpgradeAreRefused) {
  // CR LF or a lone LF in a value, and a space or a colon in a name, are refused as LocalSetup
  // before anything is sent, so the server sees no bytes and never opens.
  for (const auto& h : std::vector<std::pair<std::string, std::string>>{
           {"X-A", "v\r\nInjected: 1"}, {"X-A", "v\nx"}, {"X A", "v"}, {"X:", "v"}}) {
    auto c = connect(route::kSessionSocket, {"GET", "api.test", "/ws/s1", {h}, {}});
    TunnelPeer p;
    p.run(c);
    EXPECT_EQ(conn_first_failure(c), FailureCode::LocalSetup);
    EXPECT_TRUE(p.seen.empty());
    EXPECT_FALSE(p.open);
  }
}

TEST(EngineConnTunnel, SendingFollowsTheTunnelState) {
  auto c = connect(route::kSyncSocket, {"GET", "api.test", "/sync", {}, {}});
  TunnelPeer p;
  p.status = "hold";  // never answers
  // Replacing the callback leaves the upgrade unanswered; `status` plays no part then.
  p.on_read = [](Peer&) {};
  p.run(c);
  // The TLS handshake is finished but the tunnel is not open, so sending is a Protocol error.
  // After the end of data it becomes Closed, and the handshake is no longer reported done.
  EXPECT_EQ(conn_send_message(c, bytes("early")), tl::unexpected(FailureCode::Protocol));
  EXPECT_TRUE(conn_handshake_done(c));
  conn_on_eof(c);
  EXPECT_EQ(conn_first_failure(c), FailureCode::Closed);
  EXPECT_FALSE(conn_handshake_done(c));
  EXPECT_EQ(conn_send_message(c, bytes("late")), tl::unexpected(FailureCode::Closed));

  auto text = connect(route::kSyncSocket, {"GET", "api.test", "/sync", {}, {}});
  TunnelPeer q;
  q.run(text);
  ASSERT_TRUE(tunnel_open(text));
  // A text route checks UTF-8: a lone lead byte is incomplete and refused, while the full two-byte
  // sequence is sent.
  EXPECT_EQ(conn_send_message(text, bytes("\xc3")), tl::unexpected(FailureCode::Protocol));
  EXPECT_TRUE(conn_send_message(text, bytes("\xc3\xa9")));
}

TEST(EngineConnHttp, BytesBeforeTheRequestAreAProtocolError) {
  auto c = connect(route::kHealth, get_request());
  ASSERT_FALSE(wire::wire_ready(c.wire));
  // The bytes go straight into the wire's received buffer while the wire is not ready and the
  // request has not gone out.
  c.wire.received = bytes("HTTP/1.1 200 OK\r\n");  // as if the wire had decrypted them early
  ws_pump(c);
  // Data arriving before the request is handed over is a protocol error, and the request stays
  // unhanded.
  EXPECT_EQ(conn_first_failure(c), FailureCode::Protocol);
  EXPECT_FALSE(c.request_handed);
}

// ---- codes ----

TEST(EngineConnCodes, WireAndSocketErrors) {
  using wire::WsCode;
  // Both Proxy and Rejected map to ProxyRefused.
  const std::vector<std::pair<WsCode, FailureCode>> rows = {
      {WsCode::Tls, FailureCode::TlsFailed},         {WsCode::Proxy, FailureCode::ProxyRefused},
      {WsCode::Rejected, FailureCode::ProxyRefused}, {WsCode::Protocol, FailureCode::Protocol},
      {WsCode::TooLarge, FailureCode::TooLarge},     {WsCode::Closed, FailureCode::Closed},
      {WsCode::Setup, FailureCode::LocalSetup},
  };
  for (const auto& [w, f] : rows) EXPECT_EQ(failure_from_wire(w), f);
  // A refused connection maps to Reset, while a reset or a broken pipe maps to Closed.
  EXPECT_EQ(failure_from_socket_error(std::make_error_code(std::errc::connection_refused)),
            FailureCode::Reset);
  EXPECT_EQ(failure_from_socket_error(std::make_error_code(std::errc::connection_reset)),
            FailureCode::Closed);
  EXPECT_EQ(failure_from_socket_error(std::make_error_code(std::errc::broken_pipe)),
            FailureCode::Closed);
}

TEST(EngineConnCodes, RandomSourceFailureGivesLocalSetup) {
  std::vector<uint8_t> out;
  wire::WsMaskPool pool;
  // A random source that refuses yields LocalSetup, and nothing is written to `out`.
  const wire::WsRandom refuse = [](std::span<uint8_t>) { return false; };
  EXPECT_EQ(send_frame(out, pool, refuse, wire::ws_opcode::kBinary, bytes("x")),
            tl::unexpected(FailureCode::LocalSetup));
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace zq::engine_host
