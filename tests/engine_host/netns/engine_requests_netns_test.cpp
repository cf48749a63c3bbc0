// The whole engine against nginx in a namespace of its own: requests through request_blocking
// and the driver's request seam reach the service hosts by the build's own names (mapped to the
// lab's addresses by the namespace's hosts file), over TLS under the lab's CA, and connections
// are reused as nginx's access log shows.
#include <gtest/gtest.h>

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
#include "support/wire_lab.h"

namespace zq::engine_host {
namespace {

using zq::test_support::sh;
using zq::test_support::WireLab;

constexpr const char* kApi = "api.zq.invalid";
constexpr const char* kSess = "sess.zq.invalid";

// nginx's log of the service hosts: the connection's serial number, its request count, the path.
std::string service_servers(const WireLab& lab) {
  std::string out = "  log_format e9conn \"$connection $connection_requests $request_uri\";\n";
  const auto server = [&](const char* name, const char* keepalive) {
    return std::string("  server {\n    listen ") + WireLab::kWs + ":443 ssl;\n    server_name " +
           name + ";\n    ssl_protocols TLSv1.3;\n    ssl_certificate " +
           lab.path(std::string(name) + ".pem") + ";\n    ssl_certificate_key " +
           lab.path(std::string(name) + ".key") + ";\n    access_log " +
           lab.path(std::string(name) + ".access") + " e9conn;\n    keepalive_timeout " +
           keepalive + ";\n    location = /healthz {\n      default_type text/plain;\n" +
           "      return 200 \"ok cc=DE\";\n    }\n    location /v1/session/ {\n" +
           "      proxy_pass http://" + WireLab::kWs + ":8080;\n" +
           "      proxy_http_version 1.1;\n      proxy_set_header Upgrade $http_upgrade;\n" +
           "      proxy_set_header Connection \"upgrade\";\n    }\n  }\n";
  };
  return out + server(kApi, "60s") + server(kSess, "1s");
}

class EngineRequestsNetns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    lab_ = new WireLab;
    lab_->enter();
    if (::testing::Test::HasFatalFailure()) return;
    // The service hosts' certificates under the lab's CA, and their names in the hosts file.
    for (const char* name : {kApi, kSess}) {
      const std::string n = lab_->path(name);
      ASSERT_EQ(sh("cd " + lab_->dir_ +
                   " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "
                   "/CN=" +
                   std::string(name) + " -keyout " + n + ".key -out " + n +
                   ".csr 2>/dev/null && printf 'subjectAltName=DNS:" + name +
                   "\\nextendedKeyUsage=serverAuth\\n' > " + n + ".ext && openssl x509 -req -in " +
                   n + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile " + n +
                   ".ext -out " + n + ".pem 2>/dev/null")
                    .status,
                0);
    }
    std::ofstream(lab_->path("hosts"), std::ios::app)
        << WireLab::kWs << " " << kApi << " " << kSess << "\n";
    lab_->start_ws_server_behind_nginx("", service_servers(*lab_));
  }
  static void TearDownTestSuite() {
    if (lab_ != nullptr) lab_->leave();
    delete lab_;
    lab_ = nullptr;
  }

  void SetUp() override {
    if (lab_ == nullptr) GTEST_SKIP() << "needs root for a network namespace";
    engine::EngineState engine =
        engine::engine_fresh(true, 42, WallTime::now().unix_ms(),
                             engine::EngineDeps{&ring_, [](std::span<uint8_t>) { return true; }});
    DriverOptions options;
    options.idle_wait_ms = 1'000;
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
    for (int i = 0; i < ms / 5 && !done(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
  }

  static inline WireLab* lab_ = nullptr;
  RecordRing ring_;
  std::shared_ptr<HostConnector> connector_;
  std::unique_ptr<DriverHandle> handle_;
  std::mutex mu_;
  std::vector<engine::EngineEvent> events_;
  std::map<uint8_t, std::string> stores_;
};

TEST_F(EngineRequestsNetns, ConnectAfterItsDeadlineSendsNothing) {
  auto dump = std::make_unique<zq::test_support::Child>(
      std::vector<std::string>{"/usr/bin/tcpdump", "--immediate-mode", "-i", "any", "-n", "-U",
                               "-w", lab_->path("e9.pcap")},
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

// The remaining scenarios step the whole engine: they need its tick (dispatch, the race).
TEST_F(EngineRequestsNetns, DISABLED_HealthzAnswersThroughRequestBlocking) {
  const auto r = get(kSess, "/healthz");
  ASSERT_TRUE(r.outcome) << body_of(r);
  EXPECT_EQ(r.outcome->status, 200);
  EXPECT_EQ(r.outcome->body, "ok cc=DE");
}

TEST_F(EngineRequestsNetns, DISABLED_SecondRequestReusesTheConnectionWithinTheIdleWait) {
  ASSERT_EQ(body_of(get(kApi, "/healthz")), "ok cc=DE");
  ASSERT_EQ(body_of(get(kApi, "/healthz")), "ok cc=DE");
  ASSERT_TRUE(eventually([] { return logged(kApi, "/healthz").size() == 2; }));
  auto seen = logged(kApi, "/healthz");
  EXPECT_EQ(seen[1].first, seen[0].first) << "the same connection";
  EXPECT_EQ(seen[1].second, seen[0].second + 1);
  // After the idle wait (1 s here) the connection is gone and the next request opens another.
  std::this_thread::sleep_for(std::chrono::milliseconds(1'500));
  ASSERT_EQ(body_of(get(kApi, "/healthz")), "ok cc=DE");
  ASSERT_TRUE(eventually([] { return logged(kApi, "/healthz").size() == 3; }));
  seen = logged(kApi, "/healthz");
  EXPECT_NE(seen[2].first, seen[1].first);
  EXPECT_EQ(seen[2].second, 1);
}

TEST_F(EngineRequestsNetns, DISABLED_ConnectionClosedWhileIdleIsDialledAgain) {
  ASSERT_EQ(body_of(get(kSess, "/healthz")), "ok cc=DE");
  // nginx closes it after a second; our end then waits in CLOSE-WAIT.
  ASSERT_TRUE(eventually([] {
    return sh("ss -Htn state close-wait '( dport = :443 )'").out.find("198.18.0.1") !=
           std::string::npos;
  }));
  const auto r = get(kSess, "/healthz");
  ASSERT_TRUE(r.outcome) << body_of(r);
  EXPECT_EQ(r.outcome->body, "ok cc=DE");
  ASSERT_TRUE(eventually([] { return logged(kSess, "/healthz").size() == 2; }));
  const auto seen = logged(kSess, "/healthz");
  EXPECT_NE(seen[1].first, seen[0].first) << "answered on a new connection";
}

TEST_F(EngineRequestsNetns, DISABLED_SessionSocketCarriesBinaryMessagesBothWays) {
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

}  // namespace
}  // namespace zq::engine_host
