// The vantage's schedule with stand-in children and a clock the test moves: first rounds, the
// slot and node limits, verdict outcomes and re-probes, the WARN runs, windows and sweep files,
// the ticket budget and hold files; and the readers of what reaches it from outside.
#include "tools/vantage.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "base/xorshift.h"
#include "cli/child_process.h"
#include "support/temp_dir.h"

namespace zq::tools {
namespace {

namespace fs = std::filesystem;

// What one stand-in child does: it ends `runs_for` seconds after its start with `exit` and
// `out`, or never (killed at 90 s) when `exit` is none.
struct ChildScript {
  // This exit value is the one the tests use for a clean end with status 0. Setting it to nullopt
  // makes poll never report an end, so only kill ends the child.
  std::optional<cli::ExitStatus> exit = cli::ExitStatus{false, 0};
  std::string out;
  // This is what summary() returns for the child's standard error; nullopt makes the WARN line say
  // "none".
  std::optional<std::string> summary;
  // Seconds on the test clock between the launch and the first poll that reports the exit.
  int64_t runs_for = 1;
  // Run at the start, as the child would: writes a hold file, say.
  std::function<void()> side_effect;
};

// Leaves runs_for at its default, so the child ends one second after it starts.
ChildScript ends(std::optional<cli::ExitStatus> exit, std::string out,
                 std::optional<std::string> summary = std::nullopt) {
  ChildScript s;
  s.exit = exit;
  s.out = std::move(out);
  s.summary = std::move(summary);
  return s;
}

// One launch as the loop asked for it: the program, its arguments, the test clock at launch, and
// whether FakeProbe::kill was called.
struct Launch {
  std::string program;
  std::vector<std::string> args;
  int64_t at = 0;
  bool killed = false;
  std::string arg(std::string_view name) const {
    // The value is the argument that follows the flag. The i + 1 < size bound keeps a flag in last
    // place from reading past the end; an absent flag gives an empty string.
    for (size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == name) return args[i + 1];
    return {};
  }
  bool has(std::string_view flag) const {
    return std::find(args.begin(), args.end(), flag) != args.end();
  }
  // Gives "node/road", for example "n1/udp", which launches_of groups by.
  std::string target() const { return arg("--node") + "/" + arg("--road"); }
};

class FakeProbe final : public ProbeProcess {
 public:
  // started_ takes the clock at construction, which is the second of the launch.
  FakeProbe(ChildScript script, const int64_t* clock, Launch* record)
      : script_(std::move(script)), clock_(clock), started_(*clock), record_(record) {}
  std::optional<cli::ExitStatus> poll() override {
    // A child launched at t with runs_for 1 is first reported as ended at t + 1.
    if (!script_.exit || *clock_ - started_ < script_.runs_for) return std::nullopt;
    return script_.exit;
  }
  // Kill records the kill on the launch and returns {true, 9} as the end status.
  cli::ExitStatus kill() override {
    record_->killed = true;
    return cli::ExitStatus{true, 9};
  }
  std::string output() override { return script_.out; }
  std::optional<std::string> summary(std::chrono::milliseconds) override { return script_.summary; }

 private:
  ChildScript script_;
  const int64_t* clock_;
  int64_t started_;
  Launch* record_;
};

// Builds one JSON line of the kind verdict_of_output accepts. The default of 65536 bytes falls in
// kib_bucket 7 (see KibBuckets).
std::string verdict_out(const std::string& node, const std::string& road, const std::string& word,
                        uint64_t bytes = 65536, int64_t day = 1) {
  return fmt::format(
      "{{\"schema\":1,\"node\":\"{}\",\"road\":\"{}\",\"family\":4,\"handshake_ms\":40,"
      "\"bytes_down\":{},\"verdict\":\"{}\",\"day\":{}}}\n",
      node, road, bytes, word, day);
}

// Besides the given live exits, the catalog lists a live entry and a down exit, which
// catalog_nodes must both skip. Duplicates in `live` are written as they are.
std::string catalog_of(const std::vector<std::string>& live) {
  json::Json nodes = json::Json::array();
  for (const auto& n : live) nodes.push_back({{"id", n}, {"role", "exit"}, {"status", "live"}});
  nodes.push_back({{"id", "entry-1"}, {"role", "entry"}, {"status", "live"}});
  nodes.push_back({{"id", "down-1"}, {"role", "exit"}, {"status", "down"}});
  return json::dump_line(json::Json{{"locations", json::Json::array({{{"nodes", nodes}}})}});
}

// 2026-12-14T00:00:00Z plus a little, so that the first window is a whole one.
constexpr int64_t kStart = 1797206400 + 60;

class VantageSchedule : public ::testing::Test {
 protected:
  // The rng seed is fixed so the spread of rounds repeats from run to run. The window is set to
  // kStart's window, so the first window change comes at the next boundary. A summary wait of zero
  // keeps the loop from waiting on the fake summary.
  void SetUp() override {
    state_.options.vantage = "v-1";
    state_.options.identity = dir_.sub("identity");
    state_.options.hold = dir_.sub("hold");
    state_.options.out = dir_.sub("out");
    state_.options.catalog = dir_.file("catalog.json");
    state_.options.url = "http://198.18.3.10/object";
    state_.program = "/usr/bin/zq";
    state_.rng = 0x1234567;
    state_.window = kStart / kWindowSecs;
    state_.summary_wait = std::chrono::milliseconds(0);
    // The loop's messages go to an in-memory stream, which err() reads back.
    err_ = open_memstream(&err_buf_, &err_len_);
    state_.err = err_;
    // Each launch is recorded at now_ before its script is chosen. The side effect runs before the
    // fake child is returned, so a file the child would write already exists when the loop goes
    // on.
    state_.launch = [this](const std::string& program, const std::vector<std::string>& args)
        -> tl::expected<std::unique_ptr<ProbeProcess>, std::string> {
      launches_.push_back(std::make_unique<Launch>(Launch{program, args, now_, false}));
      ChildScript script = script_for(*launches_.back());
      if (script.side_effect) script.side_effect();
      return std::make_unique<FakeProbe>(std::move(script), &now_, launches_.back().get());
    };
  }
  void TearDown() override {
    // The stream is closed before the buffer is freed, because open_memstream owns the buffer
    // until fclose.
    std::fclose(err_);
    std::free(err_buf_);
  }

  // Writes the catalog and resets the clock to kStart, then reads the targets from the catalog.
  void start(const std::vector<std::string>& nodes) {
    std::ofstream(state_.options.catalog) << catalog_of(nodes);
    now_ = kStart;
    ASSERT_TRUE(read_vantage_catalog(state_, now_));
  }
  // Ticks every second up to and including `until`.
  void run_until(int64_t until) {
    for (; now_ <= until; ++now_) {
      vantage_loop(state_, now_);
      max_running_ = std::max(max_running_, state_.children.size());
    }
    // The loop stops one second past `until`; this step puts now_ back on `until`.
    --now_;
  }
  // Ticks only at the seconds where something may happen, for runs of many rounds.
  void jump_until(int64_t until) {
    while (now_ <= until) {
      vantage_loop(state_, now_);
      max_running_ = std::max(max_running_, state_.children.size());
      // Without running children, the next tick is the earliest of the next minute boundary and
      // any target's next_due, but never sooner than now_ + 1. For example, at now_ = 125 with a
      // target due at 400, the next tick is min(180, 400) = 180.
      int64_t next = now_ + 60 - now_ % 60;
      // While a child runs, the clock moves one second at a time so that its exit is seen.
      if (!state_.children.empty()) next = now_ + 1;
      for (const VantageTarget& t : state_.targets)
        next = std::min(next, std::max(t.next_due, now_ + 1));
      now_ = next;
    }
  }
  std::vector<const Launch*> launches_of(const std::string& target) const {
    std::vector<const Launch*> out;
    for (const auto& l : launches_)
      if (l->target() == target) out.push_back(l.get());
    return out;
  }
  std::string err() {
    // The flush makes open_memstream update err_buf_ and err_len_.
    std::fflush(err_);
    return std::string(err_buf_, err_len_);
  }
  const VantageTarget& target(const std::string& node, const std::string& road) {
    for (const VantageTarget& t : state_.targets)
      if (t.node == node && t.road == road) return t;
    // The failure is recorded and the front target is returned anyway, because the caller needs a
    // reference.
    ADD_FAILURE() << "no target " << node << "/" << road;
    return state_.targets.front();
  }
  // Keeps a target out of the way of another's timing.
  void set_aside(const std::string& node, const std::string& road) {
    for (VantageTarget& t : state_.targets)
      if (t.node == node && t.road == road) t.next_due = kStart + 30 * 86400;
  }
  std::string hold_file(const std::string& node) {
    return state_.options.hold + "/" + node + ".json";
  }
  void age(const std::string& path, int64_t secs_before_now) {
    // Sets the access and change times to now_ minus the given seconds.
    const utimbuf t{static_cast<time_t>(now_ - secs_before_now),
                    static_cast<time_t>(now_ - secs_before_now)};
    ASSERT_EQ(::utime(path.c_str(), &t), 0);
  }

  test_support::TempDir dir_{"zq-vantage"};
  VantageState state_;
  int64_t now_ = kStart;
  size_t max_running_ = 0;
  std::vector<std::unique_ptr<Launch>> launches_;
  // How each launched child behaves; by default a "works" verdict after a second.
  std::function<ChildScript(const Launch&)> script_for = [](const Launch& l) {
    return ends(cli::ExitStatus{false, 0}, verdict_out(l.arg("--node"), l.arg("--road"), "works"));
  };
  std::FILE* err_ = nullptr;
  char* err_buf_ = nullptr;
  size_t err_len_ = 0;
};

TEST_F(VantageSchedule, TwoLiveExitsGiveFourTargetsWhoseFirstRoundsComeWithin900s) {
  // Three names with one duplicate give two exits; each has a udp and a tcp road, so there are
  // four targets.
  start({"exit-b", "exit-a", "exit-a"});
  ASSERT_EQ(state_.targets.size(), 4u);
  for (const VantageTarget& t : state_.targets) EXPECT_LT(t.next_due, kStart + 900) << t.node;
  // The extra kNodeSpacingSecs allows for a node's second road waiting out the spacing after its
  // first road's round.
  run_until(kStart + 900 + kNodeSpacingSecs);
  for (const char* t : {"exit-a/udp", "exit-a/tcp", "exit-b/udp", "exit-b/tcp"}) {
    const auto rounds = launches_of(t);
    ASSERT_FALSE(rounds.empty()) << t;
    EXPECT_LE(rounds.front()->at, kStart + 900 + kNodeSpacingSecs) << t;
  }
  const Launch& first = *launches_.front();
  EXPECT_EQ(first.program, "/usr/bin/zq");
  EXPECT_EQ(first.args[0], "probe");
  EXPECT_EQ(first.arg("--family"), "4");
  EXPECT_EQ(first.arg("--bytes"), "65536");
  EXPECT_EQ(first.arg("--url"), state_.options.url);
  EXPECT_EQ(first.arg("--identity"), state_.options.identity);
  EXPECT_EQ(first.arg("--hold"), state_.options.hold);
  EXPECT_EQ(first.arg("--iface"), "zqprobe0");
  EXPECT_EQ(first.arg("--route-metric"), "200");
  // A first session without a hold file never mints twice in one round.
  EXPECT_TRUE(first.has("--no-remint"));
  // A regular round does not carry --no-rebind; only the re-probes do.
  EXPECT_FALSE(first.has("--no-rebind"));
}

TEST_F(VantageSchedule, NeverMoreThanFourAtOnceAndOneNodesRoundsStart20sApart) {
  start({"n1", "n2", "n3", "n4", "n5", "n6"});
  script_for = [](const Launch& l) {
    ChildScript s =
        ends(cli::ExitStatus{false, 0}, verdict_out(l.arg("--node"), l.arg("--road"), "works"));
    // Rounds of 45 s keep the slots full, so the slot limit is what caps the number running.
    s.runs_for = 45;
    return s;
  };
  // Everything due at once: the slots, not the spread, limit the rounds.
  for (VantageTarget& t : state_.targets) t.next_due = kStart;
  run_until(kStart + 3 * 3600);
  EXPECT_EQ(max_running_, kSlots);
  std::set<std::string> slots;
  // Each slot pairs interface zqprobe<i> with route metric 200 + i.
  for (const auto& l : launches_) slots.insert(l->arg("--iface") + " " + l->arg("--route-metric"));
  EXPECT_EQ(slots, (std::set<std::string>{"zqprobe0 200", "zqprobe1 201", "zqprobe2 202",
                                          "zqprobe3 203"}));
  for (const char* node : {"n1", "n2", "n3", "n4", "n5", "n6"}) {
    std::vector<int64_t> starts;
    for (const auto& l : launches_)
      if (l->arg("--node") == node) starts.push_back(l->at);
    ASSERT_GE(starts.size(), 2u) << node;
    // Each round lasts 45 s, so starts at least 45 s apart show that one node's two roads never
    // ran at the same time.
    for (size_t i = 1; i < starts.size(); ++i)
      EXPECT_GE(starts[i] - starts[i - 1], 45) << node << ": a round of its other road still ran";
  }
}

TEST_F(VantageSchedule, ChildExitingThreeWaitsSixHoursAndDoesNotCountTowardsTheWarning) {
  start({"n1"});
  script_for = [](const Launch& l) {
    // Exit 3 on tcp stands for a road that is not offered. The udp rounds fail with exit 1 and
    // have a summary.
    if (l.arg("--road") == "tcp") return ends(cli::ExitStatus{false, 3}, "");
    return ends(cli::ExitStatus{false, 1}, "", std::string("boom"));
  };
  jump_until(kStart + 8 * 3600);
  const auto tcp = launches_of("n1/tcp");
  ASSERT_EQ(tcp.size(), 2u);
  EXPECT_GE(tcp[1]->at - tcp[0]->at, kNotOfferedSecs);
  EXPECT_LE(tcp[1]->at - tcp[0]->at, kNotOfferedSecs + kNodeSpacingSecs);
  // A road not offered ends a run of rounds without a verdict: the count is the udp rounds since.
  size_t since = 0;
  // The count goes back to 0 at each udp round that is not after tcp's second round, so `since` is
  // the number of udp rounds after it.
  for (const Launch* l : launches_of("n1/udp")) since = l->at > tcp[1]->at ? since + 1 : 0;
  EXPECT_EQ(state_.rounds_without_verdict, since);
}

TEST_F(VantageSchedule, WarnsAtTheTwentiethRoundWithoutVerdictThenEveryTwoHundred) {
  start({"n1"});
  script_for = [](const Launch&) {
    // Output that is not JSON means no round ever yields a verdict.
    return ends(cli::ExitStatus{false, 1}, "not json\n", std::string("Error Handshake code"));
  };
  while (state_.rounds_without_verdict < 300) jump_until(now_ + 3600);
  std::vector<std::string> warns;
  std::istringstream lines(err());
  for (std::string line; std::getline(lines, line);)
    if (line.find("WARN") != std::string::npos) warns.push_back(line);
  // Warnings come at 20 and at 220 (20 + 200), so below 300 there are exactly two.
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_EQ(warns[0],
            "zq: vantage: WARN 20 probe rounds in a row ended without a verdict; first line of "
            "the last child's stderr, plain words only: Error Handshake code");
  EXPECT_EQ(warns[1].substr(0, 23), "zq: vantage: WARN 220 p");
}

TEST_F(VantageSchedule, KilledAfterNinetySecondsWithoutVerdictAndSummaryNoneWhenSilent) {
  start({"n1"});
  // The count starts at 19, so the first killed round makes it 20 and triggers the warning.
  state_.rounds_without_verdict = 19;
  // The child never exits, so the loop kills it; its summary is nullopt, which the warning shows
  // as "none".
  script_for = [](const Launch&) { return ends(std::nullopt, ""); };
  jump_until(kStart + 1000);
  ASSERT_FALSE(launches_.empty());
  EXPECT_TRUE(launches_.front()->killed);
  EXPECT_NE(err().find("WARN 20 probe rounds in a row ended without a verdict; first line of the "
                       "last child's stderr, plain words only: none\n"),
            std::string::npos);
}

TEST_F(VantageSchedule, ChangedVerdictIsProbedAgainTwiceAt100sWithoutRebindThenRegularly) {
  start({"n1"});
  set_aside("n1", "tcp");
  // The lambda captures the counter by reference, so it counts across every launch.
  int round = 0;
  script_for = [&](const Launch&) {
    ++round;
    return ends(cli::ExitStatus{false, 0},
                verdict_out("n1", "udp", round == 1 ? "works" : "blocked_handshake"));
  };
  jump_until(kStart + 6000);
  const auto udp = launches_of("n1/udp");
  ASSERT_GE(udp.size(), 5u);
  struct Gap {
    int64_t min, max;
    bool no_rebind;
  };
  // works; blocked_handshake (changed); re-probe +100; re-probe +100; then the regular spacing.
  // Each round runs one second, so the gaps between starts are the spacing plus one.
  const Gap gaps[] = {{721, 1081, false}, {101, 101, true}, {101, 101, true}, {721, 1081, false}};
  for (size_t i = 0; i < std::size(gaps); ++i) {
    const int64_t gap = udp[i + 1]->at - udp[i]->at;
    EXPECT_GE(gap, gaps[i].min) << "round " << i + 2;
    EXPECT_LE(gap, gaps[i].max) << "round " << i + 2;
    EXPECT_EQ(udp[i + 1]->has("--no-rebind"), gaps[i].no_rebind) << "round " << i + 2;
  }
}

TEST_F(VantageSchedule, WindowTieWritesTheLastFailingLineAndNeverOverwritesASweepFile) {
  start({"n1"});
  set_aside("n1", "tcp");
  int round = 0;
  // works, unreachable (regular rounds, a tie), then the re-probe finds the road not offered,
  // which waits six hours, into the next window, where the rounds work.
  script_for = [&](const Launch&) {
    ++round;
    if (round == 3) return ends(cli::ExitStatus{false, 3}, "");
    const char* word = round == 2 ? "unreachable" : "works";
    return ends(cli::ExitStatus{false, 0}, verdict_out("n1", "udp", word, 65536, round));
  };
  // window_end is the first multiple of kWindowSecs after kStart.
  const int64_t window_end = (kStart / kWindowSecs + 1) * kWindowSecs;
  jump_until(window_end - 1);
  // The fold is keyed by node, road and family 4.
  const FoldEntry fold = state_.fold.at({"n1", "udp", 4});
  ASSERT_EQ(fold.works, fold.fails) << "the script should give a tie";
  jump_until(window_end);
  const std::string stamp = sweep_stamp(window_end - kWindowSecs);
  const std::string sweep = state_.options.out + "/sweep-" + stamp + ".jsonl";
  std::ifstream in(sweep);
  std::stringstream text;
  text << in.rdbuf();
  // With a tie, the sweep file holds exactly the last failing line, and no .part file is left
  // behind.
  EXPECT_EQ(text.str(), fold.last_fail + "\n");
  EXPECT_FALSE(fs::exists(state_.options.out + "/sweep-" + stamp + ".part"));

  // The next window's file is there already: left as it is.
  const std::string next = state_.options.out + "/sweep-" + sweep_stamp(window_end) + ".jsonl";
  // This file already exists when its window closes, so the loop must leave its contents alone.
  std::ofstream(next) << "kept\n";
  jump_until(window_end + kWindowSecs);
  // A round count above 3 shows the loop did run rounds in the next window.
  ASSERT_GT(round, 3);
  std::ifstream again(next);
  std::string line;
  std::getline(again, line);
  EXPECT_EQ(line, "kept");
}

TEST_F(VantageSchedule, WindowChangePrunesOnlyOldSweepFiles) {
  start({"n1"});
  state_.options.keep_days = 2;
  const std::string out = state_.options.out;
  const int64_t boundary = (kStart / kWindowSecs + 1) * kWindowSecs;
  // With keep_days 2, a file 3 days older than the boundary goes, and one a single day older
  // stays.
  const std::string old_name = "sweep-" + sweep_stamp(boundary - 3 * 86400) + ".jsonl";
  const std::string young_name = "sweep-" + sweep_stamp(boundary - 86400) + ".jsonl";
  // Each of these names differs from the exact sweep-<stamp>.jsonl form, so pruning must leave
  // them alone.
  const std::vector<std::string> others = {"sweep-20200101T000000Z.part", "notes.txt",
                                           "sweep-2020010100000000.jsonl",
                                           "sweep-20200101T000000Z.jsonl.bak", ".budget"};
  for (const auto& name : others) std::ofstream(out + "/" + name) << "x";
  std::ofstream(out + "/" + old_name) << "x";
  std::ofstream(out + "/" + young_name) << "x";
  jump_until(boundary);
  EXPECT_FALSE(fs::exists(out + "/" + old_name));
  EXPECT_TRUE(fs::exists(out + "/" + young_name));
  for (const auto& name : others) EXPECT_TRUE(fs::exists(out + "/" + name)) << name;
}

TEST_F(VantageSchedule, TicketCapReachedLeavesATargetWithoutHoldFileUnstarted) {
  start({"n1"});
  state_.options.ticket_cap = 1;
  state_.budget_day = static_cast<uint64_t>(kStart / 86400);
  // The budget file already counts one ticket today, which meets the cap of 1.
  state_.budget_count = 1;
  // The second road's attempt may wait out the node's 20 s spacing after the first's.
  run_until(std::max(target("n1", "udp").next_due, target("n1", "tcp").next_due) + 30);
  EXPECT_TRUE(launches_.empty());
  for (const char* road : {"udp", "tcp"}) {
    const VantageTarget& t = target("n1", road);
    // The skipped launch is rescheduled like a regular round, 720 to 1080 s after last_start.
    EXPECT_GE(t.next_due - t.last_start, 720) << road;
    EXPECT_LE(t.next_due - t.last_start, 1080) << road;
    EXPECT_FALSE(t.running);
  }
}

TEST_F(VantageSchedule, MintedTicketsAreCountedIntoTheBudgetFile) {
  start({"n1"});
  script_for = [this](const Launch& l) {
    ChildScript s = ends(cli::ExitStatus{false, 0}, verdict_out("n1", l.arg("--road"), "works"));
    // Only the first launch, when no hold file exists yet, writes the hold file. It does so at
    // launch, as a child minting its first session would.
    if (!fs::exists(hold_file("n1")))
      s.side_effect = [this] { std::ofstream(hold_file("n1")) << "{}"; };
    return s;
  };
  jump_until(kStart + 1800);
  std::ifstream in(state_.options.out + "/.budget");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The budget file holds "<day> <count>", with the day as kStart / 86400.
  EXPECT_EQ(text, fmt::format("{} 1\n", kStart / 86400));
  struct stat st {};
  ASSERT_EQ(::stat((state_.options.out + "/.budget").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The other road's first round finds the hold file and may mint; the minting road's next
  // round within the hour may not.
  const auto tcp = launches_of("n1/tcp");
  const auto udp = launches_of("n1/udp");
  ASSERT_GE(tcp.size(), 2u);
  ASSERT_GE(udp.size(), 2u);
  // The road that started first is the one that minted.
  const bool udp_minted = udp[0]->at < tcp[0]->at;
  const auto& minting = udp_minted ? udp : tcp;
  const auto& other = udp_minted ? tcp : udp;
  EXPECT_TRUE(minting[0]->has("--no-remint"));
  EXPECT_FALSE(other[0]->has("--no-remint"));
  EXPECT_TRUE(minting[1]->has("--no-remint"));
}

TEST_F(VantageSchedule, HoldFileOfElevenAndAHalfHoursIsDeletedBeforeItsNodesRound) {
  start({"n1"});
  const int64_t first = std::min(target("n1", "udp").next_due, target("n1", "tcp").next_due);
  std::ofstream(hold_file("n1")) << "{}";
  // 41,400 s old exactly when the node's first round is due.
  age(hold_file("n1"), kHoldMaxAgeSecs - (first - now_));
  bool seen_at_launch = true;
  script_for = [&](const Launch&) {
    // Records whether the hold file still existed when the child started.
    seen_at_launch = fs::exists(hold_file("n1"));
    return ends(cli::ExitStatus{false, 3}, "");
  };
  run_until(first - 1);
  // One second before the round is due, the hold file is still there.
  EXPECT_TRUE(fs::exists(hold_file("n1")));
  run_until(first);
  ASSERT_EQ(launches_.size(), 1u);
  EXPECT_FALSE(seen_at_launch);
  // Missing now, so the round mints its first session.
  EXPECT_TRUE(launches_.front()->has("--no-remint"));
}

// The map as the loop sees it: every minute a suspects answer naming `suspects`, and every
// report post accepted and kept.
class StubMap final : public service::ServiceTransport {
 public:
  StubMap(std::vector<std::string> suspects, std::vector<json::Json>* posted)
      : suspects_(std::move(suspects)), posted_(posted) {}
  tl::expected<service::ApiResponse, service::ReasonCode> exchange(const service::ApiRequest& r,
                                                                   int64_t) override {
    if (r.method == "POST") {
      // The POST body is parsed and kept whole, so the test can count its items.
      posted_->push_back(*json::parse(r.body));
      return service::ApiResponse{200, {}, "{}"};
    }
    // Any other request gets the suspects answer.
    return service::ApiResponse{200, {}, json::dump_line(json::Json{{"nodes", suspects_}})};
  }

 private:
  std::vector<std::string> suspects_;
  std::vector<json::Json>* posted_;
};

TEST_F(VantageSchedule, SuspectNodeGetsAtMostFourExtraRoundsAnHourAndEveryVerdictIsReported) {
  start({"n1", "n2"});
  std::vector<json::Json> posted;
  jump_until(kStart + 1200);  // every target had its first regular round
  const int64_t from = now_;
  // The queue is cleared so that the count below covers only the rounds since the map was set.
  state_.reports.clear();
  state_.map = std::make_unique<MapClient>(
      SecretBytes(std::vector<uint8_t>{1, 2}), "v-1",
      std::make_unique<StubMap>(std::vector<std::string>{"n1"}, &posted),
      [this] { return now_ * 1000; });
  jump_until(from + 3599);
  for (const char* t : {"n1/udp", "n1/tcp", "n2/udp", "n2/tcp"}) {
    size_t extra = 0;
    // Rounds since `from` that carry --no-rebind are the extra ones asked for by the map.
    for (const Launch* l : launches_of(t)) extra += l->at >= from && l->has("--no-rebind");
    EXPECT_EQ(extra, std::string(t).starts_with("n1") ? 4u : 0u) << t;
  }
  // Every round with a verdict since the map was set went out once.
  size_t items = 0;
  for (const json::Json& body : posted) {
    EXPECT_EQ(body["vantage"], "v-1");
    items += body["items"].size();
  }
  size_t rounds = 0;
  for (const auto& l : launches_) rounds += l->at >= from;
  // Items posted plus items still queued equal the rounds started since `from`, minus the children
  // still running, whose verdicts are not in yet.
  EXPECT_EQ(items + state_.reports.size(), rounds - state_.children.size());
  EXPECT_GT(items, 0u);
}

TEST(VantageChildren, RealChildGivesStatusOutputAndStderrSummary) {
  // A chatty standard error must not block the child: it is drained past the summary line.
  auto p = launch_probe_process(
      "sh", {"-c",
             "echo '  ' >&2; echo 'Error: no handshake (code 7)!' >&2; "
             "head -c 300000 /dev/zero >&2; echo \"$PATH|${HOME-unset}\"; echo last; exit 3"});
  ASSERT_TRUE(p) << p.error();
  std::optional<cli::ExitStatus> status;
  for (int i = 0; i < 2000 && !status; ++i) {
    status = (*p)->poll();
    if (!status) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(status) << "the child never ended";
  EXPECT_EQ(*status, (cli::ExitStatus{false, 3}));
  // Only standard output is kept. The child gets a fixed PATH and has no HOME.
  EXPECT_EQ((*p)->output(), "/usr/sbin:/usr/bin:/sbin:/bin|unset\nlast\n");
  // The summary comes from the first non-blank stderr line, with the punctuation and the 7
  // dropped.
  EXPECT_EQ((*p)->summary(std::chrono::seconds(5)), "Error no handshake code");
}

TEST(VantageChildren, HungChildIsKilledAndSilentOneHasNoSummary) {
  auto p = launch_probe_process("sleep", {"30"});
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ((*p)->poll(), std::nullopt);
  // Killing the running sleep gives {true, 9}. A child that wrote nothing to stderr has no summary
  // after the 50 ms wait.
  EXPECT_EQ((*p)->kill(), (cli::ExitStatus{true, 9}));
  EXPECT_EQ((*p)->summary(std::chrono::milliseconds(50)), std::nullopt);
  auto missing = launch_probe_process("/nonexistent/zq", {"probe"});
  EXPECT_FALSE(missing);
}

TEST(VantageReaders, CatalogNodes) {
  struct Case {
    std::string text;
    std::vector<std::string> nodes;
    std::string error;
  } cases[] = {
      {catalog_of({"b-2", "a-1", "b-2"}), {"a-1", "b-2"}, ""},
      {R"({"locations":[{"nodes":[{"id":"x_1","role":"exit","status":"live"},)"
       R"({"id":"","role":"exit","status":"live"},{"id":7,"role":"exit","status":"live"},)"
       R"({"id":"ok","role":"exit","status":"live"}]},{"nodes":5},7]})",
       {"ok"},
       ""},
      {"{", {}, "--catalog is not JSON"},
      {R"({"locations":[]})",
       {},
       "--catalog lists no live exit (the public view has no nodes[]; see "
       "vantage-seed-catalog.sh)"},
      {"[]",
       {},
       "--catalog lists no live exit (the public view has no nodes[]; see "
       "vantage-seed-catalog.sh)"},
  };
  for (const Case& c : cases) {
    auto r = catalog_nodes(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(*r, c.nodes) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(VantageReaders, BudgetCount) {
  struct Case {
    std::string text;
    uint32_t count;
  } cases[] = {
      {"20000 7\n", 7},
      {"19999 7\n", 0},
      {"x 20000 y 9 z", 9},
      {"20000", 0},
      {"", 0},
      {"20000 4294967296\n", 4294967295u},
      {"20000 -1 3", 3},
      {"20000 99999999999999999999999 2", 2},
  };
  for (const Case& c : cases) EXPECT_EQ(budget_count_of(c.text, 20000), c.count) << c.text;
}

TEST(VantageReaders, SweepStampsMatchDateAndOnlyExactNamesHaveATime) {
  for (int64_t t :
       {int64_t{0}, int64_t{1797206400}, int64_t{1797206400 + 3 * 21600}, int64_t{951782400}}) {
    // `date -u` formats the same instant on its own, as a check that does not depend on
    // sweep_stamp.
    auto date = cli::run_captured("date", {"-u", "-d", fmt::format("@{}", t), "+%Y%m%dT%H%M%SZ"});
    ASSERT_TRUE(date && date->status.success());
    EXPECT_EQ(sweep_stamp(t) + "\n", date->out);
    EXPECT_EQ(sweep_file_time("sweep-" + sweep_stamp(t) + ".jsonl"), t);
  }
  // Each name differs from an exact sweep file name in a single place.
  for (const char* name : {"sweep-20261214T000000Z.part", "sweep-20261214t000000Z.jsonl",
                           "sweep-2026121400000000.jsonl", "sweep-20261214T0000000.jsonl",
                           "sweep-2026121xT000000Z.jsonl", "sweep-20261214T000000Z.jsonl.x",
                           "xsweep-20261214T000000Z.jsonl"})
    EXPECT_EQ(sweep_file_time(name), std::nullopt) << name;
}

TEST(VantageReaders, ShadowLineIsReRenderedOnlyWhenItParses) {
  struct Case {
    std::string out;
    std::optional<std::string> shadow;
  } cases[] = {
      {"shadow road=udp verdict=works obs=none\n{}\n", "shadow road=udp verdict=works obs=none"},
      {"shadow road=tcp verdict=blocked_handshake "
       "obs=timeout:differ:2,works:agree:1,timeout:differ:5\n",
       "shadow road=tcp verdict=blocked_handshake obs=timeout:differ:5,works:agree:1"},
      {"shadow road=udp verdict=works obs=none\nshadow road=quic verdict=works obs=none\n",
       std::nullopt},
      {"shadow road=udp verdict=works obs=none extra\n", std::nullopt},
      {"shadow road=udp verdict=works obs=works:agree:0\n", std::nullopt},
      {"shadow road=udp verdict=works obs=nope:agree:1\n", std::nullopt},
      {"shadow road=udp verdict=fine obs=none\n", std::nullopt},
      {"shadows road=udp verdict=works obs=none\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(shadow_of_output(c.out), c.shadow) << c.out;
}

TEST(VantageReaders, VerdictOfTheLastLine) {
  const std::string good = verdict_out("n1", "udp", "blocked_handshake", 5000);
  struct Case {
    std::string out;
    std::optional<std::string> word;
    uint8_t bucket;
  } cases[] = {
      {"shadow road=udp verdict=works obs=none\n" + good, "blocked_handshake", 3},
      {good + "\n\n", "blocked_handshake", 3},
      {R"({"schema":1,"node":"n1","road":"udp","verdict":"works"})", "works", 0},
      {R"({"schema":2,"node":"n1","road":"udp","verdict":"works"})", std::nullopt, 0},
      {R"({"schema":1,"node":"n2","road":"udp","verdict":"works"})", std::nullopt, 0},
      {R"({"schema":1,"node":"n1","road":"tcp","verdict":"works"})", std::nullopt, 0},
      {R"({"schema":1,"node":"n1","road":"udp","verdict":7})", std::nullopt, 0},
      {good + "trailing words\n", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    auto v = verdict_of_output(c.out, "n1", "udp");
    ASSERT_EQ(v.has_value(), c.word.has_value()) << c.out;
    if (!v) continue;
    EXPECT_EQ(v->word, *c.word);
    EXPECT_EQ(v->kib_bucket, c.bucket);
  }
}

TEST(VantageReaders, KibBuckets) {
  // Under 1024 bytes the bucket is 0; from there it rises by one with each doubling. For example,
  // 65536 / 1024 = 64 = 2^6 gives bucket 7, and UINT64_MAX is just under 2^64, which gives bucket
  // 54.
  const std::pair<uint64_t, uint8_t> cases[] = {{0, 0},    {1023, 0},  {1024, 1},       {2047, 1},
                                                {2048, 2}, {65536, 7}, {UINT64_MAX, 54}};
  for (auto [bytes, bucket] : cases) EXPECT_EQ(kib_bucket(bytes), bucket) << bytes;
}

TEST(VantageReaders, StderrSummaryKeepsPlainWords) {
  // Going by these cases, only words of 2 to 12 letters survive, written all lowercase or with a
  // single leading capital. Edge punctuation is stripped, "timed-out", "ERROR" and "ABc" are
  // dropped, blank input gives "", and at most 16 words are kept.
  const std::pair<std::string, std::string> cases[] = {
      {"Error: Handshake timed-out (code 7)!", "Error Handshake code"},
      {"ERROR x ab ABc abcdefghijkl abcdefghijklm \"quoted\",", "ab abcdefghijkl quoted"},
      {"\t  \r", ""},
      {std::string(20, ' ') + "one two three four five six seven eight nine ten eleven twelve "
                              "thirteen fourteen fifteen sixteen seventeen",
       "one two three four five six seven eight nine ten eleven twelve thirteen fourteen "
       "fifteen sixteen"},
  };
  for (const auto& [line, summary] : cases) EXPECT_EQ(stderr_summary(line), summary) << line;
}

TEST(VantageReaders, ScheduleGeneratorIsXorshift64Star) {
  uint64_t x = 1;
  // Computed independently: ((1 ^ 1 << 25) ^ ...) * 0x2545F4914F6CDD1D mod 2^64.
  EXPECT_EQ(xorshift64star_next(x), 5180492295206395165ULL);
  // Starting from x = 1, the shift by 12 leaves 1, the shift by 25 gives 1 + 2^25 = 33554433, and
  // the shift by 27 adds nothing. The state is that value, and the output is it times the
  // multiplier.
  EXPECT_EQ(x, 33554433u);
}

}  // namespace
}  // namespace zq::tools
