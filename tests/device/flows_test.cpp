/*
 * Tests the per-peer flow sockets. open_flow_socket binds a local UDP port, connects it to the
 * peer's target, registers it with the device's shared poll and records it in a slot of the peer's
 * FlowRecord; release, retire and endpoint changes undo those steps. The Flows fixture builds a
 * device with a fresh poll, one peer and a loopback UDP target, and opens flows under the peer's
 * lock at a fixed boot time. Descriptor counts from /proc/self/fd check that failed or refused
 * opens leave no socket behind. ScriptedBind feeds chosen local ports so port quarantine can be
 * steered.
 */
#include "device/rotation/flows.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <vector>

#include "device/peers/endpoint.h"
#include "device/peers/peer.h"
#include "device/record/device.h"
#include "support/device_peers.h"
#include "support/loopback.h"

namespace zq::device {
namespace {

using std::chrono::seconds;

// Counts entries in /proc/self/fd, skipping . and .. entries. The directory stream's own
// descriptor is counted every time, so it cancels out when two counts are compared.
size_t open_descriptors() {
  size_t n = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(dir)) n += e->d_name[0] != '.';
  ::closedir(dir);
  return n;
}

uint16_t local_port_of(int fd) { return SocketAddr::local_of(fd)->port(); }

// A port that was free a moment ago.
uint16_t loopback_port() {
  uint16_t port = 0;
  const int fd = zq::testing::udp_loopback(port);
  ::close(fd);
  return port;
}

// Binds the ports it is given, in order, on real sockets; counts its calls.
struct ScriptedBind {
  std::deque<uint16_t> ports;
  int calls = 0;
  // The lambda captures this, so the ScriptedBind must outlive every use of the returned FlowBind.
  FlowBind fn() {
    // Each call takes the next scripted port and binds a new nonblocking UDP socket of the
    // target's family to it. An empty script reports EADDRINUSE, and a failed bind closes the
    // socket and returns its errno, so calls counts every attempt, failed or not.
    return [this](const SocketAddr& target) -> tl::expected<int, int> {
      ++calls;
      if (ports.empty()) return tl::unexpected(EADDRINUSE);
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      const SocketAddr local = SocketAddr::any(target.is_v6(), ports.front());
      ports.pop_front();
      if (::bind(fd, local.raw(), local.length()) != 0) {
        const int e = errno;
        ::close(fd);
        return tl::unexpected(e);
      }
      return fd;
    };
  }
};

class Flows : public ::testing::Test {
 protected:
  void SetUp() override {
    d = std::make_shared<Device>("zqflow0", DeviceConfig{});
    auto poll = EventPoll::create();
    ASSERT_TRUE(poll);
    d->queues.shared.poll = *poll;
    peer = testing::key_and_peer(*d, 2, 1, "10.0.0.1/32");
    target_fd = zq::testing::udp_loopback(target_port);
  }
  void TearDown() override {
    // Closes any flow sockets still recorded on the peer, so their descriptors and poll
    // registrations do not carry into the next test.
    if (peer->rotation.flows) close_flow_sockets(*peer->rotation.flows, now);
    ::close(target_fd);
  }
  SocketAddr target(uint16_t port = 0) const {
    // A port of 0 means the fixture's target; any other value names a different remote on the same
    // loopback address.
    return SocketAddr::v4(*IpAddress::parse("127.0.0.1"), port ? port : target_port);
  }
  tl::expected<Flow, FlowError> open(const FlowBind& bind = {}) {
    // Holds the peer's lock around open_flow_socket. A default-constructed bind leaves the choice
    // of local port to open_flow_socket.
    std::lock_guard g(peer->lock);
    return open_flow_socket(*d, *peer, target(), now, bind);
  }

  std::shared_ptr<Device> d;
  std::shared_ptr<Peer> peer;
  uint16_t target_port = 0;
  int target_fd = -1;
  // A fixed boot time of 10 000 s leaves room for the slot times below, which subtract up to 200
  // s.
  BootTime now = BootTime::from_s(10'000);
};

// The first flow gets id 1 and slot 0. After release the slot is Released with the release time,
// and a second open 1 s later takes slot 1 because the released slot is not reused yet.
TEST_F(Flows, OpensAConnectedWatchedSocketThatReleasingStopsWatching) {
  auto flow = open();
  ASSERT_TRUE(flow) << flow.error().display();
  EXPECT_EQ(flow->id, 1u);
  EXPECT_EQ(flow->remote_port, target_port);
  EXPECT_EQ(flow->opened_at, now);
  EXPECT_FALSE(flow->received);
  const int fd = flow->socket->fd();
  EXPECT_EQ(local_port_of(fd), flow->local_port);
  EXPECT_TRUE(d->queues.shared.poll->has_registration(fd));
  // Connected: what it sends reaches the target from its own local port.
  ASSERT_EQ(::send(fd, "x", 1, 0), 1);
  sockaddr_in from{};
  socklen_t len = sizeof from;
  char buf[4];
  ASSERT_EQ(::recvfrom(target_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len), 1);
  EXPECT_EQ(ntohs(from.sin_port), flow->local_port);

  FlowRecord& r = *peer->rotation.flows;
  EXPECT_EQ(r.slots[0].state, SocketSlotState::InUse);
  EXPECT_EQ(r.slots[0].local_port, flow->local_port);
  EXPECT_EQ(r.slots[0].remote_port, target_port);
  release_flow_socket(r, *flow, now + seconds(1));
  EXPECT_EQ(flow->socket, nullptr);
  EXPECT_FALSE(d->queues.shared.poll->has_registration(fd));
  EXPECT_EQ(r.slots[0].state, SocketSlotState::Released);
  EXPECT_EQ(r.slots[0].released_at, now + seconds(1));

  auto second = open();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, 2u);
  EXPECT_EQ(r.slots[1].state, SocketSlotState::InUse) << "a slot released 1 s ago is not reused";
}

// Every slot is filled with one state. InUse slots, or slots released 179 s ago, refuse the open
// with NoSocketSlot and open no descriptor. At 180 s since release the open succeeds, so the reuse
// threshold lies between 179 and 180 s.
TEST_F(Flows, SlotsInUseOrReleasedTooRecentlyRefuseTheDialWithoutOpeningASocket) {
  struct Row {
    SocketSlotState state;
    int released_ago_s;
    bool opens;
  };
  for (const Row& row :
       {Row{SocketSlotState::InUse, 0, false}, Row{SocketSlotState::Released, 179, false},
        Row{SocketSlotState::Released, 180, true}}) {
    peer->rotation.flows.emplace();
    for (size_t i = 0; i < kSocketSlots; ++i) {
      peer->rotation.flows->slots[i] =
          SocketSlot{row.state, now - seconds(row.released_ago_s), static_cast<uint16_t>(1 + i), 7};
    }
    const size_t before = open_descriptors();
    auto flow = open();
    EXPECT_EQ(flow.has_value(), row.opens) << row.released_ago_s;
    if (!flow) {
      EXPECT_EQ(flow.error().code, FlowError::Code::NoSocketSlot);
      EXPECT_EQ(open_descriptors(), before);
    } else {
      // Releasing and then dropping the socket must bring the count back to its earlier value, so
      // no descriptor outlives the flow.
      release_flow_socket(*peer->rotation.flows, *flow, now);
      flow->socket.reset();
      EXPECT_EQ(open_descriptors(), before);
    }
  }
}

// Slot 0 records local port p1 with remote port 9 or the target's port, and the scripted bind
// offers p1 then p2. p1 is passed over while its slot is InUse for another remote, or was released
// for another remote 100 or 179 s ago. It is taken when released 200 s ago, or when the InUse slot
// is for the same remote port.
TEST_F(Flows, ALocalPortOfAnotherRemotePortStaysAsideForItsQuarantine) {
  struct Row {
    SocketSlotState state;
    int released_ago_s;
    bool same_remote;
    bool first_port_used;
  };
  for (const Row& row :
       {Row{SocketSlotState::Released, 100, false, false},
        Row{SocketSlotState::Released, 179, false, false},
        Row{SocketSlotState::Released, 200, false, true},
        Row{SocketSlotState::InUse, 0, false, false}, Row{SocketSlotState::InUse, 0, true, true}}) {
    // Two ports that were just free on loopback, so both scripted binds can succeed.
    const uint16_t p1 = loopback_port();
    const uint16_t p2 = loopback_port();
    peer->rotation.flows.emplace();
    peer->rotation.flows->slots[0] =
        SocketSlot{row.state, now - seconds(row.released_ago_s), p1,
                   static_cast<uint16_t>(row.same_remote ? target_port : 9)};
    ScriptedBind bind{{p1, p2}};
    const size_t before = open_descriptors();
    auto flow = open(bind.fn());
    ASSERT_TRUE(flow) << flow.error().display();
    EXPECT_EQ(flow->local_port, row.first_port_used ? p1 : p2) << row.released_ago_s;
    // Only the flow's own socket is left open: the one set aside is closed.
    EXPECT_EQ(open_descriptors(), before + 1);
    release_flow_socket(*peer->rotation.flows, *flow, now);
    flow->socket.reset();
    EXPECT_EQ(open_descriptors(), before);
  }
}

// Six InUse slots hold all six scripted ports for remote port 9, so every bound port is
// quarantined. open gives up after five attempts with NoLocalPort, closes every socket it bound,
// and leaves flow_counter at 0.
TEST_F(Flows, FiveQuarantinedPortsInARowGiveUpAndCloseThemAll) {
  std::deque<uint16_t> ports;
  peer->rotation.flows.emplace();
  for (size_t i = 0; i < 6; ++i) {
    ports.push_back(loopback_port());
    peer->rotation.flows->slots[i] =
        SocketSlot{SocketSlotState::InUse, BootTime{}, ports.back(), 9};
  }
  ScriptedBind bind{ports};
  const size_t before = open_descriptors();
  auto flow = open(bind.fn());
  ASSERT_FALSE(flow);
  EXPECT_EQ(flow.error().code, FlowError::Code::NoLocalPort);
  EXPECT_EQ(bind.calls, 5);
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(peer->rotation.flows->flow_counter, 0u);
}

// With no poll, registration fails after the socket is bound. The error is Register, the socket is
// closed, every slot stays Free and the counter does not advance.
TEST_F(Flows, ARegistrationThatFailsLeavesNothingOpen) {
  d->queues.shared.poll = nullptr;
  const size_t before = open_descriptors();
  auto flow = open();
  ASSERT_FALSE(flow);
  EXPECT_EQ(flow.error().code, FlowError::Code::Register);
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(peer->rotation.flows->flow_counter, 0u);
  for (const SocketSlot& s : peer->rotation.flows->slots) EXPECT_EQ(s.state, SocketSlotState::Free);
}

// A peer made directly, not through the device, is refused with NotInKeyTable.
TEST_F(Flows, APeerThatLeftTheDeviceIsRefused) {
  auto stranger =
      std::make_shared<Peer>(Identity::Session, zq::testing::public_key(9), 77, nullptr);
  std::lock_guard g(stranger->lock);
  auto flow = open_flow_socket(*d, *stranger, target(), now);
  ASSERT_FALSE(flow);
  EXPECT_EQ(flow.error().code, FlowError::Code::NotInKeyTable);
}

// Three flows are opened, and the first two retire with expiries at +5 s and +10 s. Retiring the
// third at +1 s finds the linger slots full and closes flow 1, which expires first. Its poll
// registration goes, its slot becomes Released at +1 s, and find no longer returns it.
TEST_F(Flows, RetiringIntoFullLingerSlotsClosesTheOneExpiringFirst) {
  std::vector<Flow> flows;
  for (int i = 0; i < 3; ++i) {
    auto f = open();
    ASSERT_TRUE(f);
    flows.push_back(std::move(*f));
  }
  FlowRecord& r = *peer->rotation.flows;
  const int first_fd = flows[0].socket->fd();
  retire_flow(r, flows[0], now + seconds(5), now);
  retire_flow(r, flows[1], now + seconds(10), now);
  // Drops the handles these Flow values still hold, so closing the lingering flow is what removes
  // the registration checked below.
  flows[0].socket.reset();
  flows[1].socket.reset();
  retire_flow(r, flows[2], now + seconds(10), now + seconds(1));
  EXPECT_EQ(r.lingering[0].flow->id, 3u);
  EXPECT_EQ(r.lingering[1].flow->id, 2u);
  EXPECT_FALSE(d->queues.shared.poll->has_registration(first_fd));
  EXPECT_EQ(r.slots[0].state, SocketSlotState::Released);
  EXPECT_EQ(r.slots[0].released_at, now + seconds(1));
  EXPECT_EQ(r.find(2)->id, 2u);
  EXPECT_EQ(r.find(1), nullptr);
}

// set_endpoint with the current address keeps both flows. A different port closes both, clears
// use_secondary and removes their poll registrations. disconnect_endpoint also closes every flow.
TEST_F(Flows, AnEndpointChangeOrADisconnectClosesEveryFlow) {
  std::lock_guard g(peer->lock);
  // Sets the endpoint first, so the later call with the same address is a no-change case.
  set_endpoint(*peer, target(), now);
  // Opens two flows and installs them as primary and secondary, with the secondary in use; it runs
  // under the lock taken above.
  auto fill = [&] {
    auto a = open_flow_socket(*d, *peer, target(), now);
    auto b = open_flow_socket(*d, *peer, target(), now);
    ASSERT_TRUE(a && b);
    peer->rotation.flows->primary = std::move(*a);
    peer->rotation.flows->secondary = std::move(*b);
    peer->rotation.flows->use_secondary = true;
  };
  fill();
  const int fd = peer->rotation.flows->primary->socket->fd();
  set_endpoint(*peer, target(), now);  // the same address keeps them
  EXPECT_FALSE(flows_empty(*peer));
  set_endpoint(*peer, target(static_cast<uint16_t>(target_port + 1)), now);
  EXPECT_TRUE(flows_empty(*peer));
  EXPECT_FALSE(peer->rotation.flows->use_secondary);
  EXPECT_FALSE(d->queues.shared.poll->has_registration(fd));
  fill();
  disconnect_endpoint(*peer, now);
  EXPECT_TRUE(flows_empty(*peer));
}

}  // namespace
}  // namespace zq::device
