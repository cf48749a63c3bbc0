// The runtime's outer shell on a real device: start with its log line, filters and failures,
// hop updates, stop, the driver thread, and two devices in one process over loopback sockets.
#include "carrier/qlink_runtime.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/fnv1a64.h"
#include "base/record_ring.h"
#include "carrier/road_outcomes.h"
#include "device/peer_table.h"
#include "device/peers/peer.h"
#include "support/device_peers.h"
#include "support/log_capture.h"
#include "support/loopback_net.h"
#include "support/road_adapter_device.h"
#include "support/thread_look.h"

namespace zq::carrier {
namespace {

namespace rd = device::roads;
using namespace std::chrono_literals;
using zq::testing::LogCapture;

// A fixed clock passed as "now" to every start. Book lines set `slot_end` and `defer_until`
// relative to it, and the transit rows' `expires_at` of 4000000000 lies after it.
constexpr uint64_t kRuntimeNow = 1'800'000'000;

std::string key_b64(uint8_t seed) {
  const auto k = zq::testing::public_key(seed);
  return base64_encode(std::vector<uint8_t>(k.begin(), k.end()));
}

// Builds a hop object with the seeded peer key and the given endpoint list. A parse failure is
// reported, and a default Json is returned so the start call fails instead of dereferencing an
// empty result.
json::Json hop_of(const std::string& endpoints, uint8_t key = 2) {
  auto j = json::parse("{\"pubkey\":\"" + key_b64(key) + "\",\"endpoints\":[" + endpoints + "]}");
  EXPECT_TRUE(j) << endpoints;
  return j ? *j : json::Json();
}

std::string udp(const std::string& addr) { return "{\"kind\":\"udp\",\"addr\":\"" + addr + "\"}"; }
std::string tcp(const std::string& addr) {
  return "{\"kind\":\"tcp\",\"addr\":\"" + addr + "\",\"pin\":\"p\"}";
}
// The `ports` member is written only when `ports` is non-empty. The update test uses this to make
// one transit row with ports and one without.
std::string transit(const std::string& addr, const std::string& ports) {
  return "{\"kind\":\"transit\",\"addr\":\"" + addr + "\",\"expires_at\":4000000000" +
         (ports.empty() ? "" : ",\"ports\":" + ports) + "}";
}

// Polls every 2 ms until `done` holds and returns false once `limit` has passed. It is used for
// changes the driver thread makes on its own schedule.
template <typename F>
bool soon(F done, std::chrono::milliseconds limit = 3s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class Runtime : public device::testing::RoadAdapterUnit {
 protected:
  QlinkOptions options() {
    QlinkOptions o;
    o.device = owner;
    o.io = &device::kernel_io();
    return o;
  }
  // Fills in the device and the I/O only when the caller left them null. A test that needs null
  // I/O therefore has to call `start_qlink_runtime` directly.
  tl::expected<QlinkRuntime, QlinkStartError> start(const std::string& endpoints,
                                                    const strategy::BookLine& line = {},
                                                    QlinkOptions o = {}) {
    if (!o.device) o.device = owner;
    if (!o.io) o.io = &device::kernel_io();
    return start_qlink_runtime(hop_of(endpoints), line, kRuntimeNow, std::move(o),
                               QlinkLinkOptions{});
  }
  // Read under the peer lock. A stopped or failed start must leave this null.
  bool has_roads() {
    std::lock_guard g(peer->lock);
    return peer->roads != nullptr;
  }
  // Families of the roads in order, or ports of the live ones.
  std::vector<uint8_t> families() {
    std::lock_guard g(peer->lock);
    std::vector<uint8_t> f;
    for (const auto& r : peer->roads->road_span())
      f.push_back(!r.address.valid()  ? rd::kFamilyNone
                  : r.address.is_v6() ? rd::kFamilyV6
                                      : rd::kFamilyV4);
    return f;
  }
  // Returns an empty list when there is no road set. Removed roads are skipped, so a dropped
  // endpoint disappears here even while its slot remains.
  std::vector<uint16_t> live_ports() {
    std::lock_guard g(peer->lock);
    std::vector<uint16_t> p;
    if (!peer->roads) return p;
    for (const auto& r : peer->roads->road_span())
      if (!r.removed) p.push_back(r.address.port());
    return p;
  }
};

// Ten udp endpoints are logged as 8 kept and 2 truncated. A `slot_end` 100 s after now logs
// `udp_policed=true for=100s`. An unknown kind still counts toward endpoints and is also counted
// as unknown; that case matches only the start of the line.
TEST_F(Runtime, TheStartLineCountsWhatTheHopGave) {
  struct Case {
    const char* name;
    std::string endpoints;
    strategy::BookLine line;
    std::string logged;
  };
  std::string ten;
  for (int i = 1; i <= 10; ++i)
    ten += (i > 1 ? "," : "") + udp("192.0.2." + std::to_string(i) + ":1");
  strategy::BookLine policed;
  policed.slot_end = kRuntimeNow + 100;
  const std::vector<Case> cases = {
      {"ten endpoints",
       ten,
       {},
       "qlink runtime: hop endpoints=8 unknown=0 truncated=2 expired=0 udp_policed=false for=0s"},
      {"policed for 100 s", udp("192.0.2.1:1"), policed,
       "qlink runtime: hop endpoints=1 unknown=0 truncated=0 expired=0 udp_policed=true for=100s"},
      {"a placeholder",
       udp("192.0.2.1:1") + ",{\"kind\":\"x\"}",
       {},
       "qlink runtime: hop endpoints=2 unknown=1 truncated=0 expired=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    auto rt = start(c.endpoints, c.line);
    ASSERT_TRUE(rt) << qlink_start_error_debug(rt.error());
    EXPECT_EQ(logs.count(c.logged), 1u) << logs.text();
    stop_qlink_runtime(std::move(*rt));
    EXPECT_FALSE(has_roads());
  }
}

// When only tcp rows are given and tcp is barred, no road can attach, and the start line still
// logs `endpoints=0`. An array hop fails as not an object. Key seed 9 matches no peer, so it fails
// as NoPeer.
TEST_F(Runtime, StartFailures) {
  LogCapture logs;
  QlinkOptions no_tcp = options();
  no_tcp.no_tcp = true;
  auto r = start(tcp("192.0.2.1:443") + "," + tcp("192.0.2.2:443"), {}, std::move(no_tcp));
  ASSERT_FALSE(r);
  EXPECT_EQ(qlink_start_error_debug(r.error()), "Attach(NoRoad { unknown: 0, unusable: 0 })");
  EXPECT_EQ(logs.count("hop endpoints=0 "), 1u);

  auto array = start_qlink_runtime(*json::parse("[]"), {}, kRuntimeNow, options(), {});
  ASSERT_FALSE(array);
  EXPECT_EQ(qlink_start_error_debug(array.error()), "Hop(NotAnObject)");
  auto other = start_qlink_runtime(hop_of(udp("192.0.2.1:1"), 9), {}, kRuntimeNow, options(), {});
  ASSERT_FALSE(other);
  EXPECT_EQ(qlink_start_error_debug(other.error()), "Attach(NoPeer)");
  // Without the device's I/O nothing is attached: the roads would send on the wrong sockets.
  QlinkOptions no_io = options();
  no_io.io = nullptr;
  auto unplugged =
      start_qlink_runtime(hop_of(udp("192.0.2.1:1")), {}, kRuntimeNow, std::move(no_io), {});
  ASSERT_FALSE(unplugged);
  EXPECT_EQ(qlink_start_error_debug(unplugged.error()), "Thread(no device I/O (Other))");
  EXPECT_FALSE(has_roads());
}

// The spawn hook refuses with WouldBlock. The error must come back as the IoError alternative with
// that kind, and the road set attached for the driver must not stay on the peer.
TEST_F(Runtime, AFailedSpawnLeavesNoRoadSetOnThePeer) {
  QlinkOptions o = options();
  o.spawn_thread = [](std::string, size_t, std::function<void()>) {
    return tl::expected<NamedThread, IoError>(tl::unexpect,
                                              IoError{IoErrorKind::WouldBlock, "no threads"});
  };
  auto r = start(udp("192.0.2.1:1"), {}, std::move(o));
  ASSERT_FALSE(r);
  ASSERT_TRUE(std::holds_alternative<IoError>(r.error()));
  EXPECT_EQ(std::get<IoError>(r.error()).kind, IoErrorKind::WouldBlock);
  EXPECT_EQ(qlink_start_error_debug(r.error()), "Thread(no threads (WouldBlock))");
  EXPECT_FALSE(has_roads());
}

// Only a `defer_until` later than now keeps IPv4 first. A `defer_until` equal to now counts as
// ended and gives the same IPv6-first order as having no mark.
TEST_F(Runtime, UdpRowsOrderByTheIpv6Mark) {
  const std::string rows = udp("192.0.2.1:1") + "," + udp("[2001:db8::1]:1");
  strategy::BookLine broken;
  broken.defer_until = kRuntimeNow + 60;
  strategy::BookLine ended;
  ended.defer_until = kRuntimeNow;
  struct Case {
    const char* name;
    strategy::BookLine line;
    std::vector<uint8_t> families;
  };
  for (const Case& c : {Case{"mark running", broken, {rd::kFamilyV4, rd::kFamilyV6}},
                        Case{"no mark", {}, {rd::kFamilyV6, rd::kFamilyV4}},
                        Case{"mark ended", ended, {rd::kFamilyV6, rd::kFamilyV4}}}) {
    SCOPED_TRACE(c.name);
    auto rt = start(rows, c.line);
    ASSERT_TRUE(rt);
    EXPECT_EQ(families(), c.families);
    stop_qlink_runtime(std::move(*rt));
  }
}

// A hop that is not an object is refused and leaves the road to port 1000 in place. A transit row
// that lists ports is dropped, so the update reports 1 row. The driver applies the update later,
// which is why the new port list is polled for.
TEST_F(Runtime, UpdatesDropTransitRowsWithPortsAndKeepRoadsOnABadHop) {
  auto rt = start(udp("192.0.2.1:1000"));
  ASSERT_TRUE(rt);
  auto bad = update_hops(*rt, *json::parse("[1]"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), HopError::NotAnObject);
  EXPECT_EQ(live_ports(), std::vector<uint16_t>{1000});
  auto n = update_hops(
      *rt, hop_of(transit("192.0.2.5:1001", "[443]") + "," + transit("192.0.2.6:1002", "")));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  EXPECT_TRUE(soon([&] { return live_ports() == std::vector<uint16_t>{1002}; }))
      << ::testing::PrintToString(live_ports());
  stop_qlink_runtime(std::move(*rt));
}

// A UdpPoliced event makes the driver call `persist_udp_mark`, so the callback captures the name
// and stack size of the driver's own thread. The promise is set only on that call.
TEST_F(Runtime, TheDriverThreadHasItsNameAndStackAndStopsAtOnceWhenEnded) {
  std::promise<zq::testing::ThreadLook> seen;
  QlinkOptions o = options();
  o.persist_udp_mark = [&seen](uint64_t, uint32_t) {
    seen.set_value(zq::testing::current_thread_look());
  };
  auto rt = start(udp("192.0.2.1:1"), {}, std::move(o));
  ASSERT_TRUE(rt);
  rd::RoadEvent policed;
  policed.kind = static_cast<uint8_t>(rd::RoadEventKind::UdpPoliced);
  ASSERT_TRUE(rt->send_command(RoadEventCommand{policed}));
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  zq::testing::expect_thread(f.get(), "quor-qlink", kDriverStackBytes);
  // The driver ends by itself; stop then only joins.
  ASSERT_TRUE(rt->send_command(Stop{}));
  ASSERT_TRUE(soon([&] { return !has_roads(); }));
  // The roads go before the driver drops its receiver, so the receiver is awaited too.
  EXPECT_TRUE(soon([&] { return !rt->send_command(Stop{}); }))
      << "no receiver once the driver ended";
  stop_qlink_runtime(std::move(*rt));
}

// With the transports flag on, a judged outcome is filed under the preset network key, or under
// the key of `other` when no preset exists. With the flag off, nothing is filed. The first read
// drains earlier records, so only this run's record is counted.
TEST_F(Runtime, OutcomesGoToTheProcessRingUnderThePresetNetworkOnlyWithTheTransportsFlag) {
  struct Case {
    bool transports;
    std::optional<uint64_t> preset;
    std::optional<uint64_t> filed_under;
  };
  const std::vector<Case> cases = {{true, fnv1a64("wired"), fnv1a64("wired")},
                                   {true, std::nullopt, fnv1a64("other")},
                                   {false, fnv1a64("wired"), std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transports);
    set_transports_flag(c.transports);
    set_preset_network_key(c.preset);
    RecordRingReader reader;
    reader.read([](const RoadOutcomeRecord&) {});
    auto rt = start(udp("192.0.2.1:1"));
    ASSERT_TRUE(rt);
    rd::RoadEvent judged;
    judged.kind = kRoadEventJudged;
    judged.value = 0;
    // The record's `out` and `phase` are expected to come back as 4 and 3.
    judged.extra = outcome_code(4, 3);
    ASSERT_TRUE(rt->send_command(RoadEventCommand{judged}));
    stop_qlink_runtime(std::move(*rt));  // the driver handles every command before Stop
    std::vector<RoadOutcomeRecord> got;
    reader.read([&](const RoadOutcomeRecord& r) { got.push_back(r); });
    if (c.filed_under) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].network_key, *c.filed_under);
      EXPECT_EQ(got[0].out, 4);
      EXPECT_EQ(got[0].phase, 3);
    } else {
      EXPECT_TRUE(got.empty());
    }
  }
  // The flag and the preset are process-wide, so they are reset to keep them from leaking into
  // later tests.
  set_transports_flag(false);
  set_preset_network_key(std::nullopt);
}

// The debug text must show every secret field as `<redacted>`, while the extra header keeps its
// name.
TEST(QlinkDebugForms, SecretsAreRedacted) {
  QlinkOptions o;
  o.held = SecretBytes(std::vector<uint8_t>{'h', 'e', 'l', 'd'});
  o.dial.ticket = SecretText("ticket-text");
  Secret<32> key;
  key.array().fill('k');
  o.dial.ticket_key = key;
  o.dial.extra_header = ExtraHeader{"X-Extra", SecretText("header-value")};
  const std::string d = qlink_options_debug(o);
  EXPECT_EQ(d,
            "QlinkOptions { dial: RoadDialOptions { tls: None, ticket: Some(<redacted>), "
            "ticket_key: Some(<redacted>), extra_header: Some(X-Extra: <redacted>), "
            "tcp_connect_hook: None, resolve_hook: None }, held: Some(<redacted>), device: None, "
            "no_tcp: false }");
}

// Two devices over loopback sockets: A runs the runtime for B's key.
class RuntimeLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    a = net.add_device("zc2ra0");
    b = net.add_device("zc2rb0");
    net.device(a).settings.obfuscation = tunnel::ObfuscationMode::Auto;
    net.device(b).settings.obfuscation = tunnel::ObfuscationMode::Auto;
    net.device(b).settings.rotation_ready = true;
    device::testing::sim_key(net, a, 1);
    device::testing::sim_key(net, b, 2);
    device::testing::SimPeer to_b;
    to_b.key = 2;
    to_b.allowed = "10.0.0.2/32";
    a_peer = device::testing::sim_peer(net, a, to_b);
    device::testing::SimPeer to_a;
    to_a.key = 1;
    to_a.allowed = "10.0.0.1/32";
    to_a.endpoint = net.address(a);
    b_peer = device::testing::sim_peer(net, b, to_a);
    ASSERT_TRUE(a_peer && b_peer);
  }
  void TearDown() override {
    if (runtime) stop_qlink_runtime(std::move(*runtime));
  }
  void start(const std::string& endpoints) {
    QlinkOptions o;
    // This is the aliasing constructor with an empty owner: the pointer refers to the net's device
    // without owning it, so the net must outlive the runtime.
    o.device = std::shared_ptr<device::Device>(std::shared_ptr<device::Device>(), &net.device(a));
    o.io = &device::kernel_io();  // the loopback net's devices run on real sockets
    auto r = start_qlink_runtime(hop_of(endpoints), {}, kRuntimeNow, std::move(o), {});
    ASSERT_TRUE(r) << qlink_start_error_debug(r.error());
    runtime.emplace(std::move(*r));
  }
  static bool wrote(const std::vector<std::vector<uint8_t>>& written,
                    const std::vector<uint8_t>& packet) {
    return std::find(written.begin(), written.end(), packet) != written.end();
  }
  bool passes(uint8_t mark) {
    const auto packet = device::testing::ipv4_udp(0x0A000001, 0x0A000002, 200, mark);
    net.send_from_host(a, packet);
    if (!net.run_until_true([&] { return wrote(net.tun_written(b), packet); }, 3s)) return false;
    const auto answer = device::testing::ipv4_udp(0x0A000002, 0x0A000001, 200, mark);
    net.send_from_host(b, answer);
    return net.run_until_true([&] { return wrote(net.tun_written(a), answer); }, 3s);
  }
  // B's session index changes when a new handshake completes, so an unchanged index shows no
  // rehandshake happened.
  std::optional<uint32_t> session_index() {
    std::lock_guard g(a_peer->lock);
    auto s = a_peer->tunnel->current_session();
    return s ? std::optional(s->local_index()) : std::nullopt;
  }
  std::optional<std::pair<uint64_t, rd::RoadKind>> current_road() {
    std::lock_guard g(a_peer->lock);
    if (!a_peer->roads || !a_peer->roads->current) return std::nullopt;
    const auto& r = a_peer->roads->road(*a_peer->roads->current);
    return std::pair{r.id, r.kind};
  }

  // Members are destroyed in reverse order. `TearDown` stops the runtime before this capture is
  // destroyed, and `net` and `runtime` are destroyed before it as well.
  LogCapture logs;  // first made, last gone: the driver logs while it runs
  device::testing::LoopbackNet net{1};
  size_t a = 0, b = 0;
  std::shared_ptr<device::Peer> a_peer, b_peer;
  std::optional<QlinkRuntime> runtime;
};

// The tcp row points at port 9, where nothing answers. Traffic keeps flowing until road 0, the udp
// one, becomes current and the class reads 0. The update then lists tcp first, yet udp keeps id 0,
// stays current, and keeps the same session.
TEST_F(RuntimeLoopback, TheUdpRoadCarriesAndStaysCurrentAcrossASwappedUpdate) {
  const std::string u = udp(net.address(b).to_string());
  const std::string t = tcp("127.0.0.1:9");
  start(u + "," + t);
  ASSERT_TRUE(passes(0x31)) << "no packet crossed the udp road";
  ASSERT_TRUE(net.run_until_true(
      [&] {
        (void)passes(0x32);
        return current_road() == std::pair<uint64_t, rd::RoadKind>{0, rd::RoadKind::Udp};
      },
      5s));
  EXPECT_TRUE(net.run_until_true([&] { return runtime->current_class() == 0; }, 2s));
  const auto session = session_index();
  ASSERT_TRUE(session);
  auto n = update_hops(*runtime, hop_of(t + "," + u));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);
  net.run_for(300ms);
  EXPECT_TRUE(passes(0x33));
  EXPECT_EQ(current_road(), (std::pair<uint64_t, rd::RoadKind>{0, rd::RoadKind::Udp}));
  EXPECT_EQ(session_index(), session) << "the update brought a new handshake";

  // Stopping must take the road set off A's peer.
  stop_qlink_runtime(std::move(*runtime));
  runtime.reset();
  std::lock_guard g(a_peer->lock);
  EXPECT_EQ(a_peer->roads, nullptr);
}

// Events are drained while traffic keeps flowing, until the udp Current code shows up. A drop
// count of 0 shows that draining kept pace with the queue.
TEST_F(RuntimeLoopback, TheOwnerDrainsTheRoadEventsOfItsOwnRuntime) {
  start(udp(net.address(b).to_string()));
  const auto queue = runtime->road_events();
  ASSERT_TRUE(passes(0x51)) << "no packet crossed the udp road";
  std::vector<uint16_t> codes;
  const uint16_t udp_current =
      road_code(RoadCode::Current, static_cast<uint8_t>(rd::RoadKind::Udp));
  EXPECT_TRUE(net.run_until_true(
      [&] {
        (void)passes(0x52);
        const auto got = runtime->drain_road_events();
        codes.insert(codes.end(), got.begin(), got.end());
        return std::find(codes.begin(), codes.end(), udp_current) != codes.end();
      },
      5s));
  EXPECT_EQ(queue->dropped(), 0u);

  // A second runtime on the same peer brings a queue of its own.
  stop_qlink_runtime(std::move(*runtime));
  runtime.reset();
  start(udp(net.address(b).to_string()));
  EXPECT_NE(runtime->road_events(), queue);
}

// A tcp road with no ticket fails to open with PermissionDenied. Packets are sent on every poll so
// the road keeps being asked to open, and afterwards road 0 must end up Failed.
TEST_F(RuntimeLoopback, ATcpRoadWithoutATicketCannotOpenAndTheSchedulerFailsIt) {
  start(tcp("127.0.0.1:9"));
  const auto packet = device::testing::ipv4_udp(0x0A000001, 0x0A000002, 200, 0x41);
  ASSERT_TRUE(net.run_until_true(
      [&] {
        net.send_from_host(a, packet);
        return logs.count("qlink runtime: road cannot open error=PermissionDenied kind=tcp") > 0;
      },
      5s))
      << logs.text();
  EXPECT_TRUE(net.run_until_true(
      [&] {
        std::lock_guard g(a_peer->lock);
        return a_peer->roads && a_peer->roads->road(0).state == rd::RoadState::Failed;
      },
      3s));
}

}  // namespace
}  // namespace zq::carrier
