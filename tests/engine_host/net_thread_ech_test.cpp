// Stream threads offering Encrypted Client Hello to NSS's selfserv on loopback: the choice of
// configuration, the race against a plain rival, the retry configurations, and the per-network
// memory that two failures in a row close. A small connector dials every name to the server
// under test and remembers what it was asked for.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <variant>

#include "base/encoding.h"
#include "base/record_ring.h"
#include "engine/capabilities.h"
#include "engine/engine_new.h"
#include "engine_host/connector.h"
#include "engine_host/driver.h"
#include "engine_host/driver_internal.h"
#include "engine_host/net_thread.h"
#include "service/api_route.h"
#include "wire/ech_test_util.h"

namespace zq::engine_host {
namespace {

using engine::FailureCode;
using namespace zq::wire::testing;

constexpr uint64_t kNetwork = 0x0123456789abcdef;
constexpr int64_t kWallStart = 1'800'000'000'000;
constexpr const char* kHost = "test.zq.example";

bool eventually_true(const std::function<bool()>& done) {
  for (int i = 0; i < 5000 && !done(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return done();
}

// Dials every name to 127.0.0.1 on the port of the server under test, and an IP literal as it
// is; each target asked for is kept.
class LoopbackConnector final : public WiredConnector {
 public:
  ConnectResult connect(const ConnectTarget& target, int64_t, const std::atomic<bool>&) override {
    const bool literal = IpAddress::parse(target.host).has_value();
    const uint16_t port = literal ? target.port : server_port.load();
    {
      std::lock_guard<std::mutex> lock(mu);
      asked.push_back(target.host + ":" + std::to_string(target.port));
    }
    const int fd = connect_loopback(port);
    if (fd < 0) return tl::unexpected(FailureCode::Reset);
    return Connected{std::make_shared<TcpConnectorStream>(UniqueFd(fd)),
                     *SocketAddr::parse("127.0.0.1:" + std::to_string(port))};
  }
  void on_host_event(const engine::HostEvent&) override {}
  void set_snapshot(ResolverSnapshot) override {}
  void note_answer(std::string_view, const SocketAddr&, bool) override {}

  std::vector<std::string> take_asked() {
    std::lock_guard<std::mutex> lock(mu);
    return std::exchange(asked, {});
  }

  std::atomic<uint16_t> server_port{0};
  std::mutex mu;
  std::vector<std::string> asked;
};

struct Servers {
  EchServerKey current = make_ech_server_key(1, "public.zq.example");
  EchServerKey stale = make_ech_server_key(2, "public.zq.example");
  EchServerKey other = make_ech_server_key(3, "public.zq.example");
  uint16_t ech_port = free_port();
  uint16_t plain_port = free_port();
  uint16_t forwarder_port = free_port();
  std::unique_ptr<Child> ech_server = selfserv(ech_port, "ech_server", current.selfserv_param);
  std::unique_ptr<Child> plain_server = selfserv(plain_port, "ech_server", "");
  std::unique_ptr<Child> forwarder;
};

class NetThreadEch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!wire::ech_supported()) return;
    servers_ = new Servers;
  }
  static void TearDownTestSuite() {
    delete servers_;
    servers_ = nullptr;
  }

  void SetUp() override {
    if (servers_ == nullptr) GTEST_SKIP() << "NSS without Encrypted Client Hello";
    engine::EngineState engine = engine::engine_fresh(
        true, 42, kWallStart, engine::EngineDeps{&ring_, [](std::span<uint8_t>) { return true; }});
    engine.network_key = kNetwork;
    DriverOptions options;
    options.wall_ms = [this] { return wall_.load(); };
    options.before_step = [this](DriverOutput&, const engine::EngineInput& in) {
      std::lock_guard<std::mutex> lock(mu_);
      if (const auto* ev = std::get_if<engine::input::StreamEvent>(&in))
        events_.push_back(ev->event);
      // A verdict reaches the engine as its gate, whose step ends in the tick.
      if (std::holds_alternative<engine::input::Tick>(in) ||
          std::holds_alternative<engine::input::EchGateUpdate>(in))
        ++ticks_;
    };
    options.on_timer_wait = [](std::optional<int64_t>) {};
    auto anchors = std::make_shared<wire::DerAnchors>(wire::DerAnchors{Certs::get().der("ca")});
    handle_ = start_driver(
        std::move(engine), wire::TlsTrust{wire::RootStore{anchors}}, connector_,
        [](const engine::EngineEvent&) {},
        [this](uint8_t slot, uint8_t flag, std::optional<engine::Bytes> bytes) {
          std::lock_guard<std::mutex> lock(mu_);
          if (slot == engine::kSlotEchGate && flag == 0 && bytes)
            gate_writes_.emplace_back(bytes->begin(), bytes->end());
        },
        nullptr, std::move(options));
  }
  void TearDown() override {
    if (handle_) shutdown_driver(*handle_);
  }

  // Runs one stream to `port` offering `ech` and gives the answer's status (0 for none).
  int stream(uint16_t port, const std::vector<uint8_t>& ech) {
    connector_->server_port = port;
    {
      std::lock_guard<std::mutex> lock(mu_);
      events_.clear();
      ticks_ = 0;
    }
    auto shared = std::make_shared<StreamShared>();
    {
      std::lock_guard<std::mutex> lock(handle_->driver->mu);
      DriverInternals::state(*handle_->driver).streams[7] = shared;
    }
    run_net_thread(StreamWork{{"GET", kHost, "/healthz", {}, {}},
                              base64_encode(ech),
                              engine::PlanDirect{kHost, true},
                              MonoTime::now() + std::chrono::seconds(10),
                              7,
                              false,
                              service::route::kHealth,
                              handle_->driver,
                              shared});
    std::lock_guard<std::mutex> lock(mu_);
    int connected = 0;
    int status = 0;
    for (const auto& e : events_) {
      connected += std::holds_alternative<engine::stream::Connected>(e);
      if (const auto* r = std::get_if<engine::stream::Response>(&e)) status = r->response.status;
    }
    EXPECT_EQ(connected, 1) << "one connected event, whatever the race";
    return status;
  }

  EchState ech() {
    std::lock_guard<std::mutex> lock(handle_->driver->ech_mu);
    return handle_->driver->ech;
  }
  std::optional<engine::EchGate> gate_record() {
    std::lock_guard<std::mutex> lock(handle_->driver->mu);
    const auto* cap =
        engine::find_net_capability(DriverInternals::state(*handle_->driver).engine, kNetwork);
    if (cap) return engine::ech_gate_of(*cap);
    return std::nullopt;
  }
  int ticks() {
    std::lock_guard<std::mutex> lock(mu_);
    return ticks_;
  }
  std::vector<std::string> asked() { return connector_->take_asked(); }

  static std::string name_target() { return std::string(kHost) + ":443"; }
  static std::string literal_target(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

  static inline Servers* servers_ = nullptr;
  RecordRing ring_;
  std::atomic<int64_t> wall_{kWallStart};
  std::shared_ptr<LoopbackConnector> connector_ = std::make_shared<LoopbackConnector>();
  std::unique_ptr<DriverHandle> handle_;
  std::mutex mu_;
  std::vector<engine::StreamEventBody> events_;
  std::vector<std::string> gate_writes_;
  int ticks_ = 0;
};

TEST_F(NetThreadEch, AcceptedConfigurationCarriesTheStreamAlone) {
  const Servers& s = *servers_;
  EXPECT_EQ(stream(s.ech_port, s.current.config_list), 200);
  EXPECT_EQ(asked(), std::vector<std::string>{name_target()}) << "no plain rival was needed";
  EXPECT_EQ(ech().failure_count, 0u);
  EXPECT_FALSE(ech().gate_active);
  EXPECT_EQ(gate_record(), (engine::EchGate{0, 0}));
  EXPECT_EQ(ticks(), 1) << "the verdict ticks the engine";
}

TEST_F(NetThreadEch, StaleConfigurationRetriesOnceWithTheServersOwnAndLaterStreamsUseThem) {
  const Servers& s = *servers_;
  EXPECT_EQ(stream(s.ech_port, s.stale.config_list), 200);
  EXPECT_EQ(asked(), (std::vector<std::string>{name_target(), literal_target(s.ech_port)}))
      << "the retry goes to the address the first attempt reached";
  const EchState after = ech();
  ASSERT_EQ(after.retry_cache.count(kHost), 1u);
  EXPECT_EQ(after.retry_cache.at(kHost).config, s.current.config_list);
  EXPECT_EQ(after.retry_cache.at(kHost).expiry_s, kWallStart / 1000 + 3'600);
  EXPECT_EQ(after.failure_count, 0u) << "the retry was accepted";
  EXPECT_FALSE(after.bad_config);

  // The next stream to the host offers the server's configurations at once.
  EXPECT_EQ(stream(s.ech_port, s.stale.config_list), 200);
  EXPECT_EQ(asked(), std::vector<std::string>{name_target()});

  // An hour later the cached ones are gone and the catalog's stale text is refused again.
  wall_ += 3'600'000;
  EXPECT_EQ(stream(s.ech_port, s.stale.config_list), 200);
  EXPECT_EQ(asked(), (std::vector<std::string>{name_target(), literal_target(s.ech_port)}));
  EXPECT_EQ(ech().retry_cache.at(kHost).expiry_s, kWallStart / 1000 + 7'200);
}

TEST_F(NetThreadEch, ServerWithoutEchMarksTheConfigurationBadAndTheNextStreamGoesPlain) {
  const Servers& s = *servers_;
  EXPECT_EQ(stream(s.plain_port, s.stale.config_list), 200);
  EXPECT_EQ(asked(), (std::vector<std::string>{name_target(), literal_target(s.plain_port)}))
      << "the plain rival starts at once on the same address";
  EXPECT_EQ(ech().bad_config, base64_encode(s.stale.config_list));
  EXPECT_EQ(ech().failure_count, 1u);
  EXPECT_EQ(gate_record(), (engine::EchGate{0, 1}));

  EXPECT_EQ(stream(s.plain_port, s.stale.config_list), 200);
  EXPECT_EQ(asked(), std::vector<std::string>{name_target()}) << "plain at once";
  EXPECT_EQ(ech().failure_count, 1u) << "a plain stream gives no verdict";
  EXPECT_EQ(ticks(), 0);
}

TEST_F(NetThreadEch, TwoFailuresInARowSwitchEchOffOnTheNetworkForHalfAnHour) {
  const Servers& s = *servers_;
  // Failure, acceptance, failure: the acceptance starts the count again.
  EXPECT_EQ(stream(s.plain_port, s.stale.config_list), 200);
  EXPECT_EQ(stream(s.ech_port, s.current.config_list), 200);
  EXPECT_EQ(ech().failure_count, 0u);
  EXPECT_EQ(stream(s.plain_port, s.other.config_list), 200);
  EXPECT_EQ(ech().failure_count, 1u);
  EXPECT_FALSE(ech().gate_active);

  // A second failure in a row closes the gate (the stale text is no longer the one refused
  // outright: only the last such text is kept).
  wall_ += 5'000;
  const int64_t now_s = wall_.load() / 1000;
  EXPECT_EQ(stream(s.plain_port, s.stale.config_list), 200);
  EXPECT_EQ(ech().failure_count, 2u);
  EXPECT_TRUE(ech().gate_active);
  EXPECT_EQ(ech().gate_until_s, now_s + 1'800);
  EXPECT_EQ(gate_record(), (engine::EchGate{uint64_t(now_s + 1'800), 2}));
  {
    std::lock_guard<std::mutex> lock(handle_->driver->mu);
    // The tick that followed the change wrote the documents out.
    EXPECT_FALSE(DriverInternals::state(*handle_->driver).engine.capabilities_changed);
  }
  asked();

  // Even a server that would accept is spoken to plainly while the gate holds.
  EXPECT_EQ(stream(s.ech_port, s.current.config_list), 200);
  EXPECT_EQ(asked(), std::vector<std::string>{name_target()});
  EXPECT_EQ(ech().failure_count, 2u);

  // After the gate the offer is made again, and its acceptance clears the count.
  wall_ += 1'800'000;
  EXPECT_EQ(stream(s.ech_port, s.current.config_list), 200);
  EXPECT_EQ(ech().failure_count, 0u);
  EXPECT_EQ(gate_record()->count, 0);
}

TEST_F(NetThreadEch, SilentEchAttemptGetsAPlainRivalOnTheSameAddressWhichCarriesTheStream) {
  Servers& s = *servers_;
  if (!s.forwarder) {
    s.forwarder = std::make_unique<Child>(std::vector<std::string>{
        "/usr/bin/python3",
        std::string(ZQ_SOURCE_DIR) + "/tests/engine_host/hold_first_forwarder.py",
        std::to_string(s.forwarder_port), std::to_string(s.ech_port)});
    wait_listening(s.forwarder_port);
  }
  EXPECT_EQ(stream(s.forwarder_port, s.current.config_list), 200);
  EXPECT_EQ(asked(), (std::vector<std::string>{name_target(), literal_target(s.forwarder_port)}));
  EXPECT_EQ(ech().failure_count, 1u) << "an attempt that heard nothing counts as failed";
  EXPECT_FALSE(ech().bad_config);
}

// Once the engine's tick writes the capability documents, the gate reaches the store.
TEST_F(NetThreadEch, GateWriteReachesTheStore) {
  const Servers& s = *servers_;
  EXPECT_EQ(stream(s.plain_port, s.stale.config_list), 200);
  EXPECT_EQ(stream(s.plain_port, s.other.config_list), 200);
  const std::string want =
      "\"0123456789abcdef\":[2," + std::to_string(kWallStart / 1000 + 1'800) + "]";
  EXPECT_TRUE(eventually_true([&] {
    std::lock_guard<std::mutex> lock(mu_);
    return !gate_writes_.empty() && gate_writes_.back().find(want) != std::string::npos;
  }));
}

}  // namespace
}  // namespace zq::engine_host
