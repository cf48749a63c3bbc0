/*
 * Tests the send-side batching helpers: fixed-size places in a TxBatch buffer, when a batch must
 * be flushed, how plan_tx_sends splits a batch into UDP segmentation sends, building and reading
 * the UDP_SEGMENT control message, picking a send address, the one-peer-per-thread lock, and ring
 * order. Most tests are tables of inputs paired with expected results. SendPlans also rechecks the
 * rules that any plan must keep, independent of the expected list.
 */
#include "device/io/tx_batch.h"

#include <gtest/gtest.h>
#include <netinet/udp.h>

#include <thread>
#include <vector>

#include "device/datapath/batch_peer_lock.h"
#include "device/peers/peer.h"

namespace zq::device {
namespace {

// Offload is on unless a case turns it off.
std::vector<TxSend> plan(std::vector<size_t> sizes, bool gso = true) {
  return plan_tx_sends(sizes, gso);
}

std::vector<size_t> repeat(size_t size, size_t n) { return std::vector<size_t>(n, size); }

std::vector<size_t> concat(std::vector<size_t> a, const std::vector<size_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// With the vnet buffer, the 64-entry cap ends a batch first (64 then 6); the plain buffer runs out
// of places after 32 (32, 32, 6).
TEST(TxBatchTest, PlacesRunOutAt64EntriesOrAtTheBufferEnd) {
  struct Case {
    size_t capacity;
    std::vector<size_t> batches;  // sizes of the batches 70 packets make
  };
  for (const Case& c : {Case{kTxBufferVnet, {64, 6}}, Case{kTxBufferPlain, {32, 32, 6}}}) {
    SCOPED_TRACE(c.capacity);
    TxBatch batch(c.capacity);
    std::vector<size_t> flushed;
    for (int i = 0; i < 70; ++i) {
      // A full batch is emptied before the next place is taken, as a sender would flush it.
      if (!batch.has_room()) {
        flushed.push_back(batch.count());
        batch.clear();
      }
      auto place = batch.next_place();
      ASSERT_EQ(place.size(), kTxPlace);
      place[0] = static_cast<uint8_t>(i);
      // Records a 100-byte datagram in the place just handed out; the place size stays kTxPlace.
      batch.commit(100);
    }
    flushed.push_back(batch.count());
    EXPECT_EQ(flushed, c.batches);
    // Each datagram is in its own place and keeps its bytes.
    EXPECT_EQ(batch.datagram(0)[0], 64);
    // Entries sit at a fixed stride of kTxPlace whatever length was committed.
    EXPECT_EQ(batch.entries()[1].offset, kTxPlace);
  }
}

TEST(TxBatchTest, FlushDecisions) {
  auto a = std::make_shared<Peer>(Identity::Session, Key{1}, 1, nullptr);
  auto b = std::make_shared<Peer>(Identity::Session, Key{2}, 2, nullptr);
  TxBatch batch(kTxBufferVnet);
  // An empty batch never needs a flush, even when the peer changes from null.
  EXPECT_FALSE(batch_needs_flush(batch, nullptr, a.get()));  // empty: nothing to flush
  batch.next_place();
  batch.commit(60);
  EXPECT_FALSE(batch_needs_flush(batch, a.get(), a.get()));
  // A held datagram for one peer forces a flush before another peer's datagram is added.
  EXPECT_TRUE(batch_needs_flush(batch, a.get(), b.get()));
  while (batch.has_room()) {
    batch.next_place();
    batch.commit(60);
  }
  // A full batch needs a flush even for the same peer.
  EXPECT_TRUE(batch_needs_flush(batch, a.get(), a.get()));

  // Batching is allowed up to an MTU of 1984 and refused from 1985.
  EXPECT_TRUE(mtu_allows_batches(1420));
  EXPECT_TRUE(mtu_allows_batches(1984));
  EXPECT_FALSE(mtu_allows_batches(1985));
  // Message types 1 and 2 get their own classes; every other type maps to Other.
  EXPECT_EQ(class_of_message_type(1), DatagramClass::Initiation);
  EXPECT_EQ(class_of_message_type(2), DatagramClass::Response);
  EXPECT_EQ(class_of_message_type(4), DatagramClass::Other);
}

// Segments per send are capped by count and by total bytes. For example, 1400 gives 46 because 46
// × 1400 = 64,400 fits and 47 × 1400 = 65,800 does not; 32000 gives 2 (64,000), but 32768 gives 1
// because two would be 65,536; small sizes stop at 64.
TEST(TxBatchTest, SegmentsPerSend) {
  struct Case {
    size_t size, g;
  };
  for (auto c : {Case{1400, 46}, Case{1000, 64}, Case{100, 64}, Case{40000, 1}, Case{65507, 1},
                 Case{65508, 1}, Case{32768, 1}, Case{32000, 2}}) {
    EXPECT_EQ(gso_segments_per_send(c.size), c.g) << c.size;
  }
}

// A run is consecutive datagrams of one size, optionally closed by a single shorter last one. A
// larger datagram or a second shorter one starts a new run. A run of one, or of datagrams too
// large to pair, is a plain send with segment_size 0, and without offload the whole batch is one
// plain send.
TEST(TxBatchTest, SendPlans) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    bool gso;
    std::vector<TxSend> sends;
  };
  const std::vector<Case> cases = {
      {"70 equal leave as 64 + 6", repeat(1000, 70), true, {{0, 64, 1000}, {64, 6, 1000}}},
      {"10 x 1400 and a last of 600", concat(repeat(1400, 10), {600}), true, {{0, 11, 1400}}},
      {"shorter last closes its run",
       concat(repeat(1400, 3), {1300, 1400, 1400}),
       true,
       {{0, 4, 1400}, {4, 2, 1400}}},
      {"a larger datagram starts a new run",
       concat(repeat(500, 3), repeat(1400, 2)),
       true,
       {{0, 3, 500}, {3, 2, 1400}}},
      {"only one shorter datagram per run",
       {1400, 1400, 600, 600, 600},
       true,
       {{0, 3, 1400}, {3, 2, 600}}},
      {"run of one is plain", {1400, 600, 1400}, true, {{0, 2, 1400}, {2, 1, 0}}},
      {"alternating sizes", {100, 200, 100, 200}, true, {{0, 1, 0}, {1, 2, 200}, {3, 1, 0}}},
      {"single datagram", {1400}, true, {{0, 1, 0}}},
      {"46 per send at 1400", repeat(1400, 50), true, {{0, 46, 1400}, {46, 4, 1400}}},
      {"40000-byte datagrams go alone", repeat(40000, 3), true, {{0, 3, 0}}},
      {"a run cut to a chunk of one leaves it plain",
       repeat(1400, 47),
       true,
       {{0, 46, 1400}, {46, 1, 0}}},
      {"no offload: one plain send", concat(repeat(1400, 5), {600}), false, {{0, 6, 0}}},
      {"empty", {}, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = plan(c.sizes, c.gso);
    EXPECT_EQ(got, c.sends);
    // Every datagram is sent exactly once, in order.
    size_t next = 0;
    for (const auto& s : got) {
      EXPECT_EQ(s.first, next);
      next += s.count;
      // In a segmented send, every datagram but the last equals the segment size, the last may be
      // shorter, and both caps hold.
      if (s.segment_size != 0) {
        EXPECT_LE(s.count, kGsoMaxSegments);
        EXPECT_LE(s.count * s.segment_size, kGsoMaxBytes);
        for (size_t i = s.first; i < s.first + s.count; ++i) {
          if (i + 1 < s.first + s.count)
            EXPECT_EQ(c.sizes[i], s.segment_size);
          else
            EXPECT_LE(c.sizes[i], s.segment_size);
        }
      }
    }
    EXPECT_EQ(next, c.sizes.size());
  }
}

TEST(TxBatchTest, UdpSegmentControlMessage) {
  // The buffer is aligned for cmsghdr so CMSG_FIRSTHDR can read a header from it.
  alignas(cmsghdr) std::array<uint8_t, kUdpSegmentCmsgSpace> space{};
  msghdr m{};
  m.msg_control = space.data();
  // The builder's return value is the number of control bytes used, so it becomes msg_controllen.
  m.msg_controllen = build_udp_segment_cmsg(space, 1400);
  const cmsghdr* c = CMSG_FIRSTHDR(&m);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->cmsg_level, SOL_UDP);
  EXPECT_EQ(c->cmsg_type, 103);  // UDP_SEGMENT
  EXPECT_EQ(c->cmsg_len, CMSG_LEN(2));
  EXPECT_EQ(read_udp_segment_cmsg(m), 1400);
  msghdr none{};
  // A message with no control data yields an empty result.
  EXPECT_FALSE(read_udp_segment_cmsg(none));
}

// Inputs are, in order: endpoint, relay endpoint, then flags for on relay, pinned, rotating and
// roads. The roads flag wins and keeps any endpoint; pinned gives Pinned unless rotating or on
// relay; on relay prefers the relay endpoint; otherwise the endpoint, then the relay, then None.
TEST(TxBatchTest, SendAddressResolution) {
  const auto ep = SocketAddr::parse("192.0.2.1:51820");
  const auto relay = SocketAddr::parse("198.51.100.7:3478");
  using K = SendAddress::Kind;
  struct Case {
    const char* name;
    SendAddressInputs in;
    K kind;
    std::optional<SocketAddr> address;
  };
  const std::vector<Case> cases = {
      {"endpoint", {ep, relay, false, false, false, false}, K::Address, ep},
      {"on relay", {ep, relay, true, false, false, false}, K::Address, relay},
      {"on relay without relay endpoint",
       {ep, std::nullopt, true, false, false, false},
       K::Address,
       ep},
      {"relay only", {std::nullopt, relay, false, false, false, false}, K::Address, relay},
      {"nothing", {std::nullopt, std::nullopt, false, false, false, false}, K::None, std::nullopt},
      {"pinned", {ep, relay, false, true, false, false}, K::Pinned, ep},
      {"pinned but rotating", {ep, relay, false, true, true, false}, K::Address, ep},
      {"pinned but on relay", {ep, relay, true, true, false, false}, K::Address, relay},
      // Carrier roads only: no endpoint, no relay, yet the road scheduler has a way.
      {"roads only",
       {std::nullopt, std::nullopt, false, false, false, true},
       K::Roads,
       std::nullopt},
      {"roads with endpoint", {ep, std::nullopt, false, true, false, true}, K::Roads, ep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = resolve_send_address(c.in);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.address, c.address);
  }
}

// At most one peer lock is held per thread: locking the same peer again keeps it, a different peer
// releases the previous one first, and release drops the lock but keeps peer() pointing at the
// peer.
TEST(TxBatchTest, BatchPeerLockHoldsOnePeerAtATime) {
  auto a = std::make_shared<Peer>(Identity::Session, Key{1}, 1, nullptr);
  auto b = std::make_shared<Peer>(Identity::Session, Key{2}, 2, nullptr);
  {
    BatchPeerLock hold;
    hold.lock_peer(a);
    EXPECT_EQ(BatchPeerLock::held_by_this_thread(), 1u);
    EXPECT_FALSE(a->lock.try_lock());
    hold.lock_peer(a);  // same peer: kept, not taken twice
    EXPECT_EQ(BatchPeerLock::held_by_this_thread(), 1u);
    hold.lock_peer(b);  // another peer: a is released first
    EXPECT_EQ(BatchPeerLock::held_by_this_thread(), 1u);
    ASSERT_TRUE(a->lock.try_lock());
    a->lock.unlock();
    EXPECT_FALSE(b->lock.try_lock());
    hold.release();  // before a TUN read or a flush
    // peer() still names b after release, so lock_peer(b) below can take it again.
    EXPECT_EQ(hold.peer(), b);
    EXPECT_EQ(BatchPeerLock::held_by_this_thread(), 0u);
    ASSERT_TRUE(b->lock.try_lock());
    b->lock.unlock();
    hold.lock_peer(b);
  }
  // Leaving the scope releases.
  EXPECT_EQ(BatchPeerLock::held_by_this_thread(), 0u);
  ASSERT_TRUE(b->lock.try_lock());
  b->lock.unlock();
}

// A second BatchPeerLock taking a peer on the same thread while the first holds one ends the
// process with this message.
TEST(TxBatchDeathTest, SecondBatchLockOnOneThreadEndsTheProcess) {
  auto a = std::make_shared<Peer>(Identity::Session, Key{1}, 1, nullptr);
  auto b = std::make_shared<Peer>(Identity::Session, Key{2}, 2, nullptr);
  auto take_two = [&] {
    BatchPeerLock one, two;
    one.lock_peer(a);
    two.lock_peer(b);
  };
  EXPECT_DEATH(take_two(), "second peer lock");
}

// When the ring is full, the oldest entry is popped before each push, so output keeps 0 to 11 in
// order across wrap-around.
TEST(TxBatchTest, PendingRingKeepsSubmissionOrder) {
  PendingRing<int> ring;
  std::vector<int> out;
  for (int i = 0; i < 12; ++i) {
    if (ring.full()) out.push_back(ring.pop_oldest());
    ring.push(i);
  }
  while (!ring.empty()) out.push_back(ring.pop_oldest());
  std::vector<int> want;
  for (int i = 0; i < 12; ++i) want.push_back(i);
  EXPECT_EQ(out, want);
}

}  // namespace
}  // namespace zq::device
