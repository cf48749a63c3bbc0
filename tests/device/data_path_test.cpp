#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>
#include <vector>

#include "device/datapath/receive_calls.h"
#include "device/datapath/rx_crypto_batches.h"
#include "device/handler_install.h"
#include "device/record/device.h"
#include "device/record/device_crypto_pool.h"
#include "device/runtime/crypto_pool.h"
#include "device/runtime/process_counters.h"
#include "device/runtime/worker_loop.h"
#include "tunnel/tunnel_test_util.h"

namespace zq::device {
namespace {

// recvmmsg failing with a chosen errno, recvmsg delivering one datagram (or failing), and a
// clock the test moves.
class FakeRecv : public DeviceIo {
 public:
  int mmsg_errno = ENOSYS;
  int msg_errno = 0;
  int64_t now = 1000;
  int mmsg_calls = 0, msg_calls = 0;
  int recvmmsg(int, mmsghdr* msgs, unsigned) override {
    ++mmsg_calls;
    if (mmsg_errno) return -mmsg_errno;
    msgs[0].msg_len = 40;
    return 1;
  }
  ssize_t recvmsg(int, msghdr*) override {
    ++msg_calls;
    return msg_errno ? -msg_errno : 40;
  }
  int64_t now_seconds() override { return now; }
};

// The order of these steps matters: the fallback is process-wide.
TEST(DeviceReceiveBatch, RecvmmsgFallbackLastsSixtySeconds) {
  std::vector<uint8_t> buffer(1 << 20);
  ReceiveArena arena;
  init_receive_arena(arena, buffer);
  FakeRecv sys;

  // EPERM while recvmsg fails too: the error comes back and the fallback stays off.
  sys.mmsg_errno = EPERM;
  sys.msg_errno = ENOTSOCK;
  auto r = receive_batch(-1, arena, 16, sys);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ENOTSOCK);
  sys.mmsg_errno = 0;
  sys.msg_errno = 0;
  EXPECT_EQ(receive_batch(-1, arena, 16, sys).value_or(99), 1u);
  EXPECT_EQ(sys.mmsg_calls, 2);

  // ENOSYS: one recvmsg now, counted once, and recvmsg alone for 60 s.
  const uint64_t disabled = process_counters().batch_io_disabled.load();
  sys.mmsg_errno = ENOSYS;
  EXPECT_EQ(receive_batch(-1, arena, 16, sys).value_or(99), 1u);
  sys.mmsg_errno = 0;
  const int mmsg_before = sys.mmsg_calls;
  sys.now += 59;
  EXPECT_EQ(receive_batch(-1, arena, 16, sys).value_or(99), 1u);
  EXPECT_EQ(sys.mmsg_calls, mmsg_before);
  EXPECT_EQ(process_counters().batch_io_disabled.load() - disabled, 1u);
  sys.now += 1;
  EXPECT_EQ(receive_batch(-1, arena, 16, sys).value_or(99), 1u);
  EXPECT_EQ(sys.mmsg_calls, mmsg_before + 1);
}

// Oversized datagrams are marked whatever the kernel delivered.
TEST(DeviceReceiveBatch, RealSocketMarksOversizedDatagrams) {
  int rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(rx, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::vector<size_t> sizes = {32, 9216, 9217, 1400};
  for (size_t n : sizes) {
    std::vector<uint8_t> d(n, 0x55);
    ASSERT_EQ(::sendto(tx, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa),
              static_cast<ssize_t>(n));
  }
  std::vector<uint8_t> buffer(1 << 20);
  ReceiveArena arena;
  init_receive_arena(arena, buffer);
  auto got = receive_batch(rx, arena, 16, kernel_io());
  ASSERT_TRUE(got);
  ASSERT_EQ(*got, sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(sizes[i]);
    EXPECT_EQ(arena.slots[i].length, sizes[i]);
    EXPECT_EQ(arena.slots[i].oversized, sizes[i] > 9216);
    ASSERT_TRUE(arena.slots[i].source);
  }
  EXPECT_EQ(receive_batch(rx, arena, 16, kernel_io()).value_or(99), 0u) << "nothing more waits";
  ::close(rx);
  ::close(tx);
}

// Installing the data path gives the device its read handlers and the hooks rotation calls.
TEST(DeviceDataPathInstall, HandlersAreInstalled) {
  auto d = std::make_shared<Device>("zqinst0", DeviceConfig{});
  ASSERT_FALSE(d->datapath.udp_read);
  ASSERT_FALSE(d->datapath.tun_read);
  ASSERT_FALSE(d->hooks.pinned_read_handler);
  ASSERT_FALSE(d->hooks.send_to_peer);
  ASSERT_FALSE(d->hooks.current_road_is_carrier);
  ASSERT_TRUE(install_data_path(*d));
  EXPECT_TRUE(d->datapath.udp_read);
  EXPECT_TRUE(d->datapath.tun_read);
  // Without them rotation's flow sockets would drop what arrives, its challenges on the listener
  // would never leave and a carrier road would pass for a direct path.
  EXPECT_TRUE(d->hooks.pinned_read_handler);
  EXPECT_TRUE(d->hooks.send_to_peer);
  EXPECT_TRUE(d->hooks.current_road_is_carrier);
}

// ---- Receive crypto batches ----

// What the receive path does with an opened message: the tunnel finishes it; the test keeps
// the outcome and the delivered packet, in delivery order.
struct Collected {
  tunnel::TunnelResult::Kind kind;
  tunnel::TunnelError error;
  std::vector<uint8_t> data;
  uint16_t port;
};
struct FinishSink final : RxOpenedSink {
  tunnel::Tunnel* tunnel = nullptr;
  std::vector<Collected> got;
  std::vector<uint8_t> out = std::vector<uint8_t>(2048);
  void opened(const SocketAddr& source, std::span<uint8_t> message,
              tl::expected<size_t, tunnel::TunnelError> result) override {
    auto r = tunnel->finish_data_message(message, result, out, BootTime::from_s(1000));
    got.push_back({r.kind, r.error, {r.data.begin(), r.data.end()}, source.port()});
  }
};

SocketAddr source_port(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(0x7F000001);
  return *SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

// Sealed data messages from A to B, each carrying its sequence number in the packet.
struct Stream {
  tunnel::testing::TunnelPair pair;
  Stream() { EXPECT_TRUE(pair.handshake(*pair.a, *pair.b)); }
  std::vector<uint8_t> next(uint16_t seq, size_t len = 200) {
    auto p = tunnel::testing::ipv4_packet(len, 1);
    p[20] = static_cast<uint8_t>(seq >> 8);
    p[21] = static_cast<uint8_t>(seq);
    std::vector<uint8_t> out(2048);
    auto r = pair.a->encapsulate(p, out, pair.now);
    EXPECT_TRUE(r.is_send());
    return {r.data.begin(), r.data.end()};
  }
};

uint16_t seq_of(const Collected& c) {
  return c.data.size() > 21 ? static_cast<uint16_t>(c.data[20] << 8 | c.data[21]) : 0xFFFF;
}

// The 65th message of a run starts a new batch; the fourth batch handed over in a slot makes
// the other slot's batches be delivered and that slot current; a flush delivers the rest, all
// in arrival order, failed pre-checks and openings included.
TEST(DeviceRxCryptoBatches, SixtyFourPerBatchFourPerSlotArrivalOrder) {
  Stream s;
  FinishSink sink;
  sink.tunnel = s.pair.b.get();
  CryptoPool pool(CryptoPool::Wake{});  // no idle workers: batches run at submission
  RxCryptoBatches b;
  uint16_t seq = 0;
  std::vector<uint16_t> expect;
  auto add = [&](std::vector<uint8_t> m, uint16_t port) {
    b.add(pool, *s.pair.b, m, source_port(port), sink);
  };
  for (int i = 0; i < 64; ++i) {
    expect.push_back(seq);
    add(s.next(seq++), 1);
  }
  EXPECT_EQ(b.handed_over(0), 1u);
  EXPECT_EQ(b.current_jobs(), 0u);
  expect.push_back(seq);
  add(s.next(seq++), 1);
  EXPECT_EQ(b.current_jobs(), 1u) << "the 65th message starts a new batch";
  for (int i = 0; i < 63 + 64 * 2; ++i) {
    expect.push_back(seq);
    add(s.next(seq++), 1);
  }
  // Four batches handed over in slot 0: slot 1 (empty) was collected and is current now.
  EXPECT_EQ(b.handed_over(0), 4u);
  EXPECT_EQ(b.current_slot(), 1u);
  EXPECT_TRUE(sink.got.empty()) << "slot 0's batches wait until slot 1 fills";
  // A replayed message, a forged tag and a message for an empty slot, among good ones.
  auto dup = s.next(seq);
  expect.push_back(seq++);
  add(dup, 2);
  add(dup, 3);
  auto forged = s.next(seq++);
  forged.back() ^= 1;
  add(forged, 4);
  auto stray = s.next(seq++);
  stray[4] ^= 1;
  add(stray, 5);
  for (int i = 0; i < 64 * 4; ++i) {
    expect.push_back(seq);
    add(s.next(seq++), 1);
  }
  // Slot 1 reached four batches: slot 0's 256 messages were delivered, slot 0 is current.
  EXPECT_EQ(b.current_slot(), 0u);
  ASSERT_EQ(sink.got.size(), 256u);
  b.flush(pool, sink);
  EXPECT_EQ(b.handed_over(0) + b.handed_over(1), 0u);

  std::vector<uint16_t> delivered;
  std::vector<tunnel::TunnelError> errors;
  for (const auto& c : sink.got) {
    if (c.kind == tunnel::TunnelResult::Kind::DeliverIpv4)
      delivered.push_back(seq_of(c));
    else
      errors.push_back(c.error);
  }
  EXPECT_EQ(delivered, expect);
  // The replay's pre-check ran before its twin was marked (same batch): it is opened and then
  // refused when its counter is marked.
  EXPECT_EQ(errors, (std::vector<tunnel::TunnelError>{tunnel::TunnelError::InvalidCounter,
                                                      tunnel::TunnelError::InvalidAeadTag,
                                                      tunnel::TunnelError::NoCurrentSession}));
  EXPECT_EQ(sink.got[256].port, 2u);
  EXPECT_EQ(sink.got[257].port, 3u);
}

// A batch is handed over before it would pass 128 KiB.
TEST(DeviceRxCryptoBatches, BatchClosesAtItsByteLimit) {
  Stream s;
  FinishSink sink;
  sink.tunnel = s.pair.b.get();
  CryptoPool pool(CryptoPool::Wake{});
  RxCryptoBatches b;
  // 9,000-byte messages: 14 fit in 131,072 bytes, the 15th starts the next batch.
  for (uint16_t i = 0; i < 15; ++i) {
    auto p = tunnel::testing::ipv4_packet(8968, 1);
    std::vector<uint8_t> out(9100);
    auto r = s.pair.a->encapsulate(p, out, s.pair.now);
    ASSERT_TRUE(r.is_send());
    std::vector<uint8_t> m(r.data.begin(), r.data.end());
    b.add(pool, *s.pair.b, m, source_port(1), sink);
  }
  EXPECT_EQ(b.handed_over(0), 1u);
  EXPECT_EQ(b.current_jobs(), 1u);
  b.flush(pool, sink);
  ASSERT_EQ(sink.got.size(), 15u);
  for (const auto& c : sink.got) EXPECT_EQ(c.kind, tunnel::TunnelResult::Kind::DeliverIpv4);
}

// Helper workers open the batches while the producer goes on; every message comes back once,
// in arrival order, and a replayed counter is refused even when its two copies were opened on
// different workers.
TEST(DeviceRxCryptoBatchesThreads, HelpersOpenWhileTheProducerGoesOn) {
  Stream s;
  FinishSink sink;
  sink.tunnel = s.pair.b.get();
  std::atomic<uint64_t> idle{3};
  std::atomic<bool> signalled{false};
  CryptoPool pool(CryptoPool::Wake{&idle, -1, &signalled});
  std::atomic<bool> stop{false};
  std::vector<std::thread> helpers;
  for (int i = 0; i < 3; ++i)
    helpers.emplace_back([&] {
      while (!stop.load()) {
        if (pool.drain() == 0) std::this_thread::yield();
      }
    });
  RxCryptoBatches b;
  std::vector<uint16_t> expect;
  for (uint16_t seq = 0; seq < 2000; ++seq) {
    auto m = s.next(seq);
    expect.push_back(seq);
    b.add(pool, *s.pair.b, m, source_port(1), sink);
    if (seq % 100 == 99) b.add(pool, *s.pair.b, m, source_port(9), sink);  // a replay
  }
  b.flush(pool, sink);
  stop = true;
  for (auto& t : helpers) t.join();
  std::vector<uint16_t> delivered;
  size_t replays = 0;
  for (const auto& c : sink.got) {
    if (c.kind == tunnel::TunnelResult::Kind::DeliverIpv4) {
      delivered.push_back(seq_of(c));
    } else {
      EXPECT_EQ(c.port, 9u);
      ++replays;
    }
  }
  EXPECT_EQ(delivered, expect);
  EXPECT_EQ(replays, 20u);
}

// A receive wake hands its batch over after every receive call (16 datagrams on veth) and
// delivers only at its end: batches of a few messages each stay in flight across calls, the
// older slot is delivered once the current one holds four, nothing is lost or reordered, a
// replay arriving in a later call than its original is refused, and a call that batched nothing
// hands nothing over.
TEST(DeviceRxCryptoBatchesThreads, HandOverBetweenReceiveCallsKeepsOrderAndRefusesReplays) {
  Stream s;
  FinishSink sink;
  sink.tunnel = s.pair.b.get();
  std::atomic<uint64_t> idle{2};
  std::atomic<bool> signalled{false};
  CryptoPool pool(CryptoPool::Wake{&idle, -1, &signalled});
  std::atomic<bool> stop{false};
  std::vector<std::thread> helpers;
  for (int i = 0; i < 2; ++i)
    helpers.emplace_back([&] {
      while (!stop.load()) {
        if (pool.drain() == 0) std::this_thread::yield();
      }
    });
  RxCryptoBatches b;
  std::vector<uint16_t> expect;
  std::vector<std::vector<uint8_t>> sent;
  uint16_t seq = 0;
  size_t replays = 0;
  for (int call = 0; call < 40; ++call) {
    for (int k = 0; k < 16; ++k) {
      sent.push_back(s.next(seq));
      expect.push_back(seq++);
      b.add(pool, *s.pair.b, sent.back(), source_port(1), sink);
    }
    if (call % 10 == 9) {
      // The first message of the previous call again, while its batch may still be in flight.
      b.add(pool, *s.pair.b, sent[sent.size() - 32], source_port(9), sink);
      ++replays;
    }
    b.hand_over_current(pool, sink);
    EXPECT_EQ(b.current_jobs(), 0u);
    EXPECT_TRUE(b.in_flight());
    const uint64_t before = b.handed_over(0) + b.handed_over(1);
    b.hand_over_current(pool, sink);  // nothing new was batched
    EXPECT_EQ(b.handed_over(0) + b.handed_over(1), before);
    // At most two slots of four batches wait; everything older was delivered, in order.
    EXPECT_LE(sent.size() + (call / 10 + 1) - sink.got.size(), 8u * 17u);
  }
  b.flush(pool, sink);
  EXPECT_FALSE(b.in_flight());
  stop = true;
  for (auto& t : helpers) t.join();
  std::vector<uint16_t> delivered;
  size_t refused = 0;
  for (const auto& c : sink.got) {
    if (c.kind == tunnel::TunnelResult::Kind::DeliverIpv4) {
      delivered.push_back(seq_of(c));
    } else {
      EXPECT_EQ(c.port, 9u);
      ++refused;
    }
  }
  EXPECT_EQ(delivered, expect);
  EXPECT_EQ(refused, replays);
}

// The crypto drain handler: consumes the wake-up, runs what is queued and passes the wake-up on
// while more remains; a device without crypto helpers has no pool.
TEST(DeviceCryptoDrain, IdleWorkerRunsQueuedBatches) {
  auto d = std::make_shared<Device>("zqdrain0", DeviceConfig{});
  EXPECT_EQ(device_crypto_pool(*d), nullptr);
  d->datapath.crypto_fd = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  ASSERT_TRUE(d->datapath.crypto_fd);
  CryptoPool* pool = device_crypto_pool(*d);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(device_crypto_pool(*d), pool) << "one pool per device";

  d->datapath.idle_workers = 1;  // a worker waits: submissions are queued and signalled
  CryptoSlot slot;
  for (int i = 0; i < 3; ++i) {
    auto jb = std::make_unique<JobBatch>();
    CryptoJob j;
    j.kind = CryptoJobKind::Open;
    j.length = 12;  // too short for a tag: fails without decryption
    jb->jobs.push_back(j);
    pool->submit(slot, std::move(jb));
  }
  EXPECT_EQ(pool->queued(), 3u);
  EXPECT_TRUE(d->datapath.crypto_signalled.load());

  auto ctx = WorkerContext::allocate(false, kernel_io());
  ctx->device = d.get();
  // A worker whose socket has datagrams waiting for it leaves the wake-up and the batches to
  // another worker.
  ctx->receive_backlog = true;
  EXPECT_EQ(handle_crypto_drain(*ctx), LoopAction::Continue);
  EXPECT_EQ(pool->queued(), 3u);
  EXPECT_TRUE(d->datapath.crypto_signalled.load());
  ctx->receive_backlog = false;
  EXPECT_EQ(handle_crypto_drain(*ctx), LoopAction::Continue);
  // The first batch it took left two behind: the wake-up went on to another worker at once,
  // whether or not this drain's time budget let it run the rest itself.
  EXPECT_TRUE(d->datapath.crypto_signalled.load());
  uint64_t v = 0;
  EXPECT_EQ(::read(d->datapath.crypto_fd.get(), &v, sizeof v), 8);
  // Further wakes run whatever the budget left (a slow, sanitized build may need them).
  for (int wake = 0; wake < 10 && pool->queued() > 0; ++wake) {
    (void)::write(d->datapath.crypto_fd.get(), &(v = 1), sizeof v);
    EXPECT_EQ(handle_crypto_drain(*ctx), LoopAction::Continue);
  }
  EXPECT_EQ(pool->queued(), 0u);
  d->datapath.idle_workers = 0;
  auto done = pool->collect(slot);
  ASSERT_EQ(done.size(), 3u);
  for (auto& b : done) {
    EXPECT_TRUE(b->jobs[0].failed);
    EXPECT_EQ(b->jobs[0].error, tunnel::TunnelError::InvalidAeadTag);
  }
}

}  // namespace
}  // namespace zq::device
