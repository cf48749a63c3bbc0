// The agent's main loop turn by turn: a wall clock the test sets, a scripted service behind the
// signed calls, standard output captured, and the contract and status record read back after each
// turn. Nothing waits: the turn's closing wait is not called (the stop watch's own tests end a
// real wait, and only through its wake).
#include "agent/main_loop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "agent/memory_file.h"
#include "agent/state_files.h"
#include "agent/status_object.h"
#include "agent/stop_watch.h"
#include "agent/test_now.h"
#include "base/file_read.h"
#include "files_util.h"
#include "session/capture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zq::agent {
namespace {

using Answer = tl::expected<service::ApiResponse, service::ReasonCode>;

// Wraps a status and body as a successful exchange: any HTTP status, 401 or 503 included, travels
// inside the response, and only a transport failure takes the error side.
Answer http(uint16_t status, std::string body) {
  service::ApiResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}
// A failure with no HTTP status at all; the loop records it in last_error as "cp.unreachable", as
// the pairing expiry turn shows.
Answer unreachable() { return tl::unexpected(service::ReasonCode::CpUnreachable); }

// The service: per path a queue of answers (the last one repeats), every request recorded.
class ScriptedService final : public service::ServiceTransport {
 public:
  // One queue per request path. The last answer is never popped, so a queue [A, B] answers A, B,
  // B, B and so on.
  std::map<std::string, std::deque<Answer>> answers;
  // Every exchange in call order, whatever the answer; count and bodies scan this list.
  std::vector<std::pair<std::string, std::string>> calls;  // path, body
  // Deadlines are kept in whole seconds: dividing by 1000 truncates, so a deadline of
  // 1'800'000'020'500 ms is stored as 1'800'000'020.
  std::vector<std::pair<std::string, int64_t>> deadlines;  // path, deadline in Unix seconds

  // Replaces the path's whole queue and drops any answers not yet given, so a later set switches
  // the service's answer from the next call on.
  void set(const std::string& path, std::vector<Answer> list) {
    answers[path] = std::deque<Answer>(list.begin(), list.end());
  }
  // Records the call before answering, so calls answered with an error are counted too;
  // deadline_ms is in milliseconds.
  tl::expected<service::ApiResponse, service::ReasonCode> exchange(const service::ApiRequest& r,
                                                                   int64_t deadline_ms) override {
    calls.emplace_back(r.path, r.body);
    deadlines.emplace_back(r.path, deadline_ms / 1000);
    auto it = answers.find(r.path);
    // A path with no queue, or an emptied one, gets 200 "{}"; this is what the catalog and signout
    // paths answer when a case sets nothing for them.
    if (it == answers.end() || it->second.empty()) return http(200, "{}");
    Answer a = it->second.front();
    // Keeps the last element in place so it repeats for every later call.
    if (it->second.size() > 1) it->second.pop_front();
    return a;
  }
  // Adds the bool from the comparison, so n is the number of calls whose path matches exactly.
  size_t count(std::string_view path) const {
    size_t n = 0;
    for (const auto& c : calls) n += c.first == path;
    return n;
  }
  // The turn times of the calls to `path`: every call's deadline is its turn's time + 20 s.
  std::vector<int64_t> times_of(std::string_view path) const {
    std::vector<int64_t> out;
    for (const auto& [p, d] : deadlines)
      if (p == path) out.push_back(d - 20);
    return out;
  }
  // Bodies in call order; the cases read back() for the body of the latest call.
  std::vector<std::string> bodies(std::string_view path) const {
    std::vector<std::string> out;
    for (const auto& c : calls)
      if (c.first == path) out.push_back(c.second);
    return out;
  }
};

// The start of every case's clock, in Unix seconds; all turn times, expiries and pause ends are
// written as offsets from it.
constexpr int64_t kT0 = 1'800'000'000;

// The doubled braces are fmt escapes for literal braces. `extra` is spliced in raw after the
// account object, so it must start with a comma: `,"carrier":{}` gives
// {"tier":"free","account":{...},"carrier":{}}.
std::string me_json(bool linked, std::string extra = "") {
  return fmt::format(R"({{"tier":"free","account":{{"linked":{},"account_id_last4":"1a2b"}}{}}})",
                     linked ? "true" : "false", extra);
}
// Built through the JSON type rather than formatted text, so a code holding control characters is
// escaped correctly in the body.
std::string pair_json(std::string_view code, int64_t expires_at, bool permanent) {
  json::Json j = json::Json::object();
  j["code"] = std::string(code);
  j["expires_at"] = expires_at;
  j["permanent"] = permanent;
  return j.dump();
}

// Defaults: a contract, automatic pairing, no capture, no pinned location and an empty page URL,
// which leaves the page line out of the instructions.
struct BedOptions {
  bool contract = true;
  cli::PairMode pair = cli::PairMode::Auto;
  bool capture = false;
  std::optional<std::string> location;
  std::string page_url;
  // The loop's own world step over the real engine, with these executor facilities.
  std::function<void(ExecSeams&)> exec_seams;
};

// Default options with one member set through a pointer to member; for example,
// with(&BedOptions::pair, cli::PairMode::OnDemand) changes only the pairing mode.
template <typename T, typename V>
BedOptions with(T BedOptions::*member, V value) {
  BedOptions o;
  o.*member = value;
  return o;
}

// Builds a MainLoop over a fresh temporary state directory. Every outside effect (printing,
// catalog fetch, world tick, session socket, device stop) is swapped for a seam that records into
// the public fields below.
class LoopBed {
 public:
  // The data members are initialised, in declaration order, before this body runs. io comes before
  // start because start is built from it.
  explicit LoopBed(BedOptions o = {}) {
    start.options.state = dir.path();
    // The run directory is given both to the options and to UpStart, and is created here because
    // the status file and the capture file are written into it.
    start.options.run_dir = dir.sub("run");
    start.options.pair = o.pair;
    start.options.location = o.location;
    start.run_dir = dir.sub("run");
    ::mkdir(start.run_dir.c_str(), 0700);
    // A fixed seed, so the device key is the same in every bed and every run.
    std::array<uint8_t, 32> seed{};
    seed[0] = 7;
    start.key = std::make_shared<const service::DeviceKey>(service::device_key_from_secret(seed));
    start.status->facts.page_url = o.page_url;
    // The location rows the phone-choice cases check against: fra is free and live, nyc needs
    // premium, and old is not live.
    start.status->facts.rows = {{"fra", "Frankfurt", "DE", "free", true},
                                {"nyc", "New York", "US", "premium", true},
                                {"old", "Oldtown", "XX", "free", false}};
    // The carrier memory file lives in the state directory; the world holds the claimed handle,
    // while start.memory keeps the generation and wiped flags the wipe cases read.
    start.memory = new_memory_file(dir.file(kCarrierMemoryFile));
    start.world.memory = claim_memory_file(start.memory);
    service::Catalog catalog;
    // generated_at 100 is the floor that each refresh passes to fetch_catalog, and catalog_time
    // kT0 puts the first refresh at kT0 + 3600.
    catalog.generated_at = 100;
    start.world.catalog = catalog;
    start.world.catalog_time = kT0;
    start.world.executor.emplace(new_executor_slot(RouterSettings{}, o.capture, io));
    // Only with a contract do the contract(), pairing and control-request cases work, since
    // contract() dereferences start.contract.
    if (o.contract) {
      auto c = std::make_shared<Contract>();
      c->status_path = dir.sub("run") + "/status.json";
      c->state_dir = dir.path();
      c->status = start.status;
      c->pair_on_demand = o.pair == cli::PairMode::OnDemand;
      start.contract = c;
    }
    LoopSeams seams;
    // Everything the loop prints goes into `out`, with the "Quorvelle: " prefix the pairing case
    // expects.
    seams.print = [this](std::string_view text) { out += text; };
    // Records each refresh's floor and answers with whatever fetch_answer holds at that moment, so
    // a case can change the answer between turns.
    seams.fetch_catalog = [this](std::optional<int64_t> floor) {
      floors.push_back(floor);
      return fetch_answer;
    };
    seams.accept_catalog = [this](const FetchedCatalog&) { ++accepted; };
    // cp_failed records, per turn, whether the loop reported a failed service call. Without a
    // world_step from the case, the tick reports NotRun.
    seams.world_tick = [this](bool cp_failed) {
      world_ticks.push_back(cp_failed);
      return world_step ? world_step() : WorldStep::NotRun;
    };
    // With executor seams the loop runs its own world step over the real engine, so the world_tick
    // seam is cleared and world_ticks stays empty.
    if (o.exec_seams) {
      seams.world_tick = nullptr;
      seams.world_step = true;
      seams.exec_seams = o.exec_seams;
      seams.socket_dir = dir.sub("sock");
      start.options.iface = "mlw0";
    }
    // A fixed show text, which a failing turn still copies into the status record.
    seams.show_text = [] { return std::string("interface: quor0\n"); };
    // Bounds the wait for the identity_replace reply's delivery; with nobody confirming,
    // finish_exit gives up after this long.
    seams.delivery_limit = std::chrono::milliseconds(50);
    // 0 means the device never stops; otherwise it counts as stopped from the turn whose clock
    // reaches device_stops_at.
    seams.device_stopped = [this] { return device_stops_at != 0 && now >= device_stops_at; };
    seams.open_session_socket = [this] { socket_opens.push_back(now); };
    seams.close_session_socket = [this] { ++socket_closes; };
    // Built last, so every member the seams capture through `this` already exists.
    loop = std::make_unique<MainLoop>(start, std::move(seams));
  }

  // Sets the clock before the turn, so every clock read inside the turn sees t.
  MainLoop::TurnEnd turn_at(int64_t t) {
    now = t;
    return loop->turn();
  }
  // Turns every second from `from` to `to` inclusive.
  void turns(int64_t from, int64_t to) {
    // Inclusive at both ends. These turns do not fill `timed`; TimedBed hides this method (it is
    // not virtual) so that its own turns do.
    for (int64_t t = from; t <= to; ++t) turn_at(t);
  }
  // Reads `timed`, so it only sees calls made through TimedBed::turn.
  std::vector<int64_t> me_times() const { return call_times(kMePath); }
  // The turn times of the /v1/me calls of a run(), which TimedBed::turn does not see.
  std::vector<int64_t> me_times_of_run() const { return service.times_of(kMePath); }
  std::vector<int64_t> call_times(std::string_view path) const {
    std::vector<int64_t> out;
    for (const auto& [p, t] : timed)
      if (p == path) out.push_back(t);
    return out;
  }
  // Copies the facts under the status mutex, the same lock the loop takes when it publishes.
  StatusFacts status() {
    std::lock_guard<std::mutex> lock(start.status->mu);
    return start.status->facts;
  }
  ContractState& contract() { return start.contract->state; }

  // A fresh directory per bed, which keeps state files from leaking between cases.
  test_support::TempDir dir{"zq-loop"};
  // The one clock of the loop's world; turn_at sets it, and waits and sleeps move it forward.
  int64_t now = kT0;
  // Each random draw returns the next number, 1001 first, so values come out the same in every
  // run.
  uint64_t random_counter = 1000;
  // Random bytes come out as 1, 2, 3 and so on; the cast wraps 256 back to 0.
  uint32_t fill_counter = 0;
  // The loop's world: its clocks read `now`, and each wait and sleep, the pacing's included,
  // moves it to where the wait ends.
  const AgentIo io = [this] {
    AgentIo w = test::stepped_agent_io(now, [this] { return ++random_counter; });
    w.fill = [this](std::span<uint8_t> b) {
      for (auto& x : b) x = static_cast<uint8_t>(++fill_counter);
      return true;
    };
    w.state_dir = dir.path();
    // The loop's signed calls reach the scripted service through this pointer; only the address is
    // taken here.
    w.transport = &service;
    return w;
  }();
  // Must follow io in declaration order, since it is initialised from io.
  UpStart start{io};
  ScriptedService service;
  std::string out;
  std::vector<bool> world_ticks;
  std::function<WorldStep()> world_step;  // what the world step does, when a test gives one
  // One entry for each fetch_catalog call, so its size counts the refreshes.
  std::vector<std::optional<int64_t>> floors;
  // An engaged result holding an empty optional: the fetch worked and found nothing newer.
  CatalogFetch fetch_answer = std::optional<FetchedCatalog>();
  int accepted = 0;
  std::vector<int64_t> socket_opens;
  int socket_closes = 0;
  int64_t device_stops_at = 0;
  // Pairs of path and turn time, filled only by TimedBed::turn.
  std::vector<std::pair<std::string, int64_t>> timed;
  std::unique_ptr<MainLoop> loop;
};

// Records when each call was made, beside the scripted answers.
class TimedBed : public LoopBed {
 public:
  explicit TimedBed(BedOptions o = {}) : LoopBed(o) {}
  // Calls appended after `before` were made during this turn, so each is stamped with t.
  void turn(int64_t t) {
    const size_t before = service.calls.size();
    turn_at(t);
    for (size_t i = before; i < service.calls.size(); ++i)
      timed.emplace_back(service.calls[i].first, t);
  }
  // Hides LoopBed::turns so each second goes through turn() and gets stamped.
  void turns(int64_t from, int64_t to) {
    for (int64_t t = from; t <= to; ++t) turn(t);
  }
};

// Inclusive of `to` when the step lands on it: every(kT0, kT0 + 30, 5) gives 7 times, kT0 through
// kT0 + 30.
std::vector<int64_t> every(int64_t from, int64_t to, int64_t step) {
  std::vector<int64_t> out;
  for (int64_t t = from; t <= to; t += step) out.push_back(t);
  return out;
}

std::string file_text(const std::string& path) {
  auto r = read_file_if_exists(path);
  return r && *r ? **r : std::string("<none>");
}

// The four cases cover each mix of page line and removable text. The page line goes right after
// the head, and an empty URL leaves it out.
TEST(LinkInstructions, TextByteForByte) {
  const std::string head = "This router is not linked to a Quorvelle account.\n";
  const std::string body =
      "To link: open the Quorvelle app, go to\n"
      "  Account > Add a device with a code, and enter this code:\n"
      "CODE 7K2Q-9XPA\n"
      "This code expires in 14 minutes. A new one is printed after that.\n"
      "No account yet? Create one in the app first.\n";
  const std::string page = "Or open http://192.168.88.2/ from any device on this network.\n";
  const std::string removable =
      "You can remove this router from your account later, in the Quorvelle app.\n"
      "Still, do not link a router you do not own or do not control.\n";
  const std::string permanent =
      "WARNING - linking is PERMANENT and one-way.\n"
      "The app cannot undo it. Only support can, and it takes 24 hours.\n"
      "Do not link a router you do not own or do not control.\n";
  struct Case {
    const char* name;
    std::string url;
    bool removable;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"removable with a page", "http://192.168.88.2/", true, head + page + body + removable},
      {"removable without a page", "", true, head + body + removable},
      {"permanent with a page", "http://192.168.88.2/", false, head + page + body + permanent},
      {"permanent without a page", "", false, head + body + permanent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(link_instructions(c.url, "7K2Q-9XPA", 14, c.removable), c.want);
  }
}

// Automatic pairing while unlinked: /v1/me every 5 s, and each new code printed and written.
TEST(MainLoop, UnlinkedAutomaticAsksEveryFiveSecondsAndPrintsEachNewCode) {
  TimedBed bed(with(&BedOptions::page_url, "http://192.168.88.2/"));
  bed.service.set(std::string(kMePath), {http(200, me_json(false))});
  // The first code, then a failure for the fetch at its expiry, then a permanent code that repeats
  // from then on.
  bed.service.set(std::string(kPairPath),
                  {http(201, pair_json("AAAA-1111", kT0 + 900, false)), unreachable(),
                   http(201, pair_json("BBBB-2222", kT0 + 2000, true))});
  // 31 turns; a call every 5 s gives the 7 times kT0, kT0 + 5, …, kT0 + 30.
  bed.turns(kT0, kT0 + 30);
  EXPECT_EQ(bed.me_times(), every(kT0, kT0 + 30, 5));
  // The minutes come from expires_at minus the turn time: (kT0 + 900) - kT0 = 900 s = 15 minutes.
  EXPECT_EQ(bed.out,
            "Quorvelle: " + std::string("This router is not linked to a Quorvelle account.\n") +
                "Quorvelle: Or open http://192.168.88.2/ from any device on this network.\n"
                "Quorvelle: To link: open the Quorvelle app, go to\n"
                "Quorvelle:   Account > Add a device with a code, and enter this code:\n"
                "Quorvelle: CODE AAAA-1111\n"
                "Quorvelle: This code expires in 15 minutes. A new one is printed after "
                "that.\n"
                "Quorvelle: No account yet? Create one in the app first.\n"
                "Quorvelle: You can remove this router from your account later, in the "
                "Quorvelle app.\n"
                "Quorvelle: Still, do not link a router you do not own or do not "
                "control.\n");
  const std::string file = bed.dir.file(std::string(kLinkInstructionsFile));
  // The file holds the same text without the per-line prefix, and is readable by its owner only.
  EXPECT_EQ(file_text(file), link_instructions("http://192.168.88.2/", "AAAA-1111", 15, true));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(bed.status().pair_code, "AAAA-1111");

  // No new code while the first one lasts; at its expiry a fetch that fails, then 60 s later
  // the next one.
  bed.out.clear();
  // The code lasts until kT0 + 900, so none of these twenty turns asks for another.
  bed.turns(kT0 + 880, kT0 + 899);
  EXPECT_EQ(bed.call_times(kPairPath), std::vector<int64_t>{kT0});
  // The fetch at expiry gets the unreachable answer: a turn error, with the world tick told the
  // service failed.
  bed.turn(kT0 + 900);
  EXPECT_EQ(bed.status().last_error, "POST /v1/device/pair: cp.unreachable");
  EXPECT_EQ(bed.world_ticks.back(), true);
  // The retry comes 60 s after the failure, at kT0 + 960, and gets the permanent code, which
  // brings the warning text.
  bed.turns(kT0 + 901, kT0 + 960);
  EXPECT_EQ(bed.call_times(kPairPath), (std::vector<int64_t>{kT0, kT0 + 900, kT0 + 960}));
  EXPECT_NE(bed.out.find("CODE BBBB-2222\n"), std::string::npos);
  EXPECT_NE(bed.out.find("WARNING - linking is PERMANENT"), std::string::npos);
  // A good answer clears the error and the failure count.
  EXPECT_FALSE(bed.status().last_error);
  EXPECT_EQ(bed.loop->timers().failures, 0u);
}

// Control bytes (the escape byte and the tab) are dropped from the printed line only; the
// printable rest stays. The instructions file and the status record keep the code exactly as
// received.
TEST(MainLoop, ACodeIsPrintedWithoutControlCharactersAndWrittenAsReceived) {
  TimedBed bed;
  const std::string code = "\x1b[2JAB\tCD";
  bed.service.set(std::string(kMePath), {http(200, me_json(false))});
  bed.service.set(std::string(kPairPath), {http(201, pair_json(code, kT0 + 600, true))});
  bed.turn(kT0);
  EXPECT_NE(bed.out.find("Quorvelle: CODE [2JABCD\n"), std::string::npos);
  EXPECT_EQ(bed.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(bed.out.find('\t'), std::string::npos);
  EXPECT_NE(file_text(bed.dir.file(std::string(kLinkInstructionsFile))).find("CODE " + code + "\n"),
            std::string::npos);
  EXPECT_EQ(bed.status().pair_code, code);
}

// The second /v1/me, at kT0 + 5, reports linked.
TEST(MainLoop, TheFirstLinkedAnswerPrintsOneLineAndRemovesTheInstructions) {
  TimedBed bed;
  bed.service.set(std::string(kMePath), {http(200, me_json(false)), http(200, me_json(true))});
  bed.service.set(std::string(kPairPath), {http(201, pair_json("AAAA-1111", kT0 + 900, true))});
  bed.turn(kT0);
  // A run-directory copy is planted as well, to show that the link removes both copies.
  const std::string state_copy = bed.dir.file(std::string(kLinkInstructionsFile));
  const std::string run_copy = bed.dir.sub("run") + "/" + std::string(kLinkInstructionsFile);
  ASSERT_TRUE(write_file_atomic(run_copy, "x"));
  ASSERT_NE(file_text(state_copy), "<none>");
  bed.out.clear();
  bed.turns(kT0 + 1, kT0 + 120);
  EXPECT_EQ(bed.out, "Quorvelle: linked to account ending 1a2b. Linking is permanent.\n");
  EXPECT_EQ(file_text(state_copy), "<none>");
  EXPECT_EQ(file_text(run_copy), "<none>");
  // Linked: /v1/me once a minute, no more codes.
  EXPECT_EQ(bed.me_times(), (std::vector<int64_t>{kT0, kT0 + 5, kT0 + 65}));
  EXPECT_EQ(bed.call_times(kPairPath), std::vector<int64_t>{kT0});
  EXPECT_TRUE(bed.status().linked);
  EXPECT_EQ(bed.status().account_last4, "1a2b");
  EXPECT_FALSE(bed.status().pair_code);
}

// Both ways the wipe can go: the file is removed, or, when removal fails, the memory is only
// marked wiped.
TEST(MainLoop, LinkedToUnlinkedWipesTheCarrierMemory) {
  for (const bool removable_file : {true, false}) {
    SCOPED_TRACE(removable_file ? "removed" : "marked wiped");
    TimedBed bed;
    const std::string book = bed.dir.file(kCarrierMemoryFile);
    if (removable_file) {
      ASSERT_TRUE(write_file_atomic(book, "#quor-memory\t1\n"));
    } else {
      // A directory with content cannot be unlinked: the wipe can only mark it.
      ASSERT_EQ(::mkdir(book.c_str(), 0700), 0);
      ASSERT_TRUE(write_file_atomic(book + "/keep", "x"));
    }
    // Linked at kT0, then unlinked at kT0 + 60, the next call on the linked cadence.
    bed.service.set(std::string(kMePath), {http(200, me_json(true)), http(200, me_json(false))});
    bed.service.set(std::string(kPairPath), {http(201, pair_json("C", kT0 + 900, true))});
    bed.turn(kT0);
    // No wipe while linked: the generation only moves once linked turns into unlinked.
    EXPECT_EQ(bed.start.memory->generation, 0u);
    bed.turn(kT0 + 60);
    EXPECT_FALSE(bed.status().linked);
    EXPECT_GT(bed.start.memory->generation, 0u);
    EXPECT_EQ(bed.start.memory->wiped, !removable_file);
    struct stat st {};
    EXPECT_EQ(::stat(book.c_str(), &st) == 0, !removable_file);
  }
}

// The carrier state from /v1/me goes into the world tick. A carrier object without a state, or no
// carrier at all, sets the word back to empty rather than keeping the old one.
TEST(MainLoop, TheAccountsCarrierWordReachesTheWorldStep) {
  TimedBed bed;
  bed.service.set(std::string(kMePath),
                  {http(200, me_json(true, R"(,"carrier":{"state":"exhausted"})")),
                   http(200, me_json(true, R"(,"carrier":{})")), http(200, me_json(true))});
  bed.service.set(std::string(kPairPath), {http(201, pair_json("C", kT0 + 900, true))});
  bed.turn(kT0);
  EXPECT_EQ(bed.start.world.tick.quota_word, "exhausted");
  bed.turn(kT0 + 60);
  EXPECT_EQ(bed.start.world.tick.quota_word, std::nullopt) << "a carrier without a state";
  bed.turn(kT0 + 120);
  EXPECT_EQ(bed.start.world.tick.quota_word, std::nullopt) << "no carrier";
  EXPECT_EQ(bed.me_times(), (std::vector<int64_t>{kT0, kT0 + 60, kT0 + 120}));
}

// A 401 from /v1/me counts as a turn error on each of the three turns.
TEST(MainLoop, ARefusedAccountQueryIsATurnErrorRepeatedEveryTurn) {
  TimedBed bed;
  testing::LogCapture log;
  bed.service.set(std::string(kMePath), {http(401, "  {\"error\":\"unauthorized\"}\n")});
  bed.service.set(std::string(kPairPath), {http(201, pair_json("C", kT0 + 900, true))});
  bed.turns(kT0, kT0 + 2);
  // The error text is the path, the status and the body with its surrounding whitespace trimmed;
  // the leading spaces and trailing newline of the scripted body are gone.
  const std::string want = R"(/v1/me: 401 {"error":"unauthorized"})";
  EXPECT_EQ(bed.status().last_error, want);
  EXPECT_EQ(bed.status().show, "interface: quor0\n");
  EXPECT_EQ(bed.world_ticks, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(bed.loop->timers().failures, 3u);
  EXPECT_EQ(log.count(want), 3u);
  EXPECT_TRUE(bed.contract().facts.failing);
  // A turn error skips the code.
  EXPECT_EQ(bed.service.count(kPairPath), 0u);
  // The interval counts from the last 200: the call is made on every turn.
  std::vector<int64_t> times = bed.me_times();
  // Collapses repeated times, so the check only asks for at least one call on each turn.
  times.erase(std::unique(times.begin(), times.end()), times.end());
  EXPECT_EQ(times, (std::vector<int64_t>{kT0, kT0 + 1, kT0 + 2}));

  // Replaces the 401 queue. The call at kT0 + 3 succeeds, and the next is not due until kT0 + 63,
  // past the last turn.
  bed.service.set(std::string(kMePath), {http(200, me_json(true))});
  bed.turns(kT0 + 3, kT0 + 20);
  EXPECT_EQ(bed.me_times().back(), kT0 + 3);
  EXPECT_EQ(bed.world_ticks.back(), false);
  EXPECT_FALSE(bed.status().last_error);
  EXPECT_EQ(bed.loop->timers().failures, 0u);
  EXPECT_TRUE(bed.contract().facts.linked);
}

// On-demand pairing: nothing is requested or printed until the contract asks.
TEST(MainLoop, OnDemandPairingAsksEveryMinuteAndEveryFiveSecondsInTheCodeWindow) {
  TimedBed bed(with(&BedOptions::pair, cli::PairMode::OnDemand));
  bed.service.set(std::string(kMePath), {http(200, me_json(false))});
  // The second code, expiring at kT0 + 830, is the one that repeats for every later request.
  bed.service.set(std::string(kPairPath), {http(201, pair_json("ABCD", kT0 + 1000, true)),
                                           http(201, pair_json("EFGH", kT0 + 830, true))});
  bed.turns(kT0, kT0 + 119);
  // Unlinked on demand, the loop asks once a minute: kT0 and kT0 + 60 within 120 turns.
  EXPECT_EQ(bed.me_times(), (std::vector<int64_t>{kT0, kT0 + 60}));
  EXPECT_EQ(bed.service.count(kPairPath), 0u);
  EXPECT_EQ(bed.out, "");

  // A pair_begin with a client waiting: a code, then /v1/me every 5 s for 600 s.
  bed.contract().pair_begin = true;
  bed.contract().pair_waiters = 1;
  bed.turn(kT0 + 120);
  EXPECT_EQ(bed.contract().pair_answer, PairAnswer(PairCodeAnswer{"ABCD", kT0 + 1000, true}));
  bed.turns(kT0 + 121, kT0 + 780);
  std::vector<int64_t> want = {kT0, kT0 + 60, kT0 + 120};
  // The window runs 600 s from kT0 + 120. Its 5 s calls are kT0 + 125 through kT0 + 715 (119
  // calls), and the next comes a minute later, at kT0 + 775, even though code ABCD lasts until kT0
  // + 1000.
  for (int64_t t : every(kT0 + 125, kT0 + 715, 5)) want.push_back(t);
  want.push_back(kT0 + 775);
  EXPECT_EQ(bed.me_times(), want);
  EXPECT_EQ(bed.out, "");
  EXPECT_EQ(file_text(bed.dir.file(std::string(kLinkInstructionsFile))), "<none>");

  // A code that expires sooner closes the window at its expiry; pair_end closes it at once.
  bed.contract().pair_begin = true;
  // The repeated code expires at kT0 + 830. Calls run every 5 s from kT0 + 801 to kT0 + 826; kT0 +
  // 831 would pass the expiry, so the next is kT0 + 886, 60 s after kT0 + 826.
  bed.turns(kT0 + 800, kT0 + 890);
  const std::vector<int64_t> all = bed.me_times();
  // Only the calls made after those already listed in `want`.
  EXPECT_EQ(std::vector<int64_t>(all.begin() + static_cast<long>(want.size()), all.end()),
            (std::vector<int64_t>{kT0 + 801, kT0 + 806, kT0 + 811, kT0 + 816, kT0 + 821, kT0 + 826,
                                  kT0 + 886}));
  bed.service.set(std::string(kPairPath), {http(201, pair_json("IJKL", kT0 + 5000, true))});
  bed.contract().pair_begin = true;
  bed.turn(kT0 + 900);
  bed.turn(kT0 + 905);
  const size_t before = bed.me_times().size();
  // pair_end ends the window at once: the next call would be the minute call at kT0 + 965, past
  // kT0 + 930.
  bed.contract().pair_end = true;
  bed.turns(kT0 + 906, kT0 + 930);
  EXPECT_EQ(bed.me_times().size(), before);
}

// How each pairing answer maps to a contract answer. 503 reads as unreachable, and a code that is
// not a string reads as bad_reply. None of them is a turn error or prints anything.
TEST(MainLoop, OnDemandPairingAnswers) {
  struct Case {
    const char* name;
    Answer answer;
    PairAnswer want;
  };
  const std::vector<Case> cases = {
      {"unreachable", unreachable(), std::string("unreachable")},
      {"rate limited", http(429, "{}"), std::string("rate_limited")},
      {"already linked", http(409, "{}"), std::string("already_linked")},
      {"a code", http(201, pair_json("ABCD", kT0 + 100, false)),
       PairCodeAnswer{"ABCD", kT0 + 100, false}},
      {"a body that does not read", http(201, "{\"code\":1}"), std::string("bad_reply")},
      {"another status", http(503, "{}"), std::string("unreachable")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimedBed bed(with(&BedOptions::pair, cli::PairMode::OnDemand));
    bed.service.set(std::string(kMePath), {http(200, me_json(false))});
    bed.service.set(std::string(kPairPath), {c.answer});
    bed.contract().pair_begin = true;
    bed.contract().pair_waiters = 1;
    bed.turn(kT0);
    EXPECT_EQ(bed.contract().pair_answer, c.want);
    EXPECT_FALSE(bed.status().last_error);
    EXPECT_EQ(bed.out, "");
  }
}

// While linked, pair_begin gets already_linked without any pairing call.
TEST(MainLoop, LinkedAnswersPairBeginAlreadyLinkedAndPausedAnswersPaused) {
  TimedBed bed(with(&BedOptions::pair, cli::PairMode::OnDemand));
  bed.service.set(std::string(kMePath), {http(200, me_json(true))});
  bed.turn(kT0);
  bed.contract().pair_begin = true;
  bed.contract().pair_waiters = 1;
  bed.turn(kT0 + 1);
  EXPECT_EQ(bed.contract().pair_answer, PairAnswer(std::string("already_linked")));
  EXPECT_EQ(bed.service.count(kPairPath), 0u);

  // Cleared so that the paused answer is a fresh one.
  bed.contract().pair_answer = {};
  bed.contract().pause = PauseMode::until_resume();
  bed.contract().pair_begin = true;
  bed.turn(kT0 + 2);
  EXPECT_EQ(bed.contract().pair_answer, PairAnswer(std::string("paused")));
}

// A refresh is due one hour after catalog_time; a failed one keeps the old catalog and is tried
// again every turn.
TEST(MainLoop, CatalogRefreshKeepsTheOldCatalogAndRetriesEveryTurn) {
  TimedBed bed;
  testing::LogCapture log;
  bed.service.set(std::string(kMePath), {http(200, me_json(true))});
  bed.fetch_answer = tl::unexpected(std::string("catalog: cp.unreachable"));
  bed.turns(kT0, kT0 + 3599);
  // kT0 + 3599 is one second short of the hour, so no fetch yet.
  EXPECT_TRUE(bed.floors.empty());
  bed.turns(kT0 + 3600, kT0 + 3602);
  // Each try passes the held catalog's generated_at (100) as the floor, and a failed refresh is
  // not a turn error.
  EXPECT_EQ(bed.floors, (std::vector<std::optional<int64_t>>{100, 100, 100}));
  EXPECT_EQ(bed.world_ticks.back(), false);
  EXPECT_EQ(bed.start.world.catalog->generated_at, 100);
  EXPECT_EQ(log.count("catalog refresh: catalog: cp.unreachable"), 3u);

  // Nothing newer: confirmed, the next try an hour later.
  bed.fetch_answer = std::optional<FetchedCatalog>();
  // The fourth fetch finds nothing newer, and no fetch follows for the next hour.
  bed.turn(kT0 + 3603);
  bed.turns(kT0 + 3604, kT0 + 7202);
  // Still four fetches at kT0 + 7202; the next falls due at kT0 + 3603 + 3600 = kT0 + 7203.
  EXPECT_EQ(bed.floors.size(), 4u);
  // A newer one replaces the world's and the shared copy.
  FetchedCatalog newer{"{}", "sig", {}};
  newer.catalog.generated_at = 200;
  bed.fetch_answer = std::optional<FetchedCatalog>(newer);
  bed.turn(kT0 + 7203);
  EXPECT_EQ(bed.accepted, 1);
  EXPECT_EQ(bed.start.world.catalog->generated_at, 200);
  EXPECT_EQ(bed.start.shared_catalog->catalog->generated_at, 200);
  bed.turn(kT0 + 7204);
  // Five fetches in all: accepting resets the timer, so kT0 + 7204 fetches nothing.
  EXPECT_EQ(bed.floors.size(), 5u);
}

// A desired location from /v1/me is written to the state directory once, with its stamp saved to
// the state file.
TEST(MainLoop, APhoneChoiceIsActedOnOnceAndAcknowledged) {
  TimedBed bed;
  testing::LogCapture log;
  const std::string desired = bed.dir.file(kDesiredLocationFile);
  bed.service.set(std::string(kMePath),
                  {http(200, me_json(true, R"(,"desired_location":"fra","desired_at":1700)"))});
  bed.turn(kT0);
  EXPECT_EQ(file_text(desired), "fra");
  struct stat st {};
  ASSERT_EQ(::stat(desired.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The stamp is kept in memory and on disk, so the same choice is not taken again after a
  // restart.
  EXPECT_EQ(bed.start.state.desired_seen_at, 1700);
  EXPECT_EQ(log.count("exit commanded from a phone"), 1u);
  EXPECT_EQ(load_state(bed.dir.path()).desired_seen_at, 1700);
  // The next /v1/me acknowledges it (the location is not in effect yet: no report) and the same
  // stamp is not acted on again.
  ASSERT_TRUE(write_file_atomic(desired, "smart"));
  // The same stamp again: the file, overwritten to "smart", is left alone and nothing is logged.
  bed.turn(kT0 + 60);
  EXPECT_EQ(file_text(desired), "smart");
  EXPECT_EQ(log.count("exit commanded from a phone"), 1u);
  {
    // Set under the status lock, the way the engine publishes the location in effect.
    std::lock_guard<std::mutex> lock(bed.start.status->mu);
    bed.start.status->facts.location = "fra";
  }
  bed.turn(kT0 + 120);
  // Only once the status shows fra in effect does /v1/me carry the applied report.
  EXPECT_EQ(bed.service.bodies(kMePath).back(), R"({"applied_at":1700})");
}

// Choices refused for a pin, an unknown id, a location that is not live, or one above the free
// tier: each is logged once, its stamp is saved, and the next call reports the reason.
TEST(MainLoop, PhoneChoicesThatAreNotActedOn) {
  struct Case {
    const char* name;
    std::optional<std::string> pin;
    std::string location;
    std::string log_line;
    std::string report;
  };
  const std::vector<Case> cases = {
      {"pinned", "nyc", "fra", "this router is pinned by --location -- ignored",
       R"({"applied_at":1700,"applied_code":"pinned"})"},
      {"unknown", std::nullopt, "xyz", "a phone-commanded exit was refused",
       R"({"applied_at":1700,"applied_code":"unknown"})"},
      {"not live", std::nullopt, "old", "a phone-commanded exit was refused",
       R"({"applied_at":1700,"applied_code":"not_live"})"},
      {"above the tier", std::nullopt, "nyc", "a phone-commanded exit was refused",
       R"({"applied_at":1700,"applied_code":"tier"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the pinned case pins a location (nyc); the others have no pin.
    TimedBed bed(with(&BedOptions::location, c.pin));
    testing::LogCapture log;
    bed.service.set(std::string(kMePath),
                    {http(200, me_json(true, R"(,"desired_location":")" + c.location +
                                                 R"(","desired_at":1700)"))});
    bed.turn(kT0);
    EXPECT_EQ(file_text(bed.dir.file(kDesiredLocationFile)), "<none>");
    EXPECT_EQ(log.count(c.log_line), 1u);
    EXPECT_EQ(bed.start.state.desired_seen_at, 1700);
    bed.turn(kT0 + 60);
    EXPECT_EQ(log.count(c.log_line), 1u);
    EXPECT_EQ(bed.service.bodies(kMePath).back(), c.report);
  }
}

// The saved stamp matches desired_at, so the choice counts as already seen.
TEST(MainLoop, AStoredStampIsNotActedOnAfterARestart) {
  TimedBed bed;
  bed.start.state.desired_seen_at = 1700;
  bed.service.set(std::string(kMePath),
                  {http(200, me_json(true, R"(,"desired_location":"fra","desired_at":1700)"))});
  bed.turn(kT0);
  EXPECT_EQ(file_text(bed.dir.file(kDesiredLocationFile)), "<none>");
}

// Adds an event under the queue's lock, as the socket's reader would; text goes in as raw bytes.
void push(LoopBed& bed, SessionSocketEvent::Kind kind, bool ok = true, std::string text = "") {
  std::lock_guard<std::mutex> lock(bed.start.socket_queue->mu);
  bed.start.socket_queue->events.push_back(
      SessionSocketEvent{kind, ok, std::vector<uint8_t>(text.begin(), text.end())});
}

// Reopening after the session socket closes waits 5 s and doubles with each quick close.
TEST(MainLoop, SessionSocketBackOff) {
  using K = SessionSocketEvent::Kind;
  TimedBed bed;
  bed.service.set(std::string(kMePath), {http(200, me_json(true))});
  bed.turn(kT0);
  // The first turn opens nothing.
  EXPECT_TRUE(bed.socket_opens.empty());
  // Four closes right after opening: 5, 10, 20, 40 s.
  int64_t t = kT0 + 1;
  std::vector<int64_t> delays;
  for (int i = 0; i < 4; ++i) {
    push(bed, K::Opened);
    push(bed, K::Closed);
    bed.turn(t);
    const size_t opens = bed.socket_opens.size();
    int64_t u = t;
    while (bed.socket_opens.size() == opens) bed.turn(++u);
    delays.push_back(u - t);
    t = u;
  }
  EXPECT_EQ(delays, (std::vector<int64_t>{5, 10, 20, 40}));
  // A refused open counts as a close; after an open that lasted 60 s: 5 s again.
  push(bed, K::Opened);
  bed.turn(t);
  push(bed, K::Closed);
  bed.turn(t + 60);
  bed.turns(t + 61, t + 65);
  EXPECT_EQ(bed.socket_opens.back(), t + 65);
  // ok=false is a refused open. It counts as a quick close after the last open, so the delay
  // doubles to 10 s: t + 66 to t + 76.
  push(bed, K::Opened, false);
  bed.turn(t + 66);
  bed.turns(t + 67, t + 76);
  EXPECT_EQ(bed.socket_opens.back(), t + 76);
}

// The revoke reason maps to a push code, and an unknown reason is a plain revocation. Other
// message types, or text that is not JSON, set none.
TEST(MainLoop, RevokedPushSetsThePushCode) {
  using K = SessionSocketEvent::Kind;
  struct Case {
    const char* name;
    std::string text;
    std::optional<service::ReasonCode> want;
  };
  const std::vector<Case> cases = {
      {"no reason", R"({"t":"revoked"})", service::ReasonCode::SessionRevoked},
      {"chargeback", R"({"t":"revoked","reason":"billing_chargeback"})",
       service::ReasonCode::SessionBillingChargeback},
      {"quota", R"({"t":"revoked","reason":"quota_exceeded"})",
       service::ReasonCode::SessionQuotaExceeded},
      {"another reason", R"({"t":"revoked","reason":"x"})", service::ReasonCode::SessionRevoked},
      {"budget low", R"({"t":"budget_low","remaining":5})", std::nullopt},
      {"not JSON", "revoked", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimedBed bed;
    bed.service.set(std::string(kMePath), {http(200, me_json(true))});
    push(bed, K::Opened);
    push(bed, K::Text, true, c.text);
    push(bed, K::Closed);  // dropped after a revocation
    bed.turn(kT0);
    EXPECT_EQ(bed.loop->world_facts().push_code, c.want);
    // A revocation closes the socket once and schedules no reopen; otherwise the Closed event
    // schedules one.
    EXPECT_EQ(bed.socket_closes, c.want ? 1 : 0);
    EXPECT_EQ(bed.loop->timers().socket_reopen_at != 0, !c.want);
  }
}

// A reconnect request resets the push state and the due times, and asks the world for a recheck.
TEST(MainLoop, AReconnectClearsThePushStateAndAsksForARecheck) {
  TimedBed bed;
  bed.service.set(std::string(kMePath), {http(200, me_json(true))});
  push(bed, SessionSocketEvent::Kind::Text, true, R"({"t":"revoked"})");
  bed.turn(kT0);
  WorldFacts& facts = bed.loop->world_facts();
  ASSERT_EQ(facts.push_code, service::ReasonCode::SessionRevoked);
  // Nonzero values are planted so the check can see which ones the reconnect clears.
  facts.next_issue_at = kT0 + 900;
  facts.exec_time = kT0 + 30;
  bed.start.world.issue.needed_not_before = kT0 + 900;
  bed.start.world.issue.spare_not_before = kT0 + 900;
  bed.contract().reconnect = true;
  bed.turn(kT0 + 1);
  EXPECT_FALSE(bed.contract().reconnect);
  EXPECT_FALSE(facts.push_code);
  EXPECT_EQ(facts.next_issue_at, 0);
  EXPECT_EQ(facts.exec_time, 0);
  EXPECT_EQ(bed.start.world.issue.needed_not_before, 0);
  // The spare issue's wait is left as it was; only the needed one is cleared.
  EXPECT_EQ(bed.start.world.issue.spare_not_before, kT0 + 900);
  EXPECT_TRUE(bed.start.world.recheck);
  EXPECT_FALSE(bed.contract().facts.loop_reason);
}

TEST(MainLoop, AReconnectEndsAPushStormSoTheNextPushAsksForTheAccountAtOnce) {
  // Linked: /v1/me is due every 60 s, so a call between those is one a push hastened. The world
  // step's push storm rule runs on the loop's own push state, as the world tick does it.
  TimedBed bed;
  bed.service.set(std::string(kMePath), {http(200, me_json(true))});
  // Runs the push storm rule as the world tick does. Zeroing last_me makes /v1/me due on the next
  // turn.
  bed.world_step = [&bed] {
    if (take_push(bed.start.world.tick.push, bed.now).hasten_me) bed.loop->timers().last_me = 0;
    return WorldStep::Ran;
  };
  const auto revoked = [&bed] {
    push(bed, SessionSocketEvent::Kind::Text, true, R"({"t":"revoked"})");
  };
  bed.turn(kT0);
  struct Step {
    const char* what;
    int64_t at;
    bool pushed;
    bool reconnect;
    bool me_next_turn;  // a /v1/me call on the turn after `at`
  };
  const std::vector<Step> steps = {
      {"first push", kT0 + 2, true, false, true},
      {"second push", kT0 + 4, true, false, true},
      {"third push in the hour: a storm", kT0 + 6, true, false, false},
      {"a push during the storm", kT0 + 8, true, false, false},
      {"a reconnect", kT0 + 10, false, true, false},
      {"the first push after it", kT0 + 12, true, false, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.pushed) revoked();
    if (s.reconnect) bed.contract().reconnect = true;
    bed.turn(s.at);
    // The /v1/me call, if any, comes on the turn after the push is handled.
    const size_t before = bed.me_times().size();
    bed.turn(s.at + 1);
    EXPECT_EQ(bed.me_times().size() - before, s.me_next_turn ? 1u : 0u);
  }
  // After the reconnect, only the push at kT0 + 12 is left on the storm's list.
  const PushStorm& storm = bed.start.world.tick.push;
  EXPECT_FALSE(storm.storm);
  EXPECT_EQ(storm.times.size(), 1u);
}

// A pause stops the engine from stepping, and a resume without a start template starts nothing.
TEST(MainLoop, PauseAndStopReachTheSessionEngine) {
  TimedBed bed;
  bed.service.set(std::string(kMePath), {http(200, me_json(true))});
  bed.turn(kT0);
  bed.contract().pause = PauseMode::until_resume();
  bed.turn(kT0 + 1);
  ASSERT_TRUE(bed.start.world.session);
  SessionExecutor& ex = *bed.start.world.session;
  const uint64_t stepped = ex.stepped;
  EXPECT_GE(stepped, 1u);
  EXPECT_TRUE(ex.engine().paused);
  // A resume without a start template has nothing to start.
  bed.contract().pause = PauseMode::running();
  bed.turn(kT0 + 2);
  EXPECT_EQ(ex.stepped, stepped);
  EXPECT_FALSE(ex.stop);
}

TEST(MainLoop, APausedTurnPublishesTheFactsAfterTheTeardownSoAResumeIsNotConnected) {
  struct Case {
    const char* name;
    PauseMode pause;
  };
  const std::vector<Case> cases = {
      {"until resume", PauseMode::until_resume()},
      {"for ten minutes", PauseMode::until_time(kT0 + 600)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimedBed bed;
    bed.service.set(std::string(kMePath), {http(200, me_json(true))});
    // The last working turn published a live, working session.
    WorldFacts& facts = bed.loop->world_facts();
    // Stands in for what the last working turn published: a live, working session.
    facts.session_expires = kT0 + 3600;
    facts.session_working = 1;
    facts.had_session = true;
    bed.turn(kT0);
    ASSERT_EQ(bed.contract().rendered["state"], "connected");
    // The pause takes the session down: the world holds none any more.
    bed.contract().pause = c.pause;
    // The pause's teardown leaves no session in the world.
    bed.start.world.session_expires = 0;
    bed.turn(kT0 + 1);
    EXPECT_EQ(bed.contract().rendered["state"], "stopped_local");
    EXPECT_FALSE(bed.contract().facts.session_valid);
    EXPECT_EQ(bed.status().session_expires, 0);
    // The control socket's resume renders at once, before the loop's next turn.
    bed.contract().pause = PauseMode::running();
    // Renders as the control socket does, straight from the contract, with no turn in between.
    render_status(*bed.start.contract, bed.contract(), bed.io);
    EXPECT_EQ(bed.contract().rendered["state"], "reconnecting") << bed.contract().rendered;
    EXPECT_EQ(json::parse(file_text(bed.start.contract->status_path)).value()["state"],
              "reconnecting");
  }
}

// Entering a pause tells the world once. Each change of pause kind tells it again, and paused
// turns call nothing.
TEST(MainLoop, APauseIsHandedOnOnceAsAStopEvent) {
  TimedBed bed;
  bed.service.set(std::string(kMePath), {http(200, me_json(true))});
  bed.turn(kT0);
  EXPECT_EQ(bed.start.world.told_count, 0u);
  bed.contract().pause = PauseMode::until_time(kT0 + 600);
  bed.turn(kT0 + 1);
  ASSERT_EQ(bed.start.world.told_count, 1u);
  EXPECT_EQ(bed.start.world.last_told,
            (ToldPause{session::StopEvent{session::StopBy::Pause, (kT0 + 600) * 1000}, false}));
  const size_t calls = bed.service.calls.size();
  bed.turns(kT0 + 2, kT0 + 100);
  EXPECT_EQ(bed.start.world.told_count, 1u);
  EXPECT_EQ(bed.service.calls.size(), calls);  // paused turns make no calls
  bed.contract().pause = PauseMode::until_resume();
  bed.turn(kT0 + 101);
  EXPECT_EQ(bed.start.world.last_told,
            (ToldPause{session::StopEvent{session::StopBy::Pause, std::nullopt}, false}));
  bed.contract().pause = PauseMode::running();
  bed.turn(kT0 + 102);
  // Three tells: the timed pause, the pause until resume, and the return to running.
  EXPECT_EQ(bed.start.world.told_count, 3u);
  EXPECT_EQ(bed.start.world.last_told, ToldPause{});
}

// The real engine waits for a retry after a refused connect, with no session applied: its wake
// comes during a pause, and a paused agent must not reconnect at it; the resume connects.
TEST(MainLoop, AWakeThatFallsDueInAPauseDoesNotReconnect) {
  // In both cases the connect is refused with a 30 s retry, and the pause begins after the second
  // try.
  struct Case {
    const char* name;
    PauseMode pause;
    int64_t resumed_at;
    bool resumed_by_hand;
  };
  const std::vector<Case> cases = {
      {"until resume", PauseMode::until_resume(), kT0 + 100, true},
      // The turn's render at the pause's end ends it; the engine's own end of the pause is its
      // wake too.
      {"for a minute", PauseMode::until_time(kT0 + 60), kT0 + 60, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int64_t> connects;
    int64_t* now = nullptr;
    BedOptions o;
    // Runs later, inside the world step. `now` is only set after the bed is built, and it is read
    // only when a connect happens.
    o.exec_seams = [&](ExecSeams& seams) {
      seams.connect = [&](SessionExecutor&, ExecContext&, const session::SessionEffect&) {
        connects.push_back(*now);
        session::AnswerOutcome a;
        a.kind = session::OutcomeKind::Refused;
        a.code = service::ReasonCode::CpUnreachable;
        a.retry_after_ms = 30'000;
        a.from = session::RefusedFrom::Connect;
        return a;
      };
      seams.drop_session_peer = [](ExecContext&, bool) {};
    };
    TimedBed bed(o);
    now = &bed.now;
    bed.service.set(std::string(kMePath), {http(200, me_json(true))});
    // A desired location, plus a catalog document listing it as live and free with an expiry far
    // past the turn times, gives the engine something to connect to.
    test::put(bed.dir.file("desired-location"), "de-fra\n");
    bed.start.world.tick.doc_text =
        R"({"generated_at":1,"expires_at":4000000000,"locations":[{"id":"de-fra",)"
        R"("min_tier":"free","status":"live","country":"DE","continent":"EU","load":0.2}]})";
    bed.start.world.tick.doc_generation = 1;

    bed.turns(kT0, kT0 + 29);
    // Refused at kT0 with a 30 s retry, so there is no second try before kT0 + 30.
    EXPECT_EQ(connects, (std::vector<int64_t>{kT0}));
    bed.turn(kT0 + 30);
    ASSERT_EQ(connects, (std::vector<int64_t>{kT0, kT0 + 30})) << "the wait ended at its wake";
    SessionExecutor& ex = *bed.start.world.session;
    ASSERT_TRUE(ex.next_wake_ms);

    // The pause begins one turn after the second refusal, so the next wake, at about kT0 + 60,
    // falls inside the pause.
    bed.contract().pause = c.pause;
    bed.turn(kT0 + 31);
    const uint64_t stepped = ex.stepped;
    bed.turns(kT0 + 32, c.resumed_at - 1);
    EXPECT_EQ(ex.stepped, stepped) << "nothing steps a paused engine";
    EXPECT_EQ(connects.size(), 2u);
    // Only the pause until resume needs a hand; the timed pause ends at its own time, and the
    // contract reads running.
    if (c.resumed_by_hand) bed.contract().pause = PauseMode::running();
    bed.turn(c.resumed_at);
    EXPECT_EQ(bed.contract().pause, PauseMode::running());
    EXPECT_EQ(connects, (std::vector<int64_t>{kT0, kT0 + 30, c.resumed_at}));
  }
}

TEST(MainLoop, PauseKindsFromTheContract) {
  struct Case {
    const char* name;
    PauseMode pause;
    bool stopped;
    bool exiting;
    std::optional<session::StopEvent> want;
  };
  using session::StopBy;
  // huge × 1000 overflows int64, so the millisecond deadline must saturate at the maximum.
  const int64_t huge = std::numeric_limits<int64_t>::max() / 10;
  // Stopped and exiting both map to Signout with no deadline. until_resume is a Pause even when
  // stopped is also set.
  const std::vector<Case> cases = {
      {"running", PauseMode::running(), false, false, std::nullopt},
      {"stopped", PauseMode::running(), true, false, session::StopEvent{StopBy::Signout, {}}},
      {"exiting", PauseMode::running(), false, true, session::StopEvent{StopBy::Signout, {}}},
      {"until", PauseMode::until_time(1234), false, false,
       session::StopEvent{StopBy::Pause, 1234000}},
      {"until saturates", PauseMode::until_time(huge), false, false,
       session::StopEvent{StopBy::Pause, std::numeric_limits<int64_t>::max()}},
      {"until resume wins over stopped", PauseMode::until_resume(), true, false,
       session::StopEvent{StopBy::Pause, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContractState s;
    s.pause = c.pause;
    s.stopped = c.stopped;
    s.exiting = c.exiting;
    EXPECT_EQ(stop_event_of(pause_kind_of(s)), c.want);
  }
}

// A sign-out gives the capture a new seed and an empty ring before the stop is handed on, so
// nothing of the old session is written under the new one.
TEST(MainLoop, ASignOutRenewsTheCaptureBeforeItIsHandedOn) {
  TimedBed bed(with(&BedOptions::capture, true));
  bed.service.set(std::string(kMePath), {http(200, me_json(true))});
  bed.service.set(std::string(kSignoutPath), {http(200, R"({"signed_out":true})")});
  ExecutorSlot& exec = *bed.start.world.executor;
  ASSERT_TRUE(exec.capture);
  // Lines in the ring before the first turn, so the capture file gets content.
  exec.capture->ring->push_group(R"({"k":"start"})");
  exec.capture->ring->push_line(R"({"k":"in"})");
  const uint64_t old_seed = exec.capture->seed;
  ASSERT_GT(exec.capture->ring->line_count(), 0u);
  // This turn writes the ring to the capture file in the run directory.
  bed.turn(kT0);
  const std::string capture_file = bed.dir.sub("run") + "/session.capture";
  EXPECT_NE(file_text(capture_file).find(R"({"k":"in"})"), std::string::npos);
  bed.contract().request = Signout{};
  bed.turn(kT0 + 1);
  EXPECT_TRUE(bed.contract().stopped);
  ASSERT_EQ(bed.start.world.told_count, 1u);
  EXPECT_EQ(bed.start.world.last_told,
            (ToldPause{session::StopEvent{session::StopBy::Signout, std::nullopt}, true}));
  EXPECT_FALSE(exec.account_stop);
  EXPECT_NE(exec.capture->seed, old_seed);
  EXPECT_EQ(exec.capture->ring->line_count(), 0u);
  EXPECT_FALSE(bed.status().linked);
  EXPECT_GT(bed.start.memory->generation, 0u);
  // The capture file is rewritten after the step: nothing of the old account's session stays.
  EXPECT_EQ(file_text(capture_file), "<none>");
  // Turns that change nothing leave the file alone; a change writes it again.
  exec.capture->ring->push_group(R"({"k":"again"})");
  bed.turn(kT0 + 2);
  ASSERT_NE(file_text(capture_file), "<none>");
  // The planted text survives a turn with no new lines, which shows that unchanged turns skip the
  // write.
  ASSERT_TRUE(write_file_atomic(capture_file, "planted"));
  bed.turn(kT0 + 3);
  EXPECT_EQ(file_text(capture_file), "planted");
  exec.capture->ring->push_line(R"({"k":"in"})");
  bed.turn(kT0 + 4);
  EXPECT_NE(file_text(capture_file).find(R"({"k":"again"})"), std::string::npos);
}

// Requests that cannot proceed get their answer in the same turn, without any service call.
TEST(MainLoop, RequestsWhilePausedAndACreateWhileLinkedAreAnsweredAtOnce) {
  TimedBed bed;
  bed.service.set(std::string(kMePath), {http(200, me_json(true))});
  bed.turn(kT0);
  // in_flight is set as the control socket sets it with a request pending.
  bed.contract().in_flight = true;
  bed.contract().request = AccountCreate{};
  bed.turn(kT0 + 1);
  EXPECT_EQ(bed.contract().answer, Reply::failure("already_linked"));
  EXPECT_EQ(bed.service.count(kCreatePath), 0u);
  bed.contract().answer.reset();
  bed.contract().pause = PauseMode::until_resume();
  bed.contract().request = Signout{};
  bed.turn(kT0 + 2);
  EXPECT_EQ(bed.contract().answer, Reply::failure("paused"));
  EXPECT_EQ(bed.service.count(kSignoutPath), 0u);
}

// Replacing the identity answers the request, writes a new machine key and ends the loop.
TEST(MainLoop, AnIdentityReplacementEndsTheLoopAfterItsReply) {
  TimedBed bed;
  testing::LogCapture log;
  ASSERT_TRUE(write_file_atomic(bed.dir.file("machine.key"), "old"));
  bed.service.set(std::string(kMePath), {http(200, me_json(true))});
  bed.service.set(std::string(kSignoutPath), {http(200, R"({"signed_out":true})")});
  bed.turn(kT0);
  bed.contract().in_flight = true;
  bed.contract().request = IdentityReplace{};
  // turn_at is used rather than turn because the TurnEnd value is needed.
  EXPECT_EQ(bed.turn_at(kT0 + 1), MainLoop::TurnEnd::Exit);
  ASSERT_TRUE(bed.contract().answer);
  EXPECT_TRUE(bed.contract().answer->ok);
  EXPECT_EQ(bed.contract().answer->data.value("replaced", false), true);
  EXPECT_TRUE(bed.contract().delivery_wait);
  EXPECT_TRUE(bed.contract().exiting);
  EXPECT_NE(file_text(bed.dir.file("machine.key")), "old");
  // Nobody confirms the delivery here: the wait gives up and says so.
  bed.loop->finish_exit();
  EXPECT_EQ(log.count("the identity_replace reply was not written in time"), 1u);
  EXPECT_EQ(log.count("machine key replaced: exiting so zq starts again under it"), 1u);
}

// Without a contract, the wait runs to the next 5 s cadence: the stepped clock moves now from kT0
// to kT0 + 5.
TEST(MainLoop, WithoutAContractTheTurnStartsAtTheCadences) {
  TimedBed bed(with(&BedOptions::contract, false));
  bed.service.set(std::string(kMePath), {http(200, me_json(true))});
  bed.turn(kT0);
  bed.loop->wait();
  EXPECT_EQ(bed.now, kT0 + 5);
  EXPECT_EQ(bed.me_times(), std::vector<int64_t>{kT0});
}

// run() turns on its own, so its calls are read from the deadlines rather than from `timed`.
TEST(MainLoop, RunTurnsEveryFiveSecondsUntilTheDeviceStops) {
  TimedBed bed;
  bed.service.set(std::string(kMePath), {http(200, me_json(false))});
  bed.service.set(std::string(kPairPath), {http(201, pair_json("C", kT0 + 900, true))});
  bed.device_stops_at = kT0 + 30;
  ASSERT_TRUE(bed.loop->run());
  // The wait that reaches kT0 + 30 finds the device stopped, so no turn runs at kT0 + 30.
  EXPECT_EQ(bed.now, kT0 + 30);
  // A turn at kT0 and one every 5 s; the wait that reaches the stop ends the loop.
  EXPECT_EQ(bed.me_times_of_run(), every(kT0, kT0 + 25, 5));
}

// Uses real threads and the real clock, with polling every millisecond; the 60 s bound only keeps
// a hang from lasting forever.
TEST(DeviceStopWatch, RunsItsActionOnceWhenTheDeviceStopsAndNeverAfterItEnds) {
  std::atomic<bool> stopped{false};
  std::atomic<int> ran{0};
  std::mutex mu;
  std::condition_variable cv;
  {
    const DeviceStopWatch watch(
        system_agent_io(), [&] { return stopped.load(); },
        [&] {
          {
            // Counted under the same mutex the waiter holds, so the notify cannot slip in between
            // the predicate check and the wait.
            std::lock_guard<std::mutex> lock(mu);
            ++ran;
          }
          cv.notify_all();
        },
        std::chrono::milliseconds(1));
    stopped = true;
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return ran.load() > 0; }));
  }
  // Still exactly one after the watch ends, even though stopped stays true.
  EXPECT_EQ(ran.load(), 1);

  // Ended while the device runs: no action, and the destructor does not wait for a stop.
  std::atomic<int> never{0};
  {
    // The default interval; the destructor must return without the device ever stopping.
    const DeviceStopWatch watch(
        system_agent_io(), [] { return false; }, [&] { ++never; });
  }
  EXPECT_EQ(never.load(), 0);

  // A thread the system refused: a warning, and nothing is watched or run.
  AgentIo refusing = system_agent_io();
  // Spawn always fails with EAGAIN. The watch only logs, and its action never runs even though
  // stopped is true from the start.
  refusing.spawn = [](std::string, std::function<void()>) -> tl::expected<NamedThread, IoError> {
    return tl::make_unexpected(IoError::from_errno(EAGAIN));
  };
  testing::LogCapture logs;
  {
    const DeviceStopWatch watch(
        refusing, [] { return true; }, [&] { ++never; });
  }
  EXPECT_EQ(never.load(), 0);
  EXPECT_EQ(logs.count("could not start the device stop watch"), 1u);
}

// The wait between turns may last 5 s; a device stopped by SIGTERM must end it, not outlast a
// service manager's patience. The clock below never moves, so only the wake can end the wait, and
// a wait that ends by its own time-out instead is counted.
TEST(DeviceStopWatch, ADeviceStopEndsTheWaitBetweenTurns) {
  Contract contract;
  std::atomic<int> timed_out{0};
  AgentIo frozen = test::fake_agent_io_at(kT0);
  // mono never moves, so no wait can end by its deadline.
  frozen.mono = [] { return MonoTime{1'000'000'000}; };
  // Waits on the real condition variable for up to 60 s real time, and counts a return by
  // time-out.
  frozen.wait_until = [&](std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          MonoTime) {
    if (cv.wait_for(lock, std::chrono::seconds(60)) == std::cv_status::timeout) ++timed_out;
  };
  frozen.sleep = [](Nanos) {};
  std::atomic<bool> stopped{false};
  // The action wakes the loop through the contract's condition, which is what ends wait_next_tick.
  const DeviceStopWatch watch(
      frozen, [&] { return stopped.load(); }, [&] { wake_loop(contract); },
      std::chrono::milliseconds(1));
  // Sets stopped from another thread while the main thread is in the wait, or on its way into it.
  std::thread stopper([&] { stopped = true; });
  wait_next_tick(contract, frozen);
  stopper.join();
  EXPECT_EQ(timed_out.load(), 0);
  // Reads the wake flag under the contract lock that the wait uses.
  auto lock = lock_contract(contract);
  EXPECT_FALSE(contract.state.wake);  // taken by the wait it ended
}

}  // namespace
}  // namespace zq::agent
