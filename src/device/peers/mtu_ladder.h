// The MTU ladder of one peer: on request it sends padded challenge frames of decreasing sizes
// (the rungs) through the tunnel, counts which sizes the peer answers, and concludes "nolimit",
// "limited" at a size, or "inconclusive". The result bounds the largest frame the tunnel builds
// for the peer and may be remembered in the dial memory.
//
// Everything here is pure: the caller holds the peer's lock, passes the boot-clock time and
// sends the probe a step asks for (see mtu_ladder_run.h for the device's side).
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "base/clock.h"
#include "device/rotation/dial_memory.h"

namespace zq::device {

// The values are the ones the UAPI dump and the peer's protocol state know them by.
enum class MtuLadderState : uint16_t {
  None = 0,  // no "mtu_ladder" line
  Waiting = 1,
  Running = 2,
  Unavailable = 3,
  Inconclusive = 4,
  NoLimit = 5,
  Limited = 6,
};

inline constexpr size_t kMtuLadderRungs = 10;
inline constexpr size_t kMtuLadderSlots = 30;
inline constexpr uint16_t kMtuLadderFloor = 1280;
inline constexpr Nanos kMtuProbeSpacing = std::chrono::milliseconds(250);
// A tick later than this after the planned send starts the rhythm again from now.
inline constexpr Nanos kMtuProbeLate = std::chrono::milliseconds(375);
// Longest wait for rotation to become idle before a requested run gives up.
inline constexpr Nanos kMtuWaitLimit = std::chrono::seconds(10);
// A limited size seen again after this long becomes the dial memory's MTU.
inline constexpr Nanos kMtuConfirmAfter = std::chrono::seconds(600);
// The frame-size limit a peer starts with: 1280 plus the 4 bytes of a frame header.
inline constexpr uint16_t kDefaultFrameSizeLimit = 1284;

// Ordered for size: 16 bytes a slot.
struct MtuProbeSlot {
  BootTime sent_at;
  uint32_t token = 0;
  uint16_t size = 0;
  bool sent = false;
  bool answered = false;
  bool operator==(const MtuProbeSlot&) const = default;
};

struct MtuLadder {
  MtuLadderState state = MtuLadderState::None;
  // Waiting: the size to start from; limited: the size found; nolimit: the largest rung.
  uint16_t size = 0;
  BootTime waiting_since;
  std::array<uint16_t, kMtuLadderRungs> rungs{};
  uint8_t rung_count = 0;
  std::array<MtuProbeSlot, kMtuLadderSlots> slots{};
  uint8_t slot_count = 0;
  std::optional<BootTime> next_send;
  bool operator==(const MtuLadder&) const = default;
};

// The ladder's run and what it found, and the largest frame the tunnel builds for the peer
// (post-quantum fragments, challenges), which the ladder's result sets.
struct PeerMtu {
  MtuLadder ladder;
  uint16_t frame_size_limit = kDefaultFrameSizeLimit;
};

// Fills the ladder for a run from `start`: rungs start, start-20, ... while at least 1280 (at
// most 10), then 1280, 1180 and 572 as room allows; three passes of slots over the rungs with
// fresh random tokens (at most 30); state running. Below 1280: no rungs, state inconclusive.
void build_mtu_ladder(MtuLadder& ladder, uint16_t start);

// Back to state none with every slot and counter cleared: the path the ladder measured is gone.
void clear_mtu_ladder(MtuLadder& ladder);

// Whether the peer answers challenge frames: both sides announce inner frames (bit 0) and the
// peer answers challenges (its bit 2).
bool ladder_peer_can_answer(uint32_t own_capabilities, uint32_t peer_capabilities);

// A request for a run starting at `start`: a running ladder is left alone; a peer that cannot
// answer becomes unavailable; while rotation is busy the ladder waits; otherwise it builds.
void request_mtu_ladder(MtuLadder& ladder, uint16_t start, bool can_answer, bool rotation_busy,
                        BootTime now);

// An answer with `token` that was not a road probe's: the first sent slot in use with that token
// is marked answered. False when no slot has it (the token may then be rotation's).
bool mtu_ladder_answer(MtuLadder& ladder, uint32_t token);

// The wait after which an unanswered probe counts as lost: 3 x the round-trip estimate, at least
// 1 s; 3 s without an estimate.
Nanos mtu_probe_wait(std::optional<uint32_t> rtt_ms);

struct MtuLadderStep {
  // The slot to send now (marked sent at now): a challenge with its token, padded to its size.
  std::optional<uint8_t> send_slot;
  // The state is limited and the state or its size changed in this step.
  bool limited_changed = false;
};

// One tick of the ladder (peer lock held). At most one probe is asked for per step.
MtuLadderStep mtu_ladder_step(MtuLadder& ladder, bool rotation_busy, std::optional<uint32_t> rtt_ms,
                              BootTime now);

// The verdict of a completed run (rules a to e): nolimit, limited at a size, or inconclusive.
void conclude_mtu_ladder(MtuLadder& ladder);

// The largest frame the tunnel builds for the peer, given the interface MTU: with M below 1280
// `current` is kept; otherwise E + 4 within 408..65,535, E being min(size, M) when limited, M when
// nolimit, and 1280 in every other state.
uint16_t mtu_frame_size_limit(const MtuLadder& ladder, uint64_t interface_mtu, uint16_t current);

// A new or changed limited result in the memory: a size outside 1280..1416 clears the candidate
// (the memory's text sizes interfaces and never holds one); the candidate's size seen again at
// least 600 s after it was first seen becomes the memory's MTU for `today`; the same size sooner
// leaves the candidate as it is; any other size becomes the candidate.
void remember_ladder_mtu(DialMemory& memory, uint16_t size, BootTime now, uint32_t today);

}  // namespace zq::device
