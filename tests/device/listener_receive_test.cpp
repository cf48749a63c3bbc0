#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "device/datapath/receive_pipeline.h"
#include "device/datapath/rx_checks.h"
#include "device/datapath/rx_dispatch.h"
#include "device/device_handle.h"
#include "device/handler_install.h"
#include "device/io/udp_listener.h"
#include "device/peer_table.h"
#include "device/record/device.h"
#include "device/record/device_crypto_pool.h"
#include "device/runtime/crypto_pool.h"
#include "device/runtime/worker_loop.h"
#include "support/device_peers.h"
#include "support/loopback.h"
#include "support/loopback_pair.h"
#include "support/masked_cookie.h"
#include "tunnel/rate_limiter.h"

namespace zq::device {
namespace {

using zq::testing::receive;

// The loopback pair, B's session socket read as a listener that opens data messages in crypto
// batches.
class DeviceListenerReceive : public testing::LoopbackPairTest<> {
 protected:
  void SetUp() override {
    open_pair("zqrrl0", "zqrrl1");
    if (HasFatalFailure()) return;
    b->datapath.crypto_fd = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    ASSERT_TRUE(b->datapath.crypto_fd);
    ASSERT_NE(device_crypto_pool(*b), nullptr);
    reader.fd = UniqueFd(::dup(b_sock));
    reader.local = b_addr();
  }

  // A sends n data messages, IPv4 packets whose identification counts up from next_id.
  void send_numbered(int n) {
    for (int i = 0; i < n; ++i) {
      std::vector<uint8_t> packet(40, 0);
      packet[0] = 0x45, packet[3] = 40, packet[8] = 64, packet[9] = 17;
      packet[4] = static_cast<uint8_t>(next_id >> 8), packet[5] = static_cast<uint8_t>(next_id);
      packet[12] = 10, packet[15] = 1;
      packet[16] = 10, packet[19] = 2;
      std::vector<uint8_t> sealed(2048);
      auto r = a->tunnel->encapsulate(packet, sealed, now);
      ASSERT_TRUE(r.is_send());
      send_from_a({r.data.begin(), r.data.end()});
      expect.push_back(next_id++);
    }
  }
  // B's socket gets a queue of its own, as each worker's socket does with several workers.
  void own_queue() {
    auto q = create_queue_record();
    ASSERT_TRUE(q);
    b->queues.per_worker.push_back(std::move(*q));
  }

  // A session up (the keepalive received), then the listener on a worker queue of its own.
  void session_on_own_queue() {
    std::vector<uint8_t> keepalive;
    ASSERT_NO_FATAL_FAILURE(handshake(std::nullopt, keepalive));
    send_from_a(keepalive);
    ASSERT_EQ(handle_listener_readable(*ctx, reader), LoopAction::Continue);
    ASSERT_NO_FATAL_FAILURE(own_queue());
  }

  UdpReader reader;
  uint16_t next_id = 0;
  std::vector<uint16_t> expect;
};

// In one receive batch, a batched data message that makes B send (it releases a packet that
// waited for the session) is followed by an initiation that B's gate, under load, answers with a
// cookie reply. Opening the batch must not overwrite the cookie reply before it leaves.
TEST_F(DeviceListenerReceive, CookieReplySurvivesTheBatchItFlushes) {
  std::vector<uint8_t> keepalive;
  ASSERT_NO_FATAL_FAILURE(handshake(std::nullopt, keepalive));

  // B answered the handshake: its session carries nothing until A's first data message, so a
  // packet on B waits in the queue.
  std::vector<uint8_t> packet(40, 0);
  packet[0] = 0x45;
  packet[3] = 40;
  packet[8] = 64;
  packet[9] = 17;
  packet[12] = 10, packet[15] = 2;
  packet[16] = 10, packet[19] = 1;
  {
    std::lock_guard g(peer->lock);
    std::vector<uint8_t> sealed(2048);
    (void)peer->tunnel->encapsulate(packet, sealed, now);
    ASSERT_FALSE(peer->tunnel->queue().empty());
  }

  tunnel::RateLimiter& limiter = *b->peers.session_keys.rate_limiter;
  while (limiter.admit()) {
  }
  std::vector<uint8_t> again(512);
  auto r = a->tunnel->send_handshake_initiation(again, now, {});
  ASSERT_TRUE(r.is_send());
  again.resize(r.data.size());
  send_from_a(keepalive);
  send_from_a(again);

  EXPECT_EQ(handle_listener_readable(*ctx, reader), LoopAction::Continue);

  bool cookie_reply = false, data = false;
  std::vector<uint8_t> out(2048);
  while (auto d = receive(a_sock)) {
    ASSERT_GE(d->size(), 4u);
    if ((*d)[0] == 3) {
      cookie_reply = true;
      EXPECT_FALSE(a->tunnel->receive(*d, out, false, now).is_error())
          << "A refused the cookie reply";
      EXPECT_TRUE(a->tunnel->cookies().cookie());
    } else if ((*d)[0] == 4) {
      data = true;
      auto opened = a->tunnel->receive(*d, out, false, now);
      EXPECT_EQ(opened.kind, tunnel::TunnelResult::Kind::DeliverIpv4);
    }
  }
  EXPECT_TRUE(data) << "the held-back packet never left";
  EXPECT_TRUE(cookie_reply) << "no intact cookie reply reached A";
}

// A cookie reply to one of B's masked initiations arrives masked with that initiation's key: the
// listener unmasks it with the recent keys of the identity's tunnels, and B's tunnel takes the
// cookie.
TEST_F(DeviceListenerReceive, MaskedCookieReplyIsUnmaskedWithARecentInitiationKey) {
  // A is under load: its gate answers with a cookie reply, masked as the initiation would be.
  const std::vector<uint8_t> cookie_reply =
      testing::masked_cookie_reply(*peer, *a_dev->peers.session_keys.rate_limiter, b_addr(), now);
  ASSERT_FALSE(cookie_reply.empty());

  ASSERT_FALSE(peer->tunnel->cookies().cookie());
  send_from_a(cookie_reply);
  EXPECT_EQ(handle_listener_readable(*ctx, reader), LoopAction::Continue);
  std::lock_guard g(peer->lock);
  EXPECT_TRUE(peer->tunnel->cookies().cookie()) << "the masked cookie reply was dropped";
}

// The IP identification of every packet B wrote to its TUN so far, in order.
std::vector<uint16_t> tun_ids(int tun_out) {
  std::vector<uint16_t> ids;
  std::array<uint8_t, 2048> buf{};
  for (;;) {
    const ssize_t n = ::recv(tun_out, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 20) return ids;
    ids.push_back(static_cast<uint16_t>(buf[4] << 8 | buf[5]));
  }
}

// A wake that spends its budget (100 datagrams) while its socket still holds more leaves its
// last crypto batches in flight for the socket's next wake when the socket has a queue of its
// own, instead of opening them itself; the next wake goes on with them, a wake that empties the
// socket finishes and writes everything, and settling the worker (before it yields to a writer,
// turns writer or stops) finishes what it carries and writes every packet it finished. On a queue
// that other workers read too the socket's next wake may be another worker's, so the wake
// finishes everything. Nothing is lost, duplicated or reordered on the way to the TUN.
TEST_F(DeviceListenerReceive, ABudgetSpentWakeCarriesItsBatchesToTheSocketsNextWake) {
  std::vector<uint8_t> keepalive;
  ASSERT_NO_FATAL_FAILURE(handshake(std::nullopt, keepalive));
  send_from_a(keepalive);
  ASSERT_EQ(handle_listener_readable(*ctx, reader), LoopAction::Continue);
  CryptoPool& pool = *device_crypto_pool(*b);
  b->datapath.idle_workers = 1;  // batches wait in the pool: no helper is running here
  std::vector<uint16_t> got;
  // Data messages B's tunnel has finished (replay window, inner frame), whoever wrote them.
  auto finished = [&] {
    std::lock_guard g(peer->lock);
    return peer->tunnel->counters().rx_packets;
  };

  struct Step {
    const char* name;
    bool own_queue;
    bool settle;  // settle the worker between the two wakes
  };
  for (const Step step : {Step{"shared queue", false, false}, Step{"own queue", true, false},
                          Step{"own queue, settled", true, true}}) {
    SCOPED_TRACE(step.name);
    b->queues.per_worker.clear();
    if (step.own_queue) {
      ASSERT_NO_FATAL_FAILURE(own_queue());
    }
    ASSERT_NO_FATAL_FAILURE(send_numbered(150));
    const uint64_t finished_before = finished();
    ASSERT_EQ(handle_listener_readable(*ctx, reader), LoopAction::Continue);
    const uint64_t first = finished() - finished_before;
    if (step.own_queue) {
      EXPECT_GT(pool.queued(), 0u) << "the last batches were not left in flight";
      EXPECT_LT(first, 100u);
    } else {
      EXPECT_EQ(first, 100u) << "a wake on a shared queue finishes all it received";
    }
    if (step.settle) {
      ctx->settle();
      EXPECT_EQ(pool.queued(), 0u);
      EXPECT_EQ(finished() - finished_before, 100u) << "settling finishes everything carried";
      auto settled = tun_ids(tun_out);
      EXPECT_EQ(settled.size(), 100u) << "settling writes everything finished";
      got.insert(got.end(), settled.begin(), settled.end());
    }
    ASSERT_EQ(handle_listener_readable(*ctx, reader), LoopAction::Continue);
    EXPECT_EQ(pool.queued(), 0u) << "the wake that emptied the socket left work behind";
    EXPECT_EQ(finished() - finished_before, 150u);
    auto rest = tun_ids(tun_out);
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, expect);
  }
  b->queues.per_worker.clear();
  b->datapath.idle_workers = 0;
}

// A wake whose budget runs out on the socket's last datagram has no next wake coming: it must
// finish and write what it received instead of carrying it, or the packets wait for whatever
// datagram the flow sends next (for a TCP sender stalled on them, its retransmission timer).
TEST_F(DeviceListenerReceive, AWakeWhoseBudgetEndsAsTheSocketEmptiesCarriesNothing) {
  ASSERT_NO_FATAL_FAILURE(session_on_own_queue());
  CryptoPool& pool = *device_crypto_pool(*b);
  b->datapath.idle_workers = 1;  // batches wait in the pool: no helper is running here
  ASSERT_NO_FATAL_FAILURE(send_numbered(static_cast<int>(RxWakeBudget::kPerWake)));
  ASSERT_EQ(handle_listener_readable(*ctx, reader), LoopAction::Continue);
  EXPECT_EQ(pool.queued(), 0u) << "batches left in flight with nothing more to read";
  EXPECT_EQ(tun_ids(tun_out), expect);
  b->queues.per_worker.clear();
  b->datapath.idle_workers = 0;
}

// Helpers open the batches and write their packets to the TUN while the worker receives on:
// every packet reaches the TUN once and in order, whichever thread wrote it.
TEST_F(DeviceListenerReceive, HelpersOpenAndWriteWhileTheWorkerReceives) {
  ASSERT_NO_FATAL_FAILURE(session_on_own_queue());
  CryptoPool& pool = *device_crypto_pool(*b);
  b->datapath.idle_workers = 2;
  std::atomic<bool> stop{false};
  std::vector<std::thread> helpers;
  for (int i = 0; i < 2; ++i)
    helpers.emplace_back([&] {
      auto hctx = WorkerContext::allocate(false, kernel_io());
      hctx->device = b.get();
      while (!stop.load()) {
        if (pool.drain(std::chrono::microseconds(500), hctx.get()) == 0) std::this_thread::yield();
      }
    });
  std::vector<uint16_t> got;
  for (int round = 0; round < 8; ++round) {
    ASSERT_NO_FATAL_FAILURE(send_numbered(130));
    for (int wake = 0; wake < 3; ++wake)
      ASSERT_EQ(handle_listener_readable(*ctx, reader), LoopAction::Continue);
    auto ids = tun_ids(tun_out);
    got.insert(got.end(), ids.begin(), ids.end());
  }
  ctx->settle();
  stop = true;
  for (auto& t : helpers) t.join();
  auto ids = tun_ids(tun_out);
  got.insert(got.end(), ids.begin(), ids.end());
  EXPECT_EQ(got, expect);
  b->queues.per_worker.clear();
  b->datapath.idle_workers = 0;
}

// B as the relay of a chain [A, B, C]: the frames A sends reach B's listener in one wake, are
// opened in crypto batches and leave for C by the end of that wake. C has no session yet, so
// what leaves is C's handshake initiation, the frames waiting for it in C's tunnel.
TEST_F(DeviceListenerReceive, ARelayPassesChainFramesOnByTheEndOfTheWake) {
  std::vector<uint8_t> keepalive;
  ASSERT_NO_FATAL_FAILURE(handshake(std::nullopt, keepalive));
  send_from_a(keepalive);
  uint16_t c_port = 0;
  const int c_sock = zq::testing::udp_loopback(c_port);
  PeerSection c;
  c.public_key = zq::testing::public_key(3);
  c.endpoint = SocketAddr::v4(*IpAddress::parse("127.0.0.1"), c_port);
  ASSERT_EQ(update_peer(*b, c, now, WallTime::now()), kPeerOk);
  // B sends to its peers from its listener.
  b->udp.listener_v4 = UniqueFd(::dup(b_sock));
  std::vector<ChainHop> hops(3);
  for (uint8_t i = 0; i < 3; ++i) hops[i].public_key = zq::testing::public_key(i + 1);
  hops[2].role = ChainHop::Exit;
  replace_shared_config(*b, hops);
  const uint32_t id = chain_id(hops);
  for (uint8_t i = 0; i < 20; ++i) {
    const std::vector<uint8_t> frame =
        testing::forwarding_frame(id, testing::ipv4_udp(0x0A000001, 0x0A630001, 60, i));
    std::vector<uint8_t> sealed(2048);
    auto r = a->tunnel->encapsulate(frame, sealed, now);
    ASSERT_TRUE(r.is_send());
    send_from_a({r.data.begin(), r.data.end()});
  }
  EXPECT_EQ(handle_listener_readable(*ctx, reader), LoopAction::Continue);
  const auto first = receive(c_sock);
  ::close(c_sock);
  ASSERT_TRUE(first) << "nothing left for C";
  EXPECT_EQ((*first)[0], 1) << "C's handshake initiation";
}

}  // namespace
}  // namespace zq::device
