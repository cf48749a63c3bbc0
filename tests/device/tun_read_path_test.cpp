// The TUN read path over a stand-in TUN queue (a datagram socket pair): what leaves for a peer,
// in which order, when the tunnel writes a handshake initiation in place of a packet.
#include "device/datapath/tun_read_path.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/device_handle.h"
#include "device/io/tun.h"
#include "device/io/tun_offload.h"
#include "device/peer_table.h"
#include "device/peers/endpoint.h"
#include "device/record/device.h"
#include "device/runtime/process_counters.h"
#include "device/runtime/worker_loop.h"
#include "support/device_peers.h"
#include "support/log_capture.h"
#include "support/loopback.h"

namespace zq::device {
namespace {

using zq::testing::receive;
using zq::testing::udp_loopback;

// An IPv4 UDP packet from 10.9.0.1 to 10.9.0.2 carrying `mark`.
std::vector<uint8_t> tun_packet(uint8_t mark) {
  return testing::ipv4_udp(0x0A090001, 0x0A090002, 60, mark);
}

// Device D (key 21) whose peer P (key 22) owns 10.9.0.0/24, D's TUN queue a socket pair, and
// P's endpoint a loopback socket. Device E (key 22) plays P's side of a handshake.
class DeviceTunReadPath : public ::testing::Test {
 protected:
  void SetUp() override {
    d = std::make_shared<Device>("zqrstr0", DeviceConfig{});
    d->mtu->store(1420);
    uint16_t port = 0;
    listener = udp_loopback(port);
    d->udp.listener_v4 = UniqueFd(listener);  // the device closes it
    endpoint_fd = udp_loopback(endpoint_port);
    int sp[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sp), 0);
    queue = std::make_unique<TunQueue>("stand-in", sp[0], false);
    tun_in = sp[1];
    peer = testing::key_and_peer(*d, 21, 22, "10.9.0.0/24");
    ASSERT_TRUE(peer);

    e = std::make_shared<Device>("zqrstr1", DeviceConfig{});
    e_peer = testing::key_and_peer(*e, 22, 21, nullptr);
    ASSERT_TRUE(e_peer);

    ctx = WorkerContext::allocate(false, kernel_io());
    ctx->device = d.get();
  }
  void TearDown() override {
    for (int fd : {endpoint_fd, tun_in})
      if (fd >= 0) ::close(fd);
  }

  void give_endpoint() {
    std::lock_guard g(peer->lock);
    set_endpoint(*peer, SocketAddr::v4(*IpAddress::parse("127.0.0.1"), endpoint_port), now);
  }

  // D initiates, E answers, D takes the response: D's tunnel has a usable session.
  void handshake() {
    std::vector<uint8_t> init(2048), response(2048), out(2048);
    tunnel::TunnelResult r;
    {
      std::lock_guard g(peer->lock);
      r = peer->tunnel->send_handshake_initiation(init, now, {});
    }
    ASSERT_TRUE(r.is_send());
    init.resize(r.data.size());
    {
      std::lock_guard g(e_peer->lock);
      r = e_peer->tunnel->receive(init, response, false, now);
    }
    ASSERT_TRUE(r.is_send());
    response.resize(r.data.size());
    std::lock_guard g(peer->lock);
    (void)peer->tunnel->receive(response, out, false, now);
    ASSERT_TRUE(peer->tunnel->current_session());
  }

  // A fresh stand-in queue, with or without the virtio-net header, and a worker context to match.
  void new_queue(bool vnet) {
    int sp[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sp), 0);
    ::close(tun_in);
    queue = std::make_unique<TunQueue>("stand-in", sp[0], vnet);
    tun_in = sp[1];
    ctx = WorkerContext::allocate(vnet, kernel_io());
    ctx->device = d.get();
  }

  void write_tun(const std::vector<uint8_t>& p) {
    ASSERT_EQ(::send(tun_in, p.data(), p.size(), 0), static_cast<ssize_t>(p.size()));
  }

  // The message types that reached P's endpoint, in arrival order.
  std::vector<int> types_received() {
    std::vector<int> t;
    while (auto m = receive(endpoint_fd)) t.push_back(m->empty() ? -1 : (*m)[0]);
    return t;
  }

  std::shared_ptr<Device> d, e;
  std::shared_ptr<Peer> peer, e_peer;
  std::unique_ptr<TunQueue> queue;
  std::unique_ptr<WorkerContext> ctx;
  int listener = -1, endpoint_fd = -1, tun_in = -1;
  uint16_t endpoint_port = 0;
  BootTime now = BootTime::now();
};

// The session runs out of messages in the middle of a wake: the tunnel answers the third packet
// with a handshake initiation. That initiation leaves alone, before the batch of the two data
// messages sealed ahead of it.
TEST_F(DeviceTunReadPath, InitiationInPlaceOfAPacketLeavesBeforeTheBatch) {
  give_endpoint();
  handshake();
  (void)types_received();  // nothing of the handshake went through D's sockets
  {
    std::lock_guard g(peer->lock);
    const uint64_t used = peer->tunnel->current_session()->sending_counter();
    peer->tunnel->set_message_ceiling(used + 2);
  }
  for (uint8_t i = 1; i <= 3; ++i) write_tun(tun_packet(i));
  EXPECT_EQ(handle_iface_read(*ctx, *queue), LoopAction::Continue);
  EXPECT_EQ(types_received(), (std::vector<int>{1, 4, 4}));
}

// A peer with no session and no address: the initiation the first packet starts has nowhere to
// go, and the read path says so with its own target.
TEST_F(DeviceTunReadPath, InitiationWithoutAnEndpointLogsNoEndpointForTheInterface) {
  zq::testing::LogCapture logs;
  write_tun(tun_packet(1));
  EXPECT_EQ(handle_iface_read(*ctx, *queue), LoopAction::Continue);
  EXPECT_EQ(logs.count("quorvelle_quantum::device::handlers::iface: No endpoint"), 1u)
      << logs.text();
}

// 70 packets to one peer in one wake: batches of 64 and 6 on a queue with the virtio-net header
// (128 KiB transmit buffer), 32, 32 and 6 without it (64 KiB: the 2,048-byte places run out
// first). Batches of 32 and 64 share the "16 or more" bucket; 6 is in the 4-7 one.
TEST_F(DeviceTunReadPath, SeventyPacketsMakeBatchesByTheBufferOfTheQueue) {
  give_endpoint();
  handshake();
  for (const bool vnet : {true, false}) {
    SCOPED_TRACE(vnet ? "virtio-net header" : "plain");
    new_queue(vnet);
    int big = 1 << 20;
    ::setsockopt(tun_in, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    auto& buckets = process_counters().tx_batch_buckets;
    const uint64_t b16 = buckets[4].load(), b4 = buckets[2].load();
    size_t written = 0;
    for (int i = 0; i < 70; ++i) {
      std::vector<uint8_t> p = tun_packet(static_cast<uint8_t>(i));
      if (vnet) p.insert(p.begin(), kVnetHdrLen, 0);
      if (::send(tun_in, p.data(), p.size(), 0) == static_cast<ssize_t>(p.size())) ++written;
    }
    if (written < 70) GTEST_SKIP() << "the socket pair queues only " << written << " datagrams";
    EXPECT_EQ(handle_iface_read(*ctx, *queue), LoopAction::Continue);
    EXPECT_EQ(buckets[4].load() - b16, vnet ? 1u : 2u);
    EXPECT_EQ(buckets[2].load() - b4, 1u);
    EXPECT_EQ(types_received(), std::vector<int>(70, 4));
  }
}

// With an idle helper the full batch's sealing goes to the crypto pool while the wake reads on;
// at the end of the wake the producer runs what no helper started. Every message leaves in
// order, and the peer opens each to the packet that was read.
TEST_F(DeviceTunReadPath, BatchesSealedThroughThePoolArriveInOrderAndOpen) {
  d->datapath.crypto_fd = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  ASSERT_TRUE(d->datapath.crypto_fd);
  d->datapath.idle_workers.store(1);
  give_endpoint();
  handshake();
  int big = 1 << 20;
  ::setsockopt(tun_in, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  ::setsockopt(endpoint_fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  for (int i = 0; i < 70; ++i) write_tun(tun_packet(static_cast<uint8_t>(i)));
  EXPECT_EQ(handle_iface_read(*ctx, *queue), LoopAction::Continue);
  d->datapath.idle_workers.store(0);
  uint64_t v;
  EXPECT_EQ(::read(d->datapath.crypto_fd.get(), &v, sizeof v), static_cast<ssize_t>(sizeof v))
      << "the helpers were woken";
  d->datapath.crypto_fd.reset();

  std::vector<uint8_t> out(2048);
  int i = 0;
  while (auto m = receive(endpoint_fd)) {
    std::lock_guard g(e_peer->lock);
    auto r = e_peer->tunnel->receive(*m, out, false, now);
    ASSERT_EQ(r.kind, tunnel::TunnelResult::Kind::DeliverIpv4) << "message " << i;
    const std::vector<uint8_t> want = tun_packet(static_cast<uint8_t>(i));
    ASSERT_GE(r.data.size(), want.size());
    EXPECT_EQ(std::vector<uint8_t>(r.data.begin(), r.data.begin() + 60), want) << "message " << i;
    ++i;
  }
  EXPECT_EQ(i, 70);
}

// D as the client of a chain whose entry is P: its packets are framed for the chain and join
// P's transmit batches as P's own data would (32, 32 and 6 on a queue without the virtio-net
// header), and each opens at P to the frame of the packet read, in order.
TEST_F(DeviceTunReadPath, ChainTrafficLeavesInTheEntrysBatches) {
  give_endpoint();
  handshake();
  std::vector<ChainHop> hops(2);
  hops[0].public_key = zq::testing::public_key(22);
  hops[1].public_key = zq::testing::public_key(23);
  hops[1].role = ChainHop::Exit;
  replace_shared_config(*d, hops);
  const auto chain = d->chains.local.load();
  ASSERT_TRUE(chain->has_value());
  const uint32_t id = (*chain)->id;
  int big = 1 << 20;
  ::setsockopt(tun_in, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  ::setsockopt(endpoint_fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  auto& buckets = process_counters().tx_batch_buckets;
  const uint64_t b16 = buckets[4].load(), b4 = buckets[2].load();
  for (int i = 0; i < 70; ++i) write_tun(tun_packet(static_cast<uint8_t>(i)));
  EXPECT_EQ(handle_iface_read(*ctx, *queue), LoopAction::Continue);
  EXPECT_EQ(buckets[4].load() - b16, 2u);
  EXPECT_EQ(buckets[2].load() - b4, 1u);

  std::vector<uint8_t> out(2048);
  int i = 0;
  while (auto m = receive(endpoint_fd)) {
    std::lock_guard g(e_peer->lock);
    auto r = e_peer->tunnel->receive(*m, out, false, now);
    ASSERT_EQ(r.kind, tunnel::TunnelResult::Kind::ChainForward) << "message " << i;
    EXPECT_EQ(r.chain_id, id);
    const std::vector<uint8_t> want =
        zq::device::testing::forwarding_frame(id, tun_packet(static_cast<uint8_t>(i)));
    EXPECT_EQ(std::vector<uint8_t>(r.data.begin(), r.data.end()), want) << "message " << i;
    ++i;
  }
  EXPECT_EQ(i, 70);
}

// A read that fills the whole read buffer is counted and dropped; a frame shorter than the
// virtio-net header ends the worker.
TEST_F(DeviceTunReadPath, OversizedFramesAreCountedAndShortHeaderFramesAreFatal) {
  give_endpoint();
  handshake();
  int big = 1 << 20;
  ::setsockopt(tun_in, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  const uint64_t before = process_counters().oversized_tun_frame.load();
  std::vector<uint8_t> huge = tun_packet(1);
  huge.resize(ctx->read_buffer.size(), 0);
  write_tun(huge);
  write_tun(tun_packet(2));
  EXPECT_EQ(handle_iface_read(*ctx, *queue), LoopAction::Continue);
  EXPECT_EQ(process_counters().oversized_tun_frame.load(), before + 1);
  EXPECT_EQ(types_received(), std::vector<int>{4});

  new_queue(true);
  const std::vector<uint8_t> short_frame(9, 0);
  write_tun(short_frame);
  EXPECT_EQ(handle_iface_read(*ctx, *queue), LoopAction::Exit);
}

}  // namespace
}  // namespace zq::device
