// The carrier start on real tunnel devices: what start_qlink leaves on the device (read back over
// UAPI), the marked road sockets, and a whole tunnel to a `zq run` exit in a second namespace,
// started with the carrier runtime, refused by it, and reapplied from a saved session.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/files_util.h"
#include "agent/qlink.h"
#include "agent/qlink_hooks.h"
#include "agent/tunnel_device.h"
#include "agent/up.h"
#include "base/clock.h"
#include "base/encoding.h"
#include "cli/iface_setup.h"
#include "crypto/crypto.h"
#include "device/device_handle.h"
#include "device/handler_install.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/run_lab.h"
#include "support/temp_dir.h"
#include "uapi/client.h"
#include "uapi/uapi_server.h"

namespace zq::agent {
namespace {

using test_support::eventually;

// Base64 of the 32 bytes starting at p.
std::string b64(const uint8_t* p) { return base64_encode(std::span<const uint8_t>(p, 32)); }
std::string private_b64(uint8_t seed) { return b64(zq::testing::private_key(seed).data()); }
std::string public_b64(uint8_t seed) { return b64(zq::testing::public_key(seed).data()); }

using test::has_root_and_tun;

// How many threads of this process carry `name`.
size_t threads_named(const std::string& name) {
  // Each entry of /proc/self/task is a thread; its comm file holds the thread's name.
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/task");
  // An unreadable task directory counts as no threads.
  if (d == nullptr) return 0;
  while (const dirent* e = ::readdir(d)) {
    // Skips "." and "..".
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string got;
    std::getline(comm, got);
    if (got == name) ++n;
  }
  ::closedir(d);
  return n;
}

// The runtime's thread names itself once it runs.
bool one_runtime_thread() {
  // Polls for up to five seconds until exactly one thread has the runtime's name; zero or two both
  // keep it waiting.
  return eventually([] { return threads_named("quor-qlink") == 1; }, std::chrono::seconds(5));
}

using TestDevice = test::TunnelDevice;

std::optional<uapi::UapiPeer> peer_of(const std::string& dir, const std::string& iface,
                                      uint8_t seed) {
  // Reads the device over UAPI from the socket directory; a failed read or no peer with the seed's
  // key gives nullopt.
  auto dev = uapi::uapi_get(dir, iface);
  if (!dev) return std::nullopt;
  for (const auto& p : dev->peers)
    if (p.public_key == zq::testing::public_key(seed)) return p;
  return std::nullopt;
}

bool has_road(const uapi::UapiPeer& p, const std::string& kind) {
  // A road shows as a "qlink_road" pair whose value starts with the kind and a colon, for example
  // "udp:" for kind "udp".
  for (const auto& [k, v] : p.qlink)
    if (k == "qlink_road" && v.starts_with(kind + ":")) return true;
  return false;
}

json::Json hop_for(uint8_t seed, const std::string& endpoints) {
  // `endpoints` is pasted into the array as it is, so an empty string makes a hop with no
  // endpoints.
  return *json::parse(R"({"pubkey":")" + public_b64(seed) + R"(","endpoints":[)" + endpoints +
                      "]}");
}
std::string udp_road(const std::string& addr) {
  return R"({"kind":"udp","addr":")" + addr + R"("})";
}

cli::TunnelConfig config_of(const std::string& text) {
  // A config that does not parse fails the test here and yields an empty config, so the caller
  // carries on.
  auto c = cli::parse_config(text);
  EXPECT_TRUE(c) << (c ? "" : c.error().to_string());
  return c ? *c : cli::TunnelConfig{};
}

// ---- one device, read back over UAPI ----

class QlinkDeviceNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test is skipped rather than failed without root or /dev/net/tun.
    if (!has_root_and_tun()) GTEST_SKIP() << "needs root and /dev/net/tun";
    // "a16d" plus the pid modulo 100000 keeps the name at most 9 characters and separate from
    // other test processes.
    dev_ = std::make_unique<TestDevice>("a16d" + std::to_string(::getpid() % 100000), dir_.path());
    ASSERT_TRUE(dev_->error().empty()) << dev_->error();
    // The slot acts on this test's device.
    slot_.device = dev_->device();
  }
  // Stops any runtime before the device is destroyed, so no runtime thread outlives the test.
  void TearDown() override { slot_.stop(); }

  // The exit peer (seed 2) with a direct and a relay endpoint, and a second peer (seed 4).
  cli::TunnelConfig config() const {
    // Seed 2's peer has both endpoint kinds; seed 4's has only a direct endpoint and a narrower
    // AllowedIPs.
    return config_of("[Interface]\nPrivateKey = " + private_b64(1) +
                     "\nAddress = 10.0.0.2/32\n\n[Peer]\nPublicKey = " + public_b64(2) +
                     "\nEndpoint = 192.0.2.10:51820\nRelayEndpoint = 192.0.2.20:51820\n"
                     "AllowedIPs = 0.0.0.0/0\n\n[Peer]\nPublicKey = " +
                     public_b64(4) + "\nEndpoint = 192.0.2.40:51820\nAllowedIPs = 10.9.0.0/16\n");
  }
  QlinkStartOptions options(std::optional<json::Json> hop) const {
    QlinkStartOptions o;
    o.hop = std::move(hop);
    o.now = unix_now_secs();
    // The socket directory is the one peer() reads back from over UAPI.
    o.apply.socket_dir = dir_.path();
    return o;
  }
  std::optional<uapi::UapiPeer> peer(uint8_t seed) const {
    return peer_of(dir_.path(), dev_->iface(), seed);
  }

  test_support::TempDir dir_{"zq-a16-qlink"};
  std::unique_ptr<TestDevice> dev_;
  QlinkSlot slot_;
};

TEST_F(QlinkDeviceNetns, PlainConfigurationWheneverTheHopCannotBeCarried) {
  const struct {
    const char* what;
    std::optional<json::Json> hop;
    std::string warn;
  } cases[] = {
      {"no hop", std::nullopt, ""},
      {"a hop whose key matches no peer", hop_for(3, udp_road("192.0.2.10:51820")), ""},
      {"a hop that does not parse", *json::parse(R"({"pubkey":7,"endpoints":[]})"),
       "WARN zq::qlink: qlink: the exit hop did not parse; staying on the plain path"},
      {"a hop the runtime refuses", hop_for(2, ""),
       "WARN zq::qlink: qlink did not start; staying on the plain path error=qlink: "
       "Attach(NoRoad { unknown: 0, unusable: 0 })"},
  };
  // Every case uses the same slot and device, so each start must leave them in the plain state
  // again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::LogCapture logs;
    // start_qlink succeeds in every case; a hop it cannot carry only keeps the plain
    // configuration.
    ASSERT_TRUE(start_qlink(system_agent_io(), slot_, dev_->iface(), config(), options(c.hop)));
    EXPECT_FALSE(slot_.running());
    EXPECT_EQ(threads_named("quor-qlink"), 0u);
    const auto exit = peer(2);
    ASSERT_TRUE(exit);
    // With no runtime the exit peer keeps both endpoints from the config and gets no udp road.
    EXPECT_EQ(exit->endpoint, SocketAddr::parse("192.0.2.10:51820"));
    EXPECT_EQ(exit->relay_endpoint, SocketAddr::parse("192.0.2.20:51820"));
    EXPECT_FALSE(has_road(*exit, "udp"));
    if (c.warn.empty()) {
      EXPECT_EQ(logs.text().find("WARN"), std::string::npos) << logs.text();
    } else {
      EXPECT_EQ(logs.count(c.warn), 1u) << logs.text();
    }
  }
}

TEST_F(QlinkDeviceNetns, TheRuntimeCarriesTheExitPeerAndANewStartReplacesIt) {
  // The hop's road address differs from both config endpoints, so the road seen below can only
  // come from the hop.
  const json::Json hop = hop_for(2, udp_road("192.0.2.50:51820"));
  ASSERT_TRUE(start_qlink(system_agent_io(), slot_, dev_->iface(), config(), options(hop)));
  ASSERT_TRUE(slot_.running());
  EXPECT_TRUE(one_runtime_thread());
  // The road is written after start returns, so it is polled for.
  ASSERT_TRUE(eventually([&] {
    const auto p = peer(2);
    return p && has_road(*p, "udp");
  }));
  // The exit's own relay endpoint is gone; the other peer keeps its endpoint.
  EXPECT_EQ(peer(2)->relay_endpoint, std::nullopt);
  EXPECT_EQ(peer(4)->endpoint, SocketAddr::parse("192.0.2.40:51820"));

  // A second start with the same hop still leaves exactly one runtime thread.
  ASSERT_TRUE(start_qlink(system_agent_io(), slot_, dev_->iface(), config(), options(hop)));
  EXPECT_TRUE(slot_.running());
  EXPECT_TRUE(one_runtime_thread());
  // Back to plain: the runtime goes with the start that does not want it.
  ASSERT_TRUE(
      start_qlink(system_agent_io(), slot_, dev_->iface(), config(), options(std::nullopt)));
  EXPECT_FALSE(slot_.running());
  EXPECT_EQ(threads_named("quor-qlink"), 0u);
  // The plain start puts the exit's direct endpoint from the config back.
  EXPECT_EQ(peer(2)->endpoint, SocketAddr::parse("192.0.2.10:51820"));
}

TEST_F(QlinkDeviceNetns, AFailedApplyIsReturnedAndStartsNothing) {
  // A peer without allowed IPs cannot be written: the copy's apply fails before any runtime.
  cli::TunnelConfig broken = config();
  // The exit peer is the one left without allowed IPs.
  broken.peers[0].allowed_ips = {};
  auto r = start_qlink(system_agent_io(), slot_, dev_->iface(), broken,
                       options(hop_for(2, udp_road("192.0.2.50:1"))));
  // The error comes back from start_qlink, and no runtime thread is left.
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("AllowedIPs is required"), std::string::npos) << r.error();
  EXPECT_FALSE(slot_.running());
  EXPECT_EQ(threads_named("quor-qlink"), 0u);
}

TEST(DialTcpHookNetns, TheSocketCarriesTheMark) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for SO_MARK";
  (void)test_support::sh("ip link set lo up");
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Port zero in the zeroed address lets the kernel pick a free port, read back through local_of.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  const SocketAddr at = *SocketAddr::local_of(listener.get());
  // The hook is built with the mark and then called with the one address and a two-second limit.
  auto fd = dial_tcp_hook(0x5a16)({at}, std::chrono::milliseconds(2000));
  ASSERT_TRUE(fd) << fd.error().message;
  uint32_t mark = 0;
  socklen_t len = sizeof mark;
  // Reads back the mark that the hook set on the dialed socket.
  ASSERT_EQ(::getsockopt(fd->get(), SOL_SOCKET, SO_MARK, &mark, &len), 0);
  EXPECT_EQ(mark, 0x5a16u);
}

// ---- a whole tunnel to a `zq run` exit ----

// Moves the calling thread into a namespace for its lifetime; what the thread starts meanwhile
// (device workers, `ip` children) lives there too.
class InNamespace {
 public:
  explicit InNamespace(const std::string& name) {
    // The thread's own namespace is kept open so the destructor can return to it.
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    // setns changes only the calling thread's namespace; ok_ needs both files opened and the
    // switch made.
    ok_ = home_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) ::close(target);
  }
  ~InNamespace() {
    // Switches back only if the constructor switched.
    if (ok_) (void)::setns(home_, CLONE_NEWNET);
    if (home_ >= 0) ::close(home_);
  }
  bool ok() const { return ok_; }

 private:
  int home_ = -1;
  bool ok_ = false;
};

// Side b runs `zq run` as the exit (seed 12), with its extras on; side a is this process (seed
// 11). Made once for the suite.
class QlinkPairNetns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without root or tun, lab_ stays null and each SetUp skips.
    if (!has_root_and_tun()) return;
    lab_ = new test_support::Lab("a16");
    if (!lab_->ok()) return;
    // The exit listens on 51820 at b's inner address and accepts only a's inner address as seed
    // 11.
    const std::string cb =
        lab_->write("b.conf", "[Interface]\nPrivateKey = " + private_b64(12) +
                                  "\nListenPort = 51820\n" + "Address = " + lab_->inner(2) +
                                  "/24\n\n[Peer]\nPublicKey = " + public_b64(11) +
                                  "\nAllowedIPs = " + lab_->inner(1) + "/32\n");
    // The child is released to a raw pointer so it lives for the whole suite and is freed in
    // TearDownTestSuite.
    exit_ = lab_->run_zq(lab_->ns_b(), lab_->iface("x"), cb).release();
    // Whether the exit came up is kept for SetUp, which fails with the exit's log if it did not.
    up_ = test_support::comes_up(*exit_);
  }
  static void TearDownTestSuite() {
    // The exit child is freed before the lab it runs in.
    delete exit_;
    exit_ = nullptr;
    delete lab_;
    lab_ = nullptr;
  }
  void SetUp() override {
    if (!has_root_and_tun()) GTEST_SKIP() << "needs root and /dev/net/tun";
    ASSERT_TRUE(lab_ && lab_->ok());
    ASSERT_TRUE(up_) << exit_->log();
  }

  static std::string config_text() {
    // Side a reaches the exit at b's underlay address on 51820 and routes only b's inner address
    // through the tunnel.
    return "[Interface]\nPrivateKey = " + private_b64(11) + "\nAddress = " + lab_->inner(1) +
           "/24\n\n[Peer]\nPublicKey = " + public_b64(12) + "\nEndpoint = " + lab_->under(2) +
           ":51820\nAllowedIPs = " + lab_->inner(2) + "/32\n";
  }
  // The hop points at the same underlay endpoint as the config's peer.
  static json::Json exit_hop() { return hop_for(12, udp_road(lab_->under(2) + ":51820")); }
  static bool ping_crosses() {
    // One ping from namespace a to b's inner address, retried for up to 20 seconds.
    return eventually([] { return lab_->in_a("ping -c 1 -W 1 " + lab_->inner(2)).status == 0; },
                      std::chrono::seconds(20));
  }
  static std::string iface(const std::string& tag) {
    // The tag keeps each test's device name distinct within the same pid, for example "a16r" plus
    // the pid digits.
    return "a16" + tag + std::to_string(::getpid() % 100000);
  }

  // start_qlink on the device with the hop, then the addresses and routes, as a session does.
  bool start_and_address(const TestDevice& dev, QlinkSlot& slot, json::Json hop) {
    slot.device = dev.device();
    const cli::TunnelConfig config = config_of(config_text());
    QlinkStartOptions o;
    o.hop = std::move(hop);
    o.now = unix_now_secs();
    o.apply.socket_dir = dir_.path();
    // A failed start is reported with its error before addresses or routes are touched.
    if (auto r = start_qlink(system_agent_io(), slot, dev.iface(), config, std::move(o)); !r) {
      ADD_FAILURE() << r.error();
      return false;
    }
    // Addresses come after the start, as a session applies them, and routes after the addresses.
    if (!cli::assign_addresses(dev.iface(), config)) return false;
    cli::install_routes(dev.iface(), config.peers);
    return true;
  }

  static test_support::Lab* lab_;
  static test_support::Child* exit_;
  static bool up_;
  test_support::TempDir dir_{"zq-a16-pair"};
};
// Shared by every test of the suite, set once in SetUpTestSuite.
test_support::Lab* QlinkPairNetns::lab_ = nullptr;
test_support::Child* QlinkPairNetns::exit_ = nullptr;
bool QlinkPairNetns::up_ = false;

TEST_F(QlinkPairNetns, TheRuntimeCarriesTheTunnel) {
  // The device, its workers and the ping target all live in namespace a while in_a is alive.
  InNamespace in_a(lab_->ns_a());
  ASSERT_TRUE(in_a.ok());
  TestDevice dev(iface("r"), dir_.path());
  ASSERT_TRUE(dev.error().empty()) << dev.error();
  QlinkSlot slot;
  ASSERT_TRUE(start_and_address(dev, slot, exit_hop()));
  EXPECT_TRUE(slot.running());
  EXPECT_TRUE(one_runtime_thread());
  EXPECT_TRUE(eventually([&] {
    const auto p = peer_of(dir_.path(), dev.iface(), 12);
    return p && has_road(*p, "udp");
  }));
  EXPECT_TRUE(ping_crosses()) << exit_->log();
  // The runtime is stopped before in_a returns the thread to its own namespace.
  slot.stop();
}

TEST_F(QlinkPairNetns, ARefusedHopRunsOnThePlainPath) {
  InNamespace in_a(lab_->ns_a());
  ASSERT_TRUE(in_a.ok());
  TestDevice dev(iface("p"), dir_.path());
  ASSERT_TRUE(dev.error().empty()) << dev.error();
  QlinkSlot slot;
  testing::LogCapture logs;
  // A hop with no endpoints is refused by the runtime, and the start goes on plain.
  ASSERT_TRUE(start_and_address(dev, slot, hop_for(12, "")));
  EXPECT_EQ(logs.count("qlink did not start; staying on the plain path"), 1u) << logs.text();
  EXPECT_FALSE(slot.running());
  const auto p = peer_of(dir_.path(), dev.iface(), 12);
  ASSERT_TRUE(p);
  // The peer keeps the config's underlay endpoint, and traffic still crosses without the runtime.
  EXPECT_EQ(p->endpoint, SocketAddr::parse(lab_->under(2) + ":51820"));
  EXPECT_TRUE(ping_crosses()) << exit_->log();
}

TEST_F(QlinkPairNetns, TheStartUpReapplyStartsTheRuntimeFromTheSavedHop) {
  InNamespace in_a(lab_->ns_a());
  ASSERT_TRUE(in_a.ok());
  TestDevice dev(iface("s"), dir_.path());
  ASSERT_TRUE(dev.error().empty()) << dev.error();
  test_support::TempDir state_dir{"zq-a16-state"};
  test::put(state_dir.file("session.conf"), config_text());
  // The hop is saved without its tickets, as a saved session holds it.
  test::put(state_dir.file("session.hop.json"), hop_json_without_tickets(exit_hop()));
  const int64_t now = static_cast<int64_t>(unix_now_secs());
  State state;
  // An expiry an hour ahead, so the saved session is still current at `now`.
  state.session_expires = now + 3600;
  SessionWorld world;
  world.qlink.device = dev.device();
  // The carrier memory file in the state directory is claimed for this session.
  world.memory = claim_memory_file(new_memory_file(state_dir.file("carrier.memory")));
  const auto expires =
      reapply_saved_session(world, state, state_dir.path(), dev.iface(), now,
                            SessionAppliers::system(system_agent_io(), dir_.path(), 0));
  // Reapplying returns the saved expiry, unchanged.
  EXPECT_EQ(expires, state.session_expires);
  EXPECT_TRUE(world.qlink.running());
  EXPECT_TRUE(one_runtime_thread());
  EXPECT_TRUE(ping_crosses()) << exit_->log();
  // Stopped here, before in_a leaves the namespace.
  world.qlink.stop();
}

}  // namespace
}  // namespace zq::agent
