/*
 * Tests send_datagram_batch and send_gso_batch, first through FakeSys and then through real
 * loopback sockets. FakeSys is a DeviceIo that records each call and answers from per-kind scripts
 * of errno values. The fake tests cover the fallback from sendmmsg to one-by-one sendmsg, which is
 * held for 60 seconds in process_counters().batch_send_fallback. They also cover
 * segmentation-offload sends marked by a UDP segment control message, chunking, the gso_disabled
 * switch that stays set until cleared, and counters for fallback, disable and dropped datagrams.
 * Because the counters and switches are global, SendFallbackTest clears both switches, takes a
 * counter baseline and checks only deltas.
 */
#include "device/io/batched_send.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#include "device/runtime/process_counters.h"

namespace zq::device {
namespace {

// Records every call; each call takes its answer from a script (errno or success).
class FakeSys : public DeviceIo {
 public:
  struct Call {
    // "gso" marks a sendmsg carrying a segment-size control message. Such a call records
    // msg_iovlen as its datagram count.
    std::string kind;  // "mmsg", "msg", "gso"
    size_t datagrams = 0;
    size_t bytes = 0;
    uint16_t segment = 0;
  };
  std::vector<Call> calls;
  std::deque<int> mmsg_errors;  // 0: succeed
  std::deque<int> msg_errors;
  std::deque<int> gso_errors;
  int64_t now = 1000;

  // Bytes come from the first iovec of each message. A scripted errno is returned negated, and
  // success returns the full count.
  int sendmmsg(int, mmsghdr* msgs, unsigned count) override {
    calls.push_back({"mmsg", count, 0, 0});
    for (unsigned i = 0; i < count; ++i) calls.back().bytes += msgs[i].msg_hdr.msg_iov[0].iov_len;
    const int e = take(mmsg_errors);
    return e != 0 ? -e : static_cast<int>(count);
  }
  ssize_t sendmsg(int, const msghdr* m) override {
    size_t bytes = 0;
    for (size_t i = 0; i < m->msg_iovlen; ++i) bytes += m->msg_iov[i].iov_len;
    // A segment size present in the control data classifies the call as a segmented send and
    // records that size.
    if (auto seg = read_udp_segment_cmsg(*m)) {
      calls.push_back({"gso", m->msg_iovlen, bytes, *seg});
      const int e = take(gso_errors);
      return e != 0 ? -e : static_cast<ssize_t>(bytes);
    }
    calls.push_back({"msg", 1, bytes, 0});
    const int e = take(msg_errors);
    return e != 0 ? -e : static_cast<ssize_t>(bytes);
  }
  int64_t now_seconds() override { return now; }

  std::vector<std::string> kinds() const {
    std::vector<std::string> k;
    for (auto& c : calls) k.push_back(c.kind);
    return k;
  }

 private:
  // An empty script means success, so cases only list the leading results they care about.
  static int take(std::deque<int>& q) {
    if (q.empty()) return 0;
    int e = q.front();
    q.pop_front();
    return e;
  }
};

struct CounterReading {
  uint64_t dropped, gso_fallback, gso_disabled, io_disabled;
  // A snapshot of the four process-wide counters. delta subtracts two snapshots.
  static CounterReading take() {
    auto& pc = process_counters();
    return {pc.tx_send_dropped.load(), pc.tx_gso_fallback.load(), pc.tx_gso_disabled.load(),
            pc.batch_io_disabled.load()};
  }
};

class SendFallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // What binding a socket does: both switches clear.
    process_counters().batch_send_fallback.store(false);
    process_counters().gso_disabled.store(false);
    before = CounterReading::take();
  }
  // Clearing the switches again keeps state from leaking into later tests.
  void TearDown() override { SetUp(); }
  CounterReading delta() const {
    auto n = CounterReading::take();
    return {n.dropped - before.dropped, n.gso_fallback - before.gso_fallback,
            n.gso_disabled - before.gso_disabled, n.io_disabled - before.io_disabled};
  }
  // Each datagram is placed and committed in turn. kTxBufferVnet is the buffer layout the sends
  // expect.
  TxBatch batch_of(std::vector<size_t> sizes) {
    TxBatch b(kTxBufferVnet);
    for (size_t s : sizes) {
      auto p = b.next_place();
      std::fill(p.begin(), p.begin() + static_cast<long>(s), uint8_t(s));
      b.commit(s);
    }
    return b;
  }
  std::vector<OutDatagram> datagrams(size_t n) {
    std::vector<OutDatagram> d;
    // Every entry points at the fixture's dest and 100-byte payload, so the returned vector is
    // only valid while the fixture lives.
    for (size_t i = 0; i < n; ++i) d.push_back({&dest, std::span<const uint8_t>(payload)});
    return d;
  }
  CounterReading before{};
  SocketAddr dest = *SocketAddr::parse("192.0.2.9:51820");
  std::vector<uint8_t> payload = std::vector<uint8_t>(100, 7);
};

TEST_F(SendFallbackTest, BatchSendUnderInjectedErrors) {
  struct Case {
    const char* name;
    std::vector<int> mmsg, msg;
    size_t count;
    std::vector<std::string> calls;
    tl::expected<size_t, int> result;
    bool fallback_after;
  };
  // ENOSYS or EPERM from sendmmsg switches to one-by-one sendmsg and sets the fallback switch,
  // counted once. If sendmsg also fails with EPERM, that error is returned and the switch stays
  // clear. Any other sendmmsg error is returned as is. One by one, sending stops at the first
  // failure: after one success it returns 1, and with none it returns the error.
  const std::vector<Case> cases = {
      {"sendmmsg works", {}, {}, 3, {"mmsg"}, 3, false},
      {"ENOSYS: one by one", {ENOSYS}, {}, 3, {"mmsg", "msg", "msg", "msg"}, 3, true},
      {"EPERM, sendmsg works", {EPERM}, {}, 3, {"mmsg", "msg", "msg", "msg"}, 3, true},
      {"EPERM, sendmsg fails too",
       {EPERM},
       {EPERM},
       3,
       {"mmsg", "msg"},
       tl::make_unexpected(EPERM),
       false},
      {"other error is returned", {ENOBUFS}, {}, 3, {"mmsg"}, tl::make_unexpected(ENOBUFS), false},
      {"one by one stops at a failure",
       {ENOSYS},
       {0, EAGAIN},
       3,
       {"mmsg", "msg", "msg"},
       size_t{1},
       true},
      {"first one-by-one failure is the error",
       {ENOSYS},
       {ENETUNREACH},
       3,
       {"mmsg", "msg"},
       tl::make_unexpected(ENETUNREACH),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // gtest runs SetUp once per TEST_F, so it is called again here to reset the switches and the
    // baseline for each case.
    SetUp();
    FakeSys sys;
    sys.mmsg_errors.assign(c.mmsg.begin(), c.mmsg.end());
    sys.msg_errors.assign(c.msg.begin(), c.msg.end());
    auto d = datagrams(c.count);
    auto r = send_datagram_batch(sys, 3, d);
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(sys.kinds(), c.calls);
    EXPECT_EQ(process_counters().batch_send_fallback.load(), c.fallback_after);
    EXPECT_EQ(delta().io_disabled, c.fallback_after ? 1u : 0u);
  }
}

TEST_F(SendFallbackTest, FallbackLastsSixtySecondsAndCountsOnce) {
  // The fake clock starts at 1000. ENOSYS at that time starts the 60-second one-by-one period.
  FakeSys sys;
  sys.mmsg_errors = {ENOSYS};
  auto d = datagrams(2);
  ASSERT_EQ(send_datagram_batch(sys, 3, d), 2u);
  sys.calls.clear();
  sys.now += 59;  // still inside the 60 s: sendmmsg is skipped
  ASSERT_EQ(send_datagram_batch(sys, 3, d), 2u);
  EXPECT_EQ(sys.kinds(), (std::vector<std::string>{"msg", "msg"}));
  sys.calls.clear();
  sys.now += 1;  // 60 s: sendmmsg again
  ASSERT_EQ(send_datagram_batch(sys, 3, d), 2u);
  EXPECT_EQ(sys.kinds(), (std::vector<std::string>{"mmsg"}));
  EXPECT_FALSE(process_counters().batch_send_fallback.load());
  // Three batches ran, but only the first sendmmsg failure counted as a disable.
  EXPECT_EQ(delta().io_disabled, 1u);
}

TEST_F(SendFallbackTest, SegmentedSends) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    bool gso_switch;
    std::vector<int> gso_errors;
    std::vector<std::string> calls;
    uint64_t gso_fallback, gso_disabled;
    bool disabled_after;
  };
  std::vector<size_t> ten_and_short(10, 1400);
  ten_and_short.push_back(600);
  std::vector<size_t> third_shorter{1400, 1400, 1300, 1400, 1400};
  // 46 datagrams of 1,400 bytes fill one segmented send; the other 4 take a second.
  std::vector<size_t> two_chunks(50, 1400);
  // Offload is used when every datagram has the same size, except a last one that may be shorter.
  // A shorter datagram in the middle, a longer last one, or the switch off sends through sendmmsg.
  // EOPNOTSUPP, EIO and ENOPROTOOPT set the gso_disabled switch, while other errors count a gso
  // fallback and resend through sendmmsg without disabling.
  const std::vector<Case> cases = {
      {"one segmented send", ten_and_short, true, {}, {"gso"}, 0, 0, false},
      {"a shorter datagram inside the batch: sendmmsg",
       third_shorter,
       true,
       {},
       {"mmsg"},
       0,
       0,
       false},
      {"a longer last datagram: sendmmsg", {1000, 1000, 1400}, true, {}, {"mmsg"}, 0, 0, false},
      {"equal sizes with an equal last", {1200, 1200, 1200}, true, {}, {"gso"}, 0, 0, false},
      {"two datagrams, the last shorter", {1400, 80}, true, {}, {"gso"}, 0, 0, false},
      {"switch off: sendmmsg", ten_and_short, false, {}, {"mmsg"}, 0, 0, false},
      {"EOPNOTSUPP turns offload off",
       ten_and_short,
       true,
       {EOPNOTSUPP},
       {"gso", "mmsg"},
       0,
       1,
       true},
      {"EIO turns offload off", ten_and_short, true, {EIO}, {"gso", "mmsg"}, 0, 1, true},
      {"ENOPROTOOPT turns offload off",
       ten_and_short,
       true,
       {ENOPROTOOPT},
       {"gso", "mmsg"},
       0,
       1,
       true},
      {"second chunk fails: rest through sendmmsg",
       two_chunks,
       true,
       {0, EAGAIN},
       {"gso", "gso", "mmsg"},
       1,
       0,
       false},
      {"other failure falls back once",
       ten_and_short,
       true,
       {ENOBUFS},
       {"gso", "mmsg"},
       1,
       0,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    FakeSys sys;
    sys.gso_errors.assign(c.gso_errors.begin(), c.gso_errors.end());
    TxBatch b = batch_of(c.sizes);
    auto r = send_gso_batch(sys, 3, &dest, b, c.gso_switch);
    // Every case must still succeed, because the fallback path delivers the datagrams.
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(sys.kinds(), c.calls);
    auto dd = delta();
    EXPECT_EQ(dd.gso_fallback, c.gso_fallback);
    EXPECT_EQ(dd.gso_disabled, c.gso_disabled);
    EXPECT_EQ(dd.dropped, 0u);
    EXPECT_EQ(process_counters().gso_disabled.load(), c.disabled_after);
    // Every byte of the batch went out exactly once over the successful calls.
    size_t want = 0, got = 0;
    for (size_t s : c.sizes) want += s;
    // Replays the gso script so bytes of failed segmented calls are not counted. The sendmmsg
    // calls always succeed here because their script is empty.
    std::deque<int> errs(c.gso_errors.begin(), c.gso_errors.end());
    for (auto& call : sys.calls) {
      bool failed = false;
      if (call.kind == "gso" && !errs.empty()) {
        failed = errs.front() != 0;
        errs.pop_front();
      }
      if (!failed) got += call.bytes;
    }
    // Matching the batch total proves nothing was lost and nothing was sent twice.
    EXPECT_EQ(got, want);
  }
}

TEST_F(SendFallbackTest, SegmentSizeAndChunkingOnTheWire) {
  FakeSys sys;
  // 64 * 1000 = 64,000 bytes goes out as one segmented send with segment size 1000.
  std::vector<size_t> sizes(64, 1000);
  TxBatch b = batch_of(sizes);
  ASSERT_TRUE(send_gso_batch(sys, 3, &dest, b, true));
  ASSERT_EQ(sys.calls.size(), 1u);
  EXPECT_EQ(sys.calls[0].segment, 1000);
  EXPECT_EQ(sys.calls[0].datagrams, 64u);

  // 1,400 bytes: 46 per send.
  sys.calls.clear();
  // 46 * 1400 = 64,400 bytes fits in one send, but 47 * 1400 = 65,800 does not, so 50 datagrams
  // split 46 and 4.
  TxBatch c = batch_of(std::vector<size_t>(50, 1400));
  ASSERT_TRUE(send_gso_batch(sys, 3, &dest, c, true));
  ASSERT_EQ(sys.kinds(), (std::vector<std::string>{"gso", "gso"}));
  EXPECT_EQ(sys.calls[0].datagrams, 46u);
  EXPECT_EQ(sys.calls[1].datagrams, 4u);
}

TEST_F(SendFallbackTest, OffloadStaysOffUntilABind) {
  FakeSys sys;
  sys.gso_errors = {EOPNOTSUPP};
  TxBatch b = batch_of(std::vector<size_t>(8, 1200));
  ASSERT_TRUE(send_gso_batch(sys, 3, &dest, b, true));
  sys.calls.clear();
  // The switch set by EOPNOTSUPP makes the next batch skip offload entirely.
  ASSERT_TRUE(send_gso_batch(sys, 3, &dest, b, true));
  EXPECT_EQ(sys.kinds(), (std::vector<std::string>{"mmsg"}));
  EXPECT_EQ(delta().gso_disabled, 1u);
  // A socket bind clears the switch: offload is tried again.
  process_counters().gso_disabled.store(false);
  sys.calls.clear();
  ASSERT_TRUE(send_gso_batch(sys, 3, &dest, b, true));
  EXPECT_EQ(sys.kinds(), (std::vector<std::string>{"gso"}));
}

TEST_F(SendFallbackTest, UnsentDatagramsAreCountedAsDropped) {
  FakeSys sys;
  sys.mmsg_errors = {ENOBUFS};
  TxBatch b = batch_of({1400, 600, 1400});  // runs of one and two
  // First plain send (1400, 600 closes the run: one segmented send of 2), then a plain one.
  auto r = send_gso_batch(sys, 3, &dest, b, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ENOBUFS);
  // ENOBUFS from the first send fails the call, and all three datagrams count as dropped.
  EXPECT_EQ(delta().dropped, 3u);

  // ENOSYS on sendmmsg with the whole batch then going one by one, the second sendmsg failing.
  SetUp();
  FakeSys sys2;
  sys2.mmsg_errors = {ENOSYS};
  sys2.msg_errors = {0, EAGAIN};
  auto r2 = send_gso_batch(sys2, 3, &dest, b, false);
  EXPECT_TRUE(r2.has_value());  // one went out: the call reports no error
  // The first sendmsg succeeded and the second failed, leaving two of the three unsent.
  EXPECT_EQ(delta().dropped, 2u);
}

}  // namespace
}  // namespace zq::device

namespace zq::device {
namespace {

// The kernel's own calls over loopback: what a receiver sees of a segmented batch must be the
// batch's datagrams, one by one, in order (whether the kernel segmented or the fallback sent).
class SendKernelTest : public ::testing::Test {
 protected:
  using Bytes = std::vector<uint8_t>;
  // Binds a receiver to a loopback port chosen by the kernel. The sender is non-blocking.
  void SetUp() override {
    process_counters().batch_send_fallback.store(false);
    process_counters().gso_disabled.store(false);
    rx_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    tx_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(rx_, 0);
    ASSERT_GE(tx_, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(rx_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // A 4 MiB receive buffer keeps a burst of up to 11 datagrams from overflowing before they are
    // read.
    int big = 4 << 20;
    ::setsockopt(rx_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    // A two-second receive timeout makes a missing datagram end receive() instead of blocking the
    // test.
    timeval tv{2, 0};
    ::setsockopt(rx_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Reads back the port the kernel assigned to the receiver.
    dest_ = *SocketAddr::local_of(rx_);
  }
  void TearDown() override {
    if (rx_ >= 0) ::close(rx_);
    if (tx_ >= 0) ::close(tx_);
    // A kernel without UDP_SEGMENT would leave gso_disabled set, so it is cleared for later tests.
    process_counters().gso_disabled.store(false);
  }
  std::vector<Bytes> receive(size_t n) {
    std::vector<Bytes> out;
    for (size_t i = 0; i < n; ++i) {
      // 70,000 bytes is larger than any UDP datagram, so no datagram is truncated.
      Bytes b(70000);
      const ssize_t r = ::recv(rx_, b.data(), b.size(), 0);
      // A timeout or error ends reception early, and the size check in the test then fails.
      if (r < 0) break;
      b.resize(static_cast<size_t>(r));
      out.push_back(std::move(b));
    }
    return out;
  }
  int rx_ = -1, tx_ = -1;
  SocketAddr dest_;
};

TEST_F(SendKernelTest, BatchesArriveAsTheirDatagrams) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    bool gso;
  };
  std::vector<size_t> ten_and_short(10, 1400);
  ten_and_short.push_back(600);
  const std::vector<Case> cases = {
      {"segmented run with a shorter last", ten_and_short, true},
      {"mixed sizes", {1400, 1400, 1300, 1400, 1400, 200}, true},
      {"plain sendmmsg", {100, 200, 300}, false},
      {"one datagram", {1200}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TxBatch batch(kTxBufferVnet);
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      auto p = batch.next_place();
      // The byte value depends on both the index and the position, so reordered or mixed-up
      // datagrams do not compare equal.
      for (size_t k = 0; k < c.sizes[i]; ++k) p[k] = static_cast<uint8_t>(i * 7 + k);
      batch.commit(c.sizes[i]);
    }
    const uint64_t fallbacks = process_counters().tx_gso_fallback.load();
    ASSERT_TRUE(send_gso_batch(kernel_io(), tx_, &dest_, batch, c.gso).has_value());
    // The kernel took the segmented sends as built (a kernel without UDP_SEGMENT would have
    // switched offload off instead).
    if (!process_counters().gso_disabled.load()) {
      EXPECT_EQ(process_counters().tx_gso_fallback.load(), fallbacks);
    }
    auto got = receive(c.sizes.size());
    ASSERT_EQ(got.size(), c.sizes.size());
    for (size_t i = 0; i < got.size(); ++i) {
      // Each received datagram must equal the batch's stored bytes at the same position.
      auto want = batch.datagram(i);
      EXPECT_EQ(got[i], Bytes(want.begin(), want.end())) << "datagram " << i;
    }
  }
}

}  // namespace
}  // namespace zq::device
