// The decisions of port rotation, without I/O: each function reads a peer's rotation record and
// an observation of the peer taken under its lock, changes the record, and collects events that
// `rotation_step` then carries out on flows, sockets, the endpoint and the dial memory.
//
// Contract: time comes in as `now` (boot clock) and, for the tick, `mono_now` (monotonic
// clock); random numbers come from the caller's DialRandom; a dial port comes from the caller's
// DialChooser. Nothing here reads a clock, opens a socket, logs or takes a lock, so a test replays
// a step exactly from its inputs. Events are executed in order; the record already holds the
// phase each event assumes, and an event that fails in execution tells the record through
// `rotation_validate_failed` or `rotation_dial_failed`.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "base/clock.h"
#include "device/rotation/dial_ports.h"
#include "device/rotation/rotation_record.h"
#include "tunnel/trailer.h"

namespace zq::device {

// ---- Events ----

enum class RotationEventKind : uint16_t {
  Validate = 0,       // port, a token on the primary, b token on the new secondary
  Resend = 1,         // a token on the secondary; when b, c token on the primary
  DropSecondary = 2,  //
  Promote = 3,        // port: the secondary becomes the primary
  Demote = 4,         // port: the lingering flow on it becomes the primary again
  BadPort = 5,        // port
  GoodPort = 6,       // port
  Rung = 7,           // port: a new primary, with a handshake initiation on it
  Home = 8,           // a secondary on the home port, used for data
  DropReturn = 9,     //
  Reset = 10,         //
};

struct RotationEvent {
  uint16_t kind = 0;
  uint16_t port = 0;
  uint32_t a = 0;
  uint32_t b = 0;
  uint32_t c = 0;
  bool operator==(const RotationEvent&) const = default;
};

// The events of one step, in order. A step queues a handful at most; a full queue drops further
// events rather than growing, which the tests would notice.
class RotationEvents {
 public:
  static constexpr size_t kCapacity = 8;
  void push(RotationEventKind kind, uint16_t port = 0, uint32_t a = 0, uint32_t b = 0,
            uint32_t c = 0) {
    if (size_ < kCapacity)
      events_[size_++] = RotationEvent{static_cast<uint16_t>(kind), port, a, b, c};
  }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const RotationEvent& operator[](size_t i) const { return events_[i]; }
  const RotationEvent* begin() const { return events_.data(); }
  const RotationEvent* end() const { return events_.data() + size_; }
  void clear() { size_ = 0; }

 private:
  std::array<RotationEvent, kCapacity> events_{};
  size_t size_ = 0;
};

// ---- Observation ----

// What a step knows of the peer, gathered under its lock by rotation_observe_session.
struct RotationObservation {
  // The primary flow.
  bool has_primary = false;
  uint16_t primary_port = 0;
  BootTime primary_opened;
  std::optional<BootTime> primary_last_rx;
  std::optional<BootTime> primary_last_data_rx;
  // Provisional: the flow on the previous port still lingers, and its last receipt.
  bool previous_lingers = false;
  std::optional<BootTime> previous_last_rx;
  // Dialing in rung 2: some flow on the rung-1 port has received.
  bool rung1_port_received = false;
  // The primary's remote port (the secondary's while data goes on it), else the endpoint's.
  std::optional<uint16_t> port_in_use;
  bool has_endpoint = false;
  // The device's rotation interval T (none: no scheduled moves).
  std::optional<Nanos> interval;
  // Set while a handshake is in progress: since the attempt's first initiation.
  std::optional<Nanos> handshake_attempt_age;
  std::optional<Nanos> session_age;
  // Data (not keepalives, ledgers, probes or other control) last sent and received.
  std::optional<BootTime> last_data_sent;
  std::optional<BootTime> last_data_received;
  std::optional<Nanos> rtt;
  uint32_t initiations_since_handshake = 0;
  bool relayed = false;  // on the relay path, or the current road is a carrier road
  bool session_usable = false;
  uint32_t own_caps = 0;
  uint32_t peer_caps = 0;
  bool home_only = false;
  bool obfuscation_required = false;
  bool vetoed = false;     // the peer's interval is "off"
  bool ladder_on = false;  // the device's "rotation_ladder"

  bool handshake_in_progress() const { return handshake_attempt_age.has_value(); }
  // Both sides use inner frames and the peer says it can rotate.
  bool peer_supports_rotation() const {
    return (peer_caps & tunnel::caps::kRotationReady) && (own_caps & tunnel::caps::kInnerFrames) &&
           (peer_caps & tunnel::caps::kInnerFrames);
  }
};

// Asked for a dial port in one of the chooser's modes, with the port in use.
class DialChooser {
 public:
  virtual ~DialChooser() = default;
  virtual std::optional<uint16_t> choose(DialMode mode, std::optional<uint16_t> port_in_use) = 0;
};

// ---- Timing rules ----

inline constexpr Nanos kSuspendSlack = std::chrono::seconds(1);
inline constexpr Nanos kClockHold = std::chrono::seconds(10);
inline constexpr Nanos kBudgetWindow = std::chrono::seconds(600);
inline constexpr Nanos kBudgetHold = std::chrono::seconds(1800);
inline constexpr Nanos kFailureHold = std::chrono::seconds(60);
inline constexpr Nanos kRescueSpacing = std::chrono::seconds(30);
inline constexpr Nanos kRescueAttempt = std::chrono::seconds(5);
inline constexpr Nanos kRungOneWait = std::chrono::milliseconds(700);
inline constexpr Nanos kProvisionalQuiet = std::chrono::seconds(10);
inline constexpr Nanos kRecentTraffic = std::chrono::seconds(60);

// now + T/2 + r with T in whole milliseconds (at least 1) and r a random number below T; a
// stored one-shot deadline is taken instead (and cleared) unless `ignore_one_shot` is set.
struct JitterOptions {
  bool ignore_one_shot = false;
};
BootTime jittered_deadline(RotationRecord& record, BootTime now, Nanos interval, DialRandom& random,
                           JitterOptions options = {});
// A quarter of the jittered interval from now (never the one-shot deadline).
BootTime quarter_deadline(BootTime now, Nanos interval, DialRandom& random);
// How long a validation waits for answers: 3 x RTT within 0.8..3 s, 3 s without an estimate.
Nanos validation_wait(std::optional<Nanos> rtt);

// Data went out within the last second while the primary flow received no data for
// max(4 x RTT, 12 s), counted from its last data receipt or its opening.
bool send_side_stall(const RotationObservation& obs, BootTime now);
// The send-side stall, or a young session off the home port whose primary flow has heard nothing
// for max(2 x RTT + 25 s, 30 s).
bool flow_stall(const RotationRecord& record, const RotationObservation& obs, BootTime now);

// ---- Steps ----

// A record for a peer that has none, when the device has a T, the peer did not veto and it has
// an endpoint: home port = the endpoint's port, settled without a deadline.
std::optional<RotationRecord> rotation_new_record(const RotationObservation& obs,
                                                  uint16_t endpoint_port);

// The suspend test: a boot clock that ran more than 1 s ahead of the monotonic clock since the
// last tick sets the clock hold for 10 s. Both readings are stored.
void rotation_suspend_test(RotationRecord& record, BootTime now, MonoTime mono_now);

// The tick step after the lingering flows were released: suspend test, gates, rescue rule and
// the rules of the phase.
void rotation_tick_step(RotationRecord& record, const RotationObservation& obs, BootTime now,
                        MonoTime mono_now, DialRandom& random, DialChooser& chooser,
                        RotationEvents& events);

// Validation challenge of `port_under_test` while `port_in_use` carries the traffic.
void start_port_validation(RotationRecord& record, uint16_t port_under_test, uint16_t port_in_use,
                           MovePurpose purpose, BootTime now, DialRandom& random,
                           RotationEvents& events);

// A stall dial: parks rotation in off:budget when two dials fell in the last 600 s, else asks the
// chooser and validates its port. Whether it acted.
bool try_next_dial(RotationRecord& record, DialMode mode, std::optional<uint16_t> port_in_use,
                   BootTime now, DialRandom& random, DialChooser& chooser, RotationEvents& events);

// A usable session while dialing: bars a rung-1 port that a quick rung 2 proved wrong, settles,
// and remembers the working port.
void rotation_dial_check(RotationRecord& record, const RotationObservation& obs, BootTime now,
                         DialRandom& random, RotationEvents& events);

// The conclusion of a provisional move.
void rotation_dial_outcome(RotationRecord& record, const RotationObservation& obs, BootTime now,
                           DialRandom& random, RotationEvents& events);

// Which of the peer's flows a datagram arrived on.
enum class ArrivedOn : uint8_t { Listener, Primary, Secondary, PreviousLingering, Other };

// A challenge answer with `token` on a rotation flow.
void rotation_validation_answer(RotationRecord& record, ArrivedOn flow, uint32_t token,
                                BootTime now, RotationEvents& events);

// A handshake response for the peer: completes a return home that arrived on the home flow, or
// runs the dial check.
void rotation_finish_step(RotationRecord& record, const RotationObservation& obs, ArrivedOn flow,
                          BootTime now, DialRandom& random, RotationEvents& events);

// Execution failures fed back to the record.
void rotation_validate_failed(RotationRecord& record, const RotationObservation& obs, BootTime now,
                              DialRandom& random);
void rotation_dial_failed(RotationRecord& record);

}  // namespace zq::device
