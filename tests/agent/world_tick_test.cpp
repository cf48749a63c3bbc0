/*
 * Drives world_tick through a bed whose executor records each SessionInput. The world is changed
 * between steps through the catalog, tier, underlay, desired location, pushes, a recording UAPI
 * device, fake sys counters and carrier road codes. Each test checks which events the tick feeds
 * and in what order. It also checks what the tick writes back: session.conf, UAPI set
 * transactions, budget state and spare issue. The last test puts the real engine behind a refusing
 * connect, to show that a retry wait ends at the wake the engine asked for.
 */
#include "agent/world_tick.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/qlink_util.h"
#include "agent/test_now.h"
#include "agent/uapi_recorder.h"
#include "session/engine.h"
#include "session/record.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zq::agent {
namespace {

using service::ReasonCode;
using session::SessionInput;
using session::SessionOutput;

// The interface name shared by the executor options, the tick env and the fake sys tree.
constexpr const char* kIface = "a18w0";
using test::kNow;

// Reads the whole file as bytes; a missing file yields an empty string.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream is closed, and the text flushed, at the end of the statement, so a step
// right after sees the whole file.
void write_all(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A world with a catalog over a scripted engine that records every input.
struct TickBed {
  // Each bed gets its own temporary tree holding the state, run and sys directories.
  test_support::TempDir dir{"a18-world"};
  std::string state_dir = dir.path() + "/state";
  std::string socket_dir = dir.path() + "/run";
  std::string sys_root = dir.path() + "/sys";
  State state;
  SessionWorld world;
  ExecutorSlot slot;
  // The clock reads the bed's now, in seconds, as milliseconds. The lambda reads now at each call,
  // so tests move time by assigning now, and now's later declaration does not matter. The other
  // source always returns 0.
  const AgentIo io = test::with_state_dir(
      test::fake_agent_io([this] { return now * 1000; }, [] { return uint64_t{0}; }), state_dir);
  // The inputs the step seam saw, cleared at the start of each step().
  std::vector<SessionInput> inputs;
  std::unique_ptr<SessionExecutor> ex;
  std::unique_ptr<ExecContext> ctx;
  WorldTickEnv env;
  int64_t now = kNow;
  // Handed to the tick through env.last_me; a push other than 42 resets it to 0.
  int64_t last_me = kNow;
  // Counts calls to env.issue_spare.
  int spares = 0;

  TickBed() {
    std::filesystem::create_directories(state_dir);
    std::filesystem::create_directories(socket_dir);
    std::filesystem::create_directories(sys_root + "/class/net/" + kIface + "/statistics");
    // world_tick refuses to run without a catalog, so the bed starts with an empty one.
    world.catalog.emplace();
    world.tick.doc_text = "{}";
    // Generation 1 makes the first step feed a catalog event; a change in the text alone never
    // does.
    world.tick.doc_generation = 1;
    ExecSeams seams = default_exec_seams();
    // The step seam only records and returns an empty output, so no engine logic runs and no
    // effects follow.
    seams.step = [this](session::SessionEngine&, const SessionInput& in) {
      inputs.push_back(in);
      return SessionOutput{};
    };
    ex = std::make_unique<SessionExecutor>(slot, io, std::move(seams));
    ctx = std::unique_ptr<ExecContext>(
        new ExecContext{ExecOptions{kIface, 0, std::nullopt, false, false}, state, world, io});
    ctx->socket_dir = socket_dir;
    ctx->now_ms = kNow * 1000;
    env.iface = kIface;
    env.socket_dir = socket_dir;
    env.sys_root = sys_root;
    // The underlay reports up until a test replaces this function.
    env.underlay_up = [] { return true; };
    env.last_me = &last_me;
    env.issue_spare = [this](ExecContext&, int64_t) {
      ++spares;
      return TicketIssue{};
    };
  }
  // One step; the events it fed, by their variant index.
  std::vector<session::SessionEvent> step(bool cp_failed = false) {
    inputs.clear();
    EXPECT_TRUE(world_tick(ex.get(), *ctx, world.tick, env, cp_failed));
    std::vector<session::SessionEvent> out;
    for (auto& in : inputs) out.push_back(in.event);
    return out;
  }
  // Keeps only the events of alternative E, in the order they were fed.
  template <typename E>
  static std::vector<E> of(const std::vector<session::SessionEvent>& events) {
    std::vector<E> out;
    for (const auto& e : events)
      if (const E* x = std::get_if<E>(&e)) out.push_back(*x);
    return out;
  }
};

std::vector<size_t> kinds(const std::vector<session::SessionEvent>& events) {
  std::vector<size_t> out;
  for (const auto& e : events) out.push_back(e.index());
  return out;
}

// Positions in the SessionEvent variant, so they must follow the order of its alternatives.
constexpr size_t kStart = 0, kUnderlay = 3, kSetChoice = 9, kRecheck = 10, kMe = 12, kCatalog = 13,
                 kPush = 14;

TEST(WorldTick, NeedsCatalogAndExecutor) {
  TickBed bed;
  // A null executor fails first; with an executor, a missing catalog fails too. Neither case feeds
  // the engine.
  EXPECT_FALSE(world_tick(nullptr, *bed.ctx, bed.world.tick, bed.env, false));
  bed.world.catalog.reset();
  EXPECT_FALSE(world_tick(bed.ex.get(), *bed.ctx, bed.world.tick, bed.env, false));
  EXPECT_TRUE(bed.inputs.empty());
}

TEST(WorldTick, EventsFedOnlyOnChange) {
  TickBed bed;
  struct Step {
    const char* name;
    std::function<void(TickBed&)> change;
    std::vector<size_t> fed;
  };
  // The order within a step is fixed: catalog, me, underlay and start on the first step, and push
  // before recheck.
  const std::vector<Step> steps = {
      {"first step", [](TickBed&) {}, {kCatalog, kMe, kUnderlay, kStart}},
      {"nothing changed", [](TickBed&) {}, {}},
      {"same generation, new text", [](TickBed& b) { b.world.tick.doc_text = "{\"x\":1}"; }, {}},
      {"new generation", [](TickBed& b) { ++b.world.tick.doc_generation; }, {kCatalog}},
      {"tier confirmed",
       [](TickBed& b) {
         b.state.confirmed_tier = "pro";
         b.state.confirmed_at = b.now;
       },
       {kMe}},
      {"underlay lost", [](TickBed& b) { b.env.underlay_up = [] { return false; }; }, {kUnderlay}},
      {"desired location with an ask outstanding",
       [](TickBed& b) {
         write_all(b.state_dir + "/desired-location", "de-fra\n");
         b.ex->asks.push_back(AskRecord{});
       },
       {}},
      {"ask answered", [](TickBed& b) { b.ex->asks.clear(); }, {kSetChoice}},
      {"push and recheck",
       [](TickBed& b) {
         b.world.tick.push.pending = ReasonCode(41);
         b.world.recheck = true;
       },
       {kPush, kRecheck}},
  };
  for (const Step& s : steps) {
    s.change(bed);
    EXPECT_EQ(kinds(bed.step()), s.fed) << s.name;
  }
  // The step that feeds the recheck consumes the flag.
  EXPECT_FALSE(bed.world.recheck);
  EXPECT_EQ(bed.last_me, 0) << "a push that is not 42 asks /v1/me again at once";
}

// Writes a record that wants a session, with a chain begun 7 s before kNow carrying the given
// smart flag. The chain is left out when smart is absent.
std::string record_with_chain(std::optional<bool> smart) {
  session::SessionRecord r;
  r.want = true;
  if (smart) r.chain = session::RecordChain{kNow * 1000 - 7000, *smart, 1, 0, 0};
  return session::write_session_record(r, kNow * 1000);
}

TEST(WorldTick, FirstStartIntent) {
  struct Case {
    const char* name;
    std::optional<std::string> record;
    session::StartIntent intent;
  };
  // Only a record with a smart chain resumes. A missing or unreadable record, a record with no
  // chain, or a chain that is not smart starts as System.
  const Case cases[] = {
      {"no record", std::nullopt, session::StartIntent::System},
      {"not json", "nope", session::StartIntent::System},
      {"smart chain", record_with_chain(true), session::StartIntent::Resume},
      {"chain not smart", record_with_chain(false), session::StartIntent::System},
      {"no chain", record_with_chain(std::nullopt), session::StartIntent::System},
  };
  for (const Case& c : cases) {
    TickBed bed;
    if (c.record) write_all(bed.state_dir + "/session.rec", *c.record);
    const auto starts = TickBed::of<session::StartEvent>(bed.step());
    ASSERT_EQ(starts.size(), 1u) << c.name;
    EXPECT_EQ(starts[0].intent, c.intent) << c.name;
  }
}

TEST(WorldTick, PushOf42NeitherCountsNorHastens) {
  TickBed bed;
  bed.step();
  bed.world.tick.push.pending = ReasonCode(42);
  const auto pushes = TickBed::of<session::PushEvent>(bed.step());
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].code, ReasonCode(42));
  // A push of 42 is still fed, but it leaves last_me alone and records no push time.
  EXPECT_EQ(bed.last_me, kNow);
  EXPECT_TRUE(bed.world.tick.push.times.empty());
}

const char* kConf =
    "[Interface]\nPrivateKey = secret\n\n[Peer]\n"
    "# installed = hops=1 wide_dial=false transit_veto=false rotation_secs=3600\n"
    "Obfuscation = required\nPortRotationInterval = 3600s\nPortRotationInterval = off\n";

TEST(WorldTick, PortRotationReapplied) {
  TickBed bed;
  test::UapiRecorder dev(bed.socket_dir, kIface, "");
  bed.world.session_expires = kNow + 3600;
  write_all(bed.state_dir + "/session.conf", kConf);
  ::chmod((bed.state_dir + "/session.conf").c_str(), 0600);
  // The first step reads the installed header, which later rotation settings are judged against.
  bed.step();
  ASSERT_TRUE(bed.world.installed_header);

  // Turning rotation off in zq.conf makes one UAPI set transaction and removes every
  // PortRotationInterval line from session.conf.
  write_all(bed.state_dir + "/zq.conf", "PortRotation = off\n");
  bed.step();
  ASSERT_EQ(dev.sets().size(), 1u);
  EXPECT_EQ(dev.sets()[0], "set=1\nport_rotation_interval=off\nrotation_ladder=false\n\n");
  std::string conf = read_all(bed.state_dir + "/session.conf");
  EXPECT_EQ(conf.find("PortRotationInterval ="), std::string::npos) << conf;
  struct stat st {};
  ASSERT_EQ(::stat((bed.state_dir + "/session.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  bed.step();
  EXPECT_EQ(dev.sets().size(), 1u) << "no change, no transaction";

  write_all(bed.state_dir + "/zq.conf", "PortRotation = automatic\n");
  bed.step();
  ASSERT_EQ(dev.sets().size(), 2u);
  EXPECT_EQ(dev.sets()[1], "set=1\nport_rotation_interval=3600s\nrotation_ladder=true\n\n");
  conf = read_all(bed.state_dir + "/session.conf");
  EXPECT_NE(conf.find("Obfuscation = required\nPortRotationInterval = 3600s\n"), std::string::npos)
      << conf;
  EXPECT_TRUE(conf.ends_with("PortRotationInterval = off\n")) << conf;
  EXPECT_NE(conf.find("PrivateKey = secret"), std::string::npos);
}

TEST(WorldTick, RefusedRotationIsLoggedAndTheStepGoesOn) {
  TickBed bed;
  // The recording device answers every set with errno=22.
  test::UapiRecorder dev(bed.socket_dir, kIface, "", "errno=22\n\n");
  bed.world.session_expires = kNow + 3600;
  write_all(bed.state_dir + "/session.conf", kConf);
  bed.step();
  testing::LogCapture logs;
  write_all(bed.state_dir + "/zq.conf", "PortRotation = off\n");
  bed.world.tick.push.pending = ReasonCode(41);
  // The refusal is only logged: the push in the same step is still fed and session.conf is still
  // rewritten.
  const auto events = bed.step();
  EXPECT_NE(logs.text().find("could not apply the port rotation setting"), std::string::npos)
      << logs.text();
  EXPECT_EQ(TickBed::of<session::PushEvent>(events).size(), 1u);
  EXPECT_EQ(read_all(bed.state_dir + "/session.conf").find("PortRotationInterval ="),
            std::string::npos);
}

// Two distinct keys that tell the peers apart in device dumps.
const char* kMeshKey = "1111111111111111111111111111111111111111111111111111111111111111";
const char* kTickExitKey = "2222222222222222222222222222222222222222222222222222222222222222";

TEST(WorldTick, TickTakesTheFirstPeerThatIsNotMesh) {
  TickBed bed;
  // The dump lists a mesh peer first with pq failed. The tick skips it and reads the exit peer,
  // whose pq on becomes Open and whose limited:1280 ladder becomes the mtu limit.
  const std::string dump = fmt::format(
      "public_key={}\nidentity=mesh\npq_state=failed\n"
      "public_key={}\npq_state=on\nmtu_ladder=limited:1280\nrx_data_wire_bytes=10\n"
      "tx_bytes=10\n",
      kMeshKey, kTickExitKey);
  test::UapiRecorder dev(bed.socket_dir, kIface, dump);
  // An installed executor makes the tick read the device and feed a tick event.
  bed.ex->installed = true;
  bed.ex->facts = InstalledFacts{};
  const auto ticks = TickBed::of<session::TickEvent>(bed.step(true));
  ASSERT_EQ(ticks.size(), 1u);
  EXPECT_EQ(ticks[0].look.pq, session::PqGate::Open);
  ASSERT_TRUE(ticks[0].look.mtu);
  EXPECT_EQ(ticks[0].look.mtu->limited_to, 1280);
  EXPECT_TRUE(ticks[0].cp_failed);
  EXPECT_FALSE(ticks[0].look.qlink) << "no carrier facts on the plain path";
}

TEST(WorldTick, WithoutUapiTrafficFollowsTheSysCounter) {
  TickBed bed;  // no device socket: the get fails
  bed.ex->installed = true;
  bed.ex->facts = InstalledFacts{};
  const std::string counter = bed.sys_root + "/class/net/" + kIface + "/statistics/tx_packets";
  const std::vector<std::pair<std::string, bool>> steps = {
      {"100\n", false}, {"100\n", false}, {"150\n", true}, {"junk", false}, {"151", true}};
  for (const auto& [text, sent] : steps) {
    write_all(counter, text);
    const auto ticks = TickBed::of<session::TickEvent>(bed.step());
    ASSERT_EQ(ticks.size(), 1u);
    EXPECT_EQ(ticks[0].look.demand, sent) << text;
  }
}

TEST(WorldTick, ExhaustedBudgetPushedOnceOnThePlainPath) {
  TickBed bed;
  const std::string dump =
      fmt::format("public_key={}\nrx_data_wire_bytes={{}}\ntx_bytes=0\n", kTickExitKey);
  bed.ex->installed = true;
  InstalledFacts facts;
  facts.byte_budget = 1000;
  bed.ex->facts = facts;
  // One step with no device socket, before any counters exist.
  bed.step();
  int pushed = 0;
  // 10 is the baseline and 500 is 490 used. 2000 is past the 1000 budget and pushes 42 once, and
  // 3000 pushes nothing more. Each recorder serves just its own step.
  for (uint64_t rx : {10u, 500u, 2000u, 3000u}) {
    test::UapiRecorder dev(bed.socket_dir, kIface, fmt::format(fmt::runtime(dump), rx));
    for (const auto& p : TickBed::of<session::PushEvent>(bed.step())) {
      EXPECT_EQ(p.code, ReasonCode(42));
      ++pushed;
    }
  }
  EXPECT_EQ(pushed, 1);
  EXPECT_TRUE(bed.world.tick.budget.exhausted);
}

TEST(WorldTick, TheDocEventCarriesTheCurrentCountryAndItsMarketsLadder) {
  service::Catalog catalog;
  service::Market de;
  de.mtu_ladder = true;
  service::Market fallback;
  fallback.mtu_ladder = true;
  catalog.markets = {{"DE", de}, {"US", service::Market{}}};
  service::Catalog with_default = catalog;
  with_default.markets["default"] = fallback;
  struct Case {
    const char* name;
    const service::Catalog* catalog;
    std::optional<std::string> cc;
    std::optional<std::string> placement;
    bool ladder;
  };
  // The market is found whatever the case of the country, but the country is passed on as given.
  // With no matching market the "default" entry decides, and an empty code counts as unknown.
  const Case cases[] = {
      {"a market with the ladder", &catalog, "DE", "DE", true},
      {"the country in lower case", &catalog, "de", "de", true},
      {"a market without it", &catalog, "US", "US", false},
      {"no market, no default", &catalog, "FR", "FR", false},
      {"no market, the default's", &with_default, "FR", "FR", true},
      {"unknown country, the default's", &with_default, std::nullopt, std::nullopt, true},
      {"unknown country, no default", &catalog, std::nullopt, std::nullopt, false},
      {"an empty code is unknown", &catalog, "", std::nullopt, false},
  };
  for (const Case& c : cases) {
    session::CatalogEvent doc;
    doc_placement(doc, *c.catalog, c.cc);
    EXPECT_EQ(doc.placement_cc, c.placement) << c.name;
    EXPECT_EQ(doc.mtu_ladder, c.ladder) << c.name;
  }
  // The turn reads the country when the document is new, through the main loop's reader.
  TickBed bed;
  bed.world.catalog = catalog;
  std::optional<std::string> cc = "DE";
  // The tick reads current_cc only when the document's generation is new, so a change of country
  // alone feeds nothing.
  bed.env.current_cc = [&] { return cc; };
  auto docs = TickBed::of<session::CatalogEvent>(bed.step());
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].placement_cc, "DE");
  EXPECT_TRUE(docs[0].mtu_ladder);
  EXPECT_EQ(docs[0].doc, "{}");
  cc = "US";
  EXPECT_TRUE(TickBed::of<session::CatalogEvent>(bed.step()).empty()) << "the same document";
  ++bed.world.tick.doc_generation;
  docs = TickBed::of<session::CatalogEvent>(bed.step());
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].placement_cc, "US");
  EXPECT_FALSE(docs[0].mtu_ladder);
}

TEST(WorldTick, TheCarrierAllowanceFollowsTheAccountsWordElseTheTier) {
  struct Case {
    const char* name;
    bool paid;
    std::optional<std::string> word;
    bool allowed;
  };
  // The words ok and over allow the carrier, and exhausted and none forbid it, whatever the tier.
  // Any other word, or no word, leaves it to the tier, where a confirmed pro tier allows it.
  const Case cases[] = {
      {"free, no word", false, std::nullopt, false},
      {"paid, no word", true, std::nullopt, true},
      {"free, ok", false, "ok", true},
      {"free, over", false, "over", true},
      {"paid, exhausted", true, "exhausted", false},
      {"paid, none", true, "none", false},
      {"free, another word", false, "later", false},
      {"paid, another word", true, "later", true},
  };
  for (const Case& c : cases) {
    TickBed bed;
    if (c.paid) {
      bed.state.confirmed_tier = "pro";
      bed.state.confirmed_at = kNow;
    }
    bed.world.tick.quota_word = c.word;
    const auto mes = TickBed::of<session::MeEvent>(bed.step());
    ASSERT_EQ(mes.size(), 1u) << c.name;
    EXPECT_EQ(mes[0].carrier_ok, c.allowed) << c.name;
  }
  // A new word is told at once.
  TickBed bed;
  bed.step();
  bed.world.tick.quota_word = "ok";
  const auto mes = TickBed::of<session::MeEvent>(bed.step());
  ASSERT_EQ(mes.size(), 1u);
  EXPECT_TRUE(mes[0].carrier_ok);
}

TEST(WorldTick, TheCarrierFactsComeFromTheRuntimesRoadEvents) {
  TickBed bed;
  auto device = test::device_with_exit_peer();
  bed.world.qlink.runtime = test::stand_in_runtime(device);
  ASSERT_TRUE(bed.world.qlink.runtime);
  bed.ex->installed = true;
  bed.ex->facts = InstalledFacts{};
  using carrier::road_code;
  using carrier::RoadCode;
  // Steps once and returns the carrier facts of the single tick event, failing the test when they
  // are missing.
  const auto look = [&bed] {
    const auto ticks = TickBed::of<session::TickEvent>(bed.step());
    EXPECT_EQ(ticks.size(), 1u);
    EXPECT_TRUE(!ticks.empty() && ticks[0].look.qlink) << "carrier facts while a runtime runs";
    if (ticks.empty() || !ticks[0].look.qlink) return session::CarrierFacts{};
    return *ticks[0].look.qlink;
  };
  // Codes go onto the runtime's queue, which the next step drains.
  auto push = [&bed](std::vector<uint16_t> codes) {
    for (uint16_t c : codes) bed.world.qlink.runtime->road_events()->push(c);
  };
  // The runtime's driver queues its roads' quiet flag at its first look (nothing is sent here);
  // the steps below stand in for the road set's events.
  session::CarrierFacts first = look();
  // Polls for up to about 3 s until the driver's quiet flag comes through.
  for (int i = 0; i < 300 && !first.idle; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    first = look();
  }
  EXPECT_TRUE(first.idle);
  EXPECT_FALSE(first.carrying) << "no road current yet";
  struct Step {
    const char* name;
    std::vector<uint16_t> codes;
    bool carrying, exhausted, idle;
  };
  // The look persists between steps: a step with no codes keeps both carrying and quiet.
  const Step steps[] = {
      {"a cdn road made current",
       {road_code(RoadCode::Open, 1), road_code(RoadCode::Current, 3)},
       true,
       false,
       true},
      {"nothing new: still carrying, still quiet", {}, true, false, true},
      {"sending", {road_code(RoadCode::Quiet, 0)}, true, false, false},
      {"exhausted", {road_code(RoadCode::Exhausted)}, false, true, false},
      {"a road again, quiet",
       {road_code(RoadCode::Current, 0), road_code(RoadCode::Quiet, 1)},
       true,
       false,
       true},
  };
  for (const Step& s : steps) {
    push(s.codes);
    const session::CarrierFacts q = look();
    EXPECT_EQ(q.carrying, s.carrying) << s.name;
    EXPECT_EQ(q.exhausted, s.exhausted) << s.name;
    EXPECT_EQ(q.idle, s.idle) << s.name;
  }
  EXPECT_TRUE(bed.world.qlink.runtime->drain_road_events().empty()) << "each step drains";

  // A new runtime starts from a clear look, whatever the last one showed.
  bed.world.qlink.stop();
  bed.world.qlink.runtime = test::stand_in_runtime(device);
  ASSERT_TRUE(bed.world.qlink.runtime);
  EXPECT_FALSE(look().carrying);
  bed.world.qlink.stop();
}

TEST(WorldTick, TheBudgetStartsAgainWithEachInstalledSession) {
  TickBed bed;
  const std::string dump =
      fmt::format("public_key={}\nrx_data_wire_bytes={{}}\ntx_bytes=0\n", kTickExitKey);
  service::TicketTag tag{};
  tag[0] = 5;
  bed.ex->installed = true;
  InstalledFacts facts;
  facts.byte_budget = 1000;
  facts.budget_tag = tag;
  // A new install number makes the tick start a new watch through budget_for_session.
  facts.install = 1;
  bed.ex->facts = facts;
  bed.step();
  const auto at = [&](uint64_t rx) {
    test::UapiRecorder dev(bed.socket_dir, kIface, fmt::format(fmt::runtime(dump), rx));
    bed.step();
    return bed.world.tick.budget;
  };
  at(5000);  // the first session's baseline
  EXPECT_EQ(at(5600).used, 600u);
  // A replan on the same voucher: the new peer's counters start low, the 600 bytes stay spent.
  facts.install = 2;
  bed.ex->facts = facts;
  // 100 is the new baseline, so 300 adds 200 to the carried 600, making 800 and firing the
  // quarter.
  EXPECT_EQ(at(100).used, 600u);
  EXPECT_EQ(at(300).used, 800u);
  EXPECT_EQ(bed.world.tick.budget.fired, kBudgetQuarterBit);
  // Another voucher with the same budget: a count of its own.
  facts.install = 3;
  // A different tag drops the carried bytes and the fired bits: 50 is the baseline and 250 is 200
  // used.
  facts.budget_tag[0] = 6;
  bed.ex->facts = facts;
  at(50);
  EXPECT_EQ(at(250).used, 200u);
  EXPECT_EQ(bed.world.tick.budget.fired, 0);
}

TEST(WorldTick, SpareIssueWaitsForItsPlanAndAConnectBody) {
  TickBed bed;
  service::Voucher v;
  v.minted_at = kNow;
  v.ttl_secs = 100'000;
  v.presented = service::Presented{};  // kept over the restart
  bed.world.wallet = {v};
  bed.step();
  ASSERT_TRUE(bed.world.issue.spare_plan);
  // random 0 puts the plan 88,200 s before the expiry: already past.
  EXPECT_EQ(*bed.world.issue.spare_plan, kNow + 100'000 - 88'200);
  EXPECT_EQ(bed.spares, 0) << "not yet";
  // At the planned time, a connect body 30 s earlier still holds the spare back. Once it is
  // cleared, the spare is issued.
  bed.now = *bed.world.issue.spare_plan;
  bed.world.last_connect_at = bed.now - 30;
  bed.step();
  EXPECT_EQ(bed.spares, 0) << "a connect body 30 s ago";
  bed.world.last_connect_at.reset();
  bed.step();
  EXPECT_EQ(bed.spares, 1);
}

// The real engine behind the tick, with every connect refused for a retry 30 s later.
struct RefusingEngineBed : TickBed {
  std::vector<int64_t> connects;  // the times of the connect attempts

  RefusingEngineBed() {
    // A desired location plus a catalog that lists it gives the real engine a target to connect to
    // at the first step.
    write_all(state_dir + "/desired-location", "de-fra\n");
    world.tick.doc_text =
        R"({"generated_at":1,"expires_at":4000000000,"locations":[{"id":"de-fra",)"
        R"("min_tier":"free","status":"live","country":"DE","continent":"EU","load":0.2}]})";
    ExecSeams seams = default_exec_seams();
    // Records the input, then runs the real session_step.
    seams.step = [this](session::SessionEngine& e, const SessionInput& in) {
      inputs.push_back(in);
      return session::session_step(e, in);
    };
    // Every connect is logged at the bed's time and refused as CpUnreachable with a 30 s retry.
    seams.connect = [this](SessionExecutor&, ExecContext&, const session::SessionEffect&) {
      connects.push_back(now);
      session::AnswerOutcome o;
      o.kind = session::OutcomeKind::Refused;
      o.code = ReasonCode::CpUnreachable;
      o.retry_after_ms = 30'000;
      o.from = session::RefusedFrom::Connect;
      return o;
    };
    // The bed's first executor is destroyed before the replacement is built over the same slot and
    // io.
    ex.reset();
    ex = std::make_unique<SessionExecutor>(slot, io, std::move(seams));
  }
};

// The wake event's variant index.
constexpr size_t kWake = 7;

// Without a session applied nothing but news steps the engine, so its wait for a retry ends only
// because the tick steps it at the wake it asked for.
TEST(WorldTick, AWaitForARetryEndsAtItsWakeWithoutNews) {
  struct Step {
    int64_t at;  // seconds after the first step
    std::function<void(RefusingEngineBed&)> news;
    std::vector<size_t> fed;
    std::vector<int64_t> connects;
  };
  const auto none = [](RefusingEngineBed&) {};
  const auto all = [](std::initializer_list<int64_t> at) {
    std::vector<int64_t> out;
    for (int64_t a : at) out.push_back(kNow + a);
    return out;
  };
  // The wake is fed at 30, the first step at or after the 30 s retry, and the engine connects
  // again. At 60 the news alone drives the connect. At 95, late for the retry due at 90, a single
  // wake is fed.
  const std::vector<Step> steps = {
      {0, none, {kCatalog, kMe, kUnderlay, kStart}, all({0})},
      {1, none, {}, all({0})},
      {29, none, {}, all({0})},
      {30, none, {kWake}, all({0, 30})},
      {31, none, {}, all({0, 30})},
      // News at the wake ends the wait itself: no wake is stepped beside it.
      {60,
       [](RefusingEngineBed& b) { write_all(b.state_dir + "/desired-location", "smart\n"); },
       {kSetChoice},
       all({0, 30, 60})},
      {89, none, {}, all({0, 30, 60})},
      // A tick that comes late steps the wake once.
      {95, none, {kWake}, all({0, 30, 60, 95})},
  };
  RefusingEngineBed bed;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at);
    bed.now = kNow + s.at;
    s.news(bed);
    std::vector<session::SessionEvent> fed = bed.step();
    // Answer events are left out of the comparison, so each list holds only the events the tick
    // itself fed.
    std::erase_if(fed,
                  [](const auto& e) { return std::holds_alternative<session::AnswerEvent>(e); });
    EXPECT_EQ(kinds(fed), s.fed);
    EXPECT_EQ(bed.connects, s.connects);
    // No session is installed at any step, and the engine stays Waiting throughout.
    EXPECT_FALSE(bed.ex->installed);
    EXPECT_EQ(bed.ex->engine().phase, session::SessionPhase::Waiting);
  }
}

}  // namespace
}  // namespace zq::agent
