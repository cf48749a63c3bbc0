// The carrier shim's leg planner: which legs to dial, promote, probe and close.
//
// I/O contract: the planner reads no clock and does no I/O. The controller builds one LegView per
// leg of its table (in table order) at every tick and passes its own time: u32 milliseconds since
// the controller started. `tick` returns the actions of one planning step; the controller carries
// them out in list order and then waits at most `wake_delay` before the next Periodic tick.
// Differences of two times saturate at 0 and sums at 4,294,967,295, so a time near the end of the
// clock never wraps into a small one.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zq::carrier {

enum class LegPhase : uint8_t { Dialing, Up, Down };

struct LegViewStats {
  uint32_t opened_at = 0;
  std::optional<uint32_t> last_heard;
  std::optional<uint32_t> unanswered_since;
  uint32_t candidate = 0;
};

struct LegView {
  uint32_t id = 0;
  LegPhase phase = LegPhase::Dialing;
  std::optional<LegViewStats> stats;  // for open legs and legs whose pump has ended
  uint32_t created_at = 0;
};

struct LegAction {
  enum class Code : uint8_t {
    DialFresh = 0,
    DialOnCandidate = 1,
    Promote = 2,
    Close = 3,
    Announce = 4,
    Suspect = 5,
    Probe = 6,
  };
  Code code = Code::Suspect;
  uint32_t leg = 0;        // the leg id, or the dial sequence number of a dial
  uint32_t candidate = 0;  // DialOnCandidate: the candidate to try last
  bool abortive = false;   // Close: reset the TCP connection

  static LegAction dial_fresh(uint32_t seq) { return {Code::DialFresh, seq}; }
  static LegAction dial_on_candidate(uint32_t candidate, uint32_t seq) {
    return {Code::DialOnCandidate, seq, candidate};
  }
  static LegAction promote(uint32_t id) { return {Code::Promote, id}; }
  static LegAction close(uint32_t id, bool abortive) { return {Code::Close, id, 0, abortive}; }
  static LegAction announce(uint32_t id) { return {Code::Announce, id}; }
  static LegAction suspect() { return {Code::Suspect}; }
  static LegAction probe(uint32_t id) { return {Code::Probe, id}; }
  bool is_dial() const { return code == Code::DialFresh || code == Code::DialOnCandidate; }
  friend bool operator==(const LegAction&, const LegAction&) = default;
};

enum class TickReason : uint8_t { Periodic = 0, Path = 1, Start = 2, Reset = 3, Traffic = 4 };

enum class ShimStatus : uint8_t { Idle = 0, Wanted = 1, Connected = 2, Failed = 3 };

inline constexpr uint32_t kNoAnswerSampleTimeoutMs = 350;

struct LegPlanner {
  struct PendingAnswer {
    uint32_t id = 0;
    uint32_t since = 0;
  };

  std::optional<uint32_t> idle_timeout;
  std::optional<uint32_t> active;
  std::optional<uint32_t> spare;
  std::optional<uint32_t> suspect_since;
  std::optional<uint32_t> spare_dialed_at;
  std::optional<uint32_t> probe_sent_at;
  std::vector<PendingAnswer> pending_answers;  // at most 4
  std::optional<uint32_t> campaign_started_at;
  bool dialed = false;
  uint32_t last_dial_at = 0;
  std::optional<uint32_t> heard_at;
  std::optional<uint32_t> deadline;
  uint32_t dial_seq = 0;
  std::array<uint32_t, 16> rtt_samples{};
  uint8_t rtt_count = 0;
  uint8_t rtt_next = 0;
  uint32_t peak = 0;
  uint32_t answer_timeout = kNoAnswerSampleTimeoutMs;
  uint32_t redial_step = 0;
  uint32_t jitter_counter = 0;
  uint32_t failures = 0;
  bool suspect_announced = false;
  bool wanted = false;
  bool gave_up = false;
  bool dialing = false;
  bool probing = false;

  explicit LegPlanner(std::optional<uint32_t> idle = std::nullopt) : idle_timeout(idle) {}
};

std::vector<LegAction> tick(LegPlanner& p, TickReason reason, uint32_t now,
                            std::span<const LegView> views);
// The dial planner inside `tick`; legs whose ids are in `excluded` are already being closed.
std::vector<LegAction> plan(LegPlanner& p, uint32_t now, std::span<const LegView> views,
                            std::span<const uint32_t> excluded);
// The grace period (ms) an unanswered probe gets before the leg turns suspect.
uint32_t leg_interval_next(uint32_t peak, uint32_t answer_timeout, const LegView& view);
// How long the controller may wait before the next Periodic tick (ms).
uint32_t wake_delay(const LegPlanner& p, uint32_t now);
ShimStatus status(const LegPlanner& p);
// The 32-bit integer hash that spreads the redial jitter.
uint32_t leg_hash(uint32_t x);

}  // namespace zq::carrier
