// The whole engine against nginx in a namespace of its own: requests through request_blocking
// and the driver's request seam reach the service hosts by the build's own names (mapped to the
// lab's addresses by the namespace's hosts file), over TLS under the lab's CA, and connections
// are reused as nginx's access log shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <variant>

#include "base/record_ring.h"
#include "engine_host/connector.h"
#include "engine_host/dns_lanes_shared.h"
#include "engine_host/driver.h"
#include "engine_host/mono_clock.h"
#include "engine_host/service_lab.h"
#include "service/access_edge.h"
#include "service/catalog.h"
#include "support/wire_lab.h"

namespace zq::engine_host {
namespace {

using zq::test_support::sh;
using zq::test_support::WireLab;

using testing::kApi;
using testing::kSess;

// A host whose connections the engine may keep, closing them itself after a second.
std::string report_host() {
  return std::string(service::service_host(service::HostRole::Report).host);
}

// The catalog's front "f1" answers for the api host under the build's worker suffix.
std::string front_api() {
  return "f1a" + std::string(service::built_in_fronting_domains().worker_suffix);
}

class EngineRequestsNetns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    lab_ = new WireLab;
    lab_->enter();
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(testing::start_service_hosts(
        *lab_, {{kApi, "60s"}, {kSess, "1s"}, {front_api(), "60s"}, {report_host(), "1s"}}));
  }
  static void TearDownTestSuite() {
    if (lab_ != nullptr) lab_->leave();
    delete lab_;
    lab_ = nullptr;
  }

  void SetUp() override {
    if (lab_ == nullptr) GTEST_SKIP() << "needs root for a network namespace";
    start();
  }
  void start(const std::function<void(engine::EngineState&)>& adjust = nullptr) {
    if (handle_) shutdown_driver(*handle_);
    engine::EngineState engine =
        engine::engine_fresh(true, 42, WallTime::now().unix_ms(),
                             engine::EngineDeps{&ring_, [](std::span<uint8_t>) { return true; }});
    if (adjust) adjust(engine);
    DriverOptions options;
    // Longer than the sess host's keepalive (1 s), shorter than the api host's.
    options.idle_wait_ms = 3'000;
    options.before_step = [this](DriverOutput&, const engine::EngineInput& in) {
      if (const auto* ev = std::get_if<engine::input::StreamEvent>(&in))
        if (const auto* c = std::get_if<engine::stream::Closed>(&ev->event)) {
          std::lock_guard<std::mutex> lock(mu_);
          closings_.push_back(c->code);
        }
    };
    connector_ = std::make_shared<HostConnector>(std::make_shared<ResolverState>(
        new_dns_lanes(engine::LaneSettings{}), [] { return WallTime::now().unix_ms(); }));
    handle_ = start_driver(
        std::move(engine), wire::TlsTrust{wire::RootStore{lab_->anchors_}}, connector_,
        [this](const engine::EngineEvent& ev) {
          std::lock_guard<std::mutex> lock(mu_);
          events_.push_back(ev);
        },
        [this](uint8_t slot, uint8_t, std::optional<engine::Bytes> bytes) {
          std::lock_guard<std::mutex> lock(mu_);
          if (bytes) stores_[slot] = std::string(bytes->begin(), bytes->end());
        },
        nullptr, std::move(options));
    publish_start_events(*handle_->driver);
  }
  void TearDown() override {
    if (handle_) shutdown_driver(*handle_);
  }

  engine::event::Response get(const char* host, const char* path) {
    return request_blocking(*handle_, {"GET", host, path, {}, {}},
                            WallTime::now().unix_ms() + 10'000);
  }
  // The race won a road, whose answer told the country.
  bool road_won() {
    return eventually([&] {
      std::lock_guard<std::mutex> lock(mu_);
      return std::any_of(events_.begin(), events_.end(), [](const engine::EngineEvent& ev) {
        const auto* st = std::get_if<engine::event::Status>(&ev);
        return st && st->state == 1;
      });
    });
  }
  static std::string body_of(const engine::event::Response& r) {
    return r.outcome ? r.outcome->body : "<" + std::to_string(int(r.outcome.error())) + ">";
  }

  // The (connection, request number) of every logged request to `path` on `host`.
  static std::vector<std::pair<int, int>> logged(const char* host, const std::string& path) {
    std::ifstream in(lab_->path(std::string(host) + ".access"));
    std::vector<std::pair<int, int>> out;
    int conn = 0;
    int n = 0;
    std::string uri;
    while (in >> conn >> n >> uri)
      if (uri == path) out.emplace_back(conn, n);
    return out;
  }
  static bool eventually(const std::function<bool()>& done, int ms = 10'000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  static inline WireLab* lab_ = nullptr;
  RecordRing ring_;
  std::shared_ptr<HostConnector> connector_;
  std::unique_ptr<DriverHandle> handle_;
  std::mutex mu_;
  std::vector<engine::EngineEvent> events_;
  std::map<uint8_t, std::string> stores_;
  std::vector<engine::FailureCode> closings_;
};

TEST_F(EngineRequestsNetns, ConnectAfterItsDeadlineSendsNothing) {
  auto dump = std::make_unique<zq::test_support::Child>(
      std::vector<std::string>{"/usr/bin/tcpdump", "--immediate-mode", "-i", "any", "-n", "-U",
                               "-w", lab_->path("e9.pcap"),
                               // whatever would open a conversation (older ones may still close)
                               "tcp[tcpflags] & tcp-syn != 0 or udp or icmp"},
      lab_->path("tcpdump.log"));
  // Pings mark the capture: one seen before the calls shows it live, one after closes it.
  const auto ping = [] { return sh("ping -c 1 -W 1 198.18.0.1 >/dev/null 2>&1").status == 0; };
  ASSERT_TRUE(eventually([&] {
    return ping() && WireLab::file_bytes(lab_->path("e9.pcap")).size() > 24;
  })) << "tcpdump did not start";
  std::atomic<bool> cancel{false};
  for (const char* host : {kApi, WireLab::kWs}) {
    const auto r = connector_->connect({host, 443}, mono_ms() - 1, cancel);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), engine::FailureCode::DeadlinePassed) << host;
  }
  ASSERT_TRUE(ping());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  dump.reset();
  const auto read = sh("tcpdump -n -r " + lab_->path("e9.pcap") + " 2>/dev/null");
  std::istringstream lines(read.out);
  std::vector<std::string> packets;
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0])))
      packets.push_back(line);  // a packet line starts with its time
  ASSERT_FALSE(packets.empty());
  for (const auto& p : packets) EXPECT_NE(p.find("ICMP echo"), std::string::npos) << p;
}

// The remaining scenarios step the whole engine: they need its tick (dispatch, the race), and
// the two on reuse the engine's keeping of answering connections for trusted streams.
TEST_F(EngineRequestsNetns, HealthzAnswersThroughRequestBlocking) {
  const auto r = get(kSess, "/healthz");
  ASSERT_TRUE(r.outcome) << body_of(r);
  EXPECT_EQ(r.outcome->status, 200);
  EXPECT_EQ(r.outcome->body, "ok cc=DE");
}

// The engine's own probes of /healthz share the log (a health request goes out as a bare GET
// /healthz), so the oracle is nginx's count of requests per connection.
TEST_F(EngineRequestsNetns, SecondRequestReusesTheConnectionWithinTheIdleWait) {
  ASSERT_EQ(body_of(get(kApi, "/healthz")), "ok cc=DE");
  // Kept only once the race's answer told a country that is not guarded.
  ASSERT_TRUE(road_won());
  ASSERT_EQ(body_of(get(kApi, "/healthz")), "ok cc=DE");
  const auto reused = [] {
    const auto seen = logged(kApi, "/healthz");
    return std::any_of(seen.begin(), seen.end(), [](const auto& l) { return l.second >= 2; });
  };
  EXPECT_TRUE(eventually(reused)) << "a second request on one connection";
  // After the idle wait (3 s here) the connection is gone and the next request opens another.
  std::this_thread::sleep_for(std::chrono::milliseconds(3'500));
  const auto before = logged(kApi, "/healthz");
  ASSERT_EQ(body_of(get(kApi, "/healthz")), "ok cc=DE");
  ASSERT_TRUE(eventually([&] { return logged(kApi, "/healthz").size() > before.size(); }));
  const auto last = logged(kApi, "/healthz").back();
  EXPECT_EQ(last.second, 1);
  for (const auto& l : before) EXPECT_NE(l.first, last.first);
}

// The engine keeps a connection only where the network's country is known and not guarded, so
// the race's answer ("ok cc=DE") comes first; the sess host's connections are never kept.
TEST_F(EngineRequestsNetns, ConnectionClosedWhileIdleIsDialledAgain) {
  ASSERT_EQ(body_of(get(kApi, "/healthz")), "ok cc=DE");
  ASSERT_TRUE(road_won());
  const std::string report = report_host();
  ASSERT_EQ(body_of(get(report.c_str(), "/healthz")), "ok cc=DE");
  // nginx closes it after a second; our end then waits in CLOSE-WAIT.
  ASSERT_TRUE(eventually([] {
    return sh("ss -Htn state close-wait '( dport = :443 )'").out.find("198.18.0.1") !=
           std::string::npos;
  }));
  const size_t before = logged(report.c_str(), "/healthz").size();
  const auto r = get(report.c_str(), "/healthz");
  ASSERT_TRUE(r.outcome) << body_of(r);
  EXPECT_EQ(r.outcome->body, "ok cc=DE");
  ASSERT_TRUE(eventually([&] { return logged(report.c_str(), "/healthz").size() > before; }));
  EXPECT_EQ(logged(report.c_str(), "/healthz").back().second, 1) << "answered on a new connection";
  std::lock_guard<std::mutex> lock(mu_);
  EXPECT_NE(std::find(closings_.begin(), closings_.end(), engine::FailureCode::ReuseGone),
            closings_.end())
      << "the reused stream ended with 11 first";
}

TEST_F(EngineRequestsNetns, SessHostConnectionsAreNeverKept) {
  ASSERT_EQ(body_of(get(kApi, "/healthz")), "ok cc=DE");
  ASSERT_TRUE(road_won());
  for (int i = 0; i < 2; ++i) ASSERT_EQ(body_of(get(kSess, "/healthz")), "ok cc=DE");
  ASSERT_TRUE(eventually([] { return logged(kSess, "/healthz").size() >= 2; }));
  for (const auto& l : logged(kSess, "/healthz")) EXPECT_EQ(l.second, 1);
}

TEST_F(EngineRequestsNetns, SessionSocketCarriesBinaryMessagesBothWays) {
  const uint64_t id = 900;
  submit_driver_command(
      *handle_->driver,
      engine::input::Request{
          {"GET", kSess, "/v1/session/e9/ws", {}, {}}, id, WallTime::now().unix_ms() + 10'000});
  const auto upgraded = [&] {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& ev : events_)
      if (const auto* r = std::get_if<engine::event::Response>(&ev))
        if (r->id == id && r->outcome && r->outcome->status == 101) return true;
    return false;
  };
  ASSERT_TRUE(eventually(upgraded));
  const engine::Bytes message{0x00, 0xff, 0x10, 0x80};
  submit_driver_command(*handle_->driver, engine::input::StreamSend{message, id});
  EXPECT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& ev : events_)
      if (const auto* d = std::get_if<engine::event::StreamData>(&ev))
        if (d->request_id == id && d->bytes == message) return true;
    return false;
  }));
}

TEST_F(EngineRequestsNetns, DroppedDirectAddressLosesTheRaceToTheFront) {
  // The api host moves to an address whose packets nftables drops; its front stays reachable.
  const std::string hosts = sh("cat " + lab_->path("hosts")).out;
  std::string moved;
  std::istringstream in(hosts);
  for (std::string line; std::getline(in, line);)
    moved +=
        (line.find(std::string(" ") + kApi) != std::string::npos ? std::string("198.18.0.7 ") + kApi
                                                                 : line) +
        "\n";
  ASSERT_EQ(sh("ip addr add 198.18.0.7/32 dev lo && nft add table inet e9drop && "
               "nft add chain inet e9drop out '{ type filter hook output priority 0; }' && "
               "nft add rule inet e9drop out ip daddr 198.18.0.7 drop")
                .status,
            0);
  std::ofstream(lab_->path("hosts"), std::ios::trunc) << moved;  // the same file, rewritten
  struct Restore {
    std::string hosts;
    ~Restore() {
      std::ofstream(lab_->path("hosts"), std::ios::trunc) << hosts;
      sh("nft delete table inet e9drop; ip addr del 198.18.0.7/32 dev lo");
    }
  } restore{hosts};

  start([](engine::EngineState& e) {
    service::Catalog c;
    c.fronts.push_back(service::Front{"f1", front_api(), "f1s" + front_api().substr(3),
                                      std::nullopt, std::nullopt, std::nullopt});
    e.catalog = std::move(c);
  });
  const auto r = request_blocking(*handle_, {"GET", kApi, "/healthz", {}, {}},
                                  WallTime::now().unix_ms() + 30'000);
  ASSERT_TRUE(r.outcome) << body_of(r);
  EXPECT_EQ(r.outcome->body, "ok cc=DE");
  EXPECT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(mu_);
    return stores_.count(0) && stores_[0].find("\"f:f1") != std::string::npos;
  })) << "the reach document names the front as the good road";
}

}  // namespace
}  // namespace zq::engine_host
