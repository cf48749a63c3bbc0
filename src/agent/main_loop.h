// The agent's main loop: after start-up, one turn after another on the main thread until an
// identity replacement ends the process. A turn takes in what the control socket asked for
// (reconnect, pairing, one account request), tells the session executor about a pause or stop,
// and otherwise looks after what has a cadence: the session WebSocket's events, the account
// query /v1/me, the linking code, the catalog refresh and an exit commanded from a phone. It then
// runs the world step and publishes the status.
//
// I/O contract: every wait, time reading and random draw goes through the start's AgentIo, every
// service request through its ServiceTransport under cp_call, and every line for the user through
// `print`, so a test walks the cadences turn by turn without waiting. Service failures never end
// the loop: they become the turn's error text (logged, shown as the last error, counted in
// `failures`, handed to the world step as cp_failed). Locks are held only around reads and writes
// of the shared records, never across a call or a wait: the contract lock before the status
// record lock, never the other way round.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "agent/catalog.h"
#include "agent/contract.h"
#include "agent/exec.h"
#include "agent/link.h"
#include "agent/signed_call.h"
#include "agent/startup.h"
#include "agent/up.h"
#include "agent/world_outputs.h"

namespace zq::agent {

inline constexpr std::string_view kLinkInstructionsFile = "LINK-THIS-ROUTER.txt";
inline constexpr int64_t kMeLinkedSecs = 60;
inline constexpr int64_t kMeUnlinkedSecs = 5;
inline constexpr int64_t kCodeWindowSecs = 600;
inline constexpr int64_t kPairRetrySecs = 60;
inline constexpr int64_t kCatalogRefreshSecs = 3600;
inline constexpr int64_t kSocketBackoffMaxSecs = 300;
inline constexpr int64_t kNoContractTurnSecs = 5;

// The loop's timers and flags; all times are wall-clock Unix seconds.
struct LoopTimers {
  int64_t last_me = 0;
  int64_t code_window_end = 0;  // on-demand pairing: the code in use expires
  int64_t next_code_at = 0;     // automatic pairing: the next code fetch
  bool pair_wanted = false;
  std::optional<std::string> printed_code;
  bool removable = false;  // the opposite of the last code's or link's `permanent`
  // What the last /v1/me said: linked, account_removable, the phone choice and the rest.
  AccountFacts account;
  int64_t catalog_at = 0;
  int64_t socket_opened_at = 0;
  int64_t socket_backoff = 0;
  int64_t socket_reopen_at = 0;
  uint32_t failures = 0;
  int64_t exit_changed_at = 0;
};

// What a pause or stop tells the executor: none is a resume.
struct PauseKind {
  enum class Kind : uint8_t { None, Stopped, PausedUntil, PausedUntilResume };
  Kind kind = Kind::None;
  int64_t until_ms = 0;  // PausedUntil only
  bool operator==(const PauseKind&) const = default;
};
// The kind the contract's pause mode and flags give.
PauseKind pause_kind_of(const ContractState& s);
// The executor's input for a kind; none for None (a resume).
std::optional<session::StopEvent> stop_event_of(const PauseKind& kind);

// Whether the world step ran this turn.
enum class WorldStep : uint8_t { NotRun, Ran };

// The seams of the loop; main_loop fills the real ones. Its clocks, waits and random sources are
// the start's AgentIo.
struct LoopSeams {
  TickIo tick_io;
  // Standard output, flushed after each call.
  std::function<void(std::string_view)> print;
  // One catalog fetch with the lowest acceptable generation time, and the acceptance of what it
  // gave; none: through the start-up's engine.
  std::function<CatalogFetch(std::optional<int64_t> floor)> fetch_catalog;
  std::function<void(const FetchedCatalog&)> accept_catalog;
  // The session WebSocket; none: the world's push channel, nothing without one.
  std::function<void()> open_session_socket;
  std::function<void()> close_session_socket;
  // Posts the queued session observations; none: the main loop's own.
  std::function<void()> post_observations;
  // The world step; none: the stand-in that answers NotRun.
  std::function<WorldStep(bool cp_failed)> world_tick;
  // Without that seam: whether the loop runs the world tick itself (run_main_loop sets it).
  bool world_step = false;
  // The tunnel's `zq show` text for the status record after a failed turn.
  std::function<std::string()> show_text;
  // Whether the tunnel device has stopped (a signal taken by its event loop, or its UAPI socket
  // removed); the loop then ends. None: never.
  std::function<bool()> device_stopped;
  // The tunnel's UAPI socket directory, for the session executor's device settings.
  std::string socket_dir = "/var/run/quorvelle";
  // The session executor's facilities; none: its defaults.
  std::function<void(ExecSeams&)> exec_seams;
  // How long an identity replacement waits for its reply to be written before the loop ends.
  std::chrono::milliseconds delivery_limit{5000};
};

// The instructions for linking an automatic-pairing code, line feeds included.
std::string link_instructions(std::string_view page_url, std::string_view code, int64_t minutes,
                              bool removable);

class MainLoop {
 public:
  MainLoop(UpStart& start, LoopSeams seams);
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  enum class TurnEnd : uint8_t { Next, Exit };
  // One turn without its closing wait, ending with the status publication. Exit follows an
  // identity replacement.
  TurnEnd turn();
  // The wait between turns: wait_next_tick, or 5 s without a contract.
  void wait();
  // Turns until an identity replacement, then the wait for the reply's delivery; or until the
  // tunnel device stopped.
  tl::expected<void, std::string> run();
  // After an identity replacement: waits at most 5 s for the reply's delivery, then logs.
  void finish_exit();

  LoopTimers& timers() { return t_; }
  WorldFacts& world_facts() { return facts_; }
  const PauseKind& told() const { return told_; }

 private:
  struct Intake {
    std::optional<PendingRequest> request;
    bool skip = false;
  };
  Intake contract_intake();
  bool compute_skip();
  bool carry_out(const PendingRequest& request, int64_t now);
  void pause_and_stop();
  SessionExecutor& executor();
  WorldStep world_step(bool cp_failed);
  void closing_outputs(SessionExecutor& ex);
  ExecContext exec_context();
  void session_socket(int64_t now);
  std::optional<std::string> account_query(int64_t now);
  std::optional<std::string> linking_code(int64_t now);
  void print_instructions(const PairCode& code, int64_t now);
  void catalog_refresh(int64_t now);
  std::optional<std::string> phone_exit(int64_t now);
  void turn_outcome(const std::optional<std::string>& error);
  void publish(int64_t now);
  void wipe_book();
  void print_line(std::string_view text);
  bool on_demand() const;
  bool device_stopped() const { return seams_.device_stopped && seams_.device_stopped(); }

  UpStart& s_;
  LoopSeams seams_;
  CallContext ctx_;
  LoopTimers t_;
  WorldFacts facts_;
  PauseKind told_;
  std::optional<size_t> capture_hash_;  // of the capture text last written
  QlinkView qlink_view_;                // the runtime as this step's qlink status read it
};

tl::expected<void, std::string> main_loop(UpStart& start, LoopSeams seams);
// The loop as run_up starts it, with the tunnel's UAPI sockets in `socket_dir`.
tl::expected<void, std::string> run_main_loop(UpStart& start, std::string socket_dir);

}  // namespace zq::agent
