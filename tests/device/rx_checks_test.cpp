#include "device/datapath/rx_checks.h"

#include <gtest/gtest.h>
#include <netinet/udp.h>

#include <array>
#include <cstring>
#include <vector>

#include "device/runtime/process_counters.h"

namespace zq::device {
namespace {

using tunnel::ObfuscationMode;
using R = tunnel::TunnelResult::Kind;
using Bytes = std::vector<uint8_t>;

// Builds a different key for each seed: byte i is seed*3+i, wrapping at 256, so seed 1 gives
// 3,4,5,... and seed 2 gives 6,7,8,...
crypto::Key key_of(uint8_t seed) {
  crypto::Key k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed * 3 + i);
  return k;
}

// Builds a segment with the given type in byte 0, three zero reserved bytes and a filler pattern.
// The receiver index goes in little-endian at offset 8 for type 2 and offset 4 otherwise, and only
// if it fits. For example, type 4, length 32 and receiver 0x42 put 42 00 00 00 in bytes 4..7.
Bytes message(uint8_t type, size_t len, uint32_t receiver = 0) {
  Bytes b(len);
  for (size_t i = 0; i < len; ++i) b[i] = static_cast<uint8_t>(0x5A + i * 13);
  b[0] = type;
  b[1] = b[2] = b[3] = 0;
  size_t at = type == 2 ? 8 : 4;
  if (len >= at + 4)
    for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(receiver >> (8 * i));
  return b;
}

// Takes the bytes by value, so the caller keeps the plain message to compare against the unmasked
// result.
Bytes masked(Bytes b, const crypto::Key& k) {
  tunnel::mask_header(k, b);
  return b;
}

// Segment count is the length divided by the GRO size, rounded up: 60000/1200 is 50 and 20000/9217
// is 3. Without a GRO size, or with a size of 0, it is 1. A truncated read, a plain length above
// 9216, or a GRO size of 0 or above 9216 counts as oversized.
TEST(RxChecksTest, OversizedAndGroSegments) {
  struct Case {
    size_t length;
    std::optional<uint16_t> gro;
    bool truncated;
    bool oversized;
    size_t segments;
  };
  const std::vector<Case> cases = {
      {9216, std::nullopt, false, false, 1},     {9217, std::nullopt, false, true, 1},
      {1400, std::nullopt, true, true, 1},       {3 * 1400 + 600, uint16_t{1400}, false, false, 4},
      {60000, uint16_t{1200}, false, false, 50}, {2000, uint16_t{0}, false, true, 1},
      {20000, uint16_t{9217}, false, true, 3},   {20000, uint16_t{9216}, false, false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(datagram_oversized(c.length, c.gro, c.truncated), c.oversized);
    EXPECT_EQ(gro_segment_count(c.length, c.gro), c.segments);
  }
  // Splitting 3 x 1,400 + 600: four segments, the last one shorter, covering every byte.
  Bytes d(4800);
  std::vector<size_t> lens;
  size_t covered = 0;
  // Each segment must begin where the previous one ended, and the check compares pointers, so
  // segments are views into d, not copies.
  for (size_t k = 0; k < gro_segment_count(d.size(), 1400); ++k) {
    auto seg = gro_segment(d, 1400, k);
    EXPECT_EQ(seg.data(), d.data() + covered);
    covered += seg.size();
    lens.push_back(seg.size());
  }
  EXPECT_EQ(lens, (std::vector<size_t>{1400, 1400, 1400, 600}));
  // An index past the last segment gives an empty span.
  EXPECT_TRUE(gro_segment(d, 1400, 4).empty());
  EXPECT_EQ(gro_segment(d, std::nullopt, 0).size(), 4800u);
}

// Each case puts a single SOL_UDP control message into msghdr with a 4-byte or 2-byte payload. A
// 4-byte value of 65536 or more reads back as 0 rather than being truncated to 16 bits.
TEST(RxChecksTest, GroControlMessage) {
  struct Case {
    size_t width;
    uint32_t value;
    std::optional<uint16_t> want;
  };
  for (auto c : {Case{4, 1400, uint16_t{1400}}, Case{4, 65536, uint16_t{0}},
                 Case{4, 70000, uint16_t{0}}, Case{2, 1200, uint16_t{1200}}}) {
    // Sized for the 4-byte payload, the largest tested, and aligned for cmsghdr so that
    // CMSG_FIRSTHDR can cast it.
    alignas(cmsghdr) std::array<uint8_t, CMSG_SPACE(4)> space{};
    msghdr m{};
    m.msg_control = space.data();
    // The control length follows the payload width, so the 2-byte case has a shorter control area.
    m.msg_controllen = CMSG_SPACE(c.width);
    cmsghdr* h = CMSG_FIRSTHDR(&m);
    h->cmsg_level = SOL_UDP;
    h->cmsg_type = 104;  // UDP_GRO
    h->cmsg_len = CMSG_LEN(c.width);
    if (c.width == 4)
      std::memcpy(CMSG_DATA(h), &c.value, 4);
    else {
      uint16_t v = static_cast<uint16_t>(c.value);
      std::memcpy(CMSG_DATA(h), &v, 2);
    }
    EXPECT_EQ(gro_size_from_cmsg(m), c.want) << c.value;
  }
  // A msghdr with no control area gives nullopt.
  msghdr none{};
  EXPECT_FALSE(gro_size_from_cmsg(none));
}

// Counters are process-wide, so each check compares against a baseline read first.
TEST(RxChecksTest, ReceiveBatchCounters) {
  auto& pc = process_counters();
  const uint64_t slots = pc.rx_gro_slots, segs = pc.rx_gro_segments;
  const uint64_t b2 = pc.rx_batch_buckets[2], b0 = pc.rx_batch_buckets[0];
  std::vector<RxSlotInfo> batch = {{3 * 1400 + 600, uint16_t{1400}, false},
                                   {200, std::nullopt, false},
                                   {9300, std::nullopt, true}};  // oversized: not counted
  // The GRO slot gives 4 segments and the plain 200-byte datagram gives 1, so the total is 5. The
  // oversized slot adds nothing.
  EXPECT_EQ(account_receive_batch(batch), 5u);
  EXPECT_EQ(pc.rx_gro_slots - slots, 1u);
  EXPECT_EQ(pc.rx_gro_segments - segs, 4u);
  EXPECT_EQ(pc.rx_batch_buckets[2] - b2, 1u);  // 5 segments: bucket 4-7
  std::vector<RxSlotInfo> only_oversized = {{9300, std::nullopt, true}};
  // A batch with no counted segments still lands in bucket 0.
  EXPECT_EQ(account_receive_batch(only_oversized), 0u);
  EXPECT_EQ(pc.rx_batch_buckets[0] - b0, 1u);
}

// The receive loop of one wake as the handlers run it: datagrams arrive in batches of
// next_batch(); each datagram, whatever happens to it, is charged.
TEST(RxChecksTest, WakeBudgetCountsEveryDatagram) {
  // With one segment per datagram the wake ends after 100, so the default budget is 100 charges.
  // With 3 segments, 36 datagrams make 108 charges: the last batch starts under 100 and is charged
  // whole.
  struct Case {
    const char* name;
    size_t waiting;       // datagrams queued on the socket
    size_t gro_segments;  // segments per datagram
    size_t want_taken;    // datagrams taken before the wake ends
  };
  const std::vector<Case> cases = {
      {"junk flood ends the wake", 100000, 1, 100},
      {"short queue is emptied", 40, 1, 40},
      // A received batch is handled whole; the budget then holds the next receive back.
      {"GRO segments count each", 100000, 4, 32},
      {"segments past the budget finish their batch", 100000, 3, 36},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RxWakeBudget budget;
    size_t left = c.waiting, taken = 0;
    while (!budget.spent() && left > 0) {
      const size_t n = std::min<size_t>(budget.next_batch(), left);
      // A batch never asks for more datagrams than there are receive slots.
      ASSERT_LE(n, kRxSlots);
      for (size_t i = 0; i < n; ++i) {
        // Every segment is dropped by the header check, yet it costs one.
        budget.charge(static_cast<unsigned>(c.gro_segments));
      }
      left -= n;
      taken += n;
    }
    EXPECT_EQ(taken, c.want_taken);
  }
  // With an explicit budget of 5, a charge of 7 leaves 0, not a wrapped count.
  RxWakeBudget b(5);
  EXPECT_EQ(b.next_batch(), 5u);
  b.charge(7);
  EXPECT_TRUE(b.spent());
  EXPECT_EQ(b.left(), 0u);
}

TEST(RxChecksTest, HeaderChecks) {
  const crypto::Key recv = key_of(1);
  const crypto::Key recent_key = key_of(2);
  // Each recent entry pairs a key with a receiver index. Only the second one matches the cookie's
  // index 0xAB0102, so only that cookie unmasks.
  const tunnel::RecentMaskKey recent[] = {{key_of(9), 0x1111}, {recent_key, 0xAB0102}};
  struct Case {
    const char* name;
    Bytes in;
    bool mesh;
    bool accepted;
    bool masked;
    Bytes out;  // the segment afterwards when accepted
  };
  Bytes init = message(1, 148), resp = message(2, 92, 0x7700), cookie = message(3, 64, 0xAB0102),
        data = message(4, 32, 0x42), data_long = message(4, 1400, 0x42);
  Bytes cookie_other = message(3, 64, 0xAB0103);
  Bytes cookie_321 = message(3, 321, 0xAB0102);
  // Type 2 as a little-endian u32 with no further content. Only the mesh listener accepts this
  // plain form.
  Bytes mesh_plain = {2, 0, 0, 0, 9, 9};
  const std::vector<Case> cases = {
      {"plain initiation", init, false, true, false, init},
      {"plain initiation 147 bytes is not plain", message(1, 147), false, false, false, {}},
      {"plain data 32", data, false, true, false, data},
      {"3 bytes", Bytes{1, 0, 0}, false, false, false, {}},
      {"masked initiation", masked(init, recv), false, true, true, init},
      {"masked response", masked(resp, recv), false, true, true, resp},
      {"masked data", masked(data_long, recv), false, true, true, data_long},
      {"masked with another key", masked(init, key_of(7)), false, false, false, {}},
      {"cookie for a recent initiation", masked(cookie, recent_key), false, true, true, cookie},
      {"cookie with another index", masked(cookie_other, recent_key), false, false, false, {}},
      {"321-byte cookie never tried", masked(cookie_321, recent_key), false, false, false, {}},
      {"mesh: plain u32 type", mesh_plain, true, true, false, mesh_plain},
      {"mesh: masked", masked(resp, recv), true, true, true, resp},
      {"junk", Bytes(200, 0xEE), false, false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The check rewrites the segment in place, so each case works on a copy, and the original
    // shows whether a refused segment was left unchanged.
    Bytes seg = c.in;
    auto r = check_and_unmask(seg, c.mesh, recv, recent);
    EXPECT_EQ(r.accepted, c.accepted);
    EXPECT_EQ(r.masked, c.masked);
    if (c.accepted)
      EXPECT_EQ(seg, c.out);
    else
      EXPECT_EQ(seg, c.in);  // a refused segment is left as it was
  }
}

// An initiation must be exactly 148 bytes under Off and 172 under Required, and Auto accepts 148.
// Required refuses a plain 148-byte initiation and a 64-byte cookie. Data needs at least 32 bytes,
// and nonzero reserved bytes refuse any type.
TEST(RxChecksTest, TypeAndLengthRule) {
  using K = MessageKind;
  struct Case {
    const char* name;
    Bytes seg;
    ObfuscationMode mode;
    std::optional<K> kind;
  };
  const std::vector<Case> cases = {
      {"147-byte initiation", message(1, 147), ObfuscationMode::Auto, std::nullopt},
      {"148-byte initiation, auto", message(1, 148), ObfuscationMode::Auto, K::Initiation},
      {"148-byte initiation, off", message(1, 148), ObfuscationMode::Off, K::Initiation},
      {"148-byte initiation, required", message(1, 148), ObfuscationMode::Required, std::nullopt},
      {"172-byte initiation, off", message(1, 172), ObfuscationMode::Off, std::nullopt},
      {"172-byte initiation, required", message(1, 172), ObfuscationMode::Required, K::Initiation},
      {"92-byte response", message(2, 92), ObfuscationMode::Off, K::Response},
      {"64-byte cookie, required", message(3, 64), ObfuscationMode::Required, std::nullopt},
      {"31-byte data", message(4, 31), ObfuscationMode::Off, std::nullopt},
      {"32-byte data, required", message(4, 32), ObfuscationMode::Required, K::Data},
      {"32-byte data, off", message(4, 32), ObfuscationMode::Off, K::Data},
      {"type 5", message(5, 200), ObfuscationMode::Auto, std::nullopt},
      {"type 1 with reserved bytes", Bytes{1, 1, 0, 0}, ObfuscationMode::Auto, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify_message(c.seg, c.mode), c.kind);
  }
  // The index is read back from the offsets message() writes: 8 for a response, 4 for data and
  // cookie replies. An initiation carries none.
  EXPECT_EQ(message_receiver_index(K::Response, message(2, 92, 0x123456)), 0x123456u);
  EXPECT_EQ(message_receiver_index(K::Data, message(4, 32, 0xABCDEF)), 0xABCDEFu);
  EXPECT_EQ(message_receiver_index(K::CookieReply, message(3, 64, 0x99)), 0x99u);
  EXPECT_FALSE(message_receiver_index(K::Initiation, message(1, 148)));

  // A true flag raises Off to Auto, no setting gives Off, and Required is kept. On a pinned
  // socket, PqMode::Require raises Off to Required.
  EXPECT_EQ(listener_obfuscation_mode(true, ObfuscationMode::Off), ObfuscationMode::Auto);
  EXPECT_EQ(listener_obfuscation_mode(false, std::nullopt), ObfuscationMode::Off);
  EXPECT_EQ(listener_obfuscation_mode(false, ObfuscationMode::Required), ObfuscationMode::Required);
  EXPECT_EQ(pinned_obfuscation_mode(ObfuscationMode::Off, tunnel::PqMode::Require),
            ObfuscationMode::Required);
  EXPECT_EQ(pinned_obfuscation_mode(ObfuscationMode::Auto, tunnel::PqMode::Respond),
            ObfuscationMode::Auto);
}

TEST(RxChecksTest, DispatchDecisions) {
  using K = MessageKind;
  using S = RoadSignalKind;
  // Listener road accounting.
  struct Sig {
    K kind;
    R result;
    std::optional<S> signal;
  };
  for (auto c :
       {Sig{K::Initiation, R::SendToNetwork, S::Handshake}, Sig{K::Response, R::Done, S::Handshake},
        Sig{K::Response, R::Error, std::nullopt}, Sig{K::Data, R::DeliverIpv4, S::Confirmed},
        Sig{K::Data, R::ChainForward, S::Confirmed}, Sig{K::Data, R::Done, S::Packet},
        Sig{K::Data, R::SendToNetwork, S::Packet}, Sig{K::Data, R::PathAnswer, std::nullopt},
        Sig{K::CookieReply, R::Done, std::nullopt}}) {
    // Handshake messages signal Handshake unless they fail. Data signals Confirmed when it
    // delivers or forwards, Packet for Done or SendToNetwork, and nothing for a path answer.
    // Cookie replies never signal.
    EXPECT_EQ(listener_road_signal(c.kind, c.result), c.signal)
        << int(c.kind) << " " << int(c.result);
  }
  // Pinned socket: what counts, and its signal.
  EXPECT_EQ(pinned_counted_as(message(4, 32)), PinnedCount::Data);
  EXPECT_EQ(pinned_counted_as(message(4, 31)), PinnedCount::None);
  EXPECT_EQ(pinned_counted_as(message(1, 148)), PinnedCount::Handshake);
  EXPECT_EQ(pinned_counted_as(message(1, 147)), PinnedCount::None);
  EXPECT_EQ(pinned_counted_as(message(2, 92)), PinnedCount::Handshake);
  EXPECT_EQ(pinned_counted_as(message(3, 64)), PinnedCount::None);
  // Counted data that only answers a path challenge still signals Packet, a delivery signals
  // Confirmed, and an error signals nothing.
  EXPECT_EQ(pinned_road_signal(PinnedCount::Data, R::PathChallenge), S::Packet);
  EXPECT_EQ(pinned_road_signal(PinnedCount::Data, R::DeliverIpv6), S::Confirmed);
  EXPECT_EQ(pinned_road_signal(PinnedCount::Data, R::Error), std::nullopt);
  EXPECT_EQ(pinned_road_signal(PinnedCount::Handshake, R::SendToNetwork), S::Handshake);
  EXPECT_EQ(pinned_road_signal(PinnedCount::None, R::Done), std::nullopt);

  // Batching of data messages.
  EXPECT_TRUE(batch_data_message(true, false, false, false, false));
  // Batching needs the first flag set and the other four clear. Setting any one of them alone
  // prevents it.
  EXPECT_FALSE(batch_data_message(false, false, false, false, false));
  EXPECT_FALSE(batch_data_message(true, true, false, false, false));
  EXPECT_FALSE(batch_data_message(true, false, true, false, false));
  EXPECT_FALSE(batch_data_message(true, false, false, true, false));
  EXPECT_FALSE(batch_data_message(true, false, false, false, true));

  // Successful handling and delivery results may move the endpoint, but errors and path probe
  // results never do.
  for (auto r : {R::Done, R::SendToNetwork, R::DeliverIpv4, R::DeliverIpv6, R::ChainForward})
    EXPECT_TRUE(result_learns_endpoint(r));
  for (auto r : {R::Error, R::PathChallenge, R::PathAnswer})
    EXPECT_FALSE(result_learns_endpoint(r));
}

TEST(RxChecksTest, EndpointLearning) {
  const auto ep = *SocketAddr::parse("192.0.2.1:51820");
  const auto ep_other_port = *SocketAddr::parse("192.0.2.1:40000");
  const auto fresh = *SocketAddr::parse("203.0.113.5:51820");
  const auto relay = *SocketAddr::parse("198.51.100.7:3478");
  struct Case {
    const char* name;
    EndpointLearningInputs in;
    bool learn;
  };
  // The inputs are source, current endpoint, relay endpoint, on-relay flag, rotation flag and road
  // set. A source from the relay endpoint, a road set, or the rotation flag with the endpoint's IP
  // on another port each block learning. A matching source is learned only while the peer is on
  // its relay.
  const std::vector<Case> cases = {
      {"new address moves the endpoint", {fresh, ep, std::nullopt, false, false, false}, true},
      {"same address keeps it", {ep, ep, std::nullopt, false, false, false}, false},
      {"same address while on relay: back to direct", {ep, ep, relay, true, false, false}, true},
      {"from the relay endpoint: never learned", {relay, ep, relay, true, false, false}, false},
      {"rotation: endpoint IP on another port",
       {ep_other_port, ep, std::nullopt, false, true, false},
       false},
      {"no rotation: other port is learned",
       {ep_other_port, ep, std::nullopt, false, false, false},
       true},
      {"road set: never learned", {fresh, ep, std::nullopt, false, false, true}, false},
      {"no endpoint yet", {fresh, std::nullopt, std::nullopt, false, false, false}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(learn_endpoint(c.in), c.learn);
  }
}

}  // namespace
}  // namespace zq::device
