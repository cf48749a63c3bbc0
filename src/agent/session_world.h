// The main loop's record of the session: the current catalog, the session engine with its
// capture waiting for the executor, the saved session reapplied at start and the carrier
// memory's own line. Owned by the main thread alone; nothing here is locked.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/memory_file.h"
#include "agent/qlink_slot.h"
#include "agent/session_files.h"
#include "agent/settings.h"
#include "agent/world.h"
#include "base/clock.h"
#include "cli/config_file.h"
#include "service/catalog.h"
#include "service/connect.h"
#include "service/reason_code.h"
#include "service/voucher.h"
#include "session/capture.h"
#include "session/engine.h"
#include "strategy/book_line.h"

namespace zq::agent {

// The client version as the session engine and its capture know it: major * 10,000 +
// minor * 100 + patch of "0.5.0".
int64_t client_version_number();

// What the session executor starts from: the engine with the program's policy and the underlay
// up, and the capture ring with --capture-session. The executor takes both over; before it is
// made no engine is stepped.
struct ExecutorSlot {
  session::SessionEngine engine;
  std::optional<session::SessionCapture> capture;
  int64_t version = 0;
  MonoTime started{};
  RouterSettings settings;
  // Set for the one turn that tells the executor of an account stop (a sign-out).
  bool account_stop = false;
};

// A pause or stop as the executor was told it: none is a resume, with the account-stop flag as
// it stood during that turn.
struct ToldPause {
  std::optional<session::StopEvent> stop;
  bool account_stop = false;
  bool operator==(const ToldPause&) const = default;
};

// A copy of every accepted catalog, for threads other than the main one.
struct SharedCatalog {
  std::mutex mu;
  std::optional<service::Catalog> catalog;
};

class SessionExecutor;
struct PushChannel;
class InterfaceRefusal;

// The liveness probe's IPv4 address pair (source, destination), as texts.
struct ProbePair {
  std::string src;
  std::string dst;
};

// The wallet's issue gates (Unix seconds; a not-before of 0 is open), their failure counters
// (saturating) and the last wall-clock reading they were moved with.
struct IssueGates {
  int64_t needed_not_before = 0;
  service::ReasonCode needed_reason = service::ReasonCode::None;
  int64_t spare_not_before = 0;
  uint32_t needed_failures = 0;
  uint32_t spare_failures = 0;
  int64_t last_seen = 0;
  // No spare ticket is tried before this time.
  std::optional<int64_t> spare_plan = std::nullopt;
  bool operator==(const IssueGates&) const = default;
};

// What the route improvement works from for the session that runs.
struct SessionHopRecord {
  service::Voucher voucher;
  std::string location;
  std::string exit_pubkey;  // the exit hop's "pubkey" text
  std::string overlay_v4;
  RouterSettings settings;
  std::optional<std::string> transit_cc;
  bool echo = false;  // the answer's "replan" member was true
  bool carrier_allowance = false;
  bool automatic = false;       // the attempt's hops mode was automatic
  uint32_t hops_effective = 0;  // the hops mode number the endpoint plan used
  bool hops_forced = false;
  uint8_t hop_count = 0;
  bool multi_hop = false;
  bool fwd = false;           // the connect asked for forwarding
  bool market_relay = false;  // the network's market routes through a relay
};

struct SessionWorld {
  std::optional<service::Catalog> catalog;
  int64_t catalog_time = 0;  // Unix seconds of the last acceptance
  std::optional<ExecutorSlot> executor;
  // The session reapplied at start: its expiry and configuration, and the exit hop text that
  // came with it (session.hop.json, kept for the carrier start).
  int64_t session_expires = 0;
  std::optional<cli::TunnelConfig> installed;
  std::optional<std::string> hop_text;
  // The carrier memory this run may write, and the book's own line read at start.
  std::optional<MemoryClaim> memory;
  strategy::BookLine own_line;
  // The ticket wallet, in order (state.json holds its persisted copy).
  std::vector<service::Voucher> wallet;
  IssueGates issue;
  std::optional<ProbePair> liveness_probe;
  // The applied session: its location, hop record, endpoint plan and installed-session header,
  // the route line shown for it, its DNS servers, the post-quantum display state and the push
  // code still to show (255: none).
  std::optional<std::string> location;
  std::optional<SessionHopRecord> hop_record;
  std::optional<service::HopPlan> plan;
  std::optional<InstalledHeader> installed_header;
  std::optional<std::string> route_line;
  std::vector<std::string> dns;
  std::optional<std::string> pq_display;
  service::ReasonCode push_code = service::ReasonCode::None;
  // The post-quantum exchange is held but not shown (the peer's state word is neither on, off,
  // failed nor unsupported), and the session peer's pq_state_code as the last step read it.
  bool pq_held = false;
  uint8_t pq_code = 1;
  // The last "not getting through" text, the executor's next connect time (Unix seconds, 0: none)
  // and whether the executor has seen a session since start (sticky).
  std::optional<std::string> not_getting_through;
  int64_t next_connect_at = 0;
  bool seen = false;
  // The road label shown in the status and the server count beside it.
  std::optional<std::string> road_label;
  std::optional<uint8_t> road_servers;
  std::optional<uint8_t> hop_limit;  // the account's max_hops of the last /v1/me
  QlinkSlot qlink;
  // The route improvement's decider: the state it answered last ({} until then) and the Unix
  // second of its last call.
  json::Json decider_state = json::Json::object();
  std::optional<int64_t> decider_second;
  // The session's push channel; none unless the agent runs with a state hook or a control socket.
  std::shared_ptr<PushChannel> push_channel;
  // What keeps the tunnel interface's traffic off the status page; none while the page is off.
  // Brought in step with the interface each time it is brought up (interface_up).
  std::shared_ptr<InterfaceRefusal> page_refusal;
  // What the last connect left: the quota facts of its refusal, its refusal code (None after an
  // accepted one) and when its request was built (Unix seconds).
  service::Quota quota;
  service::ReasonCode last_refusal = service::ReasonCode::None;
  std::optional<int64_t> last_connect_at;
  // The executor, made over `executor` on its first turn.
  std::shared_ptr<SessionExecutor> session;
  // A reconnect asks the world step to look at everything again.
  bool recheck = false;
  // What the world tick remembers between turns.
  WorldTickState tick;
  // The executor's turn with a pause input. Until the executor runs its turns here this only
  // remembers the last input and counts them.
  std::optional<ToldPause> last_told;
  uint64_t told_count = 0;
  void exec_pause(std::optional<session::StopEvent> stop) {
    last_told = ToldPause{stop, executor && executor->account_stop};
    ++told_count;
  }
};

}  // namespace zq::agent
