// The two records the agent's threads share: the StatusRecord (facts for the status page and
// the status object, behind its own lock) and the Contract (between the main loop and the
// control-socket connections: the published tick facts and status object, the pause mode, the
// one pending request with its answer slot, the pairing answer and the flags by which a
// connection asks the loop to act).
//
// Lock order, never reversed: the contract lock, then the status record lock, then the hook
// slot lock. publish_tick_status reads the status record before it takes the contract lock.
// The three condition variables are used with the contract mutex and always notified to all.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "agent/agent_io.h"
#include "agent/hook.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/secret.h"
#include "service/api_answers.h"
#include "service/reason_code.h"
#include "service/voucher.h"

namespace zq::device {
class Device;
}

namespace zq::agent {

// One published location row of the catalog.
struct CatalogRow {
  std::string id;
  std::string city;
  std::string country;
  std::string min_tier;  // the minimum tier word
  bool live = false;

  bool operator==(const CatalogRow&) const = default;
};

struct StatusFacts {
  std::string page_url;
  bool linked = false;
  std::optional<std::string> account_last4;
  std::string tier;
  std::optional<std::string> blocked;
  std::optional<std::string> location;
  int64_t session_expires = 0;
  bool smart = false;
  std::optional<std::string> pinned;
  std::optional<std::string> pair_code;
  std::optional<std::string> pair_text;
  std::optional<std::string> last_error;
  std::string show;
  std::vector<CatalogRow> rows;
  std::optional<std::string> road;
  std::optional<uint8_t> servers;
  bool remote_location = false;
  std::optional<std::string> blocked_reason;
  int64_t retry_at = 0;
  bool offer_switch = false;
  std::optional<std::string> report_code;
  std::optional<std::string> stall;      // "ne.pq_failed" or "ne.pq_unsupported"
  std::optional<std::string> allowance;  // the low-allowance notice
  std::optional<uint8_t> allowance_pct;
  // The session world's route line (the notice under the truth line), the executor's status
  // byte (session::SessionStatus) and the text of its last reason, none without one.
  std::optional<std::string> route;
  uint8_t session_status = 0;
  std::optional<std::string> reason;
};

// The facts of the status page and status object, behind their own lock.
struct StatusRecord {
  std::mutex mu;
  StatusFacts facts;
};

// One control-socket reply: {"ok", "error", "data"}. `error` is written only when present and
// `data` only when it is not null.
struct Reply {
  bool ok = true;
  std::optional<std::string> error;
  json::Json data;  // null: none

  static Reply success(json::Json data = nullptr) {
    return Reply{true, std::nullopt, std::move(data)};
  }
  static Reply failure(std::string word) { return Reply{false, std::move(word), nullptr}; }
  bool operator==(const Reply&) const = default;
};

struct PauseMode {
  enum class Kind : uint8_t { UntilResume = 0, Until = 1, Running = 2 };
  Kind kind = Kind::Running;
  int64_t until = 0;  // Unix seconds, for Until

  static PauseMode running() { return {}; }
  static PauseMode until_resume() { return {Kind::UntilResume, 0}; }
  static PauseMode until_time(int64_t t) { return {Kind::Until, t}; }
  bool operator==(const PauseMode&) const = default;
};

// The answer to a waiting pair_begin: an error word, or a code.
struct PairCodeAnswer {
  std::string code;
  int64_t expires_at = 0;
  bool permanent = true;
  bool operator==(const PairCodeAnswer&) const = default;
};
using PairAnswer = std::variant<std::monostate, std::string, PairCodeAnswer>;

// The account number is a credential: it stays in a wiped buffer until it goes into the link
// request.
struct LinkPreview {
  SecretText account;
  bool operator==(const LinkPreview&) const = default;
};
struct LinkCommit {
  SecretText account;
  std::optional<std::string> release_device;
  bool operator==(const LinkCommit&) const = default;
};
struct Signout {
  bool operator==(const Signout&) const = default;
};
struct IdentityReplace {
  bool operator==(const IdentityReplace&) const = default;
};
struct AccountCreate {
  bool operator==(const AccountCreate&) const = default;
};
using PendingRequest =
    std::variant<LinkPreview, LinkCommit, Signout, IdentityReplace, AccountCreate>;

// What publish_tick_status gathers each turn, in gathering order; render_status reads them.
struct TickFacts {
  int64_t now = 0;  // Unix seconds
  std::optional<uint32_t> mtu;
  bool session_valid = false;
  uint8_t session_working = 0;  // bit 0 counts; 0 unless valid
  bool had_session = false;     // sticky
  bool underlay_up = true;
  std::optional<service::ReasonCode> pq_reason;  // ne.pq_failed or ne.pq_unsupported
  bool pq_pending = false;
  std::optional<service::ReasonCode> refusal;
  std::optional<service::ReasonCode> loop_reason;
  std::optional<std::string> city;
  bool linked = false;
  std::optional<std::string> account_last4;
  std::string desired_location = "smart";
  std::string tier_word = "free";
  bool remote_allowed = false;
  std::optional<std::string> road;  // the status road label
  std::optional<uint8_t> servers;   // the server count beside it
  int64_t remote_changed_at = 0;
  std::vector<std::string> dns;        // the session's DNS server texts
  int64_t retry_at = 0;                // the next time a needed ticket may be issued
  int64_t next_connect_at = 0;         // the executor's time figure
  std::optional<service::Quota> plan;  // only with a refusal
  std::optional<bool> link_permanent;  // only while linked
  bool failing = false;

  bool operator==(const TickFacts&) const = default;
};

// The facts that come from the session world for one tick. The world tick fills it; empty
// until then.
struct WorldFacts {
  int64_t session_expires = 0;
  uint8_t session_working = 0;
  bool had_session = false;
  std::optional<service::ReasonCode> pq_shown;  // the reason the post-quantum state shows
  bool pq_held = false;                         // the state holds the exchange
  std::optional<service::ReasonCode> connect_refusal;
  std::optional<service::ReasonCode> issue_failure;  // of the last needed ticket
  std::optional<service::ReasonCode> push_code;
  std::optional<std::string> not_through;  // the "not getting through" reason text
  std::optional<std::string> current_location;
  std::optional<std::string> road;
  std::optional<uint8_t> servers;
  std::vector<std::string> dns;
  int64_t next_issue_at = 0;
  int64_t exec_time = 0;
  std::optional<service::Quota> quota;
  std::optional<PairAnswer> pair_answer;  // taken out by publish_tick_status
  int64_t exit_changed_at = 0;
  bool account_removable = false;
};

struct ContractState {
  TickFacts facts;
  PauseMode pause;
  PairAnswer pair_answer;
  std::optional<Reply> answer;
  std::optional<std::pair<int64_t, Reply>> kept_created;
  std::optional<PendingRequest> request;
  json::Json rendered;
  uint64_t delivery_token = 0;  // the connection that must write the answer; 0: none
  uint32_t pair_waiters = 0;
  bool reconnect = false;
  bool wake = false;
  bool pair_begin = false;
  bool pair_end = false;
  bool in_flight = false;
  bool stopped = false;
  bool exiting = false;
  bool delivery_wait = false;
  // status.json does not hold `rendered`: the last write failed. Every render retries it.
  bool status_file_dirty = false;
};

struct Contract {
  // Fixed part.
  std::string status_path;  // status.json in the run directory
  std::string state_dir;
  std::shared_ptr<StatusRecord> status;

  std::mutex mu;  // the contract lock
  ContractState state;
  std::shared_ptr<HookSlot> hook;  // none without --state-hook

  std::condition_variable loop_cv;
  std::condition_variable pair_cv;
  std::condition_variable answer_cv;
  // Called under the contract lock whenever `answer` or `pair_answer` is filled, so that the
  // control socket's server asks its waiting connections again; none without that server.
  std::function<void()> on_answer;

  bool pair_on_demand = false;
  bool account_only = false;
  bool remote_location_enabled = false;
};

// The guard every user of the contract takes. (A holder that throws releases the lock as it
// unwinds, so the lock is never left unusable.)
std::unique_lock<std::mutex> lock_contract(Contract& contract);

// The loop's side of the request slot: the request handed over, if any, taken out.
std::optional<PendingRequest> take_request(ContractState& s);
// Fills the answer when its connection still waits (and wakes it); otherwise drops it, keeping
// a created account's answer (data with "account_number") until now + 900 s. With
// `delivery_wait`, the loop then waits for await_delivery.
void answer_request(Contract& contract, ContractState& s, Reply reply, int64_t now,
                    bool delivery_wait = false);
// The loop waits at most `limit` for the connection to confirm it wrote the answer. True when
// it did.
bool await_delivery(Contract& contract, std::unique_lock<std::mutex>& lock,
                    std::chrono::milliseconds limit = std::chrono::seconds(5));
// The confirmation of the connection `token` after writing its reply line.
void confirm_delivery(Contract& contract, uint64_t token);
// Tells whoever waits for `answer` or `pair_answer` that one was filled. Contract locked.
void notify_answer(Contract& contract);

// Ends the loop's current wait between turns (its 1 s floor aside); takes the contract lock.
void wake_loop(Contract& contract);

// The loop's pacing: at most 5 s from when the lock is held unless `wake` is set, and never
// less than 1 s from the call. A deadline (the session engine's next step) ends the wait no
// later than itself, the 1 s floor aside. Times, waits and sleeps are `io`'s.
void wait_next_tick(Contract& contract, const AgentIo& io,
                    std::optional<MonoTime> deadline = std::nullopt);

// cp.quota_exceeded, cp.data_cap_reached and cp.client_too_old: the refusals that stop the
// session and win over other reasons.
bool is_plan_refusal(std::optional<service::ReasonCode> r);

// Fact 6: the refusal of the world's last connect refusal `a` (cp.client_too_old counting as
// none) and the last needed-ticket issue failure `u` (none while the wallet holds an unexpired
// ticket with its mark unset or Never). The first of a, u that is 24, 25 or 26 wins; else a,
// else u.
std::optional<service::ReasonCode> compose_refusal(std::optional<service::ReasonCode> a,
                                                   std::optional<service::ReasonCode> u,
                                                   const std::vector<service::Voucher>& wallet,
                                                   int64_t now);

// How publish_tick_status reaches the tunnel and the system; tests replace them.
struct TickIo {
  std::function<std::optional<uint32_t>()> read_mtu;  // over the UAPI socket
  std::function<bool()> underlay_up;
  std::function<void(bool)> set_road_flag;  // none: the loop holds no device
};

// The real ones: "mtu" read with uapi_get from the socket directory `uapi_dir`, the underlay's
// default route beside `iface`, and the road flag on every session peer of `device` (none: no
// flag is set).
TickIo system_tick_io(std::string uapi_dir, std::string iface, device::Device* device);

// What publish_tick_status reads besides the world.
struct TickInputs {
  std::string desired_location;
  std::string tier_word;
  bool remote_allowed = false;
  const std::vector<service::Voucher>* wallet = nullptr;
  bool failing = false;
  int64_t now = 0;  // Unix seconds
};

// Gathers the facts from `world` and `in`, hands over a pairing answer, renders the status
// object at `agent_io`'s wall clock and sets the road flag from the state. Answers the state
// rendered.
std::optional<uint8_t> publish_tick_status(Contract& contract, WorldFacts& world,
                                           const TickInputs& in, const TickIo& io,
                                           const AgentIo& agent_io);

// The linked-flag hook of the registration call: sets `linked` under the status lock.
std::function<void(bool)> linked_setter(const std::shared_ptr<StatusRecord>& status);

}  // namespace zq::agent
