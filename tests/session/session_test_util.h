// Inputs the session engine's tests share: a catalog, starts, moves and outcomes.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/session_harness.h"

namespace zq::session {

// Every invariant breach the harness reports becomes a non-fatal gtest failure prefixed
// "invariant: ", so the test keeps running and can report more than one.
inline testing::SessionHarness::Sink gtest_sink() {
  return [](const std::string& what) { ADD_FAILURE() << "invariant: " << what; };
}

// A catalog whose locations are live unless named in `down`.
inline CatalogEvent catalog_event(std::vector<std::string> ids = {"de-fra", "nl-ams", "fr-par",
                                                                  "se-sto", "x"},
                                  std::vector<std::string> down = {},
                                  std::optional<std::string> placement = std::nullopt) {
  // Locations named in down get status "maint" and all others "live"; every entry shares country
  // DE, continent EU, load 0.2 and tier free, and an empty ids gives an empty locations array.
  std::string locs;
  for (const auto& id : ids) {
    bool live = std::find(down.begin(), down.end(), id) == down.end();
    if (!locs.empty()) locs += ",";
    locs += R"({"id":")" + id + R"(","min_tier":"free","status":")" + (live ? "live" : "maint") +
            R"(","country":"DE","continent":"EU","load":0.2})";
  }
  CatalogEvent c;
  c.ok = true;
  c.doc = R"({"generated_at":1,"expires_at":4000000000,"locations":[)" + locs + "]}";
  c.placement_cc = std::move(placement);
  return c;
}

// The memory line and boot are fixed, so every start in a harness shares one boot and a
// resume_with record keeps its dwell by default.
inline StartEvent start_user(std::optional<std::string> chosen = std::string("de-fra"),
                             bool kill_switch = true) {
  StartEvent s;
  s.intent = StartIntent::User;
  s.choice.chosen = std::move(chosen);
  s.settings.kill_switch = kill_switch;
  s.settings.hops = "1";
  s.memory = "e2;c:g@20000";
  s.boot = "0123456789abcdef";
  return s;
}

// Only the choice and settings are filled, with hops "1" as in start_user; the move carries no
// memory line or boot.
inline SetChoiceEvent move_to(std::string id, bool kill_switch = true) {
  SetChoiceEvent m;
  m.choice.chosen = std::move(id);
  m.settings.kill_switch = kill_switch;
  m.settings.hops = "1";
  return m;
}

inline AnswerOutcome outcome(OutcomeKind k, ReasonCode code = ReasonCode::None) {
  AnswerOutcome o;
  o.kind = k;
  o.code = code;
  return o;
}

// The session expires at 1,800,086,400,000 ms, one day after the harness's first wall of
// 1,800,000,000,000 ms.
inline AnswerOutcome connected(Install install = Install::Acked) {
  AnswerOutcome o;
  o.kind = OutcomeKind::Connected;
  o.expires_at = 1'800'086'400'000;
  o.install = install;
  return o;
}

// With no retry_after the refusal leaves the delay to the engine; the refusal is attributed to
// Connect unless another source is given.
inline AnswerOutcome refused(ReasonCode code, std::optional<uint32_t> retry_after = std::nullopt,
                             RefusedFrom from = RefusedFrom::Connect) {
  AnswerOutcome o;
  o.kind = OutcomeKind::Refused;
  o.code = code;
  o.retry_after_ms = retry_after;
  o.from = from;
  return o;
}

// Counts only whole-string matches, so a note with extra fields does not count toward the text
// asked for.
inline size_t count(const std::vector<std::string>& v, const std::string& s) {
  return static_cast<size_t>(std::count(v.begin(), v.end(), s));
}

}  // namespace zq::session
