// DNS-over-HTTPS exchanges against dnsdist (RFC 8484 over HTTP/1.1, a certificate of the wire
// tests' CA) with dnsmasq behind it, whose query log shows what each lane asked.
#include "engine_host/doh_lane.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "dns_servers.h"
#include "engine_host/dns_lanes_shared.h"
#include "wire/tls_test_util.h"

namespace zq::engine_host {
namespace {

using testing::Dnsdist;
using testing::Dnsmasq;
using wire::testing::Certs;

// Monotonic time in milliseconds, the unit of the deadline doh_exchange takes; ask sets that
// deadline three seconds ahead.
int64_t mono_now_ms() { return MonoTime::now().ns / 1'000'000; }

// dnsmasq and dnsdist are shared by the whole suite, while each test gets a fresh lanes object, so
// gate_count starts at zero in every test.
class DohLane : public ::testing::Test {
 protected:
  // dnsmasq must answer before dnsdist is pointed at it; its readiness probe is itself a logged
  // query, which is why seen_ starts at 1.
  static void SetUpTestSuite() {
    port_ = wire::testing::free_port();
    log_ = new testing::ScratchDir;
    dnsmasq_ = new Dnsmasq(
        "127.0.0.1", wire::testing::free_port(),
        {"--host-record=svc.example.test,198.18.9.9,2001:db8::9,77",
         "--cname=alias.example.test,target.example.test,600",
         "--host-record=target.example.test,198.18.9.10,45", "--address=/nx.example.test/"},
        log_->path + "/queries.log");
    ASSERT_TRUE(dnsmasq_->ready("svc.example.test"));
    server_ = new Dnsdist({"127.0.0.1", "::1"}, port_, *dnsmasq_);
    ASSERT_TRUE(server_->ready()) << server_->output();
  }
  static void TearDownTestSuite() {
    // Deletes dnsdist before the dnsmasq it forwards to, then the scratch directory holding the
    // query log.
    delete server_;
    delete dnsmasq_;
    delete log_;
    server_ = nullptr;
    dnsmasq_ = nullptr;
    log_ = nullptr;
  }
  // The queries dnsmasq was asked since the last call.
  static std::vector<std::string> new_queries(size_t count) {
    // Passes seen_ + count, the log size expected once this test's queries are in, then keeps only
    // the entries past seen_. For example, with seen_ 1 and count 1 it returns the second entry
    // and seen_ becomes 2.
    auto all = dnsmasq_->queries_once(seen_ + count);
    std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    return fresh;
  }
  static wire::SharedTlsConfig trust(const char* ca) {
    // The only root is the named test CA, so "other_ca" in Failures leaves dnsdist's certificate
    // unverifiable.
    auto anchors = std::make_shared<wire::DerAnchors>(wire::DerAnchors{Certs::get().der(ca)});
    const wire::TlsTrust t = wire::RootStore{anchors};
    return wire::SharedTlsConfig{t, wire::tls_config(t)->client};
  }
  engine::LaneTarget lane(const char* address, std::optional<std::string> name,
                          const char* path = "/dns-query") {
    engine::LaneTarget t;
    t.address = *IpAddress::parse(address);
    t.tls_name = std::move(name);
    t.port = port_;
    t.path = path;
    return t;
  }
  tl::expected<std::vector<engine::AnswerRecord>, IoError> ask(const engine::LaneTarget& t,
                                                               const std::string& host,
                                                               const char* ca = "ca") {
    // The cancel flag is never set, so only the deadline or an error can end the exchange.
    const std::atomic<bool> cancel{false};
    return doh_exchange(*lanes_, t, host, mono_now_ms() + 3000, cancel, trust(ca));
  }

  std::shared_ptr<DnsLanes> lanes_ = engine_host::new_dns_lanes(engine::LaneSettings{});
  static inline uint16_t port_ = 0;
  static inline testing::ScratchDir* log_ = nullptr;
  static inline Dnsmasq* dnsmasq_ = nullptr;
  static inline Dnsdist* server_ = nullptr;
  static inline size_t seen_ = 1;  // the readiness probe
};

// The trailing dot on the first name is accepted and logged without it. The alias resolves through
// its CNAME to the target's address with the target's TTL 45 rather than the CNAME's 600. None of
// these exchanges opens a gate.
TEST_F(DohLane, EachLaneAsksForItsOwnFamily) {
  using engine::AnswerRecord;
  const auto v4 = ask(lane("127.0.0.1", "test.zq.example"), "svc.example.test.");
  ASSERT_TRUE(v4) << v4.error().to_string();
  EXPECT_EQ(*v4, (std::vector<AnswerRecord>{{*IpAddress::parse("198.18.9.9"), 77}}));
  EXPECT_EQ(new_queries(1), std::vector<std::string>{"A svc.example.test"});
  const auto v6 = ask(lane("::1", "test.zq.example"), "svc.example.test");
  ASSERT_TRUE(v6) << v6.error().to_string();
  EXPECT_EQ(*v6, (std::vector<AnswerRecord>{{*IpAddress::parse("2001:db8::9"), 77}}));
  EXPECT_EQ(new_queries(1), std::vector<std::string>{"AAAA svc.example.test"});
  const auto chain = ask(lane("127.0.0.1", "test.zq.example"), "alias.example.test");
  ASSERT_TRUE(chain);
  EXPECT_EQ(*chain, (std::vector<AnswerRecord>{{*IpAddress::parse("198.18.9.10"), 45}}));
  EXPECT_EQ(new_queries(1), std::vector<std::string>{"A alias.example.test"});
  EXPECT_EQ(lanes_->gate_count, 0u);
}

// Every row must fail with kind InvalidData and exactly its message. The rows are a name dnsmasq
// holds with no address, a path dnsdist does not serve, an untrusted CA, and a name with an empty
// label.
TEST_F(DohLane, Failures) {
  struct Row {
    engine::LaneTarget target;
    std::string host;
    const char* ca;
    const char* error;
  };
  const std::vector<Row> rows{
      {lane("127.0.0.1", "test.zq.example"), "nx.example.test", "ca",
       "not the answer to this query"},
      {lane("127.0.0.1", "test.zq.example", "/wrong"), "svc.example.test", "ca", "not a 200"},
      {lane("127.0.0.1", "test.zq.example"), "svc.example.test", "other_ca", "the exchange failed"},
      {lane("127.0.0.1", "test.zq.example"), "a..b", "ca", "name does not encode"},
  };
  for (const Row& r : rows) {
    const auto got = ask(r.target, r.host, r.ca);
    ASSERT_FALSE(got) << r.host;
    EXPECT_EQ(got.error().message, r.error) << r.host;
    EXPECT_EQ(got.error().kind, IoErrorKind::InvalidData) << r.host;
  }
}

}  // namespace
}  // namespace zq::engine_host
