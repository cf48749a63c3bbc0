/*
 * Plans and judges a per-peer MTU probe run. build_mtu_ladder fills the rungs and probe slots.
 * Each mtu_ladder_step then asks the caller to send at most one slot, and mtu_ladder_answer marks
 * slots as their tokens come back. Once every slot is answered or waited out, conclude_mtu_ladder
 * turns the per-size counts into a state and size. mtu_frame_size_limit and remember_ladder_mtu
 * read that result. A Waiting ladder stores its start size in `size` until rotation goes idle.
 */
#include "device/peers/mtu_ladder.h"

#include <algorithm>

#include "base/random.h"
#include "base/saturating.h"

namespace zq::device {

namespace {

constexpr uint16_t kRungStep = 20;
constexpr uint16_t kLowRungs[] = {1180, 572};
constexpr uint8_t kPasses = 3;
constexpr uint16_t kMinFrameLimit = 408;
constexpr uint16_t kFrameHeader = 4;

// The caller keeps rung_count below kMtuLadderRungs; this function does not check it.
void add_rung(MtuLadder& l, uint16_t size) { l.rungs[l.rung_count++] = size; }

bool has_rung(const MtuLadder& l, uint16_t size) {
  return std::find(l.rungs.begin(), l.rungs.begin() + l.rung_count, size) !=
         l.rungs.begin() + l.rung_count;
}

struct RungCount {
  uint16_t size = 0;
  uint8_t sent = 0;
  uint8_t answered = 0;
};

// Each used slot must be either answered or sent at least `wait` ago. An unsent slot keeps the run
// open, and with no slots the run counts as complete.
bool run_complete(const MtuLadder& l, Nanos wait, BootTime now) {
  for (uint8_t i = 0; i < l.slot_count; ++i) {
    const MtuProbeSlot& s = l.slots[i];
    if (!s.answered && !(s.sent && now - s.sent_at >= wait)) return false;
  }
  return true;
}

// The first unsent slot is sent now; the rhythm keeps 250 ms from the planned instant unless the
// tick came too late for it.
std::optional<uint8_t> send_next(MtuLadder& l, BootTime now) {
  // Example: with a send planned at T, a tick at T+100 ms sends and plans T+250 ms; a tick at
  // T+400 ms is 400 ≥ 375 late, so the rhythm restarts and plans T+650 ms. The first send has no
  // plan and starts from now.
  if (l.next_send && now < *l.next_send) return std::nullopt;
  for (uint8_t i = 0; i < l.slot_count; ++i) {
    MtuProbeSlot& s = l.slots[i];
    if (s.sent) continue;
    s.sent = true;
    s.sent_at = now;
    const BootTime base = l.next_send && now - *l.next_send < kMtuProbeLate ? *l.next_send : now;
    l.next_send = base + kMtuProbeSpacing;
    return i;
  }
  return std::nullopt;
}

}  // namespace

void build_mtu_ladder(MtuLadder& l, uint16_t start) {
  // `size` survives the clear, so a running ladder still holds the earlier result's size and
  // mtu_ladder_step can tell whether a limited size changed.
  const uint16_t size = l.size;
  clear_mtu_ladder(l);
  l.size = size;
  if (start < kMtuLadderFloor) {
    l.state = MtuLadderState::Inconclusive;
    return;
  }
  // uint32_t keeps the subtraction from wrapping. Example: start 1420 gives 1420, 1400, …, 1280 (8
  // rungs), then 1180 and 572; start 1500 fills all 10 rungs down to 1320, leaving no room for
  // 1280 or the low rungs.
  for (uint32_t s = start; s >= kMtuLadderFloor && l.rung_count < kMtuLadderRungs; s -= kRungStep)
    add_rung(l, static_cast<uint16_t>(s));
  if (l.rung_count < kMtuLadderRungs && !has_rung(l, kMtuLadderFloor)) add_rung(l, kMtuLadderFloor);
  for (uint16_t low : kLowRungs)
    if (l.rung_count < kMtuLadderRungs) add_rung(l, low);
  // Three passes over 10 rungs make exactly 30 slots. Fewer rungs give fewer slots, for example 4
  // rungs give 12.
  for (uint8_t pass = 0; pass < kPasses; ++pass) {
    for (uint8_t r = 0; r < l.rung_count && l.slot_count < kMtuLadderSlots; ++r) {
      MtuProbeSlot& s = l.slots[l.slot_count++];
      s.size = l.rungs[r];
      s.token = random_u32();
    }
  }
  l.state = MtuLadderState::Running;
}

void clear_mtu_ladder(MtuLadder& l) { l = MtuLadder{}; }

bool ladder_peer_can_answer(uint32_t own, uint32_t peer) {
  return (own & 0x01u) != 0 && (peer & 0x01u) != 0 && (peer & 0x04u) != 0;
}

void request_mtu_ladder(MtuLadder& l, uint16_t start, bool can_answer, bool rotation_busy,
                        BootTime now) {
  // A running ladder keeps its run, so a repeated request cannot reset its slots or tokens.
  if (l.state == MtuLadderState::Running) return;
  if (!can_answer) {
    clear_mtu_ladder(l);
    l.state = MtuLadderState::Unavailable;
    return;
  }
  if (rotation_busy) {
    clear_mtu_ladder(l);
    l.state = MtuLadderState::Waiting;
    l.size = start;
    l.waiting_since = now;
    return;
  }
  build_mtu_ladder(l, start);
}

bool mtu_ladder_answer(MtuLadder& l, uint32_t token) {
  for (uint8_t i = 0; i < l.slot_count; ++i) {
    MtuProbeSlot& s = l.slots[i];
    if (s.sent && s.token == token) {
      s.answered = true;
      return true;
    }
  }
  return false;
}

// Example: 200 ms gives 600 ms, which is raised to 1 s; 500 ms gives 1.5 s.
Nanos mtu_probe_wait(std::optional<uint32_t> rtt_ms) {
  if (!rtt_ms) return std::chrono::seconds(3);
  return std::max<Nanos>(std::chrono::milliseconds(3 * static_cast<int64_t>(*rtt_ms)),
                         std::chrono::seconds(1));
}

MtuLadderStep mtu_ladder_step(MtuLadder& l, bool rotation_busy, std::optional<uint32_t> rtt_ms,
                              BootTime now) {
  const MtuLadderState state_before = l.state;
  const uint16_t size_before = l.size;
  MtuLadderStep step;
  if (l.state == MtuLadderState::Waiting) {
    // A waiting ladder builds from its stored size once rotation is idle. It gives up as
    // inconclusive after 10 s of busy rotation.
    if (!rotation_busy)
      build_mtu_ladder(l, l.size);
    else if (now - l.waiting_since >= kMtuWaitLimit)
      l.state = MtuLadderState::Inconclusive;
  } else if (l.state == MtuLadderState::Running) {
    if (run_complete(l, mtu_probe_wait(rtt_ms), now))
      conclude_mtu_ladder(l);
    else
      step.send_slot = send_next(l, now);
  }
  step.limited_changed = l.state == MtuLadderState::Limited &&
                         (state_before != MtuLadderState::Limited || size_before != l.size);
  return step;
}

void conclude_mtu_ladder(MtuLadder& l) {
  if (l.rung_count == 0) {  // a
    l.state = MtuLadderState::Inconclusive;
    return;
  }
  std::array<RungCount, kMtuLadderRungs> counts{};
  for (uint8_t r = 0; r < l.rung_count; ++r) counts[r].size = l.rungs[r];
  for (uint8_t i = 0; i < l.slot_count; ++i) {
    const MtuProbeSlot& s = l.slots[i];
    // A slot is counted under the first rung with its size.
    for (uint8_t r = 0; r < l.rung_count; ++r) {
      if (counts[r].size != s.size) continue;
      if (s.sent) counts[r].sent = sat_inc(counts[r].sent);
      if (s.answered) counts[r].answered = sat_inc(counts[r].answered);
      break;
    }
  }
  // Ascending by size: the smallest rung first, the largest last.
  std::sort(counts.begin(), counts.begin() + l.rung_count,
            [](const RungCount& a, const RungCount& b) { return a.size < b.size; });
  const RungCount& smallest = counts[0];
  const RungCount& largest = counts[l.rung_count - 1];
  // Any probe lost at the smallest size makes the run inconclusive, yet the largest rung is kept
  // as the size.
  if (smallest.answered < smallest.sent) {  // b
    l.state = MtuLadderState::Inconclusive;
    l.size = largest.size;
    return;
  }
  if (smallest.answered == 0 && largest.answered == 0) {  // c
    l.state = MtuLadderState::Inconclusive;
    return;
  }
  // The largest size getting through at least once is enough for nolimit.
  if (largest.answered > 0) {  // d
    l.state = MtuLadderState::NoLimit;
    l.size = largest.size;
    return;
  }
  // e: the sizes that always came through, from the bottom up, with nothing above them.
  uint8_t prefix = 0;
  // Example: after sorting, 572, 1180, 1280 and 1300 all answered, and 1320 and above none; the
  // prefix stops at 1320 and the result is limited at 1300. An answer at 1340 would make it
  // inconclusive.
  while (prefix < l.rung_count && counts[prefix].sent > 0 &&
         counts[prefix].answered == counts[prefix].sent)
    ++prefix;
  bool answered_above = false;
  for (uint8_t r = prefix; r < l.rung_count; ++r) answered_above |= counts[r].answered > 0;
  if (prefix == 0 || answered_above) {
    l.state = MtuLadderState::Inconclusive;
    return;
  }
  l.state = MtuLadderState::Limited;
  l.size = counts[prefix - 1].size;
}

// Example with M 1500: limited at 1340 gives 1344, nolimit gives 1504, and any other state gives
// 1284. With M 1200, `current` comes back unchanged.
uint16_t mtu_frame_size_limit(const MtuLadder& l, uint64_t m, uint16_t current) {
  if (m < kMtuLadderFloor) return current;
  uint64_t e = kMtuLadderFloor;
  if (l.state == MtuLadderState::Limited)
    e = std::min<uint64_t>(l.size, m);
  else if (l.state == MtuLadderState::NoLimit)
    e = m;
  return static_cast<uint16_t>(
      std::min<uint64_t>(std::max<uint64_t>(e + kFrameHeader, kMinFrameLimit), 65'535));
}

void remember_ladder_mtu(DialMemory& memory, uint16_t size, BootTime now, uint32_t today) {
  MtuCandidate& c = memory.mtu_candidate;
  if (size < kMinMemoryMtu || size > kMaxMemoryMtu) {
    c = MtuCandidate{};
    return;
  }
  // The same size seen again only confirms once kMtuConfirmAfter has passed since it was first
  // seen. A different size restarts the wait from now.
  if (c.present && c.size == size) {
    if (now - c.since >= kMtuConfirmAfter) {
      memory.mtu = DialEntry{true, size, today};
      c = MtuCandidate{};
    }
    return;
  }
  c = MtuCandidate{true, size, now};
}

}  // namespace zq::device
