// A peer's port rotation record: the home port, the phase with what that phase remembers, the
// holds that pause rotation, the rescue request, a pending return home, the last tick's clock
// readings and the counters the UAPI dump reports. Created by the rotation tick (or peer setup)
// and changed only under the peer's lock; it lives as long as the peer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "base/clock.h"
#include "tunnel/rotation_phase.h"

namespace zq::device {

using tunnel::RotationOff;
using tunnel::RotationPhase;

// Why a port is under test: a scheduled move, a stall, or a return to the home port.
enum class MovePurpose : uint8_t { Scheduled = 0, Stall = 1, ReturnHome = 2 };

// A rescue dial runs: since when, the port dialed and its rung (1 a chosen port, 2 the
// fallback pick); whether rung 1 chose a fresh port rather than the fallback.
struct DialingPhase {
  BootTime since;
  uint16_t dial_port = 0;
  uint8_t rung = 1;
  bool fresh_chosen = false;
  bool operator==(const DialingPhase&) const = default;
};

// On one port; a scheduled move at `next` when one is scheduled.
struct SettledPhase {
  std::optional<BootTime> next;
  bool operator==(const SettledPhase&) const = default;
};

// A challenge went out on the port in use (token_primary) and on a new flow to the port under
// test (token_new); which answered, and whether the challenges were resent or the wait expired.
struct ValidatingPhase {
  BootTime since;
  uint32_t token_primary = 0;
  uint32_t token_new = 0;
  uint16_t port_under_test = 0;
  uint16_t port_in_use = 0;
  MovePurpose purpose = MovePurpose::Scheduled;
  bool primary_answered = false;
  bool resent = false;
  bool expired = false;
  bool operator==(const ValidatingPhase&) const = default;
};

// Traffic moved to the new port; the move holds once traffic on it confirms it.
struct ProvisionalPhase {
  BootTime since;
  std::optional<BootTime> data_sent;  // the first data sent on the new port
  BootTime validation_start;
  uint32_t token_primary = 0;
  uint16_t previous_port = 0;
  uint16_t new_port = 0;
  bool previous_answered = false;
  bool miss_mark = false;
  MovePurpose purpose = MovePurpose::Scheduled;
  bool operator==(const ProvisionalPhase&) const = default;
};

struct OffPhase {
  RotationOff reason = RotationOff::Policy;
  bool operator==(const OffPhase&) const = default;
};

// In the order of RotationPhase.
using RotationState =
    std::variant<DialingPhase, SettledPhase, ValidatingPhase, ProvisionalPhase, OffPhase>;

inline constexpr uint8_t kNoOffReason = 255;

struct RotationRecord {
  using Phase = RotationPhase;

  uint16_t home_port = 0;
  RotationState state = SettledPhase{};
  // The last stall dials and rescue conclusions: two inside 600 s park rotation.
  std::array<std::optional<BootTime>, 2> dial_times;
  std::optional<BootTime> budget_hold;   // off:budget lasts until then
  std::optional<BootTime> failure_hold;  // a failed return home blocks the next until then
  std::optional<BootTime> clock_hold;    // dials and bad-port verdicts wait (host slept)
  // A rescue dial is asked for: the next initiation to the peer dials a fresh port.
  bool rescue_requested = false;
  std::optional<BootTime> rescue_marker;  // the last rescue
  // The next rescue's draw leaves this port out: a rung-1 port that failed with its fallback.
  std::optional<uint16_t> rescue_avoid;
  // A return to the home port is pending on the secondary flow: the off reason it ends in, and
  // the data datagrams sent meanwhile.
  uint8_t pending_off_reason = kNoOffReason;
  uint8_t return_attempts = 0;
  bool returning_home = false;
  // Taken instead of the next jittered deadline (kept across a replacement of the peers).
  std::optional<BootTime> one_shot_deadline;
  // The previous tick's readings of both clocks (the suspend test compares their advance).
  std::optional<BootTime> last_tick_boot;
  std::optional<MonoTime> last_tick_mono;
  uint64_t rotations_ok = 0;
  uint64_t rotations_failed = 0;
  uint64_t rotations_inconclusive = 0;
  uint64_t rotation_rescues = 0;
  // The rung of the last rescue dial: 1 a chosen port, 2 the fallback pick; 0 none.
  uint8_t dial_rung = 0;

  Phase phase() const { return static_cast<Phase>(state.index()); }
  template <class T>
  T* as() {
    return std::get_if<T>(&state);
  }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&state);
  }
  // Settled: the next scheduled move, when there is one.
  std::optional<BootTime> next_deadline() const {
    const auto* s = as<SettledPhase>();
    return s ? s->next : std::nullopt;
  }
  // The phase's word as the dump shows it ("dialing", ..., "off:budget").
  std::string_view word() const;
  // The phase is off for `reason`.
  bool off_for(RotationOff reason) const {
    const auto* o = as<OffPhase>();
    return o && o->reason == reason;
  }
};

// Rotation is in the middle of something that another path measurement would disturb:
// dialing, validating, provisional, or a return home pending. False without a record.
bool rotation_busy(const RotationRecord& record);
bool rotation_busy(const std::optional<RotationRecord>& record);

}  // namespace zq::device
