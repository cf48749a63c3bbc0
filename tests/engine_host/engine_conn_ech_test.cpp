// A Direct connection offering Encrypted Client Hello to NSS's selfserv, which refuses it.

#include <gtest/gtest.h>

#include "engine_host/engine_conn.h"
#include "service/api_route.h"
#include "wire/ech_test_util.h"

namespace zq::engine_host {
namespace {

using namespace zq::wire::testing;

// Moves bytes between the connection and the socket until the connection fails or 5 s pass.
void drive(EngineConn& c, int fd) {
  // The deadline bounds the exchange, so a server that neither answers nor closes cannot hang the
  // test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::vector<uint8_t> buf(65536);
  while (!conn_first_failure(c) && std::chrono::steady_clock::now() < deadline) {
    std::vector<uint8_t> out;
    conn_take_output(c, out);
    // Pending output goes out before waiting, so the server sees each flight; a failed send is
    // reported as a plain error, not a reset.
    if (!out.empty() && !send_all(fd, out)) return conn_on_io_error(c, false);
    pollfd p{fd, POLLIN, 0};
    // Waiting at most 100 ms per round keeps the loop re-checking the failure and the deadline
    // while the server is silent.
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n == 0) return conn_on_eof(c);
    // Only ECONNRESET is reported as a reset; any other receive error counts as a plain I/O error.
    if (n < 0) return conn_on_io_error(c, errno == ECONNRESET);
    conn_feed(c, {buf.data(), size_t(n)}, 0);
  }
}

// Each case offers key 2's configuration list while the server holds key 1 or no ECH. The first
// refusal returns key 1's list as retry configs and the second returns none, and both end the
// handshake as TlsFailed.
TEST(EngineConnEch, RefusedByTheServer) {
  ASSERT_TRUE(wire::ech_supported());
  const auto current = make_ech_server_key(1, "public.zq.example");
  const auto stale = make_ech_server_key(2, "public.zq.example");
  struct Case {
    const char* name;
    std::string server_ech;  // selfserv -X, or none
    EchOutcomeKind want;
    std::vector<uint8_t> retry;
  };
  const Case cases[] = {
      {"stale configuration", current.selfserv_param, EchOutcomeKind::RejectedWithRetry,
       current.config_list},
      {"server without ECH", "", EchOutcomeKind::RejectedWithoutRetry, {}},
  };
  auto anchors = std::make_shared<wire::DerAnchors>(wire::DerAnchors{Certs::get().der("ca")});
  const wire::TlsTrust trust = wire::RootStore{anchors};
  // Trust is the test CA alone, shared by the verifier side and the client TLS config.
  const wire::SharedTlsConfig shared{trust, wire::tls_config(trust)->client};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t port = free_port();
    auto server = selfserv(port, "ech_server", c.server_ech);
    auto conn = ws_connect(engine::PlanDirect{"test.zq.example", true}, service::route::kHealth,
                           base64_encode(stale.config_list), shared,
                           {"GET", "test.zq.example", "/healthz", {}, {}}, 0);
    ASSERT_TRUE(conn);
    EXPECT_TRUE(conn->ech_offered);
    const int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    drive(*conn, fd);
    ::close(fd);
    EXPECT_EQ(conn_first_failure(*conn), FailureCode::TlsFailed);
    EXPECT_EQ(conn->ech_outcome.kind, c.want);
    EXPECT_EQ(conn->ech_outcome.retry_configs, c.retry);
  }
}

}  // namespace
}  // namespace zq::engine_host
