/*
 * Runs the session engine and carries out the effects it asks for. exec_turn steps the engine
 * through the step seam, turns each effect into device, tunnel, voucher or memory work, and queues
 * every resulting outcome back as an AnswerEvent until the queue empties or kMaxTurnInputs inputs
 * were stepped. Turn bundles the executor, context and seams for one turn, while the executor
 * keeps what outlives it: answered rows, pending asks, install facts, the start template and the
 * earliest wake. The memory helpers read, merge and write decider book lines under the memory
 * file's lock, checking its wipe generation.
 */
#include "agent/exec.h"

#include <algorithm>
#include <utility>

#include "agent/agent_io.h"
#include "agent/apply.h"
#include "agent/connect_attempt.h"
#include "agent/improve.h"
#include "agent/session_files.h"
#include "agent/session_record.h"
#include "agent/startup.h"
#include "agent/state_files.h"
#include "agent/teardown.h"
#include "base/clock.h"
#include "base/file_read.h"
#include "base/log.h"
#include "base/random.h"
#include "cli/iface_setup.h"
#include "session/capture.h"
#include "session/engine.h"
#include "session/note.h"
#include "strategy/improve_doc.h"
#include "strategy/memory_book.h"
#include "strategy/memory_book_file.h"
#include "uapi/client.h"

namespace zq::agent {

using service::ReasonCode;
using session::AnswerOutcome;
using session::EffectKind;
using session::OutcomeKind;
using session::SessionEffect;

namespace {

AnswerOutcome outcome(OutcomeKind kind, ReasonCode code = ReasonCode::None) {
  AnswerOutcome o;
  o.kind = kind;
  o.code = code;
  return o;
}

// A Refused outcome that also names where the refusal came from and, when given, how long to wait
// before retrying.
AnswerOutcome refused(ReasonCode code, session::RefusedFrom from,
                      std::optional<uint32_t> retry_after_ms = std::nullopt) {
  AnswerOutcome o = outcome(OutcomeKind::Refused, code);
  o.from = from;
  o.retry_after_ms = retry_after_ms;
  return o;
}

}  // namespace

// ---- the seams' defaults ----

ExecSeams default_exec_seams() {
  // Each effect handler is reached through an ExecSeams member, so any one of them can be swapped
  // without touching exec_turn.
  ExecSeams s;
  s.step = session::session_step;
  s.connect = connect_effect;
  s.schedule_ticket_issue = schedule_ticket_issue;
  s.apply_session = apply_session;
  s.drop_session_peer = drop_session_peer;
  s.improve_route = [](ExecContext& ctx) { improve_route(ctx); };
  return s;
}

SessionExecutor::SessionExecutor(ExecutorSlot& slot, const AgentIo& io, ExecSeams seams)
    : slot_(&slot), io_(&io), seams_(std::move(seams)) {}

// ---- the carrier memory ----

strategy::BookLine load_carrier_memory(const MemoryFile& file, uint64_t now_s) {
  const std::optional<std::string> text = read_memory_file(file);
  // A missing or unreadable file gives an empty line rather than a failure.
  if (!text) return strategy::empty_book_line();
  return strategy::own_book_line(strategy::load_book(*text), now_s);
}

strategy::BookLine load_memory_line(const MemoryFile* file, uint64_t now_s) {
  return file ? load_carrier_memory(*file, now_s) : strategy::empty_book_line();
}

strategy::BookLine arm_budget_line(const strategy::BookLine& line, uint64_t now_s, uint8_t status,
                                   bool defer) {
  strategy::BookLine out = line;
  // Status 2 returns the line unchanged; any other status arms the budget, with status == 1 as the
  // flag passed on.
  if (status != 2) strategy::arm_budget(out, now_s, status == 1, defer);
  return out;
}

// False with no file, a stale generation, an unreadable book, a refused change or a failed write;
// true when the change was written or left the text unchanged.
bool persist_memory(const MemoryClaim& claim, uint64_t now_s, const BookChange& change) {
  if (!claim.file) return false;
  MemoryFile& file = *claim.file;
  const std::lock_guard lock(file.mu);
  // A wipe raised the generation: this claim's book is gone and must not come back.
  if (file.generation != claim.generation) return false;
  strategy::MemoryBook book;
  // After a wipe the book starts empty instead of being read back from disk.
  if (!file.wiped) {
    auto read = strategy::read_memory_book_file(file.path);
    if (!read) return false;
    book = std::move(*read);
  }
  const std::string before = strategy::book_to_text(book);
  if (!change(book, now_s)) return false;
  // Comparing the serialised text skips the write when the change was a no-op.
  if (strategy::book_to_text(book) == before) return true;
  if (!strategy::write_memory_book_file(file.path, book)) return false;
  // A successful write clears the wiped mark, so the next claim reads the file again.
  file.wiped = false;
  return true;
}

strategy::BookLine merge_decider_line(const strategy::BookLine& stored,
                                      const strategy::BookLine& engine_line) {
  // Verdict and tags come from the engine, and samples are merged sample by sample. For example,
  // with stored {A day 5} and engine {A day 5, A day 3, B day 2}: A day 5 is skipped as already
  // stored, A day 3 is skipped because A was measured later, and B day 2 is put in.
  strategy::BookLine base = stored;
  base.verdict = engine_line.verdict;
  base.tags = engine_line.tags;
  for (auto it = engine_line.samples.rbegin(); it != engine_line.samples.rend(); ++it) {
    const strategy::PlaceSample& s = *it;
    // The engine only adds to the line it was given: what the stored line holds as it stands
    // is old news.
    if (std::find(stored.samples.begin(), stored.samples.end(), s) != stored.samples.end())
      continue;
    const bool measured_later = std::any_of(
        stored.samples.begin(), stored.samples.end(),
        [&](const strategy::PlaceSample& p) { return p.name == s.name && p.day > s.day; });
    if (!measured_later) strategy::put_place_sample(base, s);
  }
  return base;
}

// ---- the voucher ring ----

bool persist_voucher_ring(ExecContext& ctx) {
  // On a failed write the previous vouchers are put back, so the in-memory ring still matches what
  // is on disk.
  std::vector<service::Voucher> old = std::move(ctx.state.vouchers);
  ctx.state.vouchers = ctx.world.wallet;
  const auto written = state_to_json(ctx.state, ctx.io.state_dir);
  if (!written) {
    ctx.state.vouchers = std::move(old);
    ZQ_LOG(Warn, kSessionWorldTarget, "the voucher ring was not persisted",
           {"error", written.error()});
    return false;
  }
  return true;
}

// ---- the effects ----

namespace {

struct Turn {
  SessionExecutor& ex;
  ExecContext& ctx;
  ExecSeams& seams;

  // Negative time clamps to 0 and the division truncates, e.g. 1999 ms gives 1 s.
  uint64_t now_s() const { return static_cast<uint64_t>(std::max<int64_t>(0, ctx.now_ms / 1000)); }

  std::optional<AnswerOutcome> carry_out(const SessionEffect& e);
  AnswerOutcome set_device(const SessionEffect& e);
  AnswerOutcome start_device(const SessionEffect& e);
  AnswerOutcome teardown(const SessionEffect& e);
  AnswerOutcome mint_spare(const SessionEffect& e);
  void probe();
  void persist(const SessionEffect& e);
  void bookkeeping(uint32_t id, bool stale);
};

// Reapply needs no work; a ladder-high mode goes through the UAPI socket and limited-to sets the
// MTU. An unknown mode or a failed call both give Failed with NeSettingsRejected.
AnswerOutcome Turn::set_device(const SessionEffect& e) {
  const AnswerOutcome rejected = outcome(OutcomeKind::Failed, ReasonCode::NeSettingsRejected);
  switch (e.mode) {
    case session::kSetReapply:
      return outcome(OutcomeKind::Done);
    case session::kSetLadderHigh: {
      const auto set =
          uapi::uapi_set(ctx.socket_dir, ctx.up.iface, {fmt::format("mtu_ladder={}", e.value)});
      return set ? outcome(OutcomeKind::Done) : rejected;
    }
    case session::kSetLimitedTo:
      return cli::set_mtu(ctx.up.iface, e.value) ? outcome(OutcomeKind::Done) : rejected;
    default:
      return rejected;
  }
}

AnswerOutcome Turn::start_device(const SessionEffect& e) {
  const uint32_t attempt = e.counter;
  const AnswerOutcome stale = outcome(OutcomeKind::Failed, ReasonCode::NeConfigStale);
  ApplyRequest request;
  std::optional<AnsweredRow> row;
  // Attempt 0 rebuilds the request from the session files on disk; any other attempt must find its
  // answered row, and otherwise reports NeConfigStale.
  if (attempt == 0) {
    const auto conf = read_state_text(ctx.io.state_dir, kSessionConfFile);
    const auto hop = read_state_text(ctx.io.state_dir, kSessionHopFile);
    std::optional<SavedSessionMarks> marks;
    if (conf) marks = mark_escalated_session(*conf, hop);
    if (!marks || !ctx.state.location) return stale;
    request.location = *ctx.state.location;
    request.source = ApplyRequest::Source::Disk;
    request.carrier_hop = marks->carrier_hop;
    request.pq_wanted = marks->pq_wanted;
  } else {
    auto it = std::find_if(ex.answered.begin(), ex.answered.end(),
                           [&](const AnsweredRow& r) { return r.attempt == attempt; });
    if (it == ex.answered.end()) return stale;
    // The row is moved into a local first so that request.answer points at storage that survives
    // its erasure from ex.answered.
    row = std::move(*it);
    ex.answered.erase(it);
    request.location = row->location;
    request.source = ApplyRequest::Source::Answer;
    request.answer = &row->answer;
  }

  AppliedSession applied;
  const int64_t now_secs = static_cast<int64_t>(now_s());
  // The start-up already put the saved session on the tunnel: applying it again would only
  // break a working path.
  const bool reapplied = attempt == 0 && !ex.installed && ctx.world.session_expires > now_secs &&
                         ctx.world.session_expires == ctx.state.session_expires;
  if (reapplied) {
    applied.carrier_hop = request.carrier_hop;
    applied.pq_wanted = request.pq_wanted;
  } else {
    auto result = seams.apply_session(ctx, request);
    // A failure after an earlier install reports SwappedBroken and otherwise Failed, carrying the
    // apply error as the code.
    if (!result)
      return outcome(ex.installed ? OutcomeKind::SwappedBroken : OutcomeKind::Failed,
                     result.error());
    applied = *result;
  }

  // Drops this attempt's rows and all earlier ones, e.g. installing attempt 3 drops rows 1 to 3
  // and keeps row 4.
  std::erase_if(ex.answered, [&](const AnsweredRow& r) { return r.attempt <= attempt; });
  const bool runtime = ctx.world.qlink.running();
  const MemoryFile* memory = ctx.world.memory ? ctx.world.memory->file.get() : nullptr;
  InstalledFacts facts;
  facts.pq_wanted = applied.pq_wanted;
  facts.carrier_running = applied.carrier_hop && runtime;
  facts.multi_hop = applied.multi_hop;
  facts.mtu_ladder = applied.mtu_ladder;
  // The budget window is read from the memory file as it stands now, not from the applied session.
  facts.budget_window = strategy::budget_window_left(load_memory_line(memory, now_s()), now_s());
  facts.byte_budget = applied.byte_budget;
  facts.budget_tag = applied.budget_tag;
  // Pre-increment makes the first install number 1.
  facts.install = ++ex.installs;
  ex.facts = facts;
  ex.installed = true;
  ex.carrier = applied.carrier_hop && runtime;
  // The session has a carrier hop but no carrier runtime carries it: it runs on the plain path.
  if (applied.carrier_hop && !runtime) return outcome(OutcomeKind::Plain);
  return outcome(OutcomeKind::Done);
}

AnswerOutcome Turn::teardown(const SessionEffect& e) {
  seams.drop_session_peer(ctx, !e.flag);
  ex.installed = false;
  ex.carrier = false;
  ex.facts.reset();
  ex.answered.clear();
  // The stop mark is consumed here, so only one teardown after a stop prunes the wallet.
  if (ex.stop) {
    ex.stop = false;
    // A stop for good: a ticket shown at a location is no use to whoever comes next.
    std::erase_if(ctx.world.wallet, [](const service::Voucher& v) {
      // Unpresented vouchers are erased too; only those whose presentation kind is Never stay.
      return !v.presented || v.presented->kind != service::Presented::Kind::Never;
    });
    persist_voucher_ring(ctx);
  }
  return outcome(OutcomeKind::Done);
}

AnswerOutcome Turn::mint_spare(const SessionEffect& e) {
  // floor_div rounds negative milliseconds down rather than toward zero.
  const int64_t now = floor_div(ex.io().wall_ms(), 1000);
  AnswerOutcome answer = outcome(OutcomeKind::Done);
  // A spare is an unexpired voucher whose presentation kind is Never; with one in hand nothing is
  // issued and the answer is Done.
  const bool spare =
      std::any_of(ctx.world.wallet.begin(), ctx.world.wallet.end(), [&](const service::Voucher& v) {
        return now < service::voucher_expires_at(v) && v.presented &&
               v.presented->kind == service::Presented::Kind::Never;
      });
  if (!spare) {
    const TicketIssue issue = seams.schedule_ticket_issue(ctx, false);
    if (issue.issued)
      ex.last_minted = issue.issued;
    else
      answer = refused(issue.code, session::RefusedFrom::Issue, issue.retry_after_ms);
  }
  // The ask is recorded whether or not a ticket was issued; exchange hands last_minted to the
  // record and clears it, so a later ask cannot claim the same voucher.
  ex.asks.push_back(
      AskRecord{e.id, AskRecord::Kind::Issue, 0, std::exchange(ex.last_minted, std::nullopt)});
  return answer;
}

void Turn::probe() {
  if (!ctx.world.liveness_probe) return;
  const auto& pair = *ctx.world.liveness_probe;
  const std::string line = fmt::format("liveness_probe={},{},53", pair.src, pair.dst);
  // The probe line is sent three times and each result is ignored.
  for (int i = 0; i < 3; ++i) (void)uapi::uapi_set(ctx.socket_dir, ctx.up.iface, {line});
}

void Turn::persist(const SessionEffect& e) {
  // Records are written atomically on their own; the other modes need the carrier memory.
  if (e.mode == session::kPersistRecord) {
    const auto written =
        write_file_atomic(ctx.io.state_dir + "/" + std::string(kSessionRecordFile), e.text);
    if (!written)
      ZQ_LOG(Warn, kSessionWorldTarget, "could not write the session record",
             {"error", written.error()});
    return;
  }
  if (!ctx.world.memory) return;
  BookChange change;
  if (e.mode == session::kPersistMemory) {
    const strategy::BookLine line = strategy::parse_book_line(e.text);
    // The merge runs inside persist_memory under the file's lock, against the book's own line as
    // it stands at write time.
    change = [line](strategy::MemoryBook& book, uint64_t now) {
      const strategy::BookLine merged =
          merge_decider_line(strategy::own_book_line(book, now), line);
      return strategy::update_book(book, strategy::kOwnKey, strategy::book_line_text(merged),
                                   now) == strategy::kBookDone;
    };
  } else if (e.mode == session::kPersistDecider) {
    const std::optional<strategy::S2Half> half = strategy::parse_s2_half(e.text);
    change = [half](strategy::MemoryBook& book, uint64_t now) {
      // An unparseable half makes the change fail, so persist_memory returns false and the warning
      // below is logged.
      return half && strategy::update_book(book, strategy::kMemoKey, strategy::s2_half_json(*half),
                                           now) == strategy::kBookDone;
    };
  } else {
    return;
  }
  if (!persist_memory(*ctx.world.memory, now_s(), change))
    ZQ_LOG(Warn, kSessionWorldTarget, "the decider memory was not persisted");
}

std::optional<AnswerOutcome> Turn::carry_out(const SessionEffect& e) {
  // Effects that the engine awaits an answer to yield an outcome, which exec_turn queues back;
  // Probe, Persist, Reassert and Notify yield nothing.
  switch (e.kind) {
    case EffectKind::Block:
    case EffectKind::ApplyTun:
      return outcome(OutcomeKind::Done);
    case EffectKind::StartDevice:
      return start_device(e);
    case EffectKind::SetDevice:
      return set_device(e);
    case EffectKind::Teardown:
      return teardown(e);
    case EffectKind::HandOff:
      return outcome(OutcomeKind::Declined);
    case EffectKind::Connect: {
      AnswerOutcome answer = seams.connect(ex, ctx, e);
      // The ask is recorded after connect returns, with e.counter as its attempt.
      ex.asks.push_back(AskRecord{e.id, AskRecord::Kind::Connect, e.counter, std::nullopt});
      return answer;
    }
    case EffectKind::MintSpare:
      return mint_spare(e);
    case EffectKind::Replan:
      seams.improve_route(ctx);
      return outcome(OutcomeKind::Done);
    case EffectKind::Probe:
      probe();
      return std::nullopt;
    case EffectKind::Persist:
      persist(e);
      return std::nullopt;
    case EffectKind::Reassert:
    case EffectKind::Notify:
      return std::nullopt;
  }
  // Reached only for a kind outside the enumerators handled above.
  return std::nullopt;
}

// An answer clears its ask. When the engine marked that answer stale, its side effect is undone:
// an issued voucher is removed and the ring persisted, or the connect attempt's answered row is
// dropped.
void Turn::bookkeeping(uint32_t id, bool stale) {
  auto it =
      std::find_if(ex.asks.begin(), ex.asks.end(), [&](const AskRecord& r) { return r.id == id; });
  if (it == ex.asks.end()) return;
  const AskRecord row = *it;
  ex.asks.erase(it);
  if (!stale) return;
  if (row.kind == AskRecord::Kind::Issue && row.minted) {
    service::remove_voucher(ctx.world.wallet, *row.minted);
    persist_voucher_ring(ctx);
  } else if (row.kind == AskRecord::Kind::Connect) {
    std::erase_if(ex.answered, [&](const AnsweredRow& r) { return r.attempt == row.attempt; });
  }
}

void keep_template(SessionExecutor& ex, const session::SessionEvent& event) {
  // Start and SetChoice events become the template that start_by_user replays.
  if (const auto* start = std::get_if<session::StartEvent>(&event))
    ex.start_template = SessionExecutor::Template{start->choice, start->settings};
  else if (const auto* set = std::get_if<session::SetChoiceEvent>(&event))
    ex.start_template = SessionExecutor::Template{set->choice, set->settings};
}

void note_wake(SessionExecutor& ex, const session::SessionInput& in,
               const session::SessionOutput& out) {
  // Keeps the earliest pending wake; `after` counts from the input's wall time, e.g. wall 10000
  // and after 500 give 10500.
  auto earliest = [&](int64_t at) {
    if (!ex.next_wake_ms || at < *ex.next_wake_ms) ex.next_wake_ms = at;
  };
  if (out.wake) earliest(*out.wake);
  if (out.after) earliest(in.wall_ms + static_cast<int64_t>(*out.after));
}

}  // namespace

void exec_turn(SessionExecutor& ex, ExecContext& ctx, session::SessionEvent event) {
  ExecSeams& seams = ex.seams_;
  Turn turn{ex, ctx, seams};
  const int64_t begun = ex.io().wall_ms();
  // Clearing a wake that is already due lets this turn set the next one afresh.
  if (ex.next_wake_ms && *ex.next_wake_ms <= begun) ex.next_wake_ms.reset();
  std::deque<session::SessionEvent> queue;
  queue.push_back(std::move(event));
  size_t count = 0;
  while (!queue.empty()) {
    // Hitting the cap drops whatever is still queued.
    if (count == kMaxTurnInputs) {
      // The engine asks again through its own time-outs.
      ZQ_LOG(
          Warn, kSessionTarget,
          fmt::format("session: the engine and its executor did not settle in {} inputs", count));
      return;
    }
    ++count;
    session::SessionInput in;
    in.event = std::move(queue.front());
    queue.pop_front();
    in.wall_ms = ex.io().wall_ms();
    ctx.now_ms = in.wall_ms;
    // The monotonic span since ctx.started goes from nanoseconds to milliseconds and is clamped at
    // 0.
    const int64_t since = (ex.io().mono() - ctx.started).count() / 1'000'000;
    in.mono_ms = static_cast<uint64_t>(std::max<int64_t>(0, since));
    in.entropy = ex.io().random();
    // The template is kept before stepping, from the input as it was given.
    keep_template(ex, in.event);

    auto& capture = ex.capture();
    if (capture) session::capture_before_step(*capture, in);
    if (ex.trace) ex.trace->before_step(in);
    const session::SessionOutput out = seams.step(ex.engine(), in);
    if (capture) session::capture_after_step(*capture, out);
    if (ex.trace) ex.trace->after_step(out);
    ++ex.stepped;

    bool stale = false;
    for (const session::SessionNote& note : out.notes) {
      ZQ_LOG(Info, kEngineNoteTarget, session::note_text(note));
      // Any StaleAnswer note in this output marks the input's answer as stale for bookkeeping.
      stale = stale || note.kind == session::NoteKind::StaleAnswer;
    }
    note_wake(ex, in, out);
    // Only answer inputs have an ask to settle.
    if (const auto* answer = std::get_if<session::AnswerEvent>(&in.event))
      turn.bookkeeping(answer->id, stale);
    for (const SessionEffect& e : out.effects) {
      // Answers join the back of the queue in effect order, so they are stepped after any inputs
      // already waiting.
      if (auto answer = turn.carry_out(e))
        queue.push_back(session::AnswerEvent{e.id, std::move(*answer)});
    }
  }
}

void start_by_user(SessionExecutor& ex, ExecContext& ctx) {
  // Without a remembered template there is nothing to start.
  if (!ex.start_template) return;
  session::StartEvent start;
  start.intent = session::StartIntent::User;
  start.choice = ex.start_template->choice;
  start.settings = ex.start_template->settings;
  StartRecord saved = load_session_record(ctx);
  // The saved session record is moved into the start event before it is stepped.
  std::move(saved).move_into(start);
  exec_turn(ex, ctx, std::move(start));
}

bool wake_when_due(SessionExecutor& ex, ExecContext& ctx) {
  // Every turn that begins once the wake has come clears it, so a wake still due means that
  // nothing stepped the engine since.
  if (!ex.next_wake_ms || *ex.next_wake_ms > ex.io().wall_ms()) return false;
  exec_turn(ex, ctx, session::WakeEvent{});
  return true;
}

}  // namespace zq::agent
