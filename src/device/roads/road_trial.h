// Trials, switching and upgrades: testing a road as the next current road, judging an upgrade
// trial, the switch itself with the drain of the old road, and the upgrade timer.
#pragma once

#include "device/roads/road_set.h"

namespace zq::device::roads {

enum class TrialVerdict : uint8_t { Switched, Slow };

// What a trial is for: taking over from a failing road (upgrade false) or replacing a working
// one with a better road.
struct TrialStart {
  bool upgrade = false;
};
// Starts a trial on road r.
void start_trial(RoadSet& s, Nanos now, size_t r, TrialStart start);
// Ends a running trial, resetting its road unless it is `keep`.
void end_trial(RoadSet& s, std::optional<RoadIndex> keep = std::nullopt);

void begin_road_trial(RoadSet& s, Nanos now, size_t r);
void arm_trial_deadline(RoadSet& s, Nanos now, size_t r);
void send_trial_challenge(RoadSet& s, Nanos now, size_t r);
void abandon_trial(RoadSet& s, Nanos now, bool upgrade, size_t r);
// Step phase 12, while a trial runs.
void trial_clock(RoadSet& s, Nanos now);
// A signal on the trial road, in place of the usual handling.
void on_trial_signal(RoadSet& s, Nanos now, size_t r, RoadSignal kind);
TrialVerdict judge_trial_rtt(RoadSet& s, Nanos now, size_t r);
void switch_to_road(RoadSet& s, Nanos now, size_t d);
void drain_road(RoadSet& s, Nanos now, size_t r);
void arm_retry_timer(RoadSet& s, Nanos now);
// 720 s to 1080 s, jittered from the set's splitmix64 state (which it advances).
Nanos window_retry_delay(RoadSet& s);
// Step phase 18.
void upgrade_clock(RoadSet& s, Nanos now);

}  // namespace zq::device::roads
