#include "device/link_change.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "device/io/udp_listener.h"
#include "device/peer_table.h"
#include "device/peers/endpoint.h"
#include "device/record/device.h"
#include "device/runtime/worker_loop.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "tunnel/tunnel_internal.h"

namespace zq::device {
namespace {

using namespace std::chrono_literals;
using zq::testing::LogCapture;
using zq::testing::private_key;
using zq::testing::public_key;
using zq::testing::receive;
using zq::testing::udp_loopback;

// A device with real listeners on a kernel-chosen port, one peer whose endpoint is a loopback
// socket of the test, and one peer without any address.
class LinkChange : public ::testing::Test {
 protected:
  void SetUp() override {
    auto q = create_queue_record();
    ASSERT_TRUE(q);
    d.queues.shared = *q;
    ASSERT_TRUE(rebind_listeners(d.udp, d.listener_hooks(BootTime::now()), 0));
    ASSERT_TRUE(set_identity_key(d, Identity::Session, private_key(1), BootTime::now()));
    peer_fd = udp_loopback(peer_port);
    for (uint8_t k : {2, 3}) {
      PeerSection s;
      s.public_key = public_key(k);
      if (k == 2) s.endpoint = SocketAddr::v4(*IpAddress::parse("127.0.0.1"), peer_port);
      ASSERT_EQ(update_peer(d, s, BootTime::now(), WallTime::now()), kPeerOk);
    }
  }
  void TearDown() override {
    close_listener_pair(d.udp, d.queues);
    close_all_sockets(d.udp, d.queues);
    ::close(peer_fd);
  }

  // The initiations that reached the peer's socket.
  size_t initiations() {
    size_t n = 0;
    while (auto m = receive(peer_fd)) n += (!m->empty() && (*m)[0] == 1) ? 1 : 0;
    return n;
  }

  std::shared_ptr<Device> owner = std::make_shared<Device>("zqroam0", DeviceConfig{});
  Device& d = *owner;
  int peer_fd = -1;
  uint16_t peer_port = 0;
  BootTime t0 = BootTime::now();
};

// A carried-out change rebinds the listeners and sends every peer with an address a fresh
// initiation at once; the peer without one is left alone.
TEST_F(LinkChange, RebindsAndRevivesEveryPeerWithAnAddress) {
  const int old_v4 = d.udp.listener_v4.get();
  LogCapture logs;
  EXPECT_EQ(handle_link_change(d, LinkChangeNotice::host_word(7), t0, kernel_io()), 0u);
  EXPECT_NE(d.udp.listener_v4.get(), -1);
  EXPECT_NE(d.udp.listener_v4.get(), old_v4) << "the listeners were not bound anew";
  EXPECT_EQ(initiations(), 1u);
  const std::string text = logs.text();
  EXPECT_NE(text.find("roam: link_changed ifindex=7 host=true"), std::string::npos) << text;
  EXPECT_NE(text.find("roam: rebind_done"), std::string::npos);
  EXPECT_NE(text.find("roam: peers_revived peers=1"), std::string::npos) << text;
}

// Changes within a second merge, except a host announcement after a change the device
// detected itself; exactly one second later a change is carried out again.
TEST_F(LinkChange, ChangesWithinASecondMerge) {
  struct Step {
    Nanos at;
    bool host;
    bool carried_out;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"two device changes 0.5 s apart", {{0s, false, true}, {500ms, false, false}}},
      {"host after device", {{0s, false, true}, {500ms, true, true}}},
      {"device after host", {{0s, true, true}, {500ms, false, false}}},
      {"host after host", {{0s, true, true}, {500ms, true, false}}},
      {"exactly one second", {{0s, true, true}, {1s, true, true}}},
      {"just under one second", {{0s, false, true}, {999ms, false, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    d.last_link_change.reset();
    d.last_change_from_host = false;
    d.link_backoff = LinkChangeBackoff{};
    t0 = t0 + 10s;
    (void)initiations();
    for (const Step& s : c.steps) {
      LogCapture logs;
      EXPECT_EQ(handle_link_change(d, LinkChangeNotice::of(s.host), t0 + s.at, kernel_io()), 0u);
      EXPECT_EQ(logs.count("roam: coalesced"), s.carried_out ? 0u : 1u);
      EXPECT_EQ(initiations(), s.carried_out ? 1u : 0u);
    }
  }
}

// A listen port that cannot be bound: four warnings, one error, 98, nothing revived, and the
// failed change is forgotten so the next one is not merged into it.
TEST_F(LinkChange, ListenersThatCannotBeBoundLeaveEverythingAsItWas) {
  // Hold a port on every address of both families without address reuse.
  int v4 = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ASSERT_EQ(::bind(v4, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(v4, reinterpret_cast<sockaddr*>(&sa), &len);
  d.udp.configured_port = ntohs(sa.sin_port);
  const int old_v4 = d.udp.listener_v4.get();

  for (int round = 0; round < 2; ++round) {
    LogCapture logs;
    EXPECT_EQ(handle_link_change(d, LinkChangeNotice::guessed(),
                                 t0 + std::chrono::milliseconds(round), kernel_io()),
              98u);
    EXPECT_EQ(logs.count("roam: rebind failed, redrawing port"), 4u);
    EXPECT_EQ(logs.count("roam: rebind failed; old listeners intact"), 1u);
    EXPECT_NE(logs.text().find("attempts=5"), std::string::npos);
    EXPECT_EQ(logs.count("roam: coalesced"), 0u);
    EXPECT_FALSE(d.last_link_change);
    EXPECT_EQ(initiations(), 0u);
    EXPECT_EQ(d.udp.listener_v4.get(), old_v4);
  }
  ::close(v4);
}

// A port free on every IPv4 address at the moment of the call.
uint16_t unused_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

TEST_F(LinkChange, MeshPairIsReopenedOnItsPort) {
  const uint16_t port = unused_port();
  ASSERT_TRUE(bind_listener_pair(d.udp, d.listener_hooks(BootTime::now()), port));
  ASSERT_EQ(d.udp.mesh_listen_port, port);
  const int old_v4 = d.udp.mesh_listener_v4.get();
  ASSERT_GE(old_v4, 0);
  LogCapture logs;
  EXPECT_EQ(handle_link_change(d, LinkChangeNotice::host_word(), t0, kernel_io()), 0u);
  EXPECT_EQ(logs.count("mesh: pinned socket did not survive roam"), 0u) << logs.text();
  EXPECT_EQ(d.udp.mesh_listen_port, port);
  ASSERT_GE(d.udp.mesh_listener_v4.get(), 0);
  auto local = SocketAddr::local_of(d.udp.mesh_listener_v4.get());
  ASSERT_TRUE(local);
  EXPECT_EQ(local->port(), port);
}

TEST_F(LinkChange, MeshPortTakenMeanwhileWarnsAndTheChangeStillSucceeds) {
  const uint16_t port = unused_port();
  ASSERT_TRUE(bind_listener_pair(d.udp, d.listener_hooks(BootTime::now()), port));
  // Another program takes the port on every IPv4 address, without address reuse, while the
  // pair is closed: hold it first by closing ours and binding in its place.
  close_listener_pair(d.udp, d.queues);
  d.udp.mesh_listen_port = port;
  const int blocker = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

  LogCapture logs;
  EXPECT_EQ(handle_link_change(d, LinkChangeNotice::guessed(), t0, kernel_io()), 0u);
  EXPECT_EQ(logs.count("mesh: pinned socket did not survive roam"), 1u) << logs.text();
  EXPECT_EQ(logs.count("roam: peers_revived peers=1"), 1u) << logs.text();
  EXPECT_EQ(d.udp.mesh_listener_v4.get(), -1);
  EXPECT_EQ(d.udp.mesh_listener_v6.get(), -1);
  EXPECT_EQ(d.udp.mesh_listen_port, port) << "the configured mesh port was forgotten";
  ::close(blocker);
}

// A peer held back after repeated silent expiries is tried again at once after a link change,
// and its later unforced initiations are no longer held back either.
TEST_F(LinkChange, RevivalLiftsTheRetryBackoff) {
  auto peer = find_peer(d, Identity::Session, public_key(2));
  ASSERT_TRUE(peer);
  {
    std::lock_guard g(peer->lock);
    auto& timers = tunnel::timers_for_test(*peer->tunnel);
    timers.dormancy_expiries = 3;
    timers.retry_deadline = peer->tunnel->tunnel_clock(t0 + 300s);
  }
  EXPECT_EQ(handle_link_change(d, LinkChangeNotice::host_word(), t0, kernel_io()), 0u);
  std::lock_guard g(peer->lock);
  const auto& timers = peer->tunnel->timers();
  EXPECT_FALSE(timers.retry_deadline);
  EXPECT_EQ(timers.dormancy_expiries, 0u);
  auto m = zq::testing::receive(peer_fd);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)[0], 1) << "no initiation reached the peer";
}

// A host announcement, merged or not, empties the dial memories peers keep of their own; the
// device's shared memory and a guessed change leave them alone.
TEST_F(LinkChange, HostChangesEmptyPeersOwnDialMemories) {
  auto peer = find_peer(d, Identity::Session, public_key(2));
  ASSERT_TRUE(peer);
  auto fill = [&] {
    std::lock_guard g(peer->lock);
    peer->rotation.own_memory.emplace();
    peer->rotation.own_memory->failed_ports = {4000, 4001};
    add_bad_entry(peer->rotation.own_memory->memory, 4000, 20000);
  };
  add_bad_entry(d.dial_memory, 5000, 20000);
  const DialMemory shared = d.dial_memory;
  struct Step {
    Nanos at;
    bool host;
    bool emptied;
  };
  const Step steps[] = {{0s, false, false}, {500ms, true, true}, {800ms, true, true}};
  for (const Step& s : steps) {
    fill();
    LogCapture logs;
    EXPECT_EQ(handle_link_change(d, LinkChangeNotice::of(s.host), t0 + s.at, kernel_io()), 0u);
    std::lock_guard g(peer->lock);
    ASSERT_TRUE(peer->rotation.own_memory);
    EXPECT_EQ(peer->rotation.own_memory->failed_ports.empty(), s.emptied);
    EXPECT_EQ(peer->rotation.own_memory->memory == DialMemory{}, s.emptied);
  }
  EXPECT_EQ(d.dial_memory, shared);
}

// Guessed changes keep being asked for every 5 s (one peer's endpoint cannot be routed): they
// are carried out 5, 10, 20 s ... apart up to 5 minutes, while the host's own announcement goes
// through at once and starts the window again at 5 s.
TEST_F(LinkChange, GuessedChangesBackOffAndTheHostIsNeverHeldBack) {
  const BootTime start = t0 + 1000s;
  std::vector<int64_t> carried;
  for (int64_t s = 0; s < 600; s += 5) {
    LogCapture logs;
    EXPECT_EQ(handle_link_change(d, LinkChangeNotice::guessed(), start + std::chrono::seconds(s),
                                 kernel_io()),
              0u);
    if (logs.count("roam: link_changed") == 1) carried.push_back(s);
    if (s == 200) {
      LogCapture host_logs;
      EXPECT_EQ(handle_link_change(d, LinkChangeNotice::host_word(), start + 202s, kernel_io()),
                0u);
      EXPECT_EQ(host_logs.count("roam: link_changed"), 1u) << "the host was held back";
      EXPECT_EQ(host_logs.count("roam: peers_revived"), 1u);
    }
  }
  const std::vector<int64_t> expected{0, 5, 15, 35, 75, 155, 210, 220, 240, 280, 360, 520};
  EXPECT_EQ(carried, expected);
}

TEST(LinkChangeBackoffTable, TheWindowDoublesWhileAskedAndReturnsAfterQuiet) {
  struct Step {
    int64_t at_ms;
    bool host;
    bool carried;
    int64_t window_s;  // after the step
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"doubling up to five minutes",
       {{0, false, true, 5},
        {4999, false, false, 5},
        {5000, false, true, 10},
        {15000, false, true, 20},
        {35000, false, true, 40},
        {75000, false, true, 80},
        {155000, false, true, 160},
        {315000, false, true, 300},
        {614999, false, false, 300},
        {615000, false, true, 300}}},
      {"a quiet window resets it",
       {{0, false, true, 5},
        {5000, false, true, 10},
        {25000, false, true, 5},
        {30000, false, true, 10}}},
      {"a guess late in the window still counts as asking",
       {{0, false, true, 5},
        {5000, false, true, 10},
        {14000, false, false, 10},
        {23000, false, true, 20}}},
      {"the host resets the window",
       {{0, false, true, 5},
        {5000, false, true, 10},
        {6000, true, true, 5},
        {10000, false, false, 5},
        {11000, false, true, 10}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkChangeBackoff b;
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.at_ms);
      const BootTime now = BootTime::from_ms(1'000'000 + s.at_ms);
      if (s.host) {
        b.host_change(now);
      } else {
        EXPECT_EQ(b.admit_guess(now), s.carried);
      }
      EXPECT_EQ(b.window(), std::chrono::seconds(s.window_s));
    }
  }
}

}  // namespace
}  // namespace zq::device
