/*
 * Drives a SessionExecutor over a scripted engine and checks what it does with each effect the
 * engine emits. The checks cover which effects are answered within the same turn and with which
 * outcome, what reaches the per-interface UAPI sockets, and what changes in the wallet and the
 * state files, the answered rows and the installed facts. ExecBed replaces the engine step,
 * session apply and peer drop with test closures, so each test sets a script, runs a turn and
 * inspects the inputs the engine was given. The later groups merge and persist the decider's
 * memory line into a claimed carrier.memory file, arm the budget line and load that memory back.
 */
#include "agent/exec.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "agent/session_files.h"
#include "agent/test_now.h"
#include "agent/up.h"
#include "base/file_read.h"
#include "files_util.h"
#include "qlink_util.h"
#include "session/note.h"
#include "state_util.h"
#include "strategy/improve_doc.h"
#include "strategy/memory_book.h"
#include "strategy/memory_book_file.h"
#include "support/log_capture.h"
#include "support/stand_in_sockets.h"
#include "support/temp_dir.h"

namespace zq::agent {
namespace {

using service::ReasonCode;
using session::AnswerEvent;
using session::AnswerOutcome;
using session::EffectKind;
using session::OutcomeKind;
using session::SessionEffect;
using session::SessionInput;
using session::SessionOutput;

// Interface name passed as the first ExecOptions field; the sockets made by StandInSockets are
// keyed by it, so probes and device settings reach the socket of this name.
constexpr const char* kExecIface = "a13x0";
// Saved session text that the device-start tests write to session.conf in the state directory.
constexpr const char* kSessionConf =
    "[Interface]\nPrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\n"
    "Address = 100.80.0.2/32\n\n[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
    "AllowedIPs = 0.0.0.0/0\nEndpoint = 198.18.2.10:51820\n";
constexpr int64_t kExecNowMs = 1'800'000'000'000;

// Builds an effect of the given kind and ask id; the tests leave id 0 on the effects they expect
// no answer to.
SessionEffect effect(EffectKind kind, uint32_t id = 0) {
  SessionEffect e;
  e.kind = kind;
  e.id = id;
  return e;
}

// An engine that answers as the test scripts it: `script` maps each stepped input to an output,
// and every input is kept.
struct Scripted {
  // Returns the output for each stepped input; when it is unset, the bed's step returns an empty
  // output.
  std::function<SessionOutput(const SessionInput&)> script;
  std::vector<SessionInput> inputs;
  // Picks out of all stepped inputs the answers the executor fed back, in the order they were
  // stepped.
  std::vector<AnswerEvent> answers() const {
    std::vector<AnswerEvent> out;
    for (const auto& in : inputs)
      if (const auto* a = std::get_if<AnswerEvent>(&in.event)) out.push_back(*a);
    return out;
  }
};

// One executor over a scripted engine, a temporary state directory and socket directory.
struct ExecBed {
  test_support::TempDir dir{"a13-exec"};
  std::string state_dir = dir.path() + "/state";
  std::string socket_dir = dir.path() + "/run";
  State state;
  SessionWorld world;
  ExecutorSlot slot;
  // Every stamp reads kExecNowMs and entropy 7, which the ExecTurn tests check on each input.
  const AgentIo io = test::with_state_dir(
      test::fake_agent_io([] { return kExecNowMs; }, [] { return uint64_t{7}; }), state_dir);
  Scripted engine;
  // Counts of the apply_session and drop_session_peer seam calls, for tests that assert how often
  // each ran.
  int apply_calls = 0;
  int drops = 0;
  // Held by pointer so a test can replace the executor, as the seam-defaults test does.
  std::unique_ptr<SessionExecutor> ex;
  std::unique_ptr<ExecContext> ctx;

  ExecBed() {
    std::filesystem::create_directories(state_dir);
    std::filesystem::create_directories(socket_dir);
    ExecSeams seams = default_exec_seams();
    // The seam is handed the real engine but ignores it: it records the input and answers from the
    // script.
    seams.step = [this](session::SessionEngine&, const SessionInput& in) {
      engine.inputs.push_back(in);
      return engine.script ? engine.script(in) : SessionOutput{};
    };
    seams.apply_session = [this](ExecContext&,
                                 const ApplyRequest&) -> tl::expected<AppliedSession, ReasonCode> {
      ++apply_calls;
      return AppliedSession{};
    };
    seams.drop_session_peer = [this](ExecContext&, bool) { ++drops; };
    ex = std::make_unique<SessionExecutor>(slot, io, std::move(seams));
    ctx = std::unique_ptr<ExecContext>(
        new ExecContext{ExecOptions{kExecIface, 0, std::nullopt, false, false}, state, world, io});
    // Points UAPI traffic at the temporary socket directory, where the test sockets live.
    ctx->socket_dir = socket_dir;
    ctx->now_ms = kExecNowMs;
  }
  // One turn whose first step emits `effects` and whose later steps emit nothing.
  void run(std::vector<SessionEffect> effects) {
    // first is captured per closure, so each run resets it; the later steps of the same turn,
    // including the answers, get empty outputs and the turn settles.
    engine.script = [effects, first = true](const SessionInput&) mutable {
      SessionOutput out;
      if (first) out.effects = effects;
      first = false;
      return out;
    };
    // Each run opens its turn with a tick.
    exec_turn(*ex, *ctx, session::TickEvent{});
  }
  // Outcome the executor stepped back for ask id, or nullopt if that ask was never answered.
  std::optional<AnswerOutcome> answer_for(uint32_t id) const {
    for (const auto& a : engine.answers())
      if (a.id == id) return a.outcome;
    return std::nullopt;
  }
};

AnswerOutcome plain_outcome(OutcomeKind kind, ReasonCode code = ReasonCode::None) {
  AnswerOutcome o;
  o.kind = kind;
  o.code = code;
  return o;
}

TEST(ExecTurn, StopsAfter256InputsWithOneWarning) {
  ExecBed bed;
  // Every input is answered with a new ask.
  bed.engine.script = [n = uint32_t{0}](const SessionInput&) mutable {
    SessionOutput out;
    out.effects.push_back(effect(EffectKind::Block, ++n));
    return out;
  };
  testing::LogCapture logs;
  exec_turn(*bed.ex, *bed.ctx, session::TickEvent{});
  // Every step adds a fresh Block, so the turn never settles; the executor stops at kMaxTurnInputs
  // inputs, counting the opening tick, and warns once.
  EXPECT_EQ(bed.engine.inputs.size(), kMaxTurnInputs);
  EXPECT_EQ(logs.count("did not settle in 256 inputs"), 1u);
  // The turn after starts afresh.
  bed.engine.script = nullptr;
  exec_turn(*bed.ex, *bed.ctx, session::TickEvent{});
  // With no script the bed returns empty outputs, so the next turn steps only its tick: 256 + 1
  // inputs in all.
  EXPECT_EQ(bed.engine.inputs.size(), kMaxTurnInputs + 1);
}

TEST(ExecTurn, AnswersEveryAskInTheSameTurnAndNothingElse) {
  ExecBed bed;
  SessionEffect persist = effect(EffectKind::Persist);
  persist.mode = session::kPersistRecord;
  persist.text = "{}";
  // Block and ApplyTun are answered Done and HandOff is answered Declined; Probe, Reassert,
  // Persist and Notify get no answer at all.
  bed.run({effect(EffectKind::Block, 1), effect(EffectKind::ApplyTun, 2),
           effect(EffectKind::HandOff, 3), effect(EffectKind::Probe), effect(EffectKind::Reassert),
           persist, effect(EffectKind::Notify)});
  const auto answers = bed.engine.answers();
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0].id, 1u);
  EXPECT_EQ(answers[0].outcome, plain_outcome(OutcomeKind::Done));
  EXPECT_EQ(answers[1].id, 2u);
  EXPECT_EQ(answers[1].outcome, plain_outcome(OutcomeKind::Done));
  EXPECT_EQ(answers[2].id, 3u);
  EXPECT_EQ(answers[2].outcome, plain_outcome(OutcomeKind::Declined));
  // Each answer is stamped when it is stepped.
  for (const auto& in : bed.engine.inputs) {
    EXPECT_EQ(in.wall_ms, kExecNowMs);
    EXPECT_EQ(in.entropy, 7u);
  }
  // The Persist in record mode writes its text verbatim to session.rec under the state directory.
  EXPECT_EQ(test::slurp(bed.state_dir + "/session.rec"), "{}");
}

TEST(ExecTurn, NotesAreLoggedUnderTheEngineTarget) {
  ExecBed bed;
  bed.engine.script = [](const SessionInput&) {
    SessionOutput out;
    out.notes.push_back(session::note_of(session::NoteKind::Retired));
    return out;
  };
  testing::LogCapture logs;
  exec_turn(*bed.ex, *bed.ctx, session::TickEvent{});
  // Each note is logged once at INFO, with the engine's target put in front of the note's text.
  const std::string line = "INFO quor::app::session: " +
                           session::note_text(session::note_of(session::NoteKind::Retired));
  EXPECT_EQ(logs.count(line), 1u);
}

TEST(ExecTurn, WakeIsTheEarliestOfWakeAndAfter) {
  ExecBed bed;
  // The first step asks for a wake at now+9000 and an after of 4000; the step for the Block's
  // answer then offers now+6000.
  bed.engine.script = [n = 0](const SessionInput&) mutable {
    SessionOutput out;
    if (n++ == 0) {
      out.wake = kExecNowMs + 9000;
      out.after = 4000;
      out.effects.push_back(effect(EffectKind::Block, 1));
    } else {
      out.wake = kExecNowMs + 6000;
    }
    return out;
  };
  exec_turn(*bed.ex, *bed.ctx, session::TickEvent{});
  // The earliest wins: after counts from now, giving now+4000, which is below both now+9000 and
  // now+6000.
  EXPECT_EQ(bed.ex->next_wake_ms, kExecNowMs + 4000);
}

TEST(ExecProbe, SendsThreeProbesOnlyWithAnAddressPair) {
  ExecBed bed;
  // Socket for the bed's interface that replies errno=0.
  test_support::StandInSockets sockets(bed.socket_dir, {{kExecIface, "errno=0\n\n"}});
  ASSERT_TRUE(sockets.ok());
  // The world has no probe pair yet, so nothing is sent.
  bed.run({effect(EffectKind::Probe)});
  EXPECT_TRUE(sockets.requests().empty());
  bed.world.liveness_probe = ProbePair{"10.64.0.2", "10.64.0.1"};
  // With a pair set, one Probe effect sends three identical liveness_probe requests carrying both
  // addresses and 53, and the probe still goes unanswered.
  bed.run({effect(EffectKind::Probe)});
  const auto requests = sockets.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) EXPECT_EQ(r, "set=1\nliveness_probe=10.64.0.2,10.64.0.1,53\n\n");
  EXPECT_TRUE(bed.engine.answers().empty());
}

TEST(ExecSetDevice, ModesAndFailures) {
  struct Case {
    const char* name;
    uint8_t mode;
    uint16_t value;
    const char* reply;  // none: no stand-in socket
    std::optional<std::string> sent;
    OutcomeKind kind;
  };
  // Reapply sends nothing and succeeds. The ladder sends one mtu_ladder set, and errno 22 turns it
  // into a failure. With no socket at all the limit fails too. Every failure carries
  // NeSettingsRejected.
  const Case cases[] = {
      {"reapply touches nothing", session::kSetReapply, 0, "errno=0\n\n", std::nullopt,
       OutcomeKind::Done},
      {"ladder accepted", session::kSetLadderHigh, 1380, "errno=0\n\n",
       "set=1\nmtu_ladder=1380\n\n", OutcomeKind::Done},
      {"ladder refused", session::kSetLadderHigh, 1380, "errno=22\n\n",
       "set=1\nmtu_ladder=1380\n\n", OutcomeKind::Failed},
      {"limit on a missing interface", session::kSetLimitedTo, 1280, nullptr, std::nullopt,
       OutcomeKind::Failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExecBed bed;
    // Created only when a case has a reply, so the missing-interface case finds no socket.
    std::optional<test_support::StandInSockets> sockets;
    if (c.reply)
      sockets.emplace(bed.socket_dir, std::map<std::string, std::string>{{kExecIface, c.reply}});
    SessionEffect e = effect(EffectKind::SetDevice, 4);
    e.mode = c.mode;
    e.value = c.value;
    bed.run({e});
    const auto answer = bed.answer_for(4);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->kind, c.kind);
    if (c.kind == OutcomeKind::Failed) {
      EXPECT_EQ(answer->code, ReasonCode::NeSettingsRejected);
    }
    if (sockets) {
      const auto requests = sockets->requests();
      if (c.sent) {
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0], *c.sent);
      } else {
        EXPECT_TRUE(requests.empty());
      }
    }
  }
}

// Device start for ask id, whose counter names the connect attempt it applies.
SessionEffect start_device(uint32_t id, uint32_t attempt) {
  SessionEffect e = effect(EffectKind::StartDevice, id);
  e.counter = attempt;
  return e;
}

TEST(ExecStartDevice, AnAttemptWithoutARowFails) {
  ExecBed bed;
  // Attempt 3 has no answered row, so the executor fails with NeConfigStale before any apply and
  // leaves nothing installed.
  bed.run({start_device(9, 3)});
  EXPECT_EQ(bed.answer_for(9), plain_outcome(OutcomeKind::Failed, ReasonCode::NeConfigStale));
  EXPECT_EQ(bed.apply_calls, 0);
  EXPECT_FALSE(bed.ex->installed);
}

TEST(ExecStartDevice, AnEscalatedSavedSessionIsNeverApplied) {
  ExecBed bed;
  bed.state.location = "de-fra";
  // A saved session that starts with kEscalatedSessionLine fails as stale without an apply, even
  // though a location is set.
  test::put(bed.state_dir + "/session.conf", std::string(kEscalatedSessionLine) + kSessionConf);
  bed.run({start_device(2, 0)});
  EXPECT_EQ(bed.answer_for(2), plain_outcome(OutcomeKind::Failed, ReasonCode::NeConfigStale));
  EXPECT_EQ(bed.apply_calls, 0);
}

TEST(ExecStartDevice, TheSessionReappliedAtStartCountsAsApplied) {
  ExecBed bed;
  bed.state.location = "de-fra";
  // With a location set and an expiry an hour ahead (in seconds) in both state and world, the
  // saved session.conf is taken as already applied: the answer is Done and the session is
  // installed without an apply call.
  bed.state.session_expires = kExecNowMs / 1000 + 3600;
  bed.world.session_expires = bed.state.session_expires;
  test::put(bed.state_dir + "/session.conf", kSessionConf);
  bed.run({start_device(2, 0)});
  EXPECT_EQ(bed.answer_for(2), plain_outcome(OutcomeKind::Done));
  EXPECT_EQ(bed.apply_calls, 0);
  EXPECT_TRUE(bed.ex->installed);
  // Once a session is installed, the saved one is applied for real.
  bed.engine.inputs.clear();
  bed.run({start_device(3, 0)});
  EXPECT_EQ(bed.apply_calls, 1);
}

TEST(ExecStartDevice, SuccessThenTeardownClearsTheFacts) {
  ExecBed bed;
  // Replaces the bed's apply so that it checks the request names the answered row's location and
  // comes from an answer, and returns facts for the executor to keep.
  bed.ex->seams().apply_session =
      [&](ExecContext&, const ApplyRequest& r) -> tl::expected<AppliedSession, ReasonCode> {
    ++bed.apply_calls;
    EXPECT_EQ(r.location, "se-sto");
    EXPECT_EQ(r.source, ApplyRequest::Source::Answer);
    AppliedSession s;
    s.pq_wanted = true;
    s.multi_hop = true;
    s.byte_budget = 5'000'000;
    return s;
  };
  // Rows for attempts 1, 2 and 3 of one location; the start below uses attempt 2, so rows 1 and 2
  // go and row 3 stays.
  for (uint32_t attempt : {1u, 2u, 3u}) bed.ex->answered.push_back({"se-sto", {}, attempt});
  bed.run({start_device(5, 2)});
  EXPECT_EQ(bed.answer_for(5), plain_outcome(OutcomeKind::Done));
  ASSERT_TRUE(bed.ex->facts);
  EXPECT_TRUE(bed.ex->facts->pq_wanted);
  EXPECT_TRUE(bed.ex->facts->multi_hop);
  EXPECT_EQ(bed.ex->facts->byte_budget, 5'000'000u);
  EXPECT_EQ(bed.ex->facts->window_ms, 30'000u);
  // Rows up to the applied attempt are gone; a later one stays until teardown.
  ASSERT_EQ(bed.ex->answered.size(), 1u);
  EXPECT_EQ(bed.ex->answered[0].attempt, 3u);

  // A failed swap while a session runs is told apart from a failed first start.
  bed.ex->seams().apply_session =
      [](ExecContext&, const ApplyRequest&) -> tl::expected<AppliedSession, ReasonCode> {
    return tl::make_unexpected(ReasonCode::NeSettingsRejected);
  };
  bed.engine.inputs.clear();
  // Facts from the first success are still held, so this failed apply is reported as SwappedBroken
  // with the apply's reason instead of Failed.
  bed.run({start_device(6, 3)});
  EXPECT_EQ(bed.answer_for(6),
            plain_outcome(OutcomeKind::SwappedBroken, ReasonCode::NeSettingsRejected));

  // A row for a later attempt, to show that teardown clears every row and not only the applied
  // ones.
  bed.ex->answered.push_back({"se-sto", {}, 4});
  bed.engine.inputs.clear();
  // Teardown drops the peer once and clears the facts, the installed flag and every answered row.
  bed.run({effect(EffectKind::Teardown, 7)});
  EXPECT_EQ(bed.answer_for(7), plain_outcome(OutcomeKind::Done));
  EXPECT_EQ(bed.drops, 1);
  EXPECT_FALSE(bed.ex->facts);
  EXPECT_FALSE(bed.ex->installed);
  EXPECT_TRUE(bed.ex->answered.empty());
}

TEST(ExecStartDevice, ACarrierHopWithoutARuntimeRunsPlain) {
  ExecBed bed;
  bed.ex->seams().apply_session =
      [](ExecContext&, const ApplyRequest&) -> tl::expected<AppliedSession, ReasonCode> {
    AppliedSession s;
    // A carrier hop is requested but world.qlink has no runtime: the start succeeds as Plain and
    // no carrier is kept.
    s.carrier_hop = true;
    return s;
  };
  bed.ex->answered.push_back({"se-sto", {}, 1});
  bed.run({start_device(5, 1)});
  EXPECT_EQ(bed.answer_for(5), plain_outcome(OutcomeKind::Plain));
  EXPECT_FALSE(bed.ex->carrier);
  const auto device = test::device_with_exit_peer();
  // With a running qlink runtime the same kind of request yields Done, keeps a carrier and marks
  // carrier_running in the facts.
  bed.world.qlink.runtime = test::stand_in_runtime(device);
  ASSERT_TRUE(bed.world.qlink.running());
  bed.ex->answered.push_back({"se-sto", {}, 2});
  bed.engine.inputs.clear();
  bed.run({start_device(6, 2)});
  EXPECT_EQ(bed.answer_for(6), plain_outcome(OutcomeKind::Done));
  EXPECT_TRUE(bed.ex->carrier);
  EXPECT_TRUE(bed.ex->facts->carrier_running);
}

// Runs jq over a file through the shell and returns its compact output, trailing newline included.
std::string jq(const std::string& filter, const std::string& path) {
  return test::stdout_of("jq -c '" + filter + "' " + path);
}

TEST(ExecMintSpare, AStaleAnswerGivesTheMintedVoucherBack) {
  ExecBed bed;
  bed.world.wallet.push_back(test::sample_voucher(1, service::Presented::at("de-fra")));
  const service::Voucher minted = test::sample_voucher(2, service::Presented::never());
  // The seam adds the minted voucher to the wallet itself and reports its nonce, which is what
  // lets the executor take that voucher back out.
  bed.ex->seams().schedule_ticket_issue = [&](ExecContext& ctx, bool needed) {
    EXPECT_FALSE(needed);
    ctx.world.wallet.push_back(minted);
    return TicketIssue{minted.nonce, ReasonCode::None, std::nullopt};
  };
  // The engine no longer waits for the mint's answer.
  bed.engine.script = [n = 0](const SessionInput&) mutable {
    SessionOutput out;
    // The MintSpare is answered Done, and the step for that answer comes back with a StaleAnswer
    // note.
    if (n++ == 0)
      out.effects.push_back(effect(EffectKind::MintSpare, 11));
    else
      out.notes.push_back(session::note_of(session::NoteKind::StaleAnswer));
    return out;
  };
  exec_turn(*bed.ex, *bed.ctx, session::TickEvent{});
  EXPECT_EQ(bed.answer_for(11), plain_outcome(OutcomeKind::Done));
  // On the stale note the minted voucher leaves the wallet, the pending ask is dropped, and
  // state.json is saved holding only epoch-1.
  ASSERT_EQ(bed.world.wallet.size(), 1u);
  EXPECT_EQ(bed.world.wallet[0].nonce, test::sample_voucher(1, std::nullopt).nonce);
  EXPECT_TRUE(bed.ex->asks.empty());
  EXPECT_EQ(jq("[.vouchers[].epoch_id]", bed.state_dir + "/state.json"), "[\"epoch-1\"]\n");
}

TEST(ExecMintSpare, AnUnexpiredNeverShownVoucherIsTheSpare) {
  ExecBed bed;
  int issues = 0;
  bed.ex->seams().schedule_ticket_issue = [&](ExecContext&, bool) {
    ++issues;
    return TicketIssue{std::nullopt, ReasonCode::CpUnreachable, 3000};
  };
  service::Voucher spare = test::sample_voucher(3, service::Presented::never());
  // Minted 10 s before the clock and never shown, this voucher serves as the spare, so no ticket
  // issue is scheduled.
  spare.minted_at = kExecNowMs / 1000 - 10;
  bed.world.wallet.push_back(spare);
  bed.run({effect(EffectKind::MintSpare, 1)});
  EXPECT_EQ(bed.answer_for(1), plain_outcome(OutcomeKind::Done));
  EXPECT_EQ(issues, 0);
  // Expired, it no longer counts: the deferral is the answer.
  bed.world.wallet[0].minted_at = kExecNowMs / 1000 - 2 * 86'400;
  bed.engine.inputs.clear();
  // At two days old it no longer counts, so issue runs; its CpUnreachable with 3000 ms becomes a
  // Refused from Issue carrying that retry and no held path.
  bed.run({effect(EffectKind::MintSpare, 2)});
  const auto answer = bed.answer_for(2);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, OutcomeKind::Refused);
  EXPECT_EQ(answer->from, session::RefusedFrom::Issue);
  EXPECT_EQ(answer->retry_after_ms, 3000u);
  EXPECT_FALSE(answer->holds_path);
  EXPECT_EQ(issues, 1);
}

TEST(ExecTeardown, AStopKeepsOnlyNeverShownVouchers) {
  // Runs teardown with and without the stop flag over four vouchers: one never shown, one shown at
  // de-fra, one shown at a sibling and one with no presentation.
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stop" : "no stop");
    ExecBed bed;
    bed.world.wallet.push_back(test::sample_voucher(1, service::Presented::never()));
    bed.world.wallet.push_back(test::sample_voucher(2, service::Presented::at("de-fra")));
    bed.world.wallet.push_back(test::sample_voucher(3, service::Presented::sibling_at("de-fra")));
    bed.world.wallet.push_back(test::sample_voucher(4, std::nullopt));
    // A stop leaves only the never-shown voucher (epoch-1) and saves state.json with it. Without a
    // stop the wallet is untouched and no file is written. In both cases teardown clears the flag.
    bed.ex->stop = stop;
    bed.run({effect(EffectKind::Teardown, 1)});
    EXPECT_EQ(bed.world.wallet.size(), stop ? 1u : 4u);
    EXPECT_EQ(bed.world.wallet[0].epoch_id, "epoch-1");
    EXPECT_FALSE(bed.ex->stop);
    EXPECT_EQ(std::filesystem::exists(bed.state_dir + "/state.json"), stop);
    if (stop) {
      EXPECT_EQ(bed.state.vouchers.size(), 1u);
    }
  }
}

TEST(ExecSeamDefaults, AnswerAsAnUnavailableFacility) {
  ExecBed bed;
  // Built with the system io and the default seams, with only step replaced, so connect, mint,
  // device start, replan and teardown all show their default answers.
  bed.ex = std::make_unique<SessionExecutor>(bed.slot, system_agent_io(), [&] {
    ExecSeams s = default_exec_seams();
    s.step = [&](session::SessionEngine&, const SessionInput& in) {
      bed.engine.inputs.push_back(in);
      // Calls the script without a check; every turn in this test goes through run, which sets the
      // script first.
      return bed.engine.script(in);
    };
    return s;
  }());
  SessionEffect connect = effect(EffectKind::Connect, 1);
  connect.counter = 4;
  // A row for attempt 1 lets the device start get past the row check and reach the device itself.
  bed.ex->answered.push_back({"de-fra", {}, 1});
  bed.run({connect, effect(EffectKind::MintSpare, 2), start_device(3, 1),
           effect(EffectKind::Replan, 4), effect(EffectKind::Teardown, 5)});
  // A connect that names no location is refused before a ticket is looked at.
  EXPECT_EQ(bed.answer_for(1), plain_outcome(OutcomeKind::Refused, ReasonCode::CpNoCandidate));
  AnswerOutcome issue_refused = plain_outcome(OutcomeKind::Refused, ReasonCode::CpUnreachable);
  issue_refused.from = session::RefusedFrom::Issue;
  EXPECT_EQ(bed.answer_for(2), issue_refused);
  // No tunnel device answers on the UAPI socket: the session cannot go on the tunnel.
  EXPECT_EQ(bed.answer_for(3), plain_outcome(OutcomeKind::Failed, ReasonCode::NeQuantumStart));
  EXPECT_EQ(bed.answer_for(4), plain_outcome(OutcomeKind::Done));
  EXPECT_EQ(bed.answer_for(5), plain_outcome(OutcomeKind::Done));
}

TEST(ExecConnect, AStaleConnectAnswerDropsItsRows) {
  ExecBed bed;
  // The connect seam records a row under the effect's counter, 7 here, and reports Connected.
  bed.ex->seams().connect = [](SessionExecutor& ex, ExecContext&, const SessionEffect& e) {
    ex.answered.push_back({"de-fra", {}, e.counter});
    AnswerOutcome o;
    o.kind = OutcomeKind::Connected;
    return o;
  };
  bed.ex->answered.push_back({"se-sto", {}, 2});
  // The step for the Connect's answer comes back with a StaleAnswer note.
  bed.engine.script = [n = 0](const SessionInput&) mutable {
    SessionOutput out;
    if (n++ == 0) {
      SessionEffect c = effect(EffectKind::Connect, 8);
      c.counter = 7;
      out.effects.push_back(c);
    } else {
      out.notes.push_back(session::note_of(session::NoteKind::StaleAnswer));
    }
    return out;
  };
  exec_turn(*bed.ex, *bed.ctx, session::TickEvent{});
  // The row added for the stale connect (attempt 7) is removed, the earlier row for attempt 2
  // stays, and no ask is left pending.
  ASSERT_EQ(bed.ex->answered.size(), 1u);
  EXPECT_EQ(bed.ex->answered[0].attempt, 2u);
  EXPECT_TRUE(bed.ex->asks.empty());
}

}  // namespace
}  // namespace zq::agent

namespace zq::agent {
namespace {

// Stored own line shared by the merge, persist and load tests; its u, p and f entries and its q
// sample are the parts the merge keeps.
constexpr const char* kStoredLine =
    "e2;c:b@20830#3;l:cdn@20830;u:1800001000;p:1800002000;f:1800003000;q:ams/4/1@20830";

TEST(MergeDeciderLine, StoredWindowsAndSamplesStayVerdictAndTagsFollowTheEngine) {
  struct Case {
    const char* name;
    const char* stored;
    const char* engine;
    const char* merged;
  };
  // Taken case by case: c and l come from the engine line and u, p and f stay from the stored
  // line. An engine q mark for a new place goes ahead in engine order, and one older than the
  // stored sample for the same place (ams at 20832 against 20833) is dropped.
  const Case cases[] = {
      {"windows and samples stay, c and l taken", kStoredLine, "e2;c:g@20833;l:tor@20833",
       "e2;c:g@20833;l:tor@20833;u:1800001000;p:1800002000;f:1800003000;q:ams/4/1@20830"},
      {"the engine's mark goes in", kStoredLine,
       "e2;c:b@20830#3;l:cdn@20830;q:fra/0/0/x@20833,ams/4/1@20830",
       "e2;c:b@20830#3;l:cdn@20830;u:1800001000;p:1800002000;f:1800003000;"
       "q:fra/0/0/x@20833,ams/4/1@20830"},
      {"a mark older than the stored measurement does not", "e2;c:b@20830#3;q:ams/4/1@20833",
       "e2;c:b@20830#3;q:ams/0/0/x@20832", "e2;c:b@20830#3;q:ams/4/1@20833"},
      {"new marks keep the engine's order", "e2;c:g@20833",
       "e2;c:g@20833;q:osl/0/0/x@20833,ams/0/0/x@20832",
       "e2;c:g@20833;q:osl/0/0/x@20833,ams/0/0/x@20832"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const strategy::BookLine merged = merge_decider_line(strategy::parse_book_line(c.stored),
                                                         strategy::parse_book_line(c.engine));
    EXPECT_EQ(strategy::book_line_text(merged), c.merged);
  }
}

// A bed whose world holds a claim on a carrier.memory holding `stored` as its own line.
struct MemoryBed : ExecBed {
  // carrier.memory sits in the state directory that the bed's io points at.
  std::string path = state_dir + "/" + kCarrierMemoryFile;
  // Writes stored under kOwnKey at the clock's seconds and then claims the file for the world, so
  // Persist effects go through that claim.
  explicit MemoryBed(const std::string& stored) {
    strategy::MemoryBook book;
    EXPECT_EQ(strategy::update_book(book, strategy::kOwnKey, stored, kExecNowMs / 1000),
              strategy::kBookDone);
    EXPECT_TRUE(strategy::write_memory_book_file(path, book));
    world.memory = claim_memory_file(new_memory_file(path));
  }
  void persist(uint8_t mode, const std::string& text) {
    SessionEffect e = effect(EffectKind::Persist);
    e.mode = mode;
    e.text = text;
    run({e});
  }
  // Rereads the book from disk on each call, so a test sees exactly what was written.
  strategy::MemoryBook book() const { return *strategy::read_memory_book_file(path); }
};

TEST(ExecPersist, TheDeciderLineIsMergedIntoTheStoredOne) {
  MemoryBed bed(kStoredLine);
  // The engine line has no l entry, so the merged line drops the stored l:cdn while keeping u, p
  // and f; Persist gets no answer.
  bed.persist(session::kPersistMemory, "e2;c:g@20833;q:fra/0/0/x@20833,ams/4/1@20830");
  EXPECT_EQ(strategy::book_line_text(strategy::own_book_line(bed.book(), kExecNowMs / 1000)),
            "e2;c:g@20833;u:1800001000;p:1800002000;f:1800003000;q:fra/0/0/x@20833,ams/4/1@20830");
  EXPECT_TRUE(bed.engine.answers().empty());
}

TEST(ExecPersist, AStaleClaimWritesNothing) {
  MemoryBed bed(kStoredLine);
  const struct stat before = test::stat_of(bed.path);
  {
    // A wipe that could not drop this claim: the generation moved on.
    const std::lock_guard lock(bed.world.memory->file->mu);
    ++bed.world.memory->file->generation;
  }
  testing::LogCapture logs;
  // Both the memory and the decider persist are refused: the file keeps its inode and mtime, and
  // each persist logs one warning.
  bed.persist(session::kPersistMemory, "e2;c:g@20833;q:fra/0/0/x@20833");
  bed.persist(session::kPersistDecider, R"({"s2_day":20833,"s2_n":2})");
  const struct stat after = test::stat_of(bed.path);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(logs.count("the decider memory was not persisted"), 2u);
}

TEST(ExecPersist, TheSecondStageHalfGoesUnderItsMemo) {
  MemoryBed bed(kStoredLine);
  const std::string text = R"({"s2_day":20833,"s2_n":2,"left":[["de-fra",1800000100]]})";
  // A decider persist stores the parsed second-stage half, serialised again, as the book's improve
  // memo.
  bed.persist(session::kPersistDecider, text);
  const auto half = strategy::parse_s2_half(text);
  ASSERT_TRUE(half);
  const strategy::MemoryBook book = bed.book();
  ASSERT_TRUE(book.improve_memo);
  EXPECT_EQ(*book.improve_memo, strategy::s2_half_json(*half));
  // The own line is left alone.
  EXPECT_EQ(strategy::book_line_text(strategy::own_book_line(book, kExecNowMs / 1000)),
            kStoredLine);
}

TEST(ExecPersist, WithoutAClaimNothingHappens) {
  ExecBed bed;
  // The world holds no claim: the persist neither creates carrier.memory nor logs anything.
  testing::LogCapture logs;
  SessionEffect e = effect(EffectKind::Persist);
  e.mode = session::kPersistMemory;
  e.text = kStoredLine;
  bed.run({e});
  EXPECT_FALSE(std::filesystem::exists(bed.state_dir + "/" + kCarrierMemoryFile));
  EXPECT_EQ(logs.count("not persisted"), 0u);
}

}  // namespace
}  // namespace zq::agent

namespace zq::agent {
namespace {

TEST(ArmBudgetLine, AnUnknownControlPlaneArmsNothing) {
  const uint64_t now = kExecNowMs / 1000;
  const strategy::BookLine line = strategy::parse_book_line("e2;l:cdn@20833");
  struct Case {
    uint8_t status;
    bool defer;
    bool open_after;
    bool deferred;
  };
  // Only status 1 opens the budget and only status 0 with defer sets defer_until; status 2 with
  // defer, like status 0 without it, leaves the line closed and not deferred.
  for (const Case c : {Case{2, true, false, false}, Case{0, false, false, false},
                       Case{1, false, true, false}, Case{0, true, false, true}}) {
    SCOPED_TRACE(::testing::Message() << int{c.status} << " " << c.defer);
    const strategy::BookLine armed = arm_budget_line(line, now, c.status, c.defer);
    EXPECT_EQ(strategy::budget_open(armed, now), c.open_after);
    EXPECT_EQ(armed.defer_until.has_value(), c.deferred);
  }
  // The caller's line is a copy's source, never changed.
  EXPECT_EQ(strategy::book_line_text(line), "e2;l:cdn@20833");
}

TEST(LoadCarrierMemory, AWipedOrAbsentFileIsTheEmptyLine) {
  test_support::TempDir dir("a13-mem");
  const std::string path = dir.path() + "/" + kCarrierMemoryFile;
  const MemoryFileHandle file = new_memory_file(path);
  // With no file written yet, the load gives the empty line.
  EXPECT_EQ(load_memory_line(file.get(), kExecNowMs / 1000), strategy::empty_book_line());
  strategy::MemoryBook book;
  ASSERT_EQ(strategy::update_book(book, strategy::kOwnKey, kStoredLine, kExecNowMs / 1000),
            strategy::kBookDone);
  ASSERT_TRUE(strategy::write_memory_book_file(path, book));
  EXPECT_EQ(strategy::book_line_text(load_carrier_memory(*file, kExecNowMs / 1000)), kStoredLine);
  // A null handle also gives the empty line.
  EXPECT_EQ(load_memory_line(nullptr, kExecNowMs / 1000), strategy::empty_book_line());
  {
    const std::lock_guard lock(file->mu);
    // Marking the handle wiped under its mutex makes the load return the empty line, although the
    // file on disk still holds kStoredLine.
    file->wiped = true;
  }
  EXPECT_EQ(load_carrier_memory(*file, kExecNowMs / 1000), strategy::empty_book_line());
}

}  // namespace
}  // namespace zq::agent
