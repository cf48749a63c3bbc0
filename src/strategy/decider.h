// The decider: once every few seconds while a session is up, whether to ask the service for a
// new route plan for the current place ("replan") or to move to another place ("move"), and
// whether the next call should carry a place document.
//
// I/O contract: strategy_call is a pure function of its request text. Time ("now") and the
// random draw ("seed") come in with the request; the state it returns must be passed back in
// the next request. An invalid request gives no answer: the caller keeps its previous state and
// calls again later. Nothing here reads a clock, draws randomness, logs or throws.
//
// Every elapsed time (now − last look, now − last second-stage move, now − when the candidate
// was first seen) counts as 0 when the stored time lies ahead of now: a state reloaded after a
// restart carries the last move time rounded up to the next hour, and a wall clock may step
// back; neither may open the six-hour spacing of the second stage early. Sums that make times
// saturate.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "strategy/book_line.h"
#include "strategy/improve_doc.h"
#include "strategy/ranking.h"

namespace zq::strategy {

// Request text in, answer text out; none when the request is invalid.
std::optional<std::string> strategy_call(std::string_view request);
// The same on parsed values.
ImproveOut decide(const ImproveIn& in);

struct PlaceCandidate {
  RankedPlace row;
  bool live_avoided = false;
  uint8_t cand_step = 0;
  uint8_t live_step = 0;
  uint8_t live_class = 0;
};

// The best place to move to, or none (no place document, no usable place, the best place is
// the current one, or the current one is not among the ranked places).
std::optional<PlaceCandidate> choose_place(const ImproveIn& in, const BookLine& line);
// Whether moving to the candidate is worth it; margin 1 for a chosen place, 2 for the second
// stage.
bool move_ok(const PlaceCandidate& c, uint8_t margin);

}  // namespace zq::strategy
