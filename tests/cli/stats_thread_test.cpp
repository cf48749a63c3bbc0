/*
 * Tests the stats writer: stats_line turns a clock reading, an interface name, peers, data-path
 * counters and optional process figures into one JSON line. parse_process_figures reads the text
 * of a process's stat and status files. open_stats_file opens the output file for appending.
 * StatsThread ties these together: each interval it asks a StatsSource for peers and counters and
 * appends a line, rotating the file and ending on stop() or on a failed write. StandInSource and
 * the sample builders supply fixed values, so output is compared exactly against a golden line or
 * checked by shape. The thread tests poll the file until enough lines appear, then call stop() and
 * join().
 */
#include "cli/stats_thread.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "cli/cli_test_util.h"
#include "device/device_handle.h"
#include "device/peer_table.h"
#include "device/record/device.h"
#include "support/temp_dir.h"
#include "tunnel/key_text.h"

namespace zq::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using test_support::read_file;
using test_util::apply_fixture;

// Dereferences the parse result without checking it, so every key text passed in must be a valid
// key.
crypto::Key key_of(const char* b64) { return *tunnel::parse_key(b64); }

// A device with the given peers whose data path has counted nothing yet.
class StandInSource : public StatsSource {
 public:
  explicit StandInSource(std::vector<PeerStats> peers) : peers_(std::move(peers)) {}
  std::vector<PeerStats> peers() override { return peers_; }
  // Returns value-initialised counters, so every counter and bucket is zero;
  // WritesOneLinePerInterval relies on this when it expects five zero tx buckets.
  DataPathCounterValues counters() override { return {}; }

 private:
  std::vector<PeerStats> peers_;
};

// Gives each test a scratch directory, with paths built inside it by file(); the rotation test
// counts its entries and expects only the files the thread made.
class StatsDir : public test_support::TempDir {
 public:
  StatsDir() : test_support::TempDir("zq-stats") {}
};

// Three peers cover the serialisation cases. One has every field set, with packets_received at
// UINT64_MAX so the golden line pins how the largest count is written. One has only a key. A copy
// of the bare one has a handshake 1 ns after the clock reading used in MatchesTheGoldenLine
// (500'000'001 against 500'000'000 ns).
std::vector<PeerStats> sample_peers() {
  PeerStats full;
  full.public_key = key_of("3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=");
  full.endpoint = SocketAddr::parse("[2001:db8::1]:51820");
  full.allowed_ips = {*IpPrefix::parse("10.9.0.0/24"), *IpPrefix::parse("::/0")};
  full.tx_goodput_bytes = 1;
  full.rx_goodput_bytes = 2;
  full.tx_wire_bytes = 3;
  full.rx_wire_bytes = 4;
  full.tx_packets = 5;
  full.rx_packets = 6;
  full.packets_expected = 7;
  full.packets_received = UINT64_MAX;
  full.estimated_rtt_ms = 42;
  full.last_handshake = WallTime{1'765'000'000 - 4, 600'000'000};  // 3.9 s before the cycle
  full.persistent_keepalive = 25;

  PeerStats bare;  // no endpoint, no handshake, no estimate, keepalive off
  bare.public_key = key_of("hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=");

  PeerStats future = bare;  // a handshake stamped after the cycle's clock reading
  future.last_handshake = WallTime{1'765'000'000, 500'000'001};
  return {full, bare, future};
}

// Gives each of the 16 counter members a distinct value, so the golden line shows that each lands
// in its own JSON member and that buckets keep their order.
DataPathCounterValues sample_counters() {
  DataPathCounterValues c;
  c.peer_src_spoofed = 1;
  c.unparseable_inner_source = 2;
  c.tx_batch_buckets = {3, 4, 5, 6, 7};
  c.rx_batch_buckets = {8, 9, 10, 11, 12};
  c.rx_gso_buckets = {13, 14, 15, 16, 17};
  c.rx_gso_unsplittable = 18;
  c.rx_gro_slots = 19;
  c.rx_gro_segments = 20;
  c.oversized_datagram = 21;
  c.oversized_tun_frame = 22;
  c.tx_send_dropped = 23;
  c.tx_gso_fallback = 24;
  c.tx_gso_disabled = 25;
  c.batch_io_disabled = 26;
  c.rx_gro_unavailable = 27;
  c.tun_write_failed = 28;
  return c;
}

TEST(StatsLine, MatchesTheGoldenLine) {
  const WallTime now{1'765'000'000, 500'000'000};
  // ProcessFigures{11, 12, 13, 14} fills, in order, the two tick counts, the resident size in kB
  // and the thread count, matching the order the ProcessFigures test uses.
  const std::string line =
      stats_line(now, "zqa0", sample_peers(), sample_counters(), ProcessFigures{11, 12, 13, 14});
  // The fixture ends with a newline that stats_line does not include, so the newline is checked
  // for and dropped before the exact comparison.
  std::string golden = read_file(apply_fixture("stats_line.json"));
  ASSERT_FALSE(golden.empty());
  ASSERT_EQ(golden.back(), '\n');
  golden.pop_back();
  EXPECT_EQ(line, golden);
}

TEST(StatsLine, MembersAndTheirOrder) {
  const struct {
    const char* name;
    std::vector<PeerStats> peers;
    std::optional<ProcessFigures> process;
    std::vector<std::string> keys;
  } cases[] = {
      {"no peers, no process figures", {}, std::nullopt, {"t_ms", "iface", "peers", "counters"}},
      {"with process figures",
       {},
       ProcessFigures{},
       {"t_ms", "iface", "peers", "counters", "process"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = json::parse(stats_line(WallTime{5, 0}, "zqa0", c.peers, {}, c.process));
    ASSERT_TRUE(parsed.has_value());
    std::vector<std::string> keys;
    // Collecting the keys into a vector checks their order as well as the set; process comes last
    // and appears only when figures are given.
    for (const auto& [k, v] : parsed->items()) keys.push_back(k);
    EXPECT_EQ(keys, c.keys);
    EXPECT_TRUE((*parsed)["peers"].is_array());
    EXPECT_TRUE((*parsed)["peers"].empty());
    // There are 16 members even with default counters, because every counter is written whether or
    // not it is zero.
    EXPECT_EQ((*parsed)["counters"].size(), 16u);
    // t_ms is the clock reading in milliseconds: 5 s and 0 ns give 5000.
    EXPECT_EQ((*parsed)["t_ms"], 5000);
  }
  // A clock that reads before 1970 gives 0.
  const auto early = json::parse(stats_line(WallTime{-3, 0}, "zqa0", {}, {}, std::nullopt));
  EXPECT_EQ((*early)["t_ms"], 0);
}

TEST(StatsLine, UnserialisableTextGivesAValidErrorLine) {
  // Byte 0xff is not valid UTF-8, so the name cannot be serialised. The result must still be a
  // single parseable object holding only an error string, with no newline, so the file keeps one
  // record per line.
  const std::string line = stats_line(WallTime{}, "zq\xff\"x", {}, {}, std::nullopt);
  const auto parsed = json::parse(line);
  ASSERT_TRUE(parsed.has_value()) << line;
  ASSERT_TRUE(parsed->is_object());
  EXPECT_EQ(parsed->size(), 1u);
  EXPECT_TRUE((*parsed)["error"].is_string());
  EXPECT_EQ(line.find('\n'), std::string::npos);
}

TEST(ProcessFigures, ReadsStatAndStatus) {
  const std::string stat =
      "4242 (zq (x) y) S 1 4242 4242 0 -1 4194560 100 0 0 0 71 29 0 0 20 0 9 0 1 2 3\n";
  const std::string status = "Name:\tzq\nVmRSS:\t    9876 kB\nThreads:\t9\n";
  using Opt = std::optional<std::string>;
  // Missing or unreadable status lines give zero for rss_kb and threads; a threads value of -1
  // also gives 0. Any fault in stat, or either text being absent, gives no figures at all. "stat
  // cut short" stops at field 14, so the system tick field is missing.
  const struct {
    const char* name;
    Opt stat;
    Opt status;
    std::optional<ProcessFigures> want;
  } cases[] = {
      {"blanks and parentheses in the name", stat, status, ProcessFigures{71, 29, 9876, 9}},
      {"status lines missing", stat, std::string("Name:\tzq\n"), ProcessFigures{71, 29, 0, 0}},
      {"unreadable numbers", stat, std::string("VmRSS:\tlots kB\nThreads:\t-1\n"),
       ProcessFigures{71, 29, 0, 0}},
      {"stat unreadable", std::nullopt, status, std::nullopt},
      {"status unreadable", stat, std::nullopt, std::nullopt},
      {"stat cut short", std::string("1 (zq) S 1 2 3 4 5 6 7 8 9 10 11\n"), status, std::nullopt},
      {"tick field not a number", std::string("1 (zq) S 1 2 3 4 5 6 7 8 9 10 x 12\n"), status,
       std::nullopt},
      {"no closing parenthesis", std::string("1 zq S 1 2 3 4 5 6 7 8 9 10 11 12 13\n"), status,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_process_figures(c.stat, c.status), c.want);
  }
  // Reads the running test process itself, which has at least one thread and some resident memory.
  const auto own = read_process_figures();
  ASSERT_TRUE(own.has_value());
  EXPECT_GE(own->threads, 1u);
  EXPECT_GT(own->rss_kb, 0u);
}

TEST(StatsFile, CreatedWithoutFollowingLinksAndAppended) {
  StatsDir dir;
  const std::string path = dir.file("stats.jsonl");
  // With umask 0 the mode seen equals the one open_stats_file asks for, 0644. The old mask is
  // restored straight after, so later files are created as usual.
  const mode_t old = ::umask(0);
  auto fd = open_stats_file(path);
  ::umask(old);
  ASSERT_TRUE(fd.has_value()) << fd.error();
  struct stat st {};
  ASSERT_EQ(::fstat(fd->get(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::write(fd->get(), "a\n", 2), 2);
  // A second open must append rather than truncate: "b" lands after "a" written through the first
  // descriptor.
  const auto again = open_stats_file(path);
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(::write(again->get(), "b\n", 2), 2);
  EXPECT_EQ(read_file(path), "a\nb\n");

  const std::string link = dir.file("link.jsonl");
  // The link points at a name that does not exist. The open must fail with the no-follow error
  // text and must not create the target through the link.
  ASSERT_EQ(::symlink(dir.file("target").c_str(), link.c_str()), 0);
  const auto refused = open_stats_file(link);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "opening stats file " + link + ": Too many levels of symbolic links");
  EXPECT_FALSE(fs::exists(dir.file("target")));
}

TEST(StatsFile, AnythingButTheCallersRegularFileIsRefusedWithoutBlocking) {
  StatsDir dir;
  // Nobody opens the FIFO's other end: a blocking open would never return.
  const std::string fifo = dir.file("fifo.jsonl");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  const std::string sub = dir.file("sub");
  fs::create_directory(sub);
  const struct {
    std::string path;
    std::string why;
  } cases[] = {
      {fifo, "not a regular file"},
      {"/dev/null", "not a regular file"},
      {sub, "Is a directory"},
  };
  // Each open must return without blocking. The FIFO and the character device are refused by a
  // file-type check after opening; the directory fails with the system's own EISDIR message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto refused = open_stats_file(c.path);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "opening stats file " + c.path + ": " + c.why);
  }
}

TEST(StatsFile, AFileOfAnotherUserIsRefused) {
  // Changing the owner to another uid needs root, so without it the test is skipped rather than
  // failed.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file owned by another user";
  StatsDir dir;
  const std::string path = dir.file("planted.jsonl");
  { std::ofstream(path) << "planted\n"; }
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  // The file is world-writable and owned by uid 65534, not the caller, so it is refused. Its
  // content stays "planted", which shows the open neither truncated it nor wrote to it.
  const auto refused = open_stats_file(path);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "opening stats file " + path + ": owned by another user");
  EXPECT_EQ(read_file(path), "planted\n");
}

TEST(StatsSource, ReadsThePeersOfADevice) {
  auto dev = std::make_shared<device::Device>("zqstats0", device::DeviceConfig{});
  const auto own = tunnel::parse_key("dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=");
  ASSERT_TRUE(
      device::set_identity_key(*dev, device::Identity::Session, Secret<32>(*own), BootTime::now()));
  const char* keys[] = {"3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=",
                        "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo="};
  device::PeerSection with_all;
  with_all.public_key = key_of(keys[0]);
  with_all.endpoint = SocketAddr::parse("192.0.2.1:51820");
  with_all.allowed_ips = {*IpPrefix::parse("10.9.0.0/24"), *IpPrefix::parse("fd09::/64")};
  with_all.persistent_keepalive = 25;
  // with_all sets an endpoint, two prefixes and keepalive 25, while bare sets only the key, so the
  // test sees what empty fields read back as.
  ASSERT_EQ(device::update_peer(*dev, with_all, BootTime::now(), WallTime::now()), device::kPeerOk);
  device::PeerSection bare;
  bare.public_key = key_of(keys[1]);
  ASSERT_EQ(device::update_peer(*dev, bare, BootTime::now(), WallTime::now()), device::kPeerOk);

  const auto source = device_stats_source(dev);
  auto peers = source->peers();
  ASSERT_EQ(peers.size(), 2u);
  // The test does not fix the source's peer order, so sorting by keepalive, descending, puts
  // with_all (25) before bare (0).
  std::sort(peers.begin(), peers.end(), [](const PeerStats& a, const PeerStats& b) {
    return a.persistent_keepalive > b.persistent_keepalive;
  });
  EXPECT_EQ(tunnel::key_to_base64(peers[0].public_key), keys[0]);
  ASSERT_TRUE(peers[0].endpoint.has_value());
  EXPECT_EQ(peers[0].endpoint->to_string(), "192.0.2.1:51820");
  ASSERT_EQ(peers[0].allowed_ips.size(), 2u);
  EXPECT_EQ(peers[0].allowed_ips[0].to_string(), "10.9.0.0/24");
  EXPECT_EQ(peers[0].allowed_ips[1].to_string(), "fd09::/64");
  EXPECT_EQ(peers[0].persistent_keepalive, 25u);
  // No handshake has taken place, so no handshake time is reported even for a peer that is fully
  // configured.
  EXPECT_FALSE(peers[0].last_handshake.has_value());
  EXPECT_EQ(tunnel::key_to_base64(peers[1].public_key), keys[1]);
  EXPECT_FALSE(peers[1].endpoint.has_value());
  EXPECT_TRUE(peers[1].allowed_ips.empty());
  EXPECT_EQ(peers[1].persistent_keepalive, 0u);
}

TEST(StatsThread, WritesOneLinePerInterval) {
  StatsDir dir;
  const std::string path = dir.file("stats.jsonl");
  auto fd = open_stats_file(path);
  ASSERT_TRUE(fd.has_value());
  // Taken before start, so the first line's t_ms can be checked to come a whole interval after it.
  const int64_t started = WallTime::now().unix_ms();
  StatsThread::Options o;
  o.iface = "zqa0";
  o.interval = std::chrono::milliseconds(100);
  o.source = std::make_shared<StandInSource>(sample_peers());
  // The thread takes over the descriptor; the test reads what was written by path instead.
  o.fd = std::move(*fd);
  auto thread = StatsThread::start(std::move(o));
  ASSERT_TRUE(thread.has_value()) << thread.error();
  // Wait (without a bound on how long) for three lines.
  for (;;) {
    const std::string text = read_file(path);
    if (std::count(text.begin(), text.end(), '\n') >= 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  (*thread)->stop();
  (*thread)->join();

  std::istringstream lines(read_file(path));
  int64_t previous = started;
  size_t n = 0;
  for (std::string line; std::getline(lines, line); ++n) {
    const auto parsed = json::parse(line);
    ASSERT_TRUE(parsed.has_value()) << line;
    EXPECT_EQ((*parsed)["iface"], "zqa0");
    EXPECT_EQ((*parsed)["peers"].size(), 3u);
    // StandInSource counts nothing, so every bucket reads zero; process is present even though the
    // source supplies no figures.
    EXPECT_EQ((*parsed)["counters"]["tx_batch_buckets"], json::Json::array({0, 0, 0, 0, 0}));
    EXPECT_TRUE(parsed->contains("process"));
    const int64_t t = (*parsed)["t_ms"].get<int64_t>();
    // Each line comes a whole interval after the one before (the first after the start). The
    // wait runs on the monotonic clock and t_ms on the wall clock, which may be slewed a little.
    EXPECT_GE(t - previous, 99) << "line " << n;
    previous = t;
  }
  EXPECT_GE(n, 3u);
}

TEST(StatsThread, StopWakesItAtOnce) {
  StatsDir dir;
  const std::string path = dir.file("stats.jsonl");
  StatsThread::Options o;
  o.iface = "zqa0";
  // With an hour-long interval, an empty file after stop shows that no line is written at start,
  // only after a full interval.
  o.interval = std::chrono::hours(1);
  o.source = std::make_shared<StandInSource>(std::vector<PeerStats>{});
  o.fd = std::move(*open_stats_file(path));
  auto thread = StatsThread::start(std::move(o));
  ASSERT_TRUE(thread.has_value());
  // Without the wake-up this would wait an hour (and the test would be stopped as hung).
  (*thread)->stop();
  (*thread)->join();
  // Destroys the thread object after join, so nothing can still write to the file when it is read.
  thread->reset();
  EXPECT_EQ(read_file(path), "");
}

TEST(StatsThread, StartedTheWayRunStartsIt) {
  StatsDir dir;
  const std::string link = dir.file("link.jsonl");
  ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), link.c_str()), 0);
  auto source = std::make_shared<StandInSource>(std::vector<PeerStats>{});
  // The interval is given in whole seconds, and the open error from open_stats_file passes through
  // unchanged, path included.
  const auto refused = start_stats_thread(link, "zqa0", 1, source);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "opening stats file " + link + ": Too many levels of symbolic links");
  // Interval 0 and one past any sensible bound both start (and stop at once).
  for (const uint64_t secs : {uint64_t{0}, UINT64_MAX}) {
    auto started = start_stats_thread(dir.file("stats.jsonl"), "zqa0", secs, source);
    ASSERT_TRUE(started.has_value()) << started.error();
    (*started)->stop();
    (*started)->join();
  }
  // Each start opened, and so created, the stats file.
  EXPECT_TRUE(fs::exists(dir.file("stats.jsonl")));
}

TEST(StatsThread, RotatesToOneKeptCopy) {
  StatsDir dir;
  const std::string path = dir.file("stats.jsonl");
  auto fd = open_stats_file(path);
  ASSERT_TRUE(fd.has_value());
  StatsThread::Options o;
  o.iface = "zqa0";
  // A 1 ms interval, so lines arrive fast enough to fill the small limit many times during the
  // wait.
  o.interval = std::chrono::milliseconds(1);
  o.source = std::make_shared<StandInSource>(sample_peers());
  o.fd = std::move(*fd);
  o.path = path;
  // Measured without process figures, although the thread writes them; the 200 bytes of slack per
  // line cover that member. For example, a 1000-byte line gives a bound of 2400.
  const size_t line_size =
      stats_line(WallTime::now(), "zqa0", sample_peers(), {}, std::nullopt).size();
  // Room for two lines (give or take the process figures), so the file turns over many times.
  o.rotate_at = 2 * line_size + 2 * 200;
  const uint64_t bound = o.rotate_at;
  auto thread = StatsThread::start(std::move(o));
  ASSERT_TRUE(thread.has_value());
  // Wait (without a bound on how long) until the file has turned over at least once and the
  // fresh file holds a line.
  while (!fs::exists(path + ".1") || read_file(path).empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  (*thread)->stop();
  (*thread)->join();
  // Neither the live file nor the kept copy may exceed the bound, and rotation must fall between
  // whole lines, so no line is split across files.
  for (const std::string& file : {path, path + ".1"}) {
    SCOPED_TRACE(file);
    const std::string text = read_file(file);
    EXPECT_LE(text.size(), bound);
    // Whole lines only: every line parses.
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_TRUE(json::parse(line).has_value()) << line;
    }
    EXPECT_TRUE(text.empty() || text.back() == '\n');
  }
  // Exactly two entries, the live file and path.1, so each rotation replaces the one kept copy
  // rather than adding more numbered copies.
  size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.file(""))) ++files;
  EXPECT_EQ(files, 2u);
}

TEST(StatsThread, EndsOnAFailedWrite) {
  char* buf = nullptr;
  size_t len = 0;
  // Log output goes to a memory buffer so the warning can be checked.
  std::FILE* mem = open_memstream(&buf, &len);
  log::init(mem, false, log::Filter());
  StatsThread::Options o;
  o.iface = "zqa0";
  o.interval = std::chrono::milliseconds(1);
  o.source = std::make_shared<StandInSource>(std::vector<PeerStats>{});
  o.fd = UniqueFd(
      ::open("/dev/full", O_WRONLY | O_CLOEXEC));  // every write: no space left on the device
  auto thread = StatsThread::start(std::move(o));
  ASSERT_TRUE(thread.has_value());
  (*thread)->join();  // returns by itself: no stop() needed
  // Logging is pointed back at stdout before the buffer is read or freed, so nothing writes into
  // it afterwards.
  log::init(stdout, false, log::Filter());
  // open_memstream updates buf and len only on flush or close, so flush before reading them.
  std::fflush(mem);
  EXPECT_THAT(std::string(buf, len),
              HasSubstr(" WARN zq: stats write failed error=No space left on device"));
  std::fclose(mem);
  std::free(buf);
}

}  // namespace
}  // namespace zq::cli
