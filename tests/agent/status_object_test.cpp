// The status object from injected facts, status.json, the refusal composition of the tick facts,
// the loop's pacing and the tick publication's road flag.
#include "agent/status_object.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/contract.h"
#include "agent/files_util.h"
#include "agent/state_util.h"
#include "agent/test_now.h"
#include "device/peer_table.h"
#include "device/record/device.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/peer_road_sets.h"
#include "support/temp_dir.h"

namespace zq::agent {
namespace {

using json::Json;
using service::ReasonCode;

using test::kNow;

// Objects compared by content: the built object keeps its members in building order.
std::string sorted(const Json& j) { return json::dump_sorted_line(j); }

// A contract whose status.json lives in a fresh directory.
struct Fixture {
  // Each Fixture owns its own temporary directory, so the status.json of one case never meets
  // another case's renders.
  test_support::TempDir dir;
  Contract contract;
  // Pointing status_path into the temporary directory is what lets render_status_at write a real
  // file that the tests can stat and read back.
  Fixture() { contract.status_path = dir.file("status.json"); }
};

// Facts of a valid, working session that has been up before. Every table case starts from these
// and changes only what it needs, so a case whose setter does nothing renders "connected" with no
// reason.
TickFacts working_session() {
  TickFacts f;
  f.now = kNow;
  f.session_valid = true;
  f.session_working = 1;
  f.had_session = true;
  return f;
}

// Each case starts from working_session(), applies its setter to the contract state and renders at
// kNow. It then checks the returned state word, the "state" member, the presence or absence of
// "reason", the fixed "v" and "version" members and the case's own check. Last, it checks the
// written file against jq's sorted form.
TEST(RenderStatus, StatesReasonsAndObjects) {
  struct Case {
    const char* name;
    // The setter may replace the whole facts object with TickFacts{} to drop the working session,
    // or may change single fields or the pause mode.
    std::function<void(ContractState&)> set;
    const char* state;
    // std::nullopt here means the rendered object must have no "reason" key at all, not a null
    // one.
    std::optional<const char*> reason;
    // May be nullptr, in which case only the checks common to every case run.
    std::function<void(const Json&)> check;
  };
  const std::vector<Case> cases = {
      {"paused", [](ContractState& s) { s.pause = PauseMode::until_resume(); }, "stopped_local",
       std::nullopt,
       [](const Json& o) {
         // A pause until resume gives by "pause". cp_unreachable is false because facts.failing
         // stays unset.
         EXPECT_EQ(o["details"]["by"], "pause");
         EXPECT_EQ(o["details"]["cp_unreachable"], false);
       }},
      {"signed out",
       [](ContractState& s) {
         // stopped together with failing gives by "signout". cp_unreachable now reads true, so it
         // follows facts.failing and not the kind of stop.
         s.stopped = true;
         s.facts.failing = true;
       },
       "stopped_local", std::nullopt,
       [](const Json& o) {
         EXPECT_EQ(o["details"]["by"], "signout");
         EXPECT_EQ(o["details"]["cp_unreachable"], true);
       }},
      {"connected", [](ContractState&) {}, "connected", std::nullopt,
       [](const Json& o) { EXPECT_FALSE(o["details"].contains("by")); }},
      {"no default route, no session",
       [](ContractState& s) {
         // Resetting the facts drops the working session, so only the lost underlay decides the
         // state: waiting_network with net.underlay_down.
         s.facts = TickFacts{};
         s.facts.underlay_up = false;
       },
       "waiting_network", "net.underlay_down", nullptr},
      {"working session whose post-quantum exchange failed",
       [](ContractState& s) { s.facts.pq_reason = ReasonCode::NePqFailed; }, "reconnecting",
       "ne.pq_failed", nullptr},
      {"post-quantum pending, never had a session",
       [](ContractState& s) {
         // Even with post-quantum pending, failing with no earlier session reports "connecting"
         // with cp.unreachable, not a post-quantum reason.
         s.facts.pq_pending = true;
         s.facts.had_session = false;
         s.facts.failing = true;
       },
       "connecting", "cp.unreachable", nullptr},
      {"quota refusal without a session",
       [](ContractState& s) {
         // Without a session, a refusal plus plan figures gives stopped_refused. The plan's window
         // and reset time move into details, and the plan object lists cap_bytes, remaining_bytes
         // and tier "free", though no tier fact is set.
         s.facts = TickFacts{};
         s.facts.refusal = ReasonCode::CpQuotaExceeded;
         s.facts.plan = service::Quota{};
         s.facts.plan->window = "month";
         s.facts.plan->window_resets_at = kNow + 60;
         s.facts.plan->cap_bytes = 100;
         s.facts.plan->remaining_bytes = 0;
       },
       "stopped_refused", "cp.quota_exceeded",
       [](const Json& o) {
         EXPECT_EQ(o["details"]["reset_at"], kNow + 60);
         EXPECT_EQ(o["details"]["window"], "month");
         EXPECT_EQ(sorted(o["plan"]),
                   sorted((Json{{"cap_bytes", 100}, {"remaining_bytes", 0}, {"tier", "free"}})));
       }},
      {"loop reason first",
       [](ContractState& s) {
         // With both set and no working session, the loop reason is reported: cp.no_candidate, not
         // ne.pq_failed.
         s.facts.session_working = 0;
         s.facts.loop_reason = ReasonCode::CpNoCandidate;
         s.facts.pq_reason = ReasonCode::NePqFailed;
       },
       "reconnecting", "cp.no_candidate", nullptr},
      {"overlay DNS addresses only",
       [](ContractState& s) {
         s.facts.dns = {"100.64.0.53", "1.1.1.1", "resolver", "fd00::53", "2001:db8::1"};
         s.facts.mtu = 1380;
         s.facts.road = "cdn";
         s.facts.servers = 2;
       },
       "connected", std::nullopt,
       [](const Json& o) {
         EXPECT_EQ(sorted(o["tunnel"]),
                   sorted((Json{{"dns", Json::array({"100.64.0.53", "fd00::53"})},
                                {"mtu", 1380},
                                {"resolver", "100.64.0.53"}})));
         EXPECT_EQ(o["road"], "cdn");
         EXPECT_EQ(o["servers"], 2);
       }},
      {"a road word outside the five and past times are left out",
       [](ContractState& s) {
         // "carrier" is not an accepted road word, so "road" is left out. retry_at equal to now
         // counts as past and is dropped, while next_connect_at five seconds ahead is kept.
         s.facts.road = "carrier";
         s.facts.retry_at = kNow;
         s.facts.next_connect_at = kNow + 5;
       },
       "connected", std::nullopt,
       [](const Json& o) {
         EXPECT_FALSE(o.contains("road"));
         EXPECT_FALSE(o["details"].contains("retry_at"));
         EXPECT_EQ(o["details"]["next_connect_at"], kNow + 5);
       }},
      {"last four with a hyphen",
       [](ContractState& s) {
         // "1-2a" has a hyphen, so "linked" renders as an empty object while details still carry
         // permanent=false.
         s.facts.linked = true;
         s.facts.account_last4 = "1-2a";
         s.facts.link_permanent = false;
       },
       "connected", std::nullopt,
       [](const Json& o) {
         EXPECT_EQ(sorted(o["linked"]), sorted(Json::object()));
         EXPECT_EQ(o["details"]["permanent"], false);
       }},
      {"last four of letters and digits",
       [](ContractState& s) {
         // Four letters and digits pass, so account_last4 appears under "linked".
         s.facts.linked = true;
         s.facts.account_last4 = "12ab";
       },
       "connected", std::nullopt,
       [](const Json& o) {
         EXPECT_EQ(sorted(o["linked"]), sorted((Json{{"account_last4", "12ab"}})));
       }},
  };
  // A fresh Fixture per case means status.json starts absent, so write-on-change from an earlier
  // case cannot hide this case's file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    ContractState& s = fx.contract.state;
    s.facts = working_session();
    c.set(s);
    // Besides returning the state, render_status_at leaves the built object in s.rendered and
    // writes it to status_path.
    const AgentState state = render_status_at(fx.contract, s, kNow);
    EXPECT_EQ(agent_state_word(state), c.state);
    const Json& o = s.rendered;
    EXPECT_EQ(o["state"], c.state);
    if (c.reason) {
      EXPECT_EQ(o["reason"], *c.reason);
    } else {
      EXPECT_FALSE(o.contains("reason"));
    }
    EXPECT_EQ(o["v"], 1);
    EXPECT_EQ(o["version"], "0.5.0");
    if (c.check) c.check(o);
    // Every key sorted, nothing written as null: jq's sorted compact form is the file's line.
    const std::string line = test::slurp(fx.contract.status_path);
    // jq -S -c prints the file's JSON with sorted keys on one compact line. Equality therefore
    // proves the file is already sorted and compact. This needs jq on the PATH.
    EXPECT_EQ(test::command_output("jq -S -c . " + fx.contract.status_path), line);
    // No member holds null. None of these cases' strings contain "null", so any hit means a null
    // value was written.
    EXPECT_EQ(line.find("null"), std::string::npos) << line;
  }
}

TEST(PickOverlayAddress, TheEdgesOfTheTwoRanges) {
  const std::vector<std::string> texts = {
      "100.63.255.255", "100.64.0.0", "100.127.255.255", "100.128.0.0",   "fbff::1",
      "fc00::",         "fdff::1",    "fe00::1",         "100.64.0.1/32", " 100.64.0.2"};
  std::span<const std::string> rest(texts);
  std::vector<std::string> picked;
  while (auto next = pick_overlay_address(rest)) picked.push_back(*next);
  EXPECT_TRUE(rest.empty());
  EXPECT_EQ(picked,
            (std::vector<std::string>{"100.64.0.0", "100.127.255.255", "fc00::", "fdff::1"}));
}

// The end time is inclusive. At kNow+59 the pause still holds and stays unchanged. The render at
// exactly kNow+60 resets the pause mode to running and reports connected.
TEST(RenderStatus, ATimedPauseEndsAtTheFirstRenderAtOrAfterItsEnd) {
  Fixture fx;
  ContractState& s = fx.contract.state;
  s.facts = working_session();
  s.pause = PauseMode::until_time(kNow + 60);
  EXPECT_EQ(render_status_at(fx.contract, s, kNow), AgentState::StoppedLocal);
  EXPECT_EQ(render_status_at(fx.contract, s, kNow + 59), AgentState::StoppedLocal);
  EXPECT_EQ(s.pause, PauseMode::until_time(kNow + 60));
  EXPECT_EQ(render_status_at(fx.contract, s, kNow + 60), AgentState::Connected);
  EXPECT_EQ(s.pause, PauseMode::running());
}

// The first render creates the file with mode 0600. An identical second render keeps the inode and
// the nanosecond mtime, so the object is not written again.
TEST(RenderStatus, StatusFileIsWrittenOnlyOnChangeAndRetriedAfterAFailure) {
  Fixture fx;
  ContractState& s = fx.contract.state;
  s.facts = working_session();
  render_status_at(fx.contract, s, kNow);
  struct stat first {};
  ASSERT_EQ(::stat(fx.contract.status_path.c_str(), &first), 0);
  EXPECT_EQ(first.st_mode & 0777, 0600u);
  render_status_at(fx.contract, s, kNow);
  struct stat second {};
  ASSERT_EQ(::stat(fx.contract.status_path.c_str(), &second), 0);
  EXPECT_EQ(second.st_ino, first.st_ino);
  EXPECT_EQ(second.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
  EXPECT_EQ(second.st_mtim.tv_sec, first.st_mtim.tv_sec);

  // A temporary path the writer must not remove: the write fails and is logged.
  const std::string tmp = fx.contract.status_path + ".tmp";
  // A non-empty directory at the temporary path cannot be replaced by the writer, so the write
  // fails. The subdirectory keeps it from being an empty directory.
  std::filesystem::create_directories(tmp + "/inside");
  testing::LogCapture logs;
  s.facts.session_working = 0;
  EXPECT_EQ(render_status_at(fx.contract, s, kNow), AgentState::Reconnecting);
  // The failure is logged exactly once, and the old "connected" file stays in place.
  EXPECT_EQ(logs.count("could not write " + fx.contract.status_path + " error="), 1u);
  EXPECT_EQ(json::parse(test::slurp(fx.contract.status_path)).value()["state"], "connected");

  // The same object again, once the way is clear: written now, not at the next change.
  std::filesystem::remove_all(tmp);
  // The same reconnecting object is rendered again. Because the failed write was not counted as
  // written, the file is written now, and no new log line appears.
  render_status_at(fx.contract, s, kNow);
  EXPECT_EQ(json::parse(test::slurp(fx.contract.status_path)).value()["state"], "reconnecting");
  EXPECT_EQ(logs.count("could not write"), 1u);
}

// The hook gets a (state, reason) pair on every render, with "-" standing for no reason.
// has_pending is set again even when nothing changed.
TEST(RenderStatus, TheHookHearsEveryRender) {
  Fixture fx;
  fx.contract.hook = std::make_shared<HookSlot>();
  ContractState& s = fx.contract.state;
  s.facts = TickFacts{};
  s.facts.underlay_up = false;
  render_status_at(fx.contract, s, kNow);
  EXPECT_EQ(fx.contract.hook->pending, (HookPair{"waiting_network", "net.underlay_down"}));
  fx.contract.hook->has_pending = false;
  s.facts.underlay_up = true;
  render_status_at(fx.contract, s, kNow);
  EXPECT_EQ(fx.contract.hook->pending, (HookPair{"connecting", "-"}));
  fx.contract.hook->has_pending = false;
  render_status_at(fx.contract, s, kNow);  // unchanged, and still told
  EXPECT_TRUE(fx.contract.hook->has_pending);
}

// compose_refusal(connect refusal, issue failure, wallet, now) picks the refusal to report, or
// none. client_too_old counts only as an issue failure. A quota issue failure beats no_candidate.
// Otherwise a connect refusal beats an issue failure. An issue failure is suppressed only while a
// live voucher that was never presented sits in the wallet.
TEST(ComposeRefusal, CasesOfTheTickFacts) {
  const service::Voucher fresh = test::sample_voucher(1, service::Presented::never());
  const service::Voucher shown = test::sample_voucher(2, service::Presented::at("de-fra"));
  // live is one second before the voucher's expiry. expired is the expiry instant itself, which
  // already counts as expired.
  const int64_t live = service::voucher_expires_at(fresh) - 1;
  const int64_t expired = service::voucher_expires_at(fresh);
  using R = ReasonCode;
  struct Case {
    const char* name;
    std::optional<R> a, u;
    std::vector<service::Voucher> wallet;
    int64_t now;
    std::optional<R> want;
  };
  const std::vector<Case> cases = {
      {"client_too_old connect refusal alone", R::CpClientTooOld, {}, {}, live, std::nullopt},
      {"client_too_old issue failure", {}, R::CpClientTooOld, {}, live, R::CpClientTooOld},
      {"no_candidate against a quota issue failure",
       R::CpNoCandidate,
       R::CpQuotaExceeded,
       {},
       live,
       R::CpQuotaExceeded},
      {"no_candidate alone", R::CpNoCandidate, {}, {}, live, R::CpNoCandidate},
      {"connect refusal before issue failure",
       R::CpNoCandidate,
       R::CpRateLimited,
       {},
       live,
       R::CpNoCandidate},
      {"data cap connect refusal wins",
       R::CpDataCapReached,
       R::CpQuotaExceeded,
       {},
       live,
       R::CpDataCapReached},
      {"failed issue with a fresh never-presented ticket",
       {},
       R::CpQuotaExceeded,
       {fresh},
       live,
       std::nullopt},
      {"failed issue with the ticket expired",
       {},
       R::CpQuotaExceeded,
       {fresh},
       expired,
       R::CpQuotaExceeded},
      {"failed issue with only a presented ticket",
       {},
       R::CpQuotaExceeded,
       {shown},
       live,
       R::CpQuotaExceeded},
      {"nothing", {}, {}, {fresh}, live, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compose_refusal(c.a, c.u, c.wallet, c.now), c.want);
  }
}

// A clock that moves only when the code under test waits or sleeps; a wake can be scheduled.
struct PacingWorld {
  // The monotonic clock starts at a fixed point and advances only through the fake wait and sleep
  // below.
  MonoTime now = MonoTime::from_ms(1'000'000);
  std::optional<MonoTime> wake_at;
  // Must point at the contract under test before any scheduled wake fires, since wait_until writes
  // its wake flag.
  Contract* contract = nullptr;

  // wait_until jumps to wake_at when that comes before the deadline, clearing it and setting the
  // contract's wake flag as a notify would. Otherwise it jumps to the deadline. sleep adds its
  // duration.
  AgentIo clock() {
    AgentIo io = test::fake_agent_io_at(test::kNow);
    io.mono = [this] { return now; };
    io.wait_until = [this](std::condition_variable&, std::unique_lock<std::mutex>&,
                           MonoTime until) {
      if (wake_at && *wake_at < until) {
        now = *wake_at;
        wake_at.reset();
        contract->state.wake = true;
      } else {
        now = until;
      }
    };
    io.sleep = [this](Nanos d) { now = now + d; };
    return io;
  }
};

// A wake scheduled at 100 ms still costs the full one-second floor, and wait_next_tick clears the
// wake flag. With no wake, the wait runs to the five-second cap. A flag already set before the
// call also ends the wait at one second.
TEST(WaitNextTick, OneSecondAtLeastAndFiveAtMost) {
  Contract contract;
  PacingWorld fake;
  fake.contract = &contract;
  const MonoTime start = fake.now;
  fake.wake_at = start + std::chrono::milliseconds(100);
  wait_next_tick(contract, fake.clock());
  EXPECT_EQ(fake.now - start, std::chrono::seconds(1));
  EXPECT_FALSE(contract.state.wake);

  const MonoTime second = fake.now;
  wait_next_tick(contract, fake.clock());
  EXPECT_EQ(fake.now - second, std::chrono::seconds(5));

  // A wake already set: no wait beyond the one second.
  const MonoTime third = fake.now;
  contract.state.wake = true;
  wait_next_tick(contract, fake.clock());
  EXPECT_EQ(fake.now - third, std::chrono::seconds(1));
  EXPECT_FALSE(contract.state.wake);
}

// Traces: a deadline 2500 ms out is waited exactly. One at 300 ms is lifted to the 1000 ms floor.
// One at 9000 ms is cut to the 5000 ms cap. fake.now carries over between cases, so each measures
// from its own start.
TEST(WaitNextTick, TheEnginesNextStepEndsTheWaitInTime) {
  Contract contract;
  PacingWorld fake;
  fake.contract = &contract;
  struct Case {
    int64_t deadline_ms;  // after the call
    int64_t waited_ms;
  };
  // A deadline inside the five seconds ends the wait there; the one-second floor stays.
  for (const Case c : {Case{2500, 2500}, Case{300, 1000}, Case{9000, 5000}}) {
    SCOPED_TRACE(c.deadline_ms);
    const MonoTime start = fake.now;
    wait_next_tick(contract, fake.clock(), start + std::chrono::milliseconds(c.deadline_ms));
    EXPECT_EQ(fake.now - start, std::chrono::milliseconds(c.waited_ms));
  }
}

// The three TickIo functions supply the MTU, the underlay check and the road-flag setter. The flag
// is raised in connecting, reconnecting and waiting_network, and lowered in connected,
// stopped_local and stopped_refused. Each publish sets it exactly once.
TEST(PublishTickStatus, TheRoadFlagFollowsTheState) {
  struct Case {
    const char* name;
    std::function<void(WorldFacts&, TickInputs&, Contract&)> set;
    AgentState want;
    bool flag;
  };
  const std::vector<Case> cases = {
      {"connecting", [](WorldFacts&, TickInputs&, Contract&) {}, AgentState::Connecting, true},
      {"connected",
       [](WorldFacts& w, TickInputs&, Contract&) {
         w.session_expires = kNow + 100;
         w.session_working = 1;
       },
       AgentState::Connected, false},
      {"reconnecting",
       [](WorldFacts& w, TickInputs&, Contract&) {
         w.session_expires = kNow + 100;
         w.had_session = true;
       },
       AgentState::Reconnecting, true},
      {"waiting_network", [](WorldFacts&, TickInputs&, Contract&) {}, AgentState::WaitingNetwork,
       true},
      {"stopped_local",
       [](WorldFacts&, TickInputs&, Contract& c) { c.state.pause = PauseMode::until_resume(); },
       AgentState::StoppedLocal, false},
      {"stopped_refused",
       [](WorldFacts& w, TickInputs&, Contract&) {
         w.connect_refusal = ReasonCode::CpDataCapReached;
       },
       AgentState::StoppedRefused, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    fx.contract.status = std::make_shared<StatusRecord>();
    WorldFacts world;
    // The inputs are the same for every case, so only the world facts, the contract and the
    // underlay answer decide the state.
    TickInputs in{"smart", "free", false, nullptr, false, kNow};
    c.set(world, in, fx.contract);
    std::vector<bool> flags;
    // The underlay check answers false only in the waiting_network case, which is how that case
    // arises from empty world facts.
    TickIo io{[] { return std::optional<uint32_t>(1420); },
              [&] { return c.want != AgentState::WaitingNetwork; },
              [&](bool f) { flags.push_back(f); }};
    const auto state = publish_tick_status(fx.contract, world, in, io, system_agent_io());
    ASSERT_TRUE(state);
    // publish_tick_status returns the state as a byte, compared here with the enum's value.
    EXPECT_EQ(*state, static_cast<uint8_t>(c.want));
    EXPECT_EQ(flags, std::vector<bool>{c.flag});
    // The MTU from the first TickIo function appears as tunnel.mtu in every state.
    EXPECT_EQ(fx.contract.state.rendered["tunnel"]["mtu"], 1420);
  }
}

// Location rows, the linked flag and account_last4 come from the status record, while quota and
// the pairing answer come from the world facts. One pairing waiter means the answer is moved into
// the contract state.
TEST(PublishTickStatus, RecordFactsPlanFactsAndThePairingAnswer) {
  Fixture fx;
  fx.contract.status = std::make_shared<StatusRecord>();
  fx.contract.status->facts.rows = {{"de-fra", "Frankfurt", "DE", "free", true}};
  linked_setter(fx.contract.status)(true);
  fx.contract.status->facts.account_last4 = "12ab";
  fx.contract.state.pair_waiters = 1;

  WorldFacts world;
  world.current_location = "de-fra";
  world.account_removable = true;
  world.quota = service::Quota{};
  world.quota->cap_bytes = 5;
  world.pair_answer = PairAnswer{PairCodeAnswer{"ABCD-2345", kNow + 600, true}};
  const TickInputs in{"de-fra", "pro", true, nullptr, false, kNow};
  ASSERT_TRUE(publish_tick_status(fx.contract, world, in, TickIo{}, system_agent_io()));

  const TickFacts& f = fx.contract.state.facts;
  EXPECT_EQ(f.city, "Frankfurt");
  EXPECT_TRUE(f.linked);
  EXPECT_EQ(f.link_permanent, false);
  // Although world.quota is set, there is no refusal, so no plan figures are taken and the
  // rendered plan holds only the tier.
  EXPECT_EQ(f.plan, std::nullopt);  // no refusal: no plan figures
  // The pairing answer was moved out of the world facts, leaving them empty.
  EXPECT_FALSE(world.pair_answer);
  EXPECT_EQ(fx.contract.state.pair_answer,
            (PairAnswer{PairCodeAnswer{"ABCD-2345", kNow + 600, true}}));
  const Json& o = fx.contract.state.rendered;
  EXPECT_EQ(sorted(o["location"]), sorted((Json{{"chosen", "de-fra"}, {"city", "Frankfurt"}})));
  EXPECT_EQ(sorted(o["plan"]), sorted((Json{{"tier", "pro"}})));
  EXPECT_EQ(sorted(o["linked"]), sorted((Json{{"account_last4", "12ab"}})));
  EXPECT_EQ(sorted(o["remote"]), sorted((Json{{"allowed", true}})));

  // With a refusal the plan figures come along; nobody waits, so a pairing answer is dropped.
  fx.contract.state.pair_waiters = 0;
  fx.contract.state.pair_answer = {};
  world.connect_refusal = ReasonCode::CpQuotaExceeded;
  world.pair_answer = PairAnswer{std::string("rate_limited")};
  ASSERT_TRUE(publish_tick_status(fx.contract, world, in, TickIo{}, system_agent_io()));
  EXPECT_EQ(fx.contract.state.facts.plan, world.quota);
  EXPECT_EQ(sorted(fx.contract.state.rendered["plan"]),
            sorted((Json{{"cap_bytes", 5}, {"tier", "pro"}})));
  EXPECT_EQ(fx.contract.state.pair_answer, PairAnswer{});
}

// On a real device, the road flag lands in the strict_liveness of the session peer's road set. The
// cases share the peer and the underlay variable, so order matters. waiting_network turns the
// underlay off. stopped_local keeps it off and still wins through the pause. connecting turns it
// back on.
TEST(PublishTickStatus, TheRoadFlagReachesAPeersRoadSetOnADevice) {
  auto owner = std::make_shared<device::Device>("zqa3unit0", device::DeviceConfig{});
  ASSERT_TRUE(device::set_identity_key(*owner, device::Identity::Session,
                                       zq::testing::private_key(1), BootTime::now()));
  device::PeerSection section;
  section.public_key = zq::testing::public_key(10);
  ASSERT_EQ(device::update_peer(*owner, section, BootTime::now(), WallTime::now()),
            device::kPeerOk);
  auto peer = device::find_peer(*owner, device::Identity::Session, zq::testing::public_key(10));
  ASSERT_TRUE(peer);
  peer->roads = device::testing::quiet_road_set({device::testing::udp4_road(1)});

  // No UAPI socket exists under "/nonexistent", so no MTU can be read. The underlay check is then
  // replaced by the local variable.
  TickIo io = system_tick_io("/nonexistent", "zqa3unit0", owner.get());
  bool underlay = true;
  io.underlay_up = [&] { return underlay; };
  struct Case {
    const char* name;
    std::function<void(WorldFacts&, Contract&)> set;
    bool flag;
  };
  const std::vector<Case> cases = {
      {"connected",
       [](WorldFacts& w, Contract&) {
         w.session_expires = kNow + 100;
         w.session_working = 1;
       },
       false},
      {"reconnecting",
       [](WorldFacts& w, Contract&) {
         w.session_expires = kNow + 100;
         w.had_session = true;
       },
       true},
      {"stopped_refused",
       [](WorldFacts& w, Contract&) { w.connect_refusal = ReasonCode::CpQuotaExceeded; }, false},
      {"waiting_network", [&](WorldFacts&, Contract&) { underlay = false; }, true},
      {"stopped_local", [](WorldFacts&, Contract& c) { c.state.pause = PauseMode::until_resume(); },
       false},
      {"connecting", [&](WorldFacts&, Contract&) { underlay = true; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    WorldFacts world;
    c.set(world, fx.contract);
    const TickInputs in{"smart", "free", false, nullptr, false, kNow};
    ASSERT_TRUE(publish_tick_status(fx.contract, world, in, io, system_agent_io()));
    EXPECT_EQ(fx.contract.state.rendered["state"], c.name);
    EXPECT_EQ(peer->roads->strict_liveness, c.flag);
    // Without a readable MTU, tunnel.mtu is left out, not written as zero or null.
    EXPECT_FALSE(fx.contract.state.rendered["tunnel"].contains("mtu"));  // no UAPI socket
  }
}

// take_request moves the pending request out and empties the slot. While a connection is in
// flight, answer_request stores the reply for it.
TEST(RequestSlot, AnswersReachAWaitingConnectionOrAreDroppedButACreatedAccount) {
  Contract contract;
  ContractState& s = contract.state;
  s.request = Signout{};
  s.in_flight = true;
  auto taken = take_request(s);
  ASSERT_TRUE(taken);
  EXPECT_TRUE(std::holds_alternative<Signout>(*taken));
  EXPECT_FALSE(s.request);
  answer_request(contract, s, Reply::success(Json{{"signed_out", true}}), kNow);
  EXPECT_EQ(s.answer, (Reply::success(Json{{"signed_out", true}})));

  // The connection gave up: an ordinary answer is dropped, a created account kept for 900 s.
  s = ContractState{};
  answer_request(contract, s, Reply::failure("busy"), kNow);
  EXPECT_FALSE(s.answer);
  EXPECT_FALSE(s.kept_created);
  const Reply created = Reply::success(Json{{"account_number", "1234"}});
  answer_request(contract, s, created, kNow);
  EXPECT_FALSE(s.answer);
  ASSERT_TRUE(s.kept_created);
  EXPECT_EQ(s.kept_created->first, kNow + 900);
  EXPECT_EQ(s.kept_created->second, created);
}

// An answer given with delivery_wait=true sets the flag. The connection thread takes the answer
// under the lock, records token 7 and confirms 50 ms later. The test can only pass if
// await_delivery gives up the lock while waiting, since the thread needs that lock first.
TEST(RequestSlot, TheLoopWaitsForTheDeliveringConnection) {
  Contract contract;
  {
    auto lock = lock_contract(contract);
    contract.state.in_flight = true;
    answer_request(contract, contract.state, Reply{}, kNow, /*delivery_wait=*/true);
    EXPECT_TRUE(contract.state.delivery_wait);
  }
  std::thread connection([&] {
    {
      auto lock = lock_contract(contract);
      contract.state.in_flight = false;
      contract.state.answer.reset();
      contract.state.delivery_token = 7;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    confirm_delivery(contract, 7);
  });
  bool delivered;
  {
    auto lock = lock_contract(contract);
    delivered = await_delivery(contract, lock, std::chrono::seconds(5));
  }
  connection.join();
  EXPECT_TRUE(delivered);
  // Another connection's confirmation changes nothing.
  contract.state.delivery_wait = true;
  contract.state.delivery_token = 7;
  confirm_delivery(contract, 8);
  EXPECT_TRUE(contract.state.delivery_wait);
}

}  // namespace
}  // namespace zq::agent
