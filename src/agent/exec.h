// The session executor: the agent's side of the session engine. One turn takes a world event,
// steps the engine with it, logs the engine's notes, hands inputs and outputs to the capture, and
// carries out every effect the engine emits, feeding each ask's result back as an answer event,
// until the engine has nothing more to say about the event.
//
// I/O contract. The executor runs on the main-loop thread only. Everything outside the engine that
// an effect touches goes through the ExecContext (state directory, UAPI socket directory, State,
// SessionWorld) and through ExecSeams, whose members are the facilities other files of the agent
// provide; one that is not given answers what an unavailable facility answers. Nothing here
// writes into the SessionEngine except session_step (the `step` seam), so a turn replays from its
// inputs. An effect's failure becomes an answer or a WARN line and never ends the turn; every ask
// is answered exactly once.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "agent/agent_io.h"
#include "agent/contract.h"
#include "agent/log_targets.h"
#include "agent/memory_file.h"
#include "agent/session_world.h"
#include "agent/settings.h"
#include "agent/signed_call.h"
#include "agent/state.h"
#include "base/secret.h"
#include "engine/engine_types.h"
#include "service/catalog.h"
#include "service/catalog_policies.h"
#include "service/connect.h"
#include "service/voucher.h"
#include "session/trace.h"
#include "session/types.h"
#include "strategy/book_line.h"
#include "strategy/memory_book.h"

namespace zq::agent {

inline constexpr size_t kMaxTurnInputs = 256;
inline constexpr std::string_view kSessionRecordFile = "session.rec";
inline constexpr uint32_t kInstalledWindowMs = 30'000;

// How many hops a connect asks for and what it got: the modes are HopsMode numbers (0 single,
// 1 automatic, 2 always, 3 always_three).
struct HopsChoice {
  uint32_t requested = 0;
  uint32_t effective = 0;
  bool multi_hop = false;  // effective mode 2 or more
  bool forced = false;
  uint8_t hop_count = 0;
};

// An accepted connect answer, kept until the engine asks for it to be applied.
struct AnsweredConnect {
  service::ConnectResponse response;
  service::Voucher voucher;  // the ticket that paid for it
  std::string body;          // the answer's text
  std::optional<service::Market> market;
  HopsChoice hops;
  RouterSettings settings;
  std::optional<std::string> transit_cc;
  session::AnswerOutcome connected;  // the connected facts told to the engine
  Secret<32> meet_secret;
  bool meet_unused = true;
  bool carrier_allowance = false;
  bool closed_budget = false;  // the connect's closed-budget carrier flag
  bool fwd = false;            // the connect asked for forwarding
};

struct AnsweredRow {
  std::string location;
  AnsweredConnect answer;
  uint32_t attempt = 0;
};

struct AskRecord {
  enum class Kind : uint8_t { Connect, Issue };
  uint32_t id = 0;
  Kind kind = Kind::Connect;
  uint32_t attempt = 0;                        // connect
  std::optional<service::TicketNonce> minted;  // issue: the spare minted for it
};

// The applied session's facts that the world tick puts into each TickEvent.
struct InstalledFacts {
  bool pq_wanted = false;
  bool carrier_running = false;
  bool multi_hop = false;
  bool mtu_ladder = false;  // the market's MTU-ladder flag for the current country
  strategy::WindowLeft budget_window;
  uint32_t window_ms = kInstalledWindowMs;
  uint64_t byte_budget = 0;
  // Which voucher's budget the session spends (all zero: none known), and the executor's count
  // of installed sessions at this one, so that the budget watch tells a new session from the
  // last and carries a budget over between sessions that spend the same one.
  service::TicketTag budget_tag{};
  uint64_t install = 0;
};

// What start_device applies: the saved session on disk, or an answered connect.
struct ApplyRequest {
  enum class Source : uint8_t { Disk, Answer };
  std::string location;
  Source source = Source::Disk;
  bool carrier_hop = false;           // disk
  bool pq_wanted = false;             // disk
  AnsweredConnect* answer = nullptr;  // the executor's own copy, which the application may use up
};

// What an applied session tells the executor.
struct AppliedSession {
  bool carrier_hop = false;
  bool pq_wanted = false;
  bool multi_hop = false;
  bool mtu_ladder = false;
  uint64_t byte_budget = 0;
  service::TicketTag budget_tag{};  // the paying voucher's tag, zero when there is none
};

// A spare ticket's issue: a new voucher (already in the wallet), or a deferral.
struct TicketIssue {
  std::optional<service::TicketNonce> issued;
  service::ReasonCode code = service::ReasonCode::None;
  std::optional<uint32_t> retry_after_ms;
  // The quota facts of the service's refusal, when it gave any.
  std::optional<service::Quota> quota = std::nullopt;
};

// The `up` options the executor reads.
struct ExecOptions {
  std::string iface;
  uint32_t mark = 0;
  std::optional<uint32_t> mtu;
  bool manual = false;
  bool no_auto_switch = false;
};

// Where the report signatures of an issue answer go; answers false when no engine takes them
// (they are dropped).
using ReportTokensSink = std::function<bool(engine::input::ReportTokens)>;

// One turn's view of the agent, built by the caller.
struct ExecContext {
  ExecOptions up;
  State& state;
  SessionWorld& world;
  // The agent's clocks, random source and state directory; outlives the context.
  const AgentIo& io;
  const service::Catalog* catalog = nullptr;
  StatusRecord* status = nullptr;
  int64_t now_ms = 0;  // the turn time
  MonoTime started{};  // the agent's start instant
  // The carrier memory file, claimed again by a connect after a wipe dropped the world's claim.
  MemoryFileHandle memory_file = nullptr;
  // The country code of the engine host's current network; none when unknown.
  std::function<std::optional<std::string>()> current_cc = nullptr;
  std::string socket_dir = "/var/run/quorvelle";
  // The engine host's status (0 open, 1 policed, 2 unknown).
  std::function<uint8_t()> driver_status = [] { return uint8_t{2}; };
  // The device-signed calls to the service (transport, device key, registration, clock and
  // random source); none: the service is unreachable.
  CallContext* calls = nullptr;
  // Where report signatures go; none: the engine driver of the process's engine slot.
  ReportTokensSink report_tokens = nullptr;
};

class SessionExecutor;

// The facilities later parts of the agent fill in. Each default answers as an unavailable
// facility does (see the named functions below).
struct ExecSeams {
  std::function<session::SessionOutput(session::SessionEngine&, const session::SessionInput&)> step;
  std::function<session::AnswerOutcome(SessionExecutor&, ExecContext&,
                                       const session::SessionEffect&)>
      connect;
  std::function<TicketIssue(ExecContext&, bool needed)> schedule_ticket_issue;
  std::function<tl::expected<AppliedSession, service::ReasonCode>(ExecContext&,
                                                                  const ApplyRequest&)>
      apply_session;
  std::function<void(ExecContext&, bool take_link_down)> drop_session_peer;
  std::function<void(ExecContext&)> improve_route;
};

// The seams' defaults (the connect's is connect_effect of connect_attempt.h).
TicketIssue schedule_ticket_issue(ExecContext&, bool needed);
// apply_session (apply.h), drop_session_peer (teardown.h) and improve_route (improve.h) fill the
// seams of the same names.
ExecSeams default_exec_seams();

class SessionExecutor {
 public:
  // Takes over the engine and capture the start-up made (kept in `slot`, which must outlive the
  // executor). A turn's stamps (wall ms, ms since the start instant, the random value) come from
  // `io`, which must outlive the executor too.
  SessionExecutor(ExecutorSlot& slot, const AgentIo& io, ExecSeams seams = default_exec_seams());

  session::SessionEngine& engine() { return slot_->engine; }
  std::optional<session::SessionCapture>& capture() { return slot_->capture; }
  ExecSeams& seams() { return seams_; }
  const AgentIo& io() const { return *io_; }

  std::vector<AskRecord> asks;
  std::vector<AnsweredRow> answered;
  std::optional<service::TicketNonce> last_minted;
  bool installed = false;
  bool carrier = false;
  bool stop = false;
  std::optional<InstalledFacts> facts;
  uint64_t installs = 0;  // sessions installed since the executor was made
  // The start template: the last choice and settings told to the engine.
  struct Template {
    session::Choice choice;
    session::Settings settings;
  };
  std::optional<Template> start_template;
  // The earliest wall time (ms) at which the engine asked to be stepped again.
  std::optional<int64_t> next_wake_ms;
  // A test hook: every stepped input and output.
  session::TraceRecorder* trace = nullptr;
  // Inputs stepped since the executor was made.
  uint64_t stepped = 0;

 private:
  friend void exec_turn(SessionExecutor&, ExecContext&, session::SessionEvent);
  ExecutorSlot* slot_;
  const AgentIo* io_;
  ExecSeams seams_;
};

// Runs the event and everything it causes.
void exec_turn(SessionExecutor& ex, ExecContext& ctx, session::SessionEvent event);
// With a start template: a start with intent user from the template and the session record.
void start_by_user(SessionExecutor& ex, ExecContext& ctx);
// The engine learns that its time has come only from an input: without a session applied no
// tick reaches it, so a wait for a retry would never end. When the wake it asked for has come and
// no input stepped it since, one wake input does; answers whether it did. Paused turns must not
// call it: a pause's end is the engine's wake too, and the resume is the main loop's to give.
bool wake_when_due(SessionExecutor& ex, ExecContext& ctx);

// ---- the carrier memory ----

// The own line of the book in the file at `now_s`; the empty line when it is wiped or absent.
strategy::BookLine load_carrier_memory(const MemoryFile& file, uint64_t now_s);
strategy::BookLine load_memory_line(const MemoryFile* file, uint64_t now_s);
// A copy of the line with its budget window armed (open: the status is 1) unless the status is
// 2 (unknown).
strategy::BookLine arm_budget_line(const strategy::BookLine& line, uint64_t now_s, uint8_t status,
                                   bool defer);

// One change of the memory book, under the file's lock: false gives up (nothing written).
using BookChange = std::function<bool(strategy::MemoryBook&, uint64_t now_s)>;
// Under the lock: the claim's generation must be current, a wiped file reads as empty, the
// change runs on the loaded book, and the file is written only when the book's text changed.
// Answers false when it gave up (a stale claim, an unreadable file, a refused change or write).
bool persist_memory(const MemoryClaim& claim, uint64_t now_s, const BookChange& change);
// The decider line's merge: the stored line keeps its windows and samples; verdict and tags come
// from the engine's line; the engine's new samples go in unless the stored line measured the
// place on a later day.
strategy::BookLine merge_decider_line(const strategy::BookLine& stored,
                                      const strategy::BookLine& engine_line);

// ---- the voucher ring ----

// The world's wallet into State and state.json; on failure State keeps its old list.
bool persist_voucher_ring(ExecContext& ctx);

}  // namespace zq::agent
