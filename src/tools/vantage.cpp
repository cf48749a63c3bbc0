// The vantage's tick: finished children, the minute tick, the window change, the launch.
#include "tools/vantage.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <utility>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/file_read.h"
#include "base/file_write.h"
#include "base/os_error.h"
#include "base/xorshift.h"

namespace zq::tools {

namespace {

// A regular round lands 720 to 1080 s after the last one (720 plus 0..360); a new target's first
// round falls within 0..899 s.
constexpr int64_t kRegularSpacingSecs = 720;
constexpr uint64_t kRegularJitter = 361;
constexpr uint64_t kFirstRoundJitter = 900;
// A target takes at most four suspect rounds in any hour, and only when its next round is more
// than 100 s away.
constexpr size_t kSuspectsPerHour = 4;
constexpr int64_t kSuspectLeadSecs = 100;

void say(const VantageState& s, std::string_view text) {
  std::fputs(fmt::format("zq: vantage: {}\n", text).c_str(), s.err);
  std::fflush(s.err);
}

int64_t random_below(VantageState& s, uint64_t n) {
  return static_cast<int64_t>(xorshift64star_next(s.rng) % n);
}

std::optional<int64_t> mtime_ns(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

std::string hold_path(const VantageState& s, std::string_view node) {
  return fmt::format("{}/{}.json", s.options.hold, node);
}

// A stored count from another day counts as 0, so the budget resets at the day boundary without
// rewriting the file.
uint32_t count_today(const VantageState& s, int64_t now) {
  return s.budget_day == static_cast<uint64_t>(now / kDaySeconds) ? s.budget_count : 0;
}

VantageTarget* target_by_id(VantageState& s, uint64_t id) {
  for (VantageTarget& t : s.targets)
    if (t.id == id) return &t;
  return nullptr;
}

enum class VantageOutcome { Verdict, NotOffered, NoVerdict };

// Sets the next round from the outcome and always clears running and minted. A verdict other than
// "works", or one that differs from the last, arms two re-probes 100 s apart. Example: works, then
// blocked: reprobes 2, due in 100 s; the next verdict makes it 1, due in 100 s; the next makes it
// 0, with regular spacing.
void reschedule(VantageState& s, VantageTarget& t, VantageOutcome outcome, std::string_view word,
                int64_t now) {
  switch (outcome) {
    case VantageOutcome::NotOffered:
      t.reprobes = 0;
      t.next_due = now + kNotOfferedSecs;
      break;
    case VantageOutcome::NoVerdict:
      t.next_due = now + kRegularSpacingSecs + random_below(s, kRegularJitter);
      break;
    case VantageOutcome::Verdict: {
      const bool changed = t.last_verdict && *t.last_verdict != word;
      if (t.reprobes > 0)
        --t.reprobes;
      else if (changed || word != "works")
        t.reprobes = 2;
      t.last_verdict = std::string(word);
      t.next_due = t.reprobes > 0 ? now + kReprobeSecs
                                  : now + kRegularSpacingSecs + random_below(s, kRegularJitter);
      if (word == "works") t.no_mint_until = 0;
      // A blocked handshake right after a mint stops minting on every road of that node for 21600
      // s; a later "works" clears only its own target's wait.
      if (t.minted && word == "blocked_handshake") {
        for (VantageTarget& other : s.targets)
          if (other.node == t.node) other.no_mint_until = now + kNoMintAfterBlockSecs;
      }
      break;
    }
  }
  t.running = false;
  t.minted = false;
}

void count_ticket(VantageState& s, int64_t now) {
  const uint64_t today = static_cast<uint64_t>(now / kDaySeconds);
  if (s.budget_day != today) {
    s.budget_day = today;
    s.budget_count = 1;
  } else if (s.budget_count < UINT32_MAX) {
    ++s.budget_count;
  }
  const std::string text = fmt::format("{} {}\n", s.budget_day, s.budget_count);
  // A lost write only undercounts until the next ticket rewrites the file.
  (void)write_state_file(s.options.out + "/.budget",
                         std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

void warn_without_verdict(VantageState& s, ProbeProcess& process) {
  const uint32_t n = s.rounds_without_verdict;
  // Warns at the 20th round in a row without a verdict and then every 200 rounds (20, 220, 420,
  // ...); the summary wait can hold up the tick.
  if (n < 20 || (n - 20) % 200 != 0) return;
  const auto summary = process.summary(s.summary_wait);
  say(s, fmt::format("WARN {} probe rounds in a row ended without a verdict; first line of the "
                     "last child's stderr, plain words only: {}",
                     n, summary && !summary->empty() ? *summary : std::string("none")));
}

// The tick's first work, for one child that has ended (or was killed: `status` none).
void finish_child(VantageState& s, ProbeChild& child, std::optional<cli::ExitStatus> status,
                  int64_t now) {
  // A killed child (status none) has its output ignored, so it can give no verdict; output that is
  // not valid UTF-8 is dropped whole.
  std::string output = status ? child.process->output() : std::string();
  if (!is_valid_utf8(output)) output.clear();
  if (auto shadow = shadow_of_output(output)) say(s, *shadow);

  VantageTarget* t = target_by_id(s, child.target_id);
  // The ticket is counted when the hold file's time differs from the time taken at launch,
  // including a file that now exists where none did, and even when the target is gone.
  const auto held_now = mtime_ns(hold_path(s, child.node));
  if (held_now && held_now != child.hold_mtime_ns) {
    count_ticket(s, now);
    if (t) {
      t->last_mint = now;
      t->minted = true;
    }
  }

  VantageOutcome outcome = VantageOutcome::NoVerdict;
  std::string word;
  // Only exit 0 with a verdict line gives a verdict, and exit 3 means not offered; anything else,
  // a signal included, is a round without a verdict.
  if (status && !status->signaled && status->value == 0) {
    if (auto v = verdict_of_output(output, child.node, child.road)) {
      outcome = VantageOutcome::Verdict;
      word = v->word;
      // Special rounds are reported but kept out of the window's fold; the family key is 4 because
      // probe_args always passes --family 4.
      if (!child.special) {
        FoldEntry& e = s.fold[{child.node, child.road, 4}];
        if (v->word == "works") {
          ++e.works;
          e.last_works = v->line;
        } else {
          ++e.fails;
          e.last_fail = v->line;
        }
      }
      s.reports.push_back(ReportItem{child.node, child.road, v->word, v->kib_bucket});
      bound_report_queue(s.reports);
      s.rounds_without_verdict = 0;
    }
  } else if (status && !status->signaled && status->value == 3) {
    outcome = VantageOutcome::NotOffered;
    s.rounds_without_verdict = 0;
  }
  if (outcome == VantageOutcome::NoVerdict) {
    if (s.rounds_without_verdict < UINT32_MAX) ++s.rounds_without_verdict;
    warn_without_verdict(s, *child.process);
  }
  if (t) reschedule(s, *t, outcome, word, now);
}

void finished_children(VantageState& s, int64_t now) {
  // The index advances only past a child left running; after an erase, the same index holds the
  // next child.
  for (size_t i = 0; i < s.children.size();) {
    ProbeChild& child = s.children[i];
    std::optional<cli::ExitStatus> status = child.process->poll();
    if (!status) {
      // A child running 90 s or more is killed; its status stays none, so it ends as a killed
      // round.
      if (now - child.started < kChildLimitSecs) {
        ++i;
        continue;
      }
      child.process->kill();
    }
    // Moved out before the erase, which would invalidate `child`; the freed slot is then open to
    // this tick's launch.
    ProbeChild done = std::move(child);
    s.children.erase(s.children.begin() + static_cast<std::ptrdiff_t>(i));
    finish_child(s, done, status, now);
  }
}

void mark_suspects(VantageState& s, const std::vector<std::string>& nodes, int64_t now) {
  for (VantageTarget& t : s.targets) {
    if (t.running || std::find(nodes.begin(), nodes.end(), t.node) == nodes.end()) continue;
    while (!t.suspect_times.empty() && t.suspect_times.front() <= now - 3600)
      t.suspect_times.pop_front();
    if (t.suspect_times.size() >= kSuspectsPerHour) continue;
    // A target already due within 100 s is left as it is. Otherwise it becomes due now, but no
    // sooner than 20 s after its last start, and the pending flag makes the round special.
    if (now + kSuspectLeadSecs >= t.next_due) continue;
    t.suspect_times.push_back(now);
    t.next_due = std::max(now, t.last_start + kNodeSpacingSecs);
    t.suspect_pending = true;
  }
}

void minute_tick(VantageState& s, int64_t now) {
  const int64_t minute = now / 60;
  if (s.last_minute == minute) return;
  s.last_minute = minute;
  if (auto r = read_vantage_catalog(s, now); !r)
    say(s, fmt::format("{}; keeping the targets it had", r.error()));
  // Without a map client, the catalog is still reread, but no suspects are polled and no reports
  // are posted.
  if (!s.map) return;
  if (auto suspects = poll_suspects(*s.map, minute); suspects)
    mark_suspects(s, *suspects, now);
  else
    say(s, suspects.error());
  if (auto posted = post_reports(*s.map, minute, s.reports); !posted) say(s, posted.error());
}

void write_sweep(VantageState& s, int64_t window, const std::string& lines) {
  const std::string stamp = sweep_stamp(window * kWindowSecs);
  const std::string path = fmt::format("{}/sweep-{}.jsonl", s.options.out, stamp);
  struct stat st {};
  // An existing sweep is never overwritten, and an lstat failure other than ENOENT skips the write
  // without a message.
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return;
  ExclusiveWrite how;
  how.mode = 0644;
  how.temporary = fmt::format("{}/sweep-{}.part", s.options.out, stamp);
  auto written = write_file_exclusive(
      path, std::span(reinterpret_cast<const uint8_t*>(lines.data()), lines.size()), how);
  if (!written) say(s, fmt::format("writing {}: {}", how.temporary, written.error()));
}

void prune_sweeps(const VantageState& s, int64_t now) {
  DIR* dir = ::opendir(s.options.out.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> old;
  // Names are collected first and unlinked after closedir, so the directory does not change while
  // it is read; entries that are not sweep names stay.
  while (const dirent* e = ::readdir(dir)) {
    const auto t = sweep_file_time(e->d_name);
    if (t && *t + static_cast<int64_t>(s.options.keep_days) * kDaySeconds < now)
      old.emplace_back(e->d_name);
  }
  ::closedir(dir);
  for (const std::string& name : old) ::unlink(fmt::format("{}/{}", s.options.out, name).c_str());
}

void window_change(VantageState& s, int64_t now) {
  const int64_t window = now / kWindowSecs;
  // The first tick always gets here, since window starts at 0; an empty fold writes nothing, but
  // pruning still runs.
  if (window == s.window) return;
  const int64_t old_window = s.window;
  std::map<FoldKey, FoldEntry> fold = std::exchange(s.fold, {});
  s.window = window;
  std::string lines;
  for (const auto& [key, e] : fold) {
    // Each key writes the last line of its majority, and a tie goes to the failure: 2 works and 2
    // fails write last_fail.
    lines += e.works > e.fails ? e.last_works : e.last_fail;
    lines += '\n';
  }
  if (!fold.empty()) write_sweep(s, old_window, lines);
  prune_sweeps(s, now);
}

// The slot gives each concurrent child its own interface and route metric; slot 2, for example,
// gets zqprobe2 and metric 202.
std::vector<std::string> probe_args(const VantageState& s, const VantageTarget& t, size_t slot,
                                    bool no_remint, bool special) {
  const cli::VantageCommand& o = s.options;
  std::vector<std::string> args = {"probe",
                                   "--node",
                                   t.node,
                                   "--road",
                                   t.road,
                                   "--family",
                                   "4",
                                   "--bytes",
                                   std::to_string(o.bytes),
                                   "--url",
                                   o.url,
                                   "--identity",
                                   o.identity,
                                   "--hold",
                                   o.hold,
                                   "--iface",
                                   fmt::format("zqprobe{}", slot),
                                   "--route-metric",
                                   std::to_string(200 + slot)};
  if (no_remint) args.emplace_back("--no-remint");
  if (special) args.emplace_back("--no-rebind");
  return args;
}

// The launch for one candidate; false when it stays due (its node is busy).
bool launch_one(VantageState& s, VantageTarget& t, int64_t now) {
  // Any target of the same node (both roads, t included) that is running or was started under 20 s
  // ago keeps t due without a launch.
  for (const VantageTarget& other : s.targets)
    if (other.node == t.node &&
        (other.running || (other.last_start > 0 && now - other.last_start < kNodeSpacingSecs)))
      return false;
  t.running = true;
  t.last_start = now;
  const bool special = t.reprobes > 0 || t.suspect_pending;
  t.suspect_pending = false;

  const std::string held = hold_path(s, t.node);
  std::optional<int64_t> held_ns = mtime_ns(held);
  // A hold file 41400 s old or older is removed, so the child has no held ticket to reuse.
  if (held_ns && now - *held_ns / 1'000'000'000 >= kHoldMaxAgeSecs) {
    ::unlink(held.c_str());
    held_ns.reset();
  }
  // The tickets left today, less the children already allowed to mint. Example: cap 10, 8 counted
  // and 2 minting children in flight leaves 2, which is not more than 2, so no ticket is left.
  const int64_t left =
      std::max<int64_t>(0, static_cast<int64_t>(s.options.ticket_cap) - count_today(s, now));
  const int64_t in_flight = std::count_if(s.children.begin(), s.children.end(),
                                          [](const ProbeChild& c) { return c.may_mint; });
  const bool ticket_left = left > in_flight;
  // With no hold file and no ticket left, the round is put off by the regular spacing instead of
  // staying due.
  if (!held_ns && !ticket_left) {
    reschedule(s, t, VantageOutcome::NoVerdict, {}, now);
    return true;
  }
  // Without a hold file, a ticket is necessarily left at this point; with one, minting needs a
  // ticket left, a round that is not special, an hour since the last mint, and no_mint_until
  // passed.
  const bool may_mint =
      !held_ns ||
      (ticket_left && !special && now - t.last_mint >= kMintSpacingSecs && now >= t.no_mint_until);
  size_t slot = 0;
  while (std::any_of(s.children.begin(), s.children.end(),
                     [&](const ProbeChild& c) { return c.slot == slot; }))
    ++slot;
  std::vector<std::string> args = probe_args(s, t, slot, !held_ns || !may_mint, special);
  std::string program = s.program;
  if (s.options.netns) {
    args.insert(args.begin(), {"netns", "exec", *s.options.netns, s.program});
    program = "ip";
  }
  auto started = s.launch(program, args);
  if (!started) {
    say(s, fmt::format("starting a probe: {}", started.error()));
    reschedule(s, t, VantageOutcome::NoVerdict, {}, now);
    return true;
  }
  s.children.push_back(
      ProbeChild{std::move(*started), t.id, t.node, t.road, special, now, held_ns, slot, may_mint});
  return true;
}

void launch_due(VantageState& s, int64_t now) {
  std::vector<size_t> due;
  for (size_t i = 0; i < s.targets.size(); ++i)
    if (s.targets[i].next_due <= now && !s.targets[i].running) due.push_back(i);
  // The earliest due go first; the sort is stable, so ties keep the order of the target list. A
  // target whose node is busy stays due for the next tick.
  std::stable_sort(due.begin(), due.end(), [&](size_t a, size_t b) {
    return s.targets[a].next_due < s.targets[b].next_due;
  });
  for (size_t i : due) {
    if (s.children.size() >= kSlots) return;
    launch_one(s, s.targets[i], now);
  }
}

}  // namespace

tl::expected<void, std::string> read_vantage_catalog(VantageState& s, int64_t now) {
  const std::string& path = s.options.catalog;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return tl::make_unexpected(fmt::format("--catalog: {}", os_error_text(errno)));
  const int64_t mtime =
      static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  if (s.catalog_mtime_ns == mtime) return {};
  auto text = read_file_if_exists(path);
  if (!text) return tl::make_unexpected(fmt::format("--catalog: {}", text.error()));
  // A file that is gone between the stat and the read is reported as ENOENT; after any read error
  // the time stays unrecorded, so the next minute tries again.
  if (!*text) return tl::make_unexpected(fmt::format("--catalog: {}", os_error_text(ENOENT)));
  // A file that reads but says nothing usable is reported once, not every minute until it
  // changes.
  s.catalog_mtime_ns = mtime;
  auto nodes = catalog_nodes(**text);
  if (!nodes) return tl::make_unexpected(nodes.error());
  // The new list follows the catalog's order, udp then tcp for each node; targets no longer listed
  // are dropped even while running, and their children later find no target.
  std::vector<VantageTarget> next;
  for (const std::string& node : *nodes) {
    for (const char* road : {"udp", "tcp"}) {
      auto kept = std::find_if(s.targets.begin(), s.targets.end(), [&](const VantageTarget& t) {
        return t.node == node && t.road == road;
      });
      if (kept != s.targets.end()) {
        next.push_back(std::move(*kept));
        continue;
      }
      VantageTarget t;
      t.node = node;
      t.road = road;
      t.id = s.next_id++;
      t.next_due = now + random_below(s, kFirstRoundJitter);
      next.push_back(std::move(t));
    }
  }
  s.targets = std::move(next);
  return {};
}

void vantage_loop(VantageState& s, int64_t now) {
  // Finished children go first, so their slots and schedules count in this tick's launch and their
  // verdicts reach the fold before a window change writes it; suspects pulled forward at the
  // minute tick launch in the same tick.
  finished_children(s, now);
  minute_tick(s, now);
  window_change(s, now);
  launch_due(s, now);
}

}  // namespace zq::tools
