// Engine connections against independent servers in the wire's lab: nginx answering HTTP and
// passing WebSocket upgrades to python3-websockets, a second nginx name for fronting, stunnel4
// pinned by key in front of tinyproxy, and websockify (wss) in front of both.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>

#include "engine_host/engine_conn.h"
#include "service/api_route.h"
#include "support/wire_lab.h"

namespace zq::engine_host {
namespace {

using zq::test_support::WireLab;
namespace route = service::route;

class EngineConnNetns : public ::testing::Test {
 protected:
  // Builds the lab once per suite, and only as root. If entering it fails fatally, no servers are
  // started. Otherwise nginx serves ws.test and the front.test block, tinyproxy listens on 8888
  // behind stunnel, and websockify runs in front.
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    lab_ = new WireLab;
    lab_->enter();
    if (::testing::Test::HasFatalFailure()) return;
    const std::string front = std::string("  server {\n    listen ") + WireLab::kWs +
                              ":443 ssl;\n    server_name front.test;\n    ssl_certificate " +
                              lab_->path("front.test.pem") + ";\n    ssl_certificate_key " +
                              lab_->path("front.test.key") +
                              ";\n    location = /healthz {\n      default_type text/plain;\n"
                              "      return 200 \"front ok\";\n    }\n  }\n";
    lab_->start_ws_server_behind_nginx(
        "    location = /healthz {\n      default_type text/plain;\n      return 200 \"ok "
        "cc=DE\";\n    }\n    location = /v1/denied {\n      default_type application/json;\n"
        "      return 403 '{\"error\":\"denied\"}';\n    }\n",
        front);
    lab_->start_tinyproxy(8888, false, "443");
    lab_->start_stunnel(8888);
    lab_->start_websockify();
    // One TLS config under the lab's anchors and roots serves every connection the suite makes.
    auto trust = wire::TlsTrust{wire::RootStore{lab_->anchors_}};
    shared_ = new wire::SharedTlsConfig{trust, lab_->roots_};
    // The proxy pin is shared by the relay and edge plans below.
    pin_ = lab_->proxy_pin();
  }
  // leave() is called only if a lab was made; deleting the null pointers is harmless.
  static void TearDownTestSuite() {
    if (lab_ != nullptr) lab_->leave();
    delete lab_;
    delete shared_;
    lab_ = nullptr;
    shared_ = nullptr;
  }
  void SetUp() override {
    if (lab_ == nullptr) GTEST_SKIP() << "needs root for a network namespace";
  }

  // Connects as the plan says, to the lab address given, and runs until `done` or 10 s.
  template <typename Done>
  EngineConn run(const engine::ConnectPlan& plan, uint8_t route_index, service::ApiRequest req,
                 const char* ip, Done done) {
    // ws_connect builds the connection state without a socket. The socket is opened separately to
    // the given lab address, and pump moves the bytes between the two.
    auto c = ws_connect(plan, route_index, std::nullopt, *shared_, std::move(req), now());
    if (!c) {  // the lab's plans are all sound
      ADD_FAILURE() << "ws_connect: " << int(c.error());
      std::abort();
    }
    const int fd = lab_->connect_to(ip, 443);
    pump(*c, fd, done);
    return std::move(*c);
  }

  template <typename Done>
  void pump(EngineConn& c, int fd, Done done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<uint8_t> buf(65536);
    while (std::chrono::steady_clock::now() < until && !done(c) && !conn_first_failure(c)) {
      std::vector<uint8_t> out;
      conn_take_output(c, out);
      size_t at = 0;
      while (at < out.size()) {
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. The failure is reported through
        // errno instead.
        const ssize_t n = ::send(fd, out.data() + at, out.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return conn_on_io_error(c, errno == ECONNRESET);
        at += size_t(n);
      }
      pollfd p{fd, POLLIN, 0};
      // A quiet poll loops back, so later output and the 10 s limit are checked again.
      if (::poll(&p, 1, 50) != 1) continue;
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      // A zero-byte recv means the server closed its end.
      if (n == 0) return conn_on_eof(c);
      if (n < 0) return conn_on_io_error(c, errno == ECONNRESET);
      conn_feed(c, {buf.data(), size_t(n)}, now());
    }
  }

  // Steady-clock milliseconds, the same time base given to ws_connect and conn_feed.
  static int64_t now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  // Looks through the events without taking any, so a later response() still finds them.
  static bool has_response(const EngineConn& c) {
    for (const auto& e : c.events)
      if (std::holds_alternative<EngineConnEvent::Response>(e.body)) return true;
    return false;
  }

  // Takes events in order until the first Response, dropping those before it. The first failure is
  // read beforehand so a missing answer can be explained.
  static EngineConnEvent::Response response(EngineConn& c) {
    std::optional<FailureCode> failed = conn_first_failure(c);
    while (auto e = conn_next_event(c))
      if (auto* r = std::get_if<EngineConnEvent::Response>(&e->body)) return std::move(*r);
    ADD_FAILURE() << "no answer; failure " << (failed ? int(*failed) : -1) << " "
                  << (c.wire.tls_error ? c.wire.tls_error->to_string() : "");
    return {};
  }

  static std::string str(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

  static inline WireLab* lab_ = nullptr;
  static inline wire::SharedTlsConfig* shared_ = nullptr;
  static inline std::string pin_;
};

service::ApiRequest get(std::string host, std::string path = "/healthz") {
  return {"GET", std::move(host), std::move(path), {}, {}};
}

TEST_F(EngineConnNetns, DirectAnswersAndRefusals) {
  auto ok = run(engine::PlanDirect{"ws.test", false}, route::kHealth, get("ws.test"), WireLab::kWs,
                has_response);
  const auto r = response(ok);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(str(r.body), "ok cc=DE");

  // A POST on the kMe route to nginx's /v1/denied location, which answers 403 with a JSON error
  // body.
  auto denied = run(engine::PlanDirect{"ws.test", false}, route::kMe,
                    {"POST", "ws.test", "/v1/denied", {{"content-type", "application/json"}}, "{}"},
                    WireLab::kWs, has_response);
  const auto d = response(denied);
  EXPECT_EQ(d.status, 403);
  EXPECT_NE(str(d.body).find("\"error\""), std::string::npos);
  // The first header of nginx's answer is expected to be named "server" in lower case.
  EXPECT_EQ(d.headers.at(0).first, "server");  // names come lower case
}

TEST_F(EngineConnNetns, FrontedBySecondName) {
  // The request still names ws.test. The "front ok" body shows the front.test server block
  // answered it.
  auto c = run(engine::PlanFront{"front.test"}, route::kHealth, get("ws.test"), WireLab::kWs,
               has_response);
  EXPECT_EQ(str(response(c).body), "front ok");
}

TEST_F(EngineConnNetns, RelayedThroughPinnedStunnelAndTinyproxy) {
  // The stream goes over TLS to stunnel, checked against pin_, then through tinyproxy to
  // ws.test:443, so the body is the ws.test one.
  auto c = run(engine::PlanRelay{WireLab::kStunnel, "proxy.test", "ws.test:443", pin_, 443},
               route::kHealth, get("ws.test"), WireLab::kStunnel, has_response);
  EXPECT_EQ(str(response(c).body), "ok cc=DE");
}

TEST_F(EngineConnNetns, EdgeThroughWebsockify) {
  // The same pinned proxy path, reached through websockify at relay.test over a secure WebSocket.
  auto c = run(engine::PlanEdge{"relay.test", "/", "proxy.test", "ws.test:443", pin_},
               route::kHealth, get("ws.test"), WireLab::kRelay, has_response);
  EXPECT_EQ(str(response(c).body), "ok cc=DE");
}

TEST_F(EngineConnNetns, TunnelsCarryBinaryAndText) {
  // Both socket routes open a tunnel to /ws. The session route sends raw bytes, including a zero
  // byte, and the sync route sends text with a non-ASCII letter.
  for (const uint8_t r : {route::kSessionSocket, route::kSyncSocket}) {
    auto c = run(engine::PlanDirect{"ws.test", false}, r, get("ws.test", "/ws"), WireLab::kWs,
                 [](const EngineConn& c) { return tunnel_open(c); });
    ASSERT_TRUE(tunnel_open(c)) << int(conn_first_failure(c).value_or(FailureCode::ReuseGone));
    // response() takes the upgrade's 101, leaving later events for the echo check.
    EXPECT_EQ(response(c).status, 101);
    const std::string msg = r == route::kSessionSocket ? std::string("\x00\x01\xff", 3) : "héllo";
    ASSERT_TRUE(conn_send_message(c, {reinterpret_cast<const uint8_t*>(msg.data()), msg.size()}));
    // Pumps again until an event arrives, which must be the message echoed back with the bytes
    // unchanged.
    pump(c, lab_->fds_.back(), [](const EngineConn& c) { return !c.events.empty(); });
    auto e = conn_next_event(c);
    ASSERT_TRUE(e);
    const auto* m = std::get_if<EngineConnEvent::Message>(&e->body);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(str(m->bytes), msg);
  }
}

}  // namespace
}  // namespace zq::engine_host
