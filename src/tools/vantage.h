// `zq vantage`: probe rounds over every live exit of a catalog file, each round a child
// `zq probe --hold`, at most four at a time. Regular rounds fold into one verdict per target and
// six-hour window, written as "sweep-<stamp>.jsonl" in --out; new tickets are counted per UTC day
// in "<out>/.budget"; every verdict is queued for the map API (vantage_map.h).
//
// I/O contract: vantage_loop is one tick at the second it is given; it never reads a clock and
// starts children only through the state's launcher, so a test drives the schedule with its own
// times and stand-in children. A tick touches files only for finished children (the hold file's
// time, ".budget"), at a minute boundary (the catalog file, the map calls, which block up to 15 s
// each) and at a window boundary (the sweep file, pruning). Messages go to the state's error
// stream as "zq: vantage: ..." lines; nothing here ends the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <tuple>
#include <vector>

#include "cli/child_process.h"
#include "cli/command_line.h"
#include "tools/vantage_map.h"

namespace zq::tools {

inline constexpr int64_t kWindowSecs = 21'600;
inline constexpr int64_t kChildLimitSecs = 90;
inline constexpr int64_t kHoldMaxAgeSecs = 41'400;
inline constexpr int64_t kNotOfferedSecs = 21'600;
inline constexpr int64_t kNoMintAfterBlockSecs = 21'600;
inline constexpr int64_t kReprobeSecs = 100;
inline constexpr int64_t kNodeSpacingSecs = 20;
inline constexpr int64_t kMintSpacingSecs = 3'600;
inline constexpr size_t kSlots = 4;

struct VantageTarget {
  std::string node;
  std::string road;  // "udp" or "tcp"
  uint64_t id = 0;
  int64_t next_due = 0;
  int64_t last_start = 0;
  int64_t last_mint = 0;
  int64_t no_mint_until = 0;
  std::optional<std::string> last_verdict;
  std::deque<int64_t> suspect_times;
  bool running = false;
  bool suspect_pending = false;
  bool minted = false;
  uint8_t reprobes = 0;
};

// A started probe child as the loop sees it.
class ProbeProcess {
 public:
  virtual ~ProbeProcess() = default;
  // None while it runs; how it ended once it has (it is reaped then).
  virtual std::optional<cli::ExitStatus> poll() = 0;
  // Kills and reaps it.
  virtual cli::ExitStatus kill() = 0;
  // Its whole standard output, read once it has ended.
  virtual std::string output() = 0;
  // Its standard-error summary, waiting at most `wait`; none when nothing arrived.
  virtual std::optional<std::string> summary(std::chrono::milliseconds wait) = 0;
};
// Starts `program` (a path, or a name looked up in the children's fixed PATH) with `args`.
using ProbeLauncher = std::function<tl::expected<std::unique_ptr<ProbeProcess>, std::string>(
    const std::string& program, const std::vector<std::string>& args)>;
// The real children: the clean start of cli::start_piped in the vantage's own process group,
// and a reader thread for the standard-error summary.
tl::expected<std::unique_ptr<ProbeProcess>, std::string> launch_probe_process(
    const std::string& program, const std::vector<std::string>& args);

struct ProbeChild {
  std::unique_ptr<ProbeProcess> process;
  uint64_t target_id = 0;
  std::string node;
  std::string road;
  bool special = false;  // a re-probe or a suspect round
  int64_t started = 0;
  std::optional<int64_t> hold_mtime_ns;
  size_t slot = 0;
  bool may_mint = false;
};

// One fold entry of a window, per (node, road, family).
struct FoldEntry {
  uint32_t works = 0;
  uint32_t fails = 0;
  std::string last_works;
  std::string last_fail;
};
using FoldKey = std::tuple<std::string, std::string, uint8_t>;

struct VantageState {
  cli::VantageCommand options;
  std::string program;  // the running executable, which the children run
  ProbeLauncher launch = launch_probe_process;
  std::FILE* err = stderr;
  // Test seam for the 200 ms wait for a child's standard-error summary.
  std::chrono::milliseconds summary_wait{200};

  uint64_t rng = 1;
  std::vector<VantageTarget> targets;
  uint64_t next_id = 1;
  std::optional<int64_t> catalog_mtime_ns;
  std::vector<ProbeChild> children;
  std::optional<int64_t> last_minute;
  int64_t window = 0;
  std::map<FoldKey, FoldEntry> fold;
  uint64_t budget_day = 0;
  uint32_t budget_count = 0;
  uint32_t rounds_without_verdict = 0;
  std::deque<ReportItem> reports;
  std::unique_ptr<MapClient> map;
};

// ---- the pure readers and writers (each refuses rather than guesses) ----

// The target node ids of a catalog file's text: "locations"[*]."nodes"[*] with role "exit",
// status "live" and an id of ASCII letters, digits and "-"; sorted, duplicates removed. Errors:
// "--catalog is not JSON", "--catalog lists no live exit (the public view has no nodes[]; see
// vantage-seed-catalog.sh)".
tl::expected<std::vector<std::string>, std::string> catalog_nodes(std::string_view text);

// Today's count from ".budget" text: the first two whole-number words are the day and the count;
// another day counts 0, a count of 2^32 or more 4294967295.
uint32_t budget_count_of(std::string_view text, uint64_t today);

// "YYYYMMDDTHHMMSSZ" of a Unix second (UTC).
std::string sweep_stamp(int64_t unix_secs);
// The time of a "sweep-<stamp>.jsonl" name; none for any other name.
std::optional<int64_t> sweep_file_time(std::string_view name);

// A shadow line of a child's output, re-rendered; none when the output has no line whose first
// word is "shadow" or the last such line does not parse.
std::optional<std::string> shadow_of_output(std::string_view output);

struct ChildVerdict {
  std::string line;  // the verdict line, trimmed
  std::string word;
  uint8_t kib_bucket = 0;
};
// The verdict of a child of (node, road) that exited 0: its output's last line when it is JSON
// with "schema" 1, this node and road, and a string "verdict".
std::optional<ChildVerdict> verdict_of_output(std::string_view output, std::string_view node,
                                              std::string_view road);

// The standard-error summary of a first non-blank line: its plain words, at most 16.
std::string stderr_summary(std::string_view line);

// ---- the loop ----

// Reads --catalog when its modification time changed since the last read and updates the target
// list: dropped targets go with their state, new ones get the next id and a first round within
// 900 s of `now`, kept ones keep everything. Errors: "--catalog: {}" and catalog_nodes's.
tl::expected<void, std::string> read_vantage_catalog(VantageState& state, int64_t now);

// One tick at wall-clock second `now`: finished children, the minute tick, the window change,
// then the launch of due targets.
void vantage_loop(VantageState& state, int64_t now);

// The whole command: start-up, then one tick a second until the process is killed. An error
// means it could not start (the dispatcher prints "zq: vantage: {}").
tl::expected<void, std::string> run_vantage(const cli::VantageCommand& options);

}  // namespace zq::tools
