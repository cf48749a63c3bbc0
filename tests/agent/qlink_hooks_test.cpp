/*
 * Tests the qlink hooks that write link observations into a memory book file, plus the hooks that
 * dial and resolve TCP roads. Each MemoryBed makes a fresh temporary memory file and takes a claim
 * on it. A test builds a hook from that claim and a fixed clock, calls it, then reads the book
 * back and takes the line for the current time. A claim records the file's generation at claim
 * time: a later generation bump makes every hook refuse to write and log a warning, while a claim
 * taken on a file marked wiped starts from an empty book. The dial tests use loopback listeners,
 * one of them closed so that its port refuses connections.
 */
#include "agent/qlink_hooks.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "agent/test_now.h"
#include "base/unique_fd.h"
#include "files_util.h"
#include "strategy/memory_book.h"
#include "strategy/memory_book_file.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zq::agent {
namespace {

// Fixed clock in seconds. kToday is the whole day number: 1 800 000 000 / 86 400 = 20 833.
constexpr uint64_t kHooksNow = 1'800'000'000;
constexpr uint32_t kToday = kHooksNow / 86'400;

// The hooks' clock, which outlives every hook made from it.
const AgentIo& fixed_now() {
  static const AgentIo io = test::fake_agent_io_at(kHooksNow);
  return io;
}

// Packs a sample as the hook reads it: milliseconds in the low 32 bits, the code from bit 32 up,
// plus the mark bit. For example, packed(50, 1) is 1 << 32 | 50.
uint64_t packed(uint32_t ms, uint8_t code, bool mark = false) {
  return (mark ? kPlaceMarkBit : 0) | uint64_t{code} << 32 | ms;
}

struct MemoryBed {
  test_support::TempDir dir{"zq-a16-hooks"};
  MemoryFileHandle file = new_memory_file(dir.file("carrier.memory"));
  MemoryClaim claim = claim_memory_file(file);

  strategy::MemoryBook book() const {
    auto b = strategy::read_memory_book_file(file->path);
    EXPECT_TRUE(b) << b.error();
    return b ? *b : strategy::MemoryBook{};
  }
  strategy::BookLine line() const { return strategy::own_book_line(book(), kHooksNow); }
  std::string text() const { return test::slurp(file->path); }
};

// The stored rtt is the duration rounded to tens of milliseconds: 1 234 565 gives 123 457, with
// the half rounded up. For 4 294 967 295, adding 5 would overflow 32 bits, so the value saturates
// and 429 496 729 is stored.
TEST(PlaceSampleHook, StoresTheRoundedDurationOrTheMark) {
  const struct {
    const char* what;
    uint64_t sample;
    strategy::PlaceSample stored;
  } cases[] = {
      {"the largest duration saturates before the division",
       packed(std::numeric_limits<uint32_t>::max(), 3),
       {"ams", 429'496'729, 3, false, kToday}},
      {"rounded to the nearest 10 ms", packed(1'234'565, 2), {"ams", 123'457, 2, false, kToday}},
      {"below 5 ms is 0", packed(4, 0), {"ams", 0, 0, false, kToday}},
      {"the mark bit stores a mark whatever the duration says",
       packed(std::numeric_limits<uint32_t>::max(), 7, true),
       {"ams", 0, 0, true, kToday}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryBed bed;
    // Builds the hook and fires it once with the packed sample.
    persist_place_sample("ams", bed.claim, fixed_now())(c.sample);
    const strategy::BookLine line = bed.line();
    ASSERT_EQ(line.samples.size(), 1u) << bed.text();
    EXPECT_EQ(line.samples[0].name, c.stored.name);
    EXPECT_EQ(line.samples[0].failed, c.stored.failed);
    EXPECT_EQ(line.samples[0].day, c.stored.day);
    // For a mark, the rtt and class are not compared; only the name, the failed flag and the day
    // are.
    if (!c.stored.failed) {
      EXPECT_EQ(line.samples[0].rtt, c.stored.rtt);
      EXPECT_EQ(line.samples[0].class_, c.stored.class_);
    }
  }
}

struct FileId {
  ino_t inode;
  timespec mtime;
};
// The inode and mtime together show whether the file was rewritten, either in place or by
// replacing it with a new file.
FileId file_id(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return {st.st_ino, st.st_mtim};
}

// verdict(0) defers IPv6 until now + 21 600 s (six hours), and verdict(1) clears it, leaving a
// line equal to an empty BookLine.
TEST(Ipv6VerdictHook, NotCarriedTurnsIpv6OffForSixHoursAndCarriedClearsIt) {
  MemoryBed bed;
  const auto verdict = persist_ipv6_verdict(bed.claim, fixed_now());
  verdict(0);
  EXPECT_EQ(bed.line().defer_until, kHooksNow + 21'600);
  verdict(1);
  EXPECT_EQ(bed.line().defer_until, std::nullopt);
  EXPECT_EQ(strategy::own_book_line(bed.book(), kHooksNow), strategy::BookLine{}) << bed.text();
}

TEST(Ipv6VerdictHook, CarriedOnALineWithoutAnOffTimeWritesNothing) {
  MemoryBed bed;
  persist_place_sample("ams", bed.claim, fixed_now())(packed(50, 1));
  const std::string before = bed.text();
  const FileId id = file_id(bed.file->path);
  // The pause ensures any rewrite would carry a different mtime from the one recorded above.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  testing::LogCapture logs;
  // A carried verdict on a line without a defer time must neither touch the file nor log anything.
  persist_ipv6_verdict(bed.claim, fixed_now())(1);
  const FileId after = file_id(bed.file->path);
  EXPECT_EQ(after.inode, id.inode);
  EXPECT_EQ(after.mtime.tv_sec, id.mtime.tv_sec);
  EXPECT_EQ(after.mtime.tv_nsec, id.mtime.tv_nsec);
  EXPECT_EQ(bed.text(), before);
  EXPECT_EQ(logs.text(), "");
}

TEST(UdpMarkHook, RaisesTheFlagAndOpensABudgetWindow) {
  MemoryBed bed;
  (void)take_udp_mark_flag();
  persist_udp_mark(bed.claim, fixed_now())(3600, 0);
  EXPECT_TRUE(udp_mark_flag());
  strategy::BookLine expected;
  // The expected line is whatever budget_window writes for a 3600 s window starting at the fixed
  // clock.
  strategy::budget_window(expected, kHooksNow, 3600);
  EXPECT_EQ(bed.line(), expected) << bed.text();
  EXPECT_TRUE(take_udp_mark_flag());
  EXPECT_FALSE(udp_mark_flag());
  // Seconds past 32 bits are clamped, not wrapped to a short window.
  MemoryBed wide;
  // 2^33 seconds does not fit in 32 bits; the window is clamped to the largest uint32 value.
  persist_udp_mark(wide.claim, fixed_now())(uint64_t{1} << 33, 0);
  strategy::BookLine clamped;
  strategy::budget_window(clamped, kHooksNow, std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(wide.line(), clamped) << wide.text();
}

// Each hook, fired through a claim whose generation is stale, logs exactly one warning and leaves
// the file byte for byte unchanged.
TEST(PersistenceHooks, AStaleClaimWritesNothingAndSaysSo) {
  const struct {
    const char* what;
    std::function<void(const MemoryClaim&)> fire;
    const char* warn;
  } cases[] = {
      {"place sample",
       [](const MemoryClaim& c) { persist_place_sample("ams", c, fixed_now())(packed(50, 1)); },
       "WARN zq::qlink: qlink: the place sample was not persisted"},
      {"ipv6 verdict", [](const MemoryClaim& c) { persist_ipv6_verdict(c, fixed_now())(0); },
       "WARN zq::qlink: qlink: the ipv6 verdict was not persisted"},
      {"udp mark", [](const MemoryClaim& c) { persist_udp_mark(c, fixed_now())(60, 0); },
       "WARN zq::qlink: qlink: the udp mark was not persisted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryBed bed;
    // Gives the file known content so that an unchanged file can be compared afterwards.
    test::put(bed.file->path, "#quor-memory\t1\nzq\te2;c:g@20000\n");
    const std::string before = bed.text();
    {
      std::lock_guard lock(bed.file->mu);
      ++bed.file->generation;  // a wipe happened since the claim
    }
    testing::LogCapture logs;
    c.fire(bed.claim);
    EXPECT_EQ(logs.count(c.warn), 1u) << logs.text();
    EXPECT_EQ(bed.text(), before);
  }
}

// A claim taken while the file is marked wiped makes the hook ignore the old contents. Only the
// "zq" entry remains, with a default verdict and the one new sample, and the wiped mark is
// cleared.
TEST(PersistenceHooks, AWipedFileUnderItsOwnGenerationStartsFromAnEmptyBook) {
  MemoryBed bed;
  test::put(bed.file->path, "#quor-memory\t1\nother\te2;c:g@20000\nzq\te2;c:g@20000\n");
  {
    std::lock_guard lock(bed.file->mu);
    bed.file->wiped = true;
  }
  const MemoryClaim claim = claim_memory_file(bed.file);
  persist_place_sample("ams", claim, fixed_now())(packed(50, 1));
  const strategy::MemoryBook book = bed.book();
  ASSERT_EQ(book.entries.size(), 1u) << bed.text();
  EXPECT_EQ(book.entries[0].first, "zq");
  const strategy::BookLine line = strategy::own_book_line(book, kHooksNow);
  EXPECT_EQ(line.verdict, strategy::Verdict{});
  ASSERT_EQ(line.samples.size(), 1u);
  std::lock_guard lock(bed.file->mu);
  EXPECT_FALSE(bed.file->wiped);
}

// Runs 20 rounds; in each, two threads spin until `go` and then write at the same moment. Both the
// sample and the defer time must survive, so neither write may overwrite the other.
TEST(PersistenceHooks, HooksOnTwoThreadsAtOnceBothLand) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    MemoryBed bed;
    const auto sample = persist_place_sample("ams", bed.claim, fixed_now());
    const auto verdict = persist_ipv6_verdict(bed.claim, fixed_now());
    std::atomic<bool> go{false};
    std::thread a([&] {
      while (!go) {
      }
      sample(packed(120, 1));
    });
    std::thread b([&] {
      while (!go) {
      }
      verdict(0);
    });
    go = true;
    a.join();
    b.join();
    const strategy::BookLine line = bed.line();
    EXPECT_EQ(line.samples.size(), 1u) << bed.text();
    EXPECT_EQ(line.defer_until, kHooksNow + 21'600) << bed.text();
  }
}

// ---- the dial hooks ----

struct Listener {
  UniqueFd fd;
  SocketAddr at;
};
// Binding to port 0 lets the system pick a free port, and local_of reports which one. Closing the
// listener leaves a port that refuses connections.
Listener listen_loopback(bool keep_listening) {
  Listener l;
  l.fd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_EQ(::listen(l.fd.get(), 4), 0);
  l.at = *SocketAddr::local_of(l.fd.get());
  if (!keep_listening) l.fd.reset();  // the port now refuses
  return l;
}

// An empty list fails with "no addresses". A refused address followed by an open one connects to
// the open one with TCP_NODELAY set. A list of refused addresses only reports ConnectionRefused.
TEST(DialTcpHook, TriesTheAddressesInOrder) {
  const auto dial = dial_tcp_hook(0);
  auto none = dial({}, std::chrono::milliseconds(500));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no addresses");

  const Listener refused = listen_loopback(false);
  const Listener open = listen_loopback(true);
  auto got = dial({refused.at, open.at}, std::chrono::milliseconds(2000));
  ASSERT_TRUE(got) << got.error().message;
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  ASSERT_EQ(::getpeername(got->get(), reinterpret_cast<sockaddr*>(&peer), &len), 0);
  EXPECT_EQ(SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&peer), len), open.at);
  int nodelay = 0;
  socklen_t nl = sizeof nodelay;
  ASSERT_EQ(::getsockopt(got->get(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &nl), 0);
  EXPECT_NE(nodelay, 0);

  auto all_refused = dial({refused.at}, std::chrono::milliseconds(500));
  ASSERT_FALSE(all_refused);
  EXPECT_EQ(all_refused.error().kind, IoErrorKind::ConnectionRefused);
}

// road_trust builds both hooks and the TLS state from the credentials, and the TCP credentials
// keep the ticket bytes. The resolve hook turns a literal address and port into that single
// address.
TEST(RoadTrust, BuildsBothHooksAndTheRoadsTls) {
  TcpRoadCredentials tcp{SecretBytes(std::vector<uint8_t>{1, 2, 3}), Secret<32>()};
  auto trust = road_trust(0, tcp);
  ASSERT_TRUE(trust) << trust.error();
  EXPECT_TRUE(trust->dial_tcp_hook);
  EXPECT_TRUE(trust->resolve_hook);
  EXPECT_TRUE(trust->tls);
  ASSERT_TRUE(trust->tcp);
  EXPECT_EQ(std::vector<uint8_t>(trust->tcp->ticket.data(), trust->tcp->ticket.data() + 3),
            (std::vector<uint8_t>{1, 2, 3}));
  auto resolved = trust->resolve_hook("127.0.0.1", 443);
  ASSERT_TRUE(resolved) << resolved.error().message;
  EXPECT_EQ(*resolved, std::vector<SocketAddr>{*SocketAddr::parse("127.0.0.1:443")});
}

}  // namespace
}  // namespace zq::agent
