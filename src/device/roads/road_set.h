// The per-peer road scheduler's data: roads, the set record, the shared timing rules and the
// elementary road operations.
//
// I/O contract of every road set operation (this file and the other headers of this folder):
// - `now` is the time elapsed since the set was created; the caller subtracts the creation
//   instant of the boot clock and saturates at zero. No operation reads a clock.
// - The only random source is the set's own splitmix64 state `rng`, seeded from the creation
//   options, so the same seed and the same inputs give the same actions.
// - Nothing logs, performs I/O or allocates per datagram: what comes out is the action queue
//   `actions`, the switch log (at most 8 entries) and the hold-reason ring (4 entries), which the
//   road I/O layer drains (it sends, logs and notifies the carrier runtime).
// - A road index at or beyond the road count changes nothing. No input sequence ends the
//   process; the set reports no errors, only road states and actions.
// - The set is owned by one peer and touched only under that peer's lock; nothing is atomic.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/socket_address.h"
#include "device/roads/road_counters.h"
#include "device/roads/road_event_sink.h"

namespace zq::device::roads {

using Nanos = std::chrono::nanoseconds;
using OptTime = std::optional<Nanos>;
using RoadIndex = uint8_t;

constexpr size_t kMaxRoads = 8;

// Time sums saturate: an instant far in the future stays far in the future.
Nanos sat_add(Nanos a, Nanos b);
// a - b, not below zero.
Nanos sat_sub(Nanos a, Nanos b);

enum class RoadKind : uint8_t { Udp = 0, Tcp = 1, Transit = 2, Cdn = 3, Meet = 4 };
std::string_view road_kind_name(RoadKind kind);
// tcp, cdn and meet carry datagrams over a byte stream and share several rules.
bool is_stream_kind(RoadKind kind);
// The kind as readers outside the device count it: 0 for the datagram kinds (udp, transit), the
// kind's own number for the stream kinds (tcp 1, cdn 3, meet 4).
uint8_t road_kind_code(RoadKind kind);

enum class RoadState : uint8_t { Idle, Opening, Candidate, Current, Draining, Failed };
std::string_view road_state_name(RoadState state);

enum class RoadSignal : uint8_t { Confirmed, Packet, Handshake, ProbeReply, NewLedger };

enum class ActionKind : uint8_t {
  Open = 0,
  Close = 1,
  Challenge = 2,
  Check = 3,
  Current = 4,
  Duplicate = 5,
  Resend = 6,
  Kick = 7,
  Exhausted = 8,
  UdpPoliced = 9,
  UdpFamily = 10,
};

// One entry of the action queue. Challenge: flag 1 data, 0 confirm. Duplicate: time = the end
// of the 2 s window. Exhausted: road = reason, flag = tried count, extra = failed count. Udp
// policed: time = the hold (whole seconds). Udp family: road = v6, flag = carried.
struct RoadAction {
  ActionKind kind = ActionKind::Open;
  uint8_t road = 0;
  uint8_t flag = 0;
  uint8_t extra = 0;
  Nanos time{0};
  bool operator==(const RoadAction&) const = default;
};

enum class ExhaustReason : uint8_t { AllFailed = 0, Budget = 1 };
std::string_view exhaust_reason_name(ExhaustReason reason);

enum class Trigger : uint8_t { Window, Early };
std::string_view trigger_name(Trigger trigger);

struct SwitchLogEntry {
  std::string_view trigger;
  std::string_view result;  // "done", "slow" or "dwell"
};

// Address family bytes of a road: 0 IPv4, 1 IPv6, 2 none.
constexpr uint8_t kFamilyV4 = 0;
constexpr uint8_t kFamilyV6 = 1;
constexpr uint8_t kFamilyNone = 2;

// A road's socket address as roads keep and compare it: the IP and port alone, without flow
// information or scope; empty (not valid) when the road has none.
SocketAddr plain_road_address(const SocketAddr& address);

// What the runtime's road list says of one road.
struct RoadSpec {
  RoadKind kind = RoadKind::Udp;
  SocketAddr address;  // empty: none
  uint64_t id = 0;
  bool relay = false;  // a udp road whose endpoint came through a relay
};

struct Road {
  std::optional<double> loss;
  RoadState state = RoadState::Idle;
  Nanos state_at{0};
  OptTime last_rx;
  OptTime last_confirmed;
  OptTime last_tx;
  uint64_t sent_count = 0;
  OptTime last_traffic;
  OptTime marked_at;
  OptTime pending_since;
  OptTime last_challenge;
  OptTime rtt_min;
  OptTime rtt_last;
  OptTime probe_sent;
  OptTime answered_send;
  OptTime reopened_at;
  OptTime resend_base;
  OptTime drain_challenge_at;
  OptTime drain_check_at;
  bool answered = false;
  bool opened = false;
  SocketAddr address;  // plain (plain_road_address); empty: none
  uint64_t id = 0;
  bool relay = false;
  bool removed = false;
  bool tried = false;
  bool penalised = false;
  bool family_test = false;
  uint8_t family = kFamilyNone;
  std::array<uint8_t, 16> peer_ip{};
  RoadKind kind = RoadKind::Udp;
  uint8_t road_class = 0;  // lower is preferred
  uint8_t backoff = 0;
  uint8_t switch_failures = 0;
  uint8_t penalties = 0;

  bool is_udp() const { return kind == RoadKind::Udp; }
  bool is_stream() const { return is_stream_kind(kind); }
  // A udp road reached straight, not through a relay.
  bool is_direct_udp() const { return kind == RoadKind::Udp && !relay; }
  bool non_direct() const { return !is_direct_udp(); }
  bool is_v6() const { return family == kFamilyV6; }
  // Neither idle nor failed: the runtime holds something open for it.
  bool in_use() const { return state != RoadState::Idle && state != RoadState::Failed; }
  // A challenge went out at or after the oldest unanswered send.
  bool challenged_since_pending() const {
    return last_challenge && pending_since && *last_challenge >= *pending_since;
  }
};

// Builds a road record from the runtime's list entry: class from the kind (a relayed udp road
// ranks 2), family and peer IP for udp and tcp roads.
Road make_road(const RoadSpec& spec);

// A short list of road indexes with a fixed capacity: the tried list and its copies.
struct RoadList {
  std::array<RoadIndex, kMaxRoads> items{};
  uint8_t count = 0;
  bool contains(RoadIndex r) const;
  void push(RoadIndex r);  // ignored when present or full
  void remove(RoadIndex r);
  const RoadIndex* begin() const { return items.data(); }
  const RoadIndex* end() const { return items.data() + count; }
  bool empty() const { return count == 0; }
  size_t size() const { return count; }
};

// A road paired with an optional instant (penalty wait, second deadline, sweep).
struct RoadMark {
  std::optional<RoadIndex> road;
  OptTime at;
  bool names(RoadIndex r) const { return road && *road == r; }
};

struct SearchExpect {
  RoadIndex udp_road = 0;
  uint8_t state = 2;  // 0 a handshake is expected through udp_road, 1 through another road, 2 none
  RoadIndex via = 0;
};

struct Search {
  RoadList tried;
  Nanos started_at{0};
  Nanos last_attempt{0};
  OptTime waiting_since;
  RoadMark penalty_wait;
  RoadMark second_deadline;
  RoadMark sweep;
  bool drain_others = false;
  bool stream_retry_used = false;
  SearchExpect expect;
};

enum class TrialPhase : uint8_t { Opening, Challenging, Deadline };

struct Trial {
  Nanos started_at{0};
  OptTime last_challenge;
  OptTime unanswered_since;
  Nanos deadline_base{0};
  TrialPhase phase = TrialPhase::Opening;
  Nanos phase_at{0};     // challenging: `until`; deadline: `at`
  OptTime first_answer;  // deadline phase only
  bool upgrade = false;
  RoadIndex road = 0;
};

struct Failover {
  Nanos started_at{0};
  OptTime deadline;
  OptTime first_traffic_at;
  bool confirmed_seen = false;
  bool was_exhausted = false;
};

struct LeftRoad {
  OptTime left_at;
  Nanos failover_started_at{0};
  RoadIndex road = 0;
};

struct LastChoice {
  RoadIndex road = 0;
  OptTime chosen_at;
};

struct KnownAddress {
  uint8_t family = kFamilyNone;
  std::array<uint8_t, 16> ip{};
};

struct SendBucket {
  uint64_t tick = 0;
  uint64_t count = 0;
};

// The liveness-probe record: the pacing of probes and the statistics of their answers.
struct LivenessProbes {
  bool probing_active = false;
  Nanos probing_since{0};
  uint32_t probe_count = 0;
  OptTime last_probe_at;
  std::optional<uint32_t> burst_mark;
  // A self probe is out; its answer raises the tunnel's received probe replies above the mark.
  bool probe_armed = false;
  uint64_t probe_reply_mark = 0;
  std::optional<uint32_t> first_answered;
  uint32_t answers = 0;
  bool restarted = false;
};

// A path challenge that awaits its answer.
struct PendingProbe {
  uint32_t token = 0;
  RoadIndex road = 0;
  Nanos sent{0};
};

// The four values of a peer ledger the loss window compares: our packets sent and data packets
// sent when the ledger came, and the peer's packets sent to us and received from us.
struct LedgerMark {
  uint64_t sent_total = 0;
  uint64_t peer_received = 0;
  uint64_t sent_data = 0;
  uint64_t peer_first = 0;
  bool operator==(const LedgerMark&) const = default;
};

// The self probe's addresses, when the runtime set them (IPv4).
struct ProbeAddresses {
  std::array<uint8_t, 4> source{};
  std::array<uint8_t, 4> destination{};
};

// Small fixed-capacity FIFO; pushing onto a full ring drops the oldest entry.
template <typename T, size_t N>
struct Ring {
  std::array<T, N> items{};
  uint8_t head = 0;
  uint8_t count = 0;
  void push(const T& v) {
    if (count == N) {
      head = uint8_t((head + 1) % N);
      --count;
    }
    items[(head + count) % N] = v;
    ++count;
  }
  const T& at(size_t i) const { return items[(head + i) % N]; }
  T& at(size_t i) { return items[(head + i) % N]; }
  const T& front() const { return items[head]; }
  const T& back() const { return at(count - 1u); }
  T& back() { return at(count - 1u); }
  void pop_front() {
    head = uint8_t((head + 1) % N);
    --count;
  }
  size_t size() const { return count; }
  bool empty() const { return count == 0; }
  void clear() { head = count = 0; }
};

// Why a row of the runtime's list was not made a road.
enum class RefusalReason : uint8_t { Unknown = 0, Source = 1, Incomplete = 2 };
constexpr size_t kRefusalReasons = 3;

// How many rows of the last list were left out; u16 each, saturating.
struct RowCounts {
  uint16_t over_cap = 0;
  std::array<uint16_t, kRefusalReasons> refused{};
  uint16_t refused_count(RefusalReason r) const { return refused[static_cast<size_t>(r)]; }
  bool operator==(const RowCounts&) const = default;
};

struct RoadSetOptions {
  bool challenge_capable = false;
  // A remembered UDP verdict: `udp_policed` is set when `policed_until` is given.
  OptTime policed_until;
  OptTime policed_repeat_until;
  uint64_t seed = 0;
};

struct RoadSet {
  // The boot-clock instant of creation: the device measures the set's `now` from it.
  Nanos created{0};
  bool has_switched = false;
  std::array<Road, kMaxRoads> roads{};
  uint8_t road_count = 0;
  std::optional<RoadIndex> current;

  // Clocks.
  Nanos last_step{0};
  Nanos last_activity{0};
  OptTime last_outgoing;
  Nanos last_answer{0};
  OptTime last_data_sent;

  // Loss-window record.
  std::optional<RoadIndex> window_road;
  bool window_mixed = false;

  std::optional<Trial> trial;
  std::optional<Failover> failover;
  LeftRoad left;
  LastChoice last_choice;
  std::optional<Search> search;

  // Output, drained by the road I/O layer. `actions` keeps its capacity between drains.
  std::vector<RoadAction> actions;
  Ring<SwitchLogEntry, 8> switch_log;
  Ring<ExhaustReason, 4> hold_reasons;

  Ring<KnownAddress, kMaxRoads> known_udp_addresses;
  // Challenge send instants; only the newest few matter (six mean the budget is spent).
  Ring<Nanos, 8> challenges;
  Ring<SendBucket, 13> send_buckets;

  // Upgrade retry.
  Nanos retry_at{0};
  uint8_t early_count = 0;
  Trigger next_trigger = Trigger::Window;
  Trigger switch_trigger = Trigger::Window;
  uint64_t rng = 0;

  // UDP policing.
  bool udp_policed = false;
  OptTime policed_until;
  OptTime policed_repeat_until;
  bool udp_suspect = false;
  uint8_t udp_suspect_mask = 0;
  uint8_t family_pref = 2;  // 0 IPv6 carries, 1 IPv6 does not, 2 no verdict

  // Exhaustion and hold.
  bool exhausted = false;
  Nanos exhausted_at{0};
  bool exhausted_shown = false;
  uint64_t good_after_exhaust = 0;
  OptTime exhaust_note;
  bool gated = false;
  Nanos last_reeval{0};
  OptTime hold_base;

  // Liveness of the current road.
  OptTime loss_check_at;
  bool loss_check_data = false;
  bool silence_pending = false;
  bool data_challenge = false;

  // Session mirror (written by the tunnel sync) and what the road signals record.
  bool usable_session = true;
  bool initiation_pending = false;
  bool tunnel_deadline_open = false;
  bool failover_request = false;
  bool session_blocked = false;
  bool session_blocked_seen = false;
  bool blocked_at_send = false;
  OptTime stall_since;
  Nanos last_usable{0};
  bool handshake_seen = false;
  OptTime last_handshake;
  OptTime handshake_rtt;

  // Inputs from other layers.
  bool challenge_capable = false;
  bool strict_liveness = false;
  uint8_t reeval_pending = 0;  // 0 none, 1 start a failover, 2 start a new search

  LivenessProbes probes;
  Ring<PendingProbe, 16> pending_probes;
  std::optional<ProbeAddresses> probe_addresses;

  // Ledger loss window.
  std::optional<LedgerMark> seen_ledger;
  std::optional<LedgerMark> window;
  // Set once the window restarted after the exhaustion that `exhaust_note` records.
  bool exhaust_window_restarted = false;

  // The send path's duplicate decision, taken by the batch flush.
  bool duplicate_pending = false;
  RoadIndex duplicate_road = 0;

  RoadCounters counters;
  // The carrier runtime's side of the road event channel; none: events go nowhere.
  std::shared_ptr<RoadEventSink> sink;

  // Per road index, the address the device exchanges that road's datagrams with: a udp or
  // transit road's own, a carrier road's loopback address while it is open (road_list.h).
  std::array<std::optional<SocketAddr>, kMaxRoads> runtime_addresses{};
  // What the runtime's last list held that did not become a road.
  RowCounts row_counts;

  bool valid(size_t r) const { return r < road_count; }
  Road& road(RoadIndex r) { return roads[r]; }
  const Road& road(RoadIndex r) const { return roads[r]; }
  std::span<Road> road_span() { return {roads.data(), road_count}; }
  std::span<const Road> road_span() const { return {roads.data(), road_count}; }
  bool is_current(RoadIndex r) const { return current && *current == r; }
  bool is_trial_road(RoadIndex r) const { return trial && trial->road == r; }
  bool in_tried(RoadIndex r) const { return search && search->tried.contains(r); }
  void queue(ActionKind kind, RoadIndex road, uint8_t flag = 0, uint8_t extra = 0,
             Nanos time = Nanos{0}) {
    actions.push_back(RoadAction{kind, road, flag, extra, time});
  }
  void log_switch(Trigger trigger, std::string_view result);
};

// Creation: roads from the runtime's list (at most 8 taken), the options' policing record and
// seed, `retry_at` = the first window delay, then a search begins at time zero and promotes its
// first road.
RoadSet create_road_set(std::span<const RoadSpec> specs, const RoadSetOptions& options);

// Timing rules shared by the scheduler.
Nanos rtt_timeout(const Road& r);
Nanos long_rtt_timeout(const Road& r);
bool ack_overdue(const Road& r);
OptTime resend_deadline(const Road& r);
OptTime candidate_deadline(const RoadSet& s, const Road& r);
Nanos latest_rtt(const Road& r);  // rtt_last, else rtt_min, else 300 ms
Nanos confirm_wait(const Road& r, Nanos sent);
Nanos answer_wait(const Road& r, Nanos sent);
OptTime confirm_deadline(const RoadSet& s);
OptTime check_deadline(const RoadSet& s, const Road& r, Nanos now);
Nanos silence_deadline(const RoadSet& s, const Road& r);
bool is_idle(const RoadSet& s, Nanos now);
bool failed_road_eligible(const RoadSet& s, const Road& r, Nanos now);
bool opening_timed_out(const Road& r, Nanos now);
// max(1 s, 3 x rtt_min), 1 s without a sample: how long an answer must keep coming.
Nanos answer_hold(const Road& r);
// Confirmed data within the last 12 s (or after now).
bool confirmed_recently(const Road& r, Nanos now);
// min(2^n, 8)
uint8_t backoff_for(uint8_t n);
// The set's random source: advances the splitmix64 state and returns its next output.
uint64_t splitmix64_next(uint64_t& state);

// Elementary road operations (an index outside the list is ignored).
void open_road(RoadSet& s, Nanos now, size_t r);
void close_road(RoadSet& s, Nanos now, size_t r);
void reset_road(RoadSet& s, size_t r);
void remember_road_address(RoadSet& s, size_t r);
bool known_udp_address(const RoadSet& s, uint8_t family, const std::array<uint8_t, 16>& ip);
uint64_t sends_in_window(const RoadSet& s, Nanos now, Nanos window);
Nanos probe_window(const Road& r);
// Adds `count` datagrams to the 250 ms tick of now (the send path and the drain call it).
void add_sends(RoadSet& s, Nanos now, uint64_t count);
// A session is blocked: it exists but does not carry data yet.
bool session_held(const RoadSet& s);

}  // namespace zq::device::roads
