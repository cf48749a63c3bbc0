// The start-up's own pieces: the self-test's answer reader and URL, the directories and their
// refusals, the hold files, the status page address, the clock gate and the catalog back-off
// under an injected clock, the saved session's reapply rules and the session socket queue.
#include "agent/startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <string>
#include <vector>

#include "agent/files_util.h"
#include "agent/state_util.h"
#include "agent/test_now.h"
#include "agent/up.h"
#include "base/clock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zq::agent {
namespace {

// ---- the self-test's answer ----

// Feeds the answer in pieces of `piece` bytes (0: all at once).
tl::expected<uint64_t, std::string> read_answer(const std::string& answer, size_t piece = 0) {
  // Feeding in pieces checks that the reader keeps its place across feed calls, including when a
  // blank line is split between two pieces. finish then gives the body length or the error.
  SelftestResponse r;
  if (piece == 0) {
    r.feed(answer);
  } else {
    // The last piece may be shorter than the others, because substr clamps at the end of the
    // answer.
    for (size_t at = 0; at < answer.size(); at += piece)
      r.feed(std::string_view(answer).substr(at, piece));
  }
  return r.finish();
}

// The head ends at the first CRLF CRLF and every byte after it counts as body, so in the 299 case
// the second CRLF CRLF adds 4. A bare LF does not end the head, so that answer never gets a head.
// The status must be three digits within 200..299. 1xx and 3xx give "HTTP <code>", and a first
// line without a readable three-digit status gives "HTTP 0". Every case is run whole and in pieces
// of 1, 2, 3 and 7 bytes.
TEST(SelftestResponse, CountsTheBodyAfterTheFirstBlankLineWhateverThePieces) {
  const struct {
    std::string answer;
    std::optional<uint64_t> body;
    std::string error;
  } cases[] = {
      {"HTTP/1.0 200 OK\r\nServer: x\r\n\r\nhello", 5, ""},
      {"HTTP/1.1 204 No Content\r\n\r\n", 0, ""},
      {"HTTP/1.1 299\r\n\r\n\r\n\r\n", 4, ""},  // a blank line inside the body counts as body
      {"HTTP/1.0 301 Moved\r\nLocation: /x\r\n\r\nmoved", std::nullopt, "HTTP 301"},
      {"HTTP/1.0 199 Early\r\n\r\n", std::nullopt, "HTTP 199"},
      {"HTTP/1.0 300 Many\r\n\r\n", std::nullopt, "HTTP 300"},
      {"garbage\r\n\r\nbody", std::nullopt, "HTTP 0"},
      {"HTTP/1.0 2000 OK\r\n\r\n", std::nullopt, "HTTP 0"},
      {"HTTP/1.0 20x OK\r\n\r\n", std::nullopt, "HTTP 0"},
      {"HTTP/1.0 200 OK\r\n\nno blank line", std::nullopt, "no HTTP response"},
      {"", std::nullopt, "no HTTP response"},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{7}}) {
      SCOPED_TRACE(::testing::Message() << c.answer << " in pieces of " << piece);
      const auto got = read_answer(c.answer, piece);
      if (c.body) {
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, *c.body);
      } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.error);
      }
    }
  }
}

// After the head come 300 feeds of 1 MiB, which must give 300 << 20 = 314,572,800 bytes, so the
// body is counted as it passes rather than stored. finish can be called twice and gives the same
// answer both times.
TEST(SelftestResponse, KeepsOnlyTheHeadAndCountsAHugeBody) {
  SelftestResponse r;
  r.feed("HTTP/1.1 200 OK\r\n\r\n");
  const std::string mib(1 << 20, 'x');
  for (int i = 0; i < 300; ++i) r.feed(mib);
  ASSERT_TRUE(r.finish());
  EXPECT_EQ(*r.finish(), uint64_t{300} << 20);
}

// A head that is still open after kSelftestHeadLimit bytes is treated as no answer, even though a
// blank line and a body follow.
TEST(SelftestResponse, AHeadPastItsLimitIsNoAnswer) {
  SelftestResponse r;
  r.feed("HTTP/1.1 200 OK\r\nX: ");
  r.feed(std::string(kSelftestHeadLimit, 'a'));
  r.feed("\r\n\r\nbody");
  ASSERT_FALSE(r.finish());
  EXPECT_EQ(r.finish().error(), "no HTTP response");
  // Just under the limit still reads.
  SelftestResponse near;
  const std::string head = "HTTP/1.1 200 OK\r\nX: ";
  // The prefix, a filler of limit - prefix - 4 bytes and the closing CRLF CRLF add up to exactly
  // kSelftestHeadLimit. A head of that full length is accepted and the 4-byte body is counted.
  near.feed(head + std::string(kSelftestHeadLimit - head.size() - 4, 'a') + "\r\n\r\nbody");
  ASSERT_TRUE(near.finish());
  EXPECT_EQ(*near.finish(), 4u);
}

TEST(SelftestUrl, SplitsHostPortAndPath) {
  const struct {
    std::string url;
    std::string host_part, host, path, error;
    uint16_t port;
  } cases[] = {
      {"http://example.test/", "example.test", "example.test", "/", "", 80},
      {"http://example.test", "example.test", "example.test", "/", "", 80},
      {"http://10.0.0.1:8080/a/b?c=d", "10.0.0.1:8080", "10.0.0.1", "/a/b?c=d", "", 8080},
      {"http://h:0/", "h:0", "h", "/", "", 0},
      {"http://h:65535", "h:65535", "h", "/", "", 65535},
      {"http://h:65536/", "", "", "", "--http-selftest: bad port", 0},
      {"http://h:/", "", "", "", "--http-selftest: bad port", 0},
      {"http://h:8o/", "", "", "", "--http-selftest: bad port", 0},
      {"https://h/", "", "", "", "--http-selftest wants an http:// URL", 0},
      {"HTTP://h/", "", "", "", "--http-selftest wants an http:// URL", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto t = parse_selftest_url(c.url);
    if (!c.error.empty()) {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error(), c.error);
      continue;
    }
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->host_part, c.host_part);
    EXPECT_EQ(t->host, c.host);
    EXPECT_EQ(t->port, c.port);
    EXPECT_EQ(t->path, c.path);
  }
}

// Every error, whether from parsing the URL or from connecting, comes back behind "http-selftest
// FAILED: ". The rfind(..., 0) == 0 check tests only that prefix, because the system's refusal
// text follows it.
TEST(Selftest, ErrorsCarryTheFailedPrefix) {
  EXPECT_EQ(http_selftest("ftp://x/", 0).error(),
            "http-selftest FAILED: --http-selftest wants an http:// URL");
  // Port 9 on loopback: nothing listens.
  const auto refused = http_selftest("http://127.0.0.1:9/", 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("http-selftest FAILED: connecting: ", 0), 0u) << refused.error();
}

// ---- directories ----

mode_t mode_of(const std::string& path) { return test::stat_of(path).st_mode & 07777; }

// The umask is 0 so the modes seen come from create_dir alone. It is restored before the first
// ASSERT so a failing check cannot leave it at 0. Directories made along the way get 0755, the
// last one gets the mode asked for, and a trailing slash is accepted. A regular file at the path,
// or on the way to it, gives "Not a directory" with the full path asked for.
TEST(StartupDirs, MissingDirectoriesAreCreatedWithTheirModesWhateverTheUmask) {
  test_support::TempDir dir;
  const mode_t old = ::umask(0);
  const auto state = create_dir(dir.file("a/b/state"), 0700);
  const auto run = create_dir(dir.file("r/run/"), 0755);
  ::umask(old);
  ASSERT_TRUE(state) << state.error();
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(mode_of(dir.file("a")), 0755u);
  EXPECT_EQ(mode_of(dir.file("a/b/state")), 0700u);
  EXPECT_EQ(mode_of(dir.file("r/run")), 0755u);
  // An existing directory keeps its mode.
  ASSERT_EQ(::chmod(dir.file("r/run").c_str(), 0750), 0);
  EXPECT_TRUE(create_dir(dir.file("r/run"), 0700));
  EXPECT_EQ(mode_of(dir.file("r/run")), 0750u);
  // A file in the way.
  test::put(dir.file("file"), "x");
  EXPECT_EQ(create_dir(dir.file("file"), 0700).error(),
            "creating " + dir.file("file") + ": Not a directory");
  EXPECT_EQ(create_dir(dir.file("file/sub"), 0700).error(),
            "creating " + dir.file("file/sub") + ": Not a directory");
}

// Root is needed to chown a directory to uid 1000 and for the owner check against uid 0. A symlink
// is refused even when it points at a good directory. A directory owned by another uid, or open to
// others through the sticky bit or world write, is refused with its mode untouched. Only a
// root-owned directory that is merely group-writable gets narrowed to 0700.
TEST(StartupDirs, TheRunDirectoryOfTheControlSocketIsCheckedAndRestricted) {
  if (::geteuid() != 0) GTEST_SKIP() << "ownership checks need root";
  test_support::TempDir dir;
  // Made when missing, then 0700.
  const std::string fresh = dir.file("fresh/run");
  ASSERT_TRUE(secure_run_dir(fresh)) << secure_run_dir(fresh).error();
  EXPECT_EQ(mode_of(fresh), 0700u);
  // A symbolic link to a good directory is refused.
  const std::string link = dir.file("link");
  ASSERT_EQ(::symlink(fresh.c_str(), link.c_str()), 0);
  EXPECT_EQ(secure_run_dir(link).error(), link + " is not a directory (a symlink is refused)");
  // Another owner.
  const std::string theirs = dir.file("theirs");
  ASSERT_EQ(::mkdir(theirs.c_str(), 0755), 0);
  ASSERT_EQ(::chown(theirs.c_str(), 1000, 1000), 0);
  EXPECT_EQ(secure_run_dir(theirs).error(), theirs + " is owned by uid 1000, not 0");
  EXPECT_EQ(mode_of(theirs), 0755u);
  // A shared directory is refused and its mode left alone.
  for (mode_t shared : {mode_t{01777}, mode_t{0777}, mode_t{01755}}) {
    const std::string tmp = dir.file("shared");
    ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
    // mkdir's mode passes through the umask, so chmod sets the exact shared mode. The rmdir below
    // lets the next pass reuse the same name.
    ASSERT_EQ(::chmod(tmp.c_str(), shared), 0);
    const auto r = secure_run_dir(tmp);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), tmp +
                             " is open to other users (world-writable or sticky); give zq a run "
                             "directory of its own");
    EXPECT_EQ(mode_of(tmp), shared);
    ASSERT_EQ(::rmdir(tmp.c_str()), 0);
  }
  // A group-writable directory of root's is ours to restrict.
  const std::string group = dir.file("group");
  ASSERT_EQ(::mkdir(group.c_str(), 0770), 0);
  ASSERT_EQ(::chmod(group.c_str(), 0770), 0);
  EXPECT_TRUE(secure_run_dir(group));
  EXPECT_EQ(mode_of(group), 0700u);
}

// Only engine_hold and access_net_held are removed, and other files stay. Missing hold files are
// passed over without a log line. A directory named engine_hold cannot be unlinked, so it gives
// exactly one WARN naming that path. access_net_held is still removed, so one failure does not
// stop the other removal.
TEST(StartupDirs, LeftoverHoldFilesGoAndAFailureOnlyWarns) {
  test_support::TempDir dir;
  test::put(dir.file("engine_hold"), "x");
  test::put(dir.file("access_net_held"), "y");
  test::put(dir.file("keep"), "z");
  remove_leftover_hold_files(dir.path());
  EXPECT_EQ(test::names_in(dir.path()), std::vector<std::string>{"keep"});
  // Nothing there: nothing said.
  {
    testing::LogCapture logs;
    remove_leftover_hold_files(dir.path());
    EXPECT_EQ(logs.text(), "");
  }
  // A directory in the way cannot be unlinked.
  ASSERT_EQ(::mkdir(dir.file("engine_hold").c_str(), 0700), 0);
  test::put(dir.file("access_net_held"), "y");
  testing::LogCapture logs;
  remove_leftover_hold_files(dir.path());
  EXPECT_EQ(logs.count("WARN zq::access: could not remove a leftover hold file"), 1u)
      << logs.text();
  EXPECT_EQ(logs.count("file=" + dir.file("engine_hold")), 1u);
  EXPECT_EQ(test::names_in(dir.path()), (std::vector<std::string>{"engine_hold", "keep"}));
}

// The port appears only when it is not 80. Port 0 gives an empty address. With a real port the
// host comes from the system, so only the scheme and the ":8080/" ending are checked.
TEST(StartupUrl, ThePortIsLeftOutOnlyFor80) {
  EXPECT_EQ(status_page_url_for("192.168.88.1", 80), "http://192.168.88.1/");
  EXPECT_EQ(status_page_url_for("192.168.88.1", 8080), "http://192.168.88.1:8080/");
  EXPECT_EQ(status_page_url_for("this-router", 81), "http://this-router:81/");
  EXPECT_EQ(status_page_url(0), "");
  const std::string url = status_page_url(8080);
  EXPECT_EQ(url.rfind("http://", 0), 0u);
  EXPECT_EQ(url.substr(url.size() - 6), ":8080/");
}

// ---- waits under an injected clock ----

// The agent's world at `now`, noting each sleep it is asked for and drawing `randoms` in turn.
struct FakeClock {
  // The start time is in seconds, and a case may overwrite it before calling clock().
  int64_t now = 1'800'000'000;
  std::vector<int64_t> sleeps;
  // The io's random source draws these in turn, cycling with next_random, and an empty list draws
  // 0.
  std::vector<uint64_t> randoms;
  size_t next_random = 0;
  // The returned io captures this, so the FakeClock must outlive it. The original sleep is
  // captured by value as step before io.sleep is replaced. The wrapper records the wait in whole
  // seconds and then still advances the stepped clock, instead of calling itself.
  AgentIo clock() {
    AgentIo io = test::stepped_agent_io(
        now, [this] { return randoms.empty() ? 0 : randoms[next_random++ % randoms.size()]; });
    io.sleep = [this, step = io.sleep](Nanos d) {
      sleeps.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
      step(d);
    };
    return io;
  }
};

// The cases put the floor at 1'750'000'000. One second short needs one 10 s sleep, exactly at the
// floor needs none, and 25 s short needs three sleeps (975, 985, 995, then 1'750'000'005). Each
// sleep comes with one WARN line.
TEST(ClockGate, WaitsInTenSecondStepsUntilTheClockPassesTheFloor) {
  const struct {
    int64_t start;
    size_t sleeps;
  } cases[] = {{1'749'999'999, 1}, {1'750'000'000, 0}, {1'749'999'975, 3}, {1'800'000'000, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    FakeClock fake;
    fake.now = c.start;
    testing::LogCapture logs;
    wait_for_clock(fake.clock());
    EXPECT_EQ(fake.sleeps, std::vector<int64_t>(c.sleeps, 10));
    EXPECT_EQ(
        logs.count("WARN zq::agent::startup: waiting for the clock (NTP has not settled yet)"),
        c.sleeps);
  }
}

// The ceiling doubles from 15 s (15, 30, 60, 120, 240) and stays at 300 from call 5 on, and the
// shift is capped at 16 so it cannot overflow. The delay is 1 + r % ceiling, so it always falls
// within 1..ceiling. For example, call n = 1 with r = 14 waits 1 + 14 % 30 = 15, and call n = 3
// with r = 299 waits 1 + 299 % 120 = 60. Each call sleeps that delay and raises attempt by one.
TEST(CatalogBackoff, DelaysStayInsideTheDoublingCeilingAndTheAttemptSaturates) {
  FakeClock fake;
  fake.randoms = {0, 14, 15, 299, std::numeric_limits<uint64_t>::max(), 0x123456789abcdefULL};
  StatusRecord status;
  uint32_t attempt = 0;
  for (uint32_t n = 0; n < 40; ++n) {
    SCOPED_TRACE(n);
    const uint64_t ceiling = std::min<uint64_t>(uint64_t{15} << std::min<uint32_t>(n, 16), 300);
    const uint64_t r = fake.randoms[n % fake.randoms.size()];
    const int64_t delay =
        catalog_retry_wait(attempt, status, "catalog: cp.unreachable", fake.clock());
    EXPECT_EQ(delay, static_cast<int64_t>(1 + r % ceiling));
    EXPECT_GE(delay, 1);
    EXPECT_LE(delay, 300);
    EXPECT_EQ(fake.sleeps.back(), delay);
    EXPECT_EQ(attempt, n + 1);
  }
  // At the uint32 maximum, attempt stays put instead of wrapping and the ceiling is 300. The wait
  // is logged once as a WARN and copied into status.facts.last_error.
  attempt = std::numeric_limits<uint32_t>::max();
  fake.randoms = {std::numeric_limits<uint64_t>::max() - 1};
  fake.next_random = 0;
  testing::LogCapture logs;
  const int64_t last =
      catalog_retry_wait(attempt, status, "no acceptable catalog yet", fake.clock());
  EXPECT_EQ(attempt, std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(last, static_cast<int64_t>(1 + (std::numeric_limits<uint64_t>::max() - 1) % 300));
  const std::string text =
      "catalog unreachable, retrying in " + std::to_string(last) + "s: no acceptable catalog yet";
  EXPECT_EQ(logs.count("WARN zq::agent::startup: " + text), 1u) << logs.text();
  EXPECT_EQ(status.facts.last_error, text);
}

// catalog_loop keeps calling the fetcher until it returns a catalog. An error is logged with its
// own text and an empty answer as "no acceptable catalog yet", each followed by a backoff wait.
// The good catalog comes back after the fourth call, with no wait after it.
TEST(CatalogBackoff, TheLoopRetriesErrorsAndNothingAcceptableThenReturnsTheCatalog) {
  FakeClock fake;
  fake.randoms = {100};
  StatusRecord status;
  std::vector<CatalogFetch> answers;
  answers.emplace_back(tl::unexpect, "catalog rejected: cp.catalog_unsigned");
  answers.emplace_back(std::nullopt);
  answers.emplace_back(tl::unexpect, "catalog: cp.unreachable");
  FetchedCatalog good;
  good.text = "{}";
  good.signature = "sig";
  answers.emplace_back(good);
  size_t calls = 0;
  testing::LogCapture logs;
  const FetchedCatalog got =
      catalog_loop([&] { return answers.at(calls++); }, status, fake.clock());
  EXPECT_EQ(calls, 4u);
  EXPECT_EQ(got.signature, "sig");
  // 1 + 100 % 15, 1 + 100 % 30, 1 + 100 % 60.
  EXPECT_EQ(fake.sleeps, (std::vector<int64_t>{11, 11, 41}));
  EXPECT_EQ(
      logs.count("catalog unreachable, retrying in 11s: catalog rejected: cp.catalog_unsigned"), 1u)
      << logs.text();
  EXPECT_EQ(logs.count("catalog unreachable, retrying in 11s: no acceptable catalog yet"), 1u);
  EXPECT_EQ(logs.count("catalog unreachable, retrying in 41s: catalog: cp.unreachable"), 1u);
}

// ---- the saved session ----

constexpr const char* kStartupSessionConf =
    "[Interface]\nPrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\n"
    "Address = 100.80.0.2/32\n\n[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
    "AllowedIPs = 0.0.0.0/0\nEndpoint = 198.18.2.10:51820\n";

// Records each applier call in order so a test can compare the sequence. The three flags make the
// matching step report failure.
struct Applied {
  std::vector<std::string> calls;
  bool apply_ok = true;
  bool assign_ok = true;
  bool routes_ok = true;
  // apply notes the hop as a one-line JSON dump when one is passed, and routes notes the peer
  // count, so both show up in the recorded text.
  SessionAppliers appliers() {
    SessionAppliers a;
    a.apply = [this](SessionWorld&, const std::string& iface, const cli::TunnelConfig&,
                     std::optional<json::Json> hop, int64_t) {
      calls.push_back("apply " + iface + (hop ? " hop " + json::dump_line(*hop) : ""));
      return apply_ok;
    };
    a.assign = [this](SessionWorld&, const std::string& iface, const cli::TunnelConfig&) {
      calls.push_back("assign " + iface);
      return assign_ok;
    };
    a.routes = [this](const std::string& iface, const cli::TunnelConfig& c) {
      calls.push_back("routes " + iface + " " + std::to_string(c.peers.size()));
      return routes_ok;
    };
    a.undo = [this](SessionWorld&, const std::string& iface) { calls.push_back("undo " + iface); };
    return a;
  }
};

// A reapply needs more than 180 s left, so 181 passes and 180 does not, and "no expiry" sets
// session_expires to 0. A session.conf that begins with kEscalatedSessionLine, one that does not
// parse, or no file at all also refuses. A refusal returns nothing, calls no applier, leaves the
// world empty and logs nothing. A reapply returns the expiry, runs apply, assign and routes in
// that order, installs the one-peer config and logs one INFO line.
TEST(SavedSession, ReappliedOnlyWhenLiveForMoreThan180sNotEscalatedAndParsing) {
  const int64_t now = 1'800'000'000;
  const std::string escalated = std::string(kEscalatedSessionLine) + kStartupSessionConf;
  const struct {
    const char* what;
    int64_t expires_in;
    std::optional<std::string> conf;
    bool reapplied;
  } cases[] = {
      {"181 s left", 181, kStartupSessionConf, true},
      {"180 s left", 180, kStartupSessionConf, false},
      {"expired", -5, kStartupSessionConf, false},
      {"no expiry", -now, kStartupSessionConf, false},
      {"escalated", 3600, escalated, false},
      {"not a configuration", 3600, std::string("[Interface]\nPrivateKey = nope\n"), false},
      {"no session.conf", 3600, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::TempDir dir;
    if (c.conf) test::put(dir.file("session.conf"), *c.conf);
    State state;
    state.session_expires = now + c.expires_in;
    Applied applied;
    SessionWorld world;
    testing::LogCapture logs;
    const auto got =
        reapply_saved_session(world, state, dir.path(), "a11t0", now, applied.appliers());
    if (!c.reapplied) {
      EXPECT_FALSE(got);
      EXPECT_TRUE(applied.calls.empty());
      EXPECT_FALSE(world.installed);
      EXPECT_EQ(logs.text(), "");
      continue;
    }
    EXPECT_EQ(got, state.session_expires);
    EXPECT_EQ(applied.calls,
              (std::vector<std::string>{"apply a11t0", "assign a11t0", "routes a11t0 1"}));
    EXPECT_EQ(world.session_expires, state.session_expires);
    ASSERT_TRUE(world.installed);
    EXPECT_EQ(world.installed->peers.size(), 1u);
    EXPECT_FALSE(world.hop_text);
    EXPECT_EQ(logs.count("INFO zq::agent::up: reapplied the last session from session.conf — "
                         "still live, no reconnect needed expires_at=" +
                         std::to_string(state.session_expires)),
              1u)
        << logs.text();
  }
}

// With a hop file, the world keeps the file's text exactly as read. In the failing cases the
// sequence stops at the failing step and undo runs once for the interface. The world then ends
// with nothing installed, no hop, expiry 0 and no log line.
TEST(SavedSession, TheHopIsKeptAndAFailedStepIsUndoneAndLeavesTheWorldAlone) {
  const int64_t now = 1'800'000'000;
  test_support::TempDir dir;
  test::put(dir.file("session.conf"), kStartupSessionConf);
  test::put(dir.file("session.hop.json"), R"({"pk":"x"})");
  State state;
  state.session_expires = now + 3600;
  {
    Applied applied;
    SessionWorld world;
    ASSERT_TRUE(reapply_saved_session(world, state, dir.path(), "a11t0", now, applied.appliers()));
    EXPECT_EQ(world.hop_text, R"({"pk":"x"})");
  }
  // A route the system refuses fails the reapply like the other two: traffic meant for the
  // tunnel would leave outside it.
  const struct {
    const char* what;
    bool apply, assign, routes;
    std::vector<std::string> calls;
  } cases[] = {
      {"the tunnel refused the session", false, true, true, {"apply a11t0", "undo a11t0"}},
      {"the addresses failed", true, false, true, {"apply a11t0", "assign a11t0", "undo a11t0"}},
      {"a route was refused",
       true,
       true,
       false,
       {"apply a11t0", "assign a11t0", "routes a11t0 1", "undo a11t0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Applied failing;
    failing.apply_ok = c.apply;
    failing.assign_ok = c.assign;
    failing.routes_ok = c.routes;
    SessionWorld world;
    testing::LogCapture logs;
    // Each case gets its own copy of state, because a failed reapply clears the expiry it is
    // handed.
    State left = state;
    EXPECT_FALSE(reapply_saved_session(world, left, dir.path(), "a11t0", now, failing.appliers()));
    EXPECT_EQ(failing.calls, c.calls);
    EXPECT_FALSE(world.installed);
    EXPECT_FALSE(world.hop_text);
    EXPECT_EQ(world.session_expires, 0);
    EXPECT_EQ(logs.text(), "");
    // Forgotten on disk too: the next start, and the session engine now, see no saved session.
    EXPECT_EQ(left.session_expires, 0);
    EXPECT_EQ(load_state(dir.path()).session_expires, 0);
  }
}

// Only a JSON file whose "hop" is an object passes that object, not the whole file, to apply. A
// non-object hop, text that is not JSON, or no file at all leaves apply without a hop, and the
// reapply still succeeds.
TEST(SavedSession, TheSavedExitHopGoesToTheCarrierStart) {
  const int64_t now = 1'800'000'000;
  const struct {
    const char* what;
    std::optional<std::string> hop_file;
    std::string apply;
  } cases[] = {
      {"a hop", R"({"hop":{"pubkey":"k","endpoints":[]}})",
       R"(apply a11t0 hop {"pubkey":"k","endpoints":[]})"},
      {"a file without a hop object", R"({"hop":3})", "apply a11t0"},
      {"a file that is not JSON", "{", "apply a11t0"},
      {"no file", std::nullopt, "apply a11t0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::TempDir dir;
    test::put(dir.file("session.conf"), kStartupSessionConf);
    if (c.hop_file) test::put(dir.file("session.hop.json"), *c.hop_file);
    State state;
    state.session_expires = now + 3600;
    Applied applied;
    SessionWorld world;
    ASSERT_TRUE(reapply_saved_session(world, state, dir.path(), "a11t0", now, applied.appliers()));
    ASSERT_FALSE(applied.calls.empty());
    EXPECT_EQ(applied.calls[0], c.apply);
  }
}

// ---- the session socket queue ----

TEST(SessionSocketQueue, KeepsOnlyTheActiveRequestsEvents) {
  // With the queue active and waiting on request 7, a Response becomes Opened. That is true only
  // for status 101, and false for any other status or a failed call. StreamData becomes Text with
  // its bytes, and StreamClosed becomes Closed. Events for another request id, any event while
  // inactive, and other engine event kinds are dropped.
  service::ApiResponse upgraded;
  upgraded.status = 101;
  service::ApiResponse refused;
  refused.status = 403;
  using engine::EngineEvent;
  namespace ev = engine::event;
  using K = SessionSocketEvent::Kind;
  const struct {
    const char* what;
    bool active;
    EngineEvent event;
    std::optional<SessionSocketEvent> queued;
  } cases[] = {
      {"101", true, ev::Response{7, upgraded, std::nullopt},
       SessionSocketEvent{K::Opened, true, {}}},
      {"403", true, ev::Response{7, refused, std::nullopt},
       SessionSocketEvent{K::Opened, false, {}}},
      {"no answer", true,
       ev::Response{7, tl::unexpected(service::ReasonCode::CpUnreachable), std::nullopt},
       SessionSocketEvent{K::Opened, false, {}}},
      {"data", true, ev::StreamData{7, {1, 2, 3}}, SessionSocketEvent{K::Text, false, {1, 2, 3}}},
      {"closed", true, ev::StreamClosed{7, 3}, SessionSocketEvent{K::Closed, false, {}}},
      {"another request", true, ev::StreamData{8, {1}}, std::nullopt},
      {"another response", true, ev::Response{8, upgraded, std::nullopt}, std::nullopt},
      {"inactive", false, ev::StreamClosed{7, 3}, std::nullopt},
      {"other event", true, ev::EdgesDue{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SessionSocketQueue q;
    q.active = c.active;
    q.request_id = 7;
    queue_session_socket_event(q, c.event);
    if (!c.queued) {
      EXPECT_TRUE(q.events.empty());
      continue;
    }
    ASSERT_EQ(q.events.size(), 1u);
    EXPECT_EQ(q.events.front(), *c.queued);
  }
  // Events keep their order.
  SessionSocketQueue q;
  q.active = true;
  q.request_id = 3;
  queue_session_socket_event(q, ev::Response{3, upgraded, std::nullopt});
  queue_session_socket_event(q, ev::StreamData{3, {9}});
  queue_session_socket_event(q, ev::StreamClosed{3, 3});
  ASSERT_EQ(q.events.size(), 3u);
  EXPECT_EQ(q.events[0].kind, K::Opened);
  EXPECT_EQ(q.events[1].kind, K::Text);
  EXPECT_EQ(q.events[2].kind, K::Closed);
}

// ---- the rest of start-up's small rules ----

TEST(UpStartup, TheDeviceFailureDecidesBetweenNoTunAndAnOrdinaryFailure) {
  using K = device::DeviceError::Kind;
  // ENOENT on the socket and EPERM on the ioctl are reported as an unsupported host with the
  // display text. EBUSY and an API socket error keep the plain "creating <iface>: " form with the
  // debug text.
  const auto enoent = device::DeviceError::os(K::Socket, ENOENT);
  const auto eperm = device::DeviceError::os(K::IOCtl, EPERM);
  const auto ebusy = device::DeviceError::os(K::IOCtl, EBUSY);
  const auto api = device::DeviceError::os(K::ApiSocket, EADDRINUSE);
  EXPECT_EQ(device_failure_text("a11t0", enoent),
            "ne.host_unsupported reason=tun: creating a11t0: " + enoent.display());
  EXPECT_EQ(device_failure_text("a11t0", eperm),
            "ne.host_unsupported reason=tun: creating a11t0: " + eperm.display());
  EXPECT_EQ(device_failure_text("a11t0", ebusy), "creating a11t0: " + ebusy.debug());
  EXPECT_EQ(device_failure_text("a11t0", api), "creating a11t0: " + api.debug());
}

TEST(UpStartup, TheSessionEngineStartsWithVersion500AndCaptureOnlyWhenAsked) {
  // new_executor_slot copies the settings and stamps version 500. It makes a capture only when
  // asked, taking the capture's seed from the io's random source, here 42.
  EXPECT_EQ(client_version_number(), 500);
  FakeClock fake;
  fake.randoms = {42};
  RouterSettings settings;
  settings.manual = true;
  const ExecutorSlot plain = new_executor_slot(settings, false, fake.clock());
  EXPECT_FALSE(plain.capture);
  EXPECT_EQ(plain.version, 500);
  EXPECT_TRUE(plain.settings.manual);
  const ExecutorSlot captured = new_executor_slot(settings, true, fake.clock());
  ASSERT_TRUE(captured.capture);
  EXPECT_EQ(captured.capture->build, 500);
  EXPECT_EQ(captured.capture->seed, 42u);
}

}  // namespace
}  // namespace zq::agent

namespace zq::agent {
namespace {

TEST(UpStartup, TheFirstStepsMakeTheDirectoriesAndReadTheIdentityAndSettings) {
  test_support::TempDir dir;
  const std::string state = dir.file("etc/quorvelle");
  ASSERT_TRUE(create_dir(state, 0700));
  // create_dir under the test's umask gives 0700, and chmod to 0755 makes a pre-existing directory
  // whose mode run_up must leave alone.
  ASSERT_EQ(::chmod(state.c_str(), 0755), 0);
  test::put(state + "/engine_hold", "x");
  test::put(state + "/access_net_held", "x");
  test::put(state + "/zq.conf", "Routing = manual\nDns = quad9\n");
  cli::UpCommand options;
  options.state = state;
  options.run_dir = dir.file("run/zq");
  options.http_port = 0;
  UpSeams seams;
  std::optional<std::string> page_url;
  std::shared_ptr<const service::DeviceKey> key;
  seams.after_step = [&](int step, UpStart& s) {
    EXPECT_EQ(step, 6);
    page_url = s.page_url;
    key = s.key;
    return false;
  };
  // With the umask at 0, the run directory's 0755 comes from run_up itself.
  const mode_t old = ::umask(0);
  AgentIo io = system_agent_io();
  const auto r = run_up(options, io, std::move(seams));
  ::umask(old);
  ASSERT_TRUE(r) << r.error();
  // The io handed down carries the state directory the start resolved.
  EXPECT_EQ(io.state_dir, state);
  EXPECT_EQ(page_url, "");
  ASSERT_TRUE(key);
  // An existing state directory keeps its mode; the run directory is made, closed to writes.
  EXPECT_EQ(mode_of(state), 0755u);
  EXPECT_EQ(mode_of(dir.file("run/zq")), 0755u);
  EXPECT_EQ(test::names_in(state),
            (std::vector<std::string>{"dns-server", "machine.key", "route_hints_off", "zq.conf"}));
  EXPECT_EQ(test::slurp(state + "/dns-server"), "9.9.9.9\n");
  EXPECT_EQ(test::slurp(state + "/machine.key").size(), 64u);
  // A state directory made here is private: it holds the machine key.
  options.state = dir.file("fresh/state");
  UpSeams again;
  again.after_step = [](int, UpStart&) { return false; };
  ASSERT_TRUE(run_up(options, io, std::move(again)));
  EXPECT_EQ(io.state_dir, dir.file("fresh/state"));
  // The second run goes through the test's own umask, so only the group and other bits are
  // checked, and both must be clear.
  EXPECT_EQ(mode_of(dir.file("fresh/state")) & 077, 0u);
}

// run_up loads the state that state_to_json wrote. The wallet it builds holds every saved voucher
// in the same order, each matching its saved one under same_voucher.
TEST(UpStartup, TheWalletOfTheLastRunIsTheWorldsWithItsMarks) {
  // A run killed right after it presented a ticket: the ticket is on disk marked for its
  // location, beside one never shown and one without a mark.
  test_support::TempDir dir;
  const State saved = test::sample_state();
  ASSERT_TRUE(state_to_json(saved, dir.path()));
  cli::UpCommand options;
  options.state = dir.path();
  options.http_port = 0;
  UpSeams seams;
  std::vector<service::Voucher> wallet;
  seams.after_step = [&](int, UpStart& s) {
    wallet = s.world.wallet;
    return false;
  };
  AgentIo io = system_agent_io();
  ASSERT_TRUE(run_up(options, io, std::move(seams)));
  ASSERT_EQ(wallet.size(), saved.vouchers.size());
  for (size_t i = 0; i < wallet.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(test::same_voucher(wallet[i], saved.vouchers[i]));
  }
}

}  // namespace
}  // namespace zq::agent
