// The probe run's pure pieces: the pull's answer reader, the request text, and the shadow
// comparison over records of a ring of the test's own.
#include "tools/probe_hop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zq::tools {
namespace {

// ---- the pull's answer ----

struct Pulled {
  // Zero when the reader rejected or never finished the head.
  uint16_t status;
  // Bytes counted after the head, whatever the framing headers say.
  uint64_t body;
  bool more;  // the reader still wanted bytes after the last piece
};

// Feeds the answer in slices of the given size until feed returns false or the text runs out; more
// starts true, so an empty answer reports it still wants bytes.
Pulled pull(const std::string& answer, uint64_t want, size_t piece) {
  PullAnswer a(want);
  bool more = true;
  for (size_t at = 0; at < answer.size() && more; at += piece)
    more = a.feed(std::string_view(answer).substr(at, piece));
  return {a.status(), a.body(), more};
}

TEST(PullAnswer, ReadsTheStatusAndCountsTheBodyInAnyPieces) {
  const std::string big_head =
      "HTTP/1.0 200 OK\r\nX: " + std::string(kProbeHeadLimit - 24, 'h') + "\r\n\r\n";
  const struct {
    const char* name;
    std::string answer;
    uint64_t want;
    Pulled expect;
  } cases[] = {
      {"whole", "HTTP/1.0 200 OK\r\nA: b\r\n\r\n12345", 5, {200, 5, false}},
      {"short and closed", "HTTP/1.1 200 OK\r\n\r\n123", 10, {200, 3, true}},
      {"framing ignored",
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nabcdef",
       100,
       {200, 6, true}},
      {"no reason", "HTTP/1.0 204\r\n\r\n", 1, {204, 0, true}},
      {"a 404", "HTTP/1.0 404 Not Found\r\n\r\nnope", 100, {404, 4, true}},
      {"no status line", "hello\r\n\r\nbody", 100, {0, 0, false}},
      {"HTTP/2 refused", "HTTP/2 200 OK\r\n\r\nbody", 100, {0, 0, false}},
      {"status too big", "HTTP/1.1 65536 x\r\n\r\nbody", 100, {0, 0, false}},
      {"status 65535", "HTTP/1.1 65535 x\r\n\r\nbody", 100, {65535, 4, true}},
      {"two spaces", "HTTP/1.1  200 OK\r\n\r\nbody", 100, {0, 0, false}},
      {"no head end", "HTTP/1.0 200 OK\r\n\r", 100, {0, 0, true}},
      {"head at the cap", big_head + "xy", 100, {200, 2, true}},
      {"head past the cap",
       "HTTP/1.0 200 OK\r\n" + std::string(kProbeHeadLimit, 'h') + "\r\n\r\nb",
       100,
       {0, 0, false}},
  };
  ASSERT_EQ(big_head.size(), kProbeHeadLimit);
  for (const auto& c : cases) {
    // Slices of 1, 3 and 7 bytes and the whole answer put the split points inside the status line,
    // the CRLFs and the body, so the result must not depend on where reads end.
    for (size_t piece : {size_t{1}, size_t{3}, size_t{7}, c.answer.size()}) {
      const Pulled got = pull(c.answer, c.want, piece);
      EXPECT_EQ(got.status, c.expect.status) << c.name << " piece " << piece;
      EXPECT_EQ(got.body, c.expect.body) << c.name << " piece " << piece;
      // A read that fills the body ends the pull; a short answer leaves it to the peer's close.
      if (piece == 1) {
        EXPECT_EQ(got.more, c.expect.more) << c.name;
      }
    }
  }
}

// The body counts every byte of the read that fills it: 5 bytes are wanted after the first read,
// yet the count becomes 5 + kProbeChunk, and later feeds add nothing.
TEST(PullAnswer, StopsAsSoonAsTheBodyIsFullAndOvershootsByLessThanARead) {
  PullAnswer a(10);
  EXPECT_TRUE(a.feed("HTTP/1.0 200 OK\r\n\r\n12345"));
  EXPECT_FALSE(a.feed(std::string(kProbeChunk, 'x')));
  EXPECT_EQ(a.body(), 5 + kProbeChunk);
  EXPECT_FALSE(a.feed("more"));
  EXPECT_EQ(a.body(), 5 + kProbeChunk);
}

// The port is named only when it is not the default for the scheme: 80 for plain, 443 for TLS, so
// 443 without TLS is written out.
TEST(PullRequest, BracketsAHostWithColonsAndNamesOnlyAnOddPort) {
  const struct {
    ObjectUrl url;
    std::string host;
  } cases[] = {
      {{"example.net", "/bytes?n=5", 80, false}, "example.net"},
      {{"example.net", "/", 443, true}, "example.net"},
      {{"example.net", "/", 443, false}, "example.net:443"},
      {{"100.64.0.1", "/x", 8080, false}, "100.64.0.1:8080"},
      {{"fd00::1", "/", 80, false}, "[fd00::1]"},
      {{"fd00::1", "/", 8443, true}, "[fd00::1]:8443"},
  };
  // The request is a fixed HTTP/1.0 GET that asks the server to close, which leaves the body's end
  // to the peer's close.
  for (const auto& c : cases)
    EXPECT_EQ(pull_request(c.url), "GET " + c.url.path + " HTTP/1.0\r\nHost: " + c.host +
                                       "\r\nConnection: close\r\nUser-Agent: zq-probe\r\n\r\n");
}

// ---- the shadow comparison ----

constexpr uint8_t kUdp = 4;
constexpr uint8_t kTcp = 5;

// Defaults to phase 3 on the UDP road with bsb clear; the other fields of the record keep their
// defaults.
RoadOutcomeRecord rec(uint8_t out, uint8_t phase = 3, uint8_t road = kUdp, uint8_t bsb = 0) {
  RoadOutcomeRecord r;
  r.target = TargetHopRoad{};
  r.out = out;
  r.phase = phase;
  r.road = road;
  r.bsb = bsb;
  return r;
}

// The first record is pushed before the cursor is taken, so the read must skip it and return only
// what the test pushed.
std::vector<RoadOutcomeRecord> through_ring(const std::vector<RoadOutcomeRecord>& pushed) {
  RecordRing ring;
  record_ring_push(ring, rec(0));  // before the cursor: never read
  uint64_t cursor = record_ring_total(ring);
  for (const auto& r : pushed) record_ring_push(ring, r);
  std::vector<RoadOutcomeRecord> read;
  record_ring_read_since(ring, cursor, [&](const RoadOutcomeRecord& r) { read.push_back(r); });
  return read;
}

// Each case runs the records through a ring, reduces them against the road and the verdict, and
// renders the line; entries are sorted by class, agree before differ, and "none" stands for no
// entries.
TEST(Shadow, ClassesCountsAndSortsTheForcedRoadsRecords) {
  const struct {
    const char* name;
    std::vector<RoadOutcomeRecord> records;
    ProbeVerdict verdict;
    std::string line;
  } cases[] = {
      {"nothing", {}, ProbeVerdict::Works, "shadow road=udp verdict=works obs=none"},
      {"excluded and other road",
       {rec(0, 4, kUdp, 1), rec(0, 4, kTcp)},
       ProbeVerdict::Works,
       "shadow road=udp verdict=works obs=none"},
      {"slow agrees with works",
       {rec(6, 4), rec(0, 4), rec(6, 4), rec(1)},
       ProbeVerdict::Works,
       "shadow road=udp verdict=works obs=blocked_handshake:differ:1,slow:agree:2,works:agree:1"},
      {"reset in data is after the handshake",
       {rec(4, 4), rec(4, 3), rec(5, 4), rec(5, 0)},
       ProbeVerdict::BlockedAfterHandshake,
       "shadow road=udp verdict=blocked_after_handshake "
       "obs=reset:agree:1,reset:differ:1,timeout:agree:1,timeout:differ:1"},
      {"reset before data is at the handshake",
       {rec(4, 3), rec(3, 4), rec(2, 4)},
       ProbeVerdict::BlockedHandshake,
       "shadow road=udp verdict=blocked_handshake "
       "obs=blocked_after_handshake:differ:1,reset:agree:1,stalled:differ:1"},
      {"unreachable never agrees",
       {rec(0), rec(1), rec(2), rec(4, 4), rec(4, 0)},
       ProbeVerdict::Unreachable,
       "shadow road=udp verdict=unreachable obs=blocked_after_handshake:differ:1,"
       "blocked_handshake:differ:1,reset:differ:2,works:differ:1"},
      {"unknown outcome skipped",
       {rec(7), rec(200)},
       ProbeVerdict::Works,
       "shadow road=udp verdict=works obs=none"},
  };
  for (const auto& c : cases) {
    const auto entries = shadow_entries(through_ring(c.records), kUdp, c.verdict);
    EXPECT_EQ(shadow_line("udp", c.verdict, entries), c.line) << c.name;
  }
}

TEST(Shadow, TheTcpRoadKeepsOnlyTcpRecords) {
  const auto entries =
      shadow_entries(through_ring({rec(0, 4, kTcp), rec(0, 4, kUdp)}), kTcp, ProbeVerdict::Works);
  // Of the two records only the TCP one is kept: one entry, agreeing, count 1.
  EXPECT_EQ(entries, (std::vector<ShadowEntry>{{0, true, 1}}));
}

}  // namespace
}  // namespace zq::tools
