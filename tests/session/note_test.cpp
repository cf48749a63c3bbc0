/*
 * Checks how note_text turns each kind of session note into one line of text. Every line starts
 * with "session: ", then the kind's name, then that kind's arguments as key=value pairs. Numbered
 * arguments map to names for phases, ask kinds, reason codes and outcomes. An argument or kind
 * with no name is printed as its decimal number rather than rejected.
 */
#include "session/note.h"

#include <gtest/gtest.h>

namespace zq::session {
namespace {

// Sets the fields in parameter order, with zero or null defaults, so each row lists only the
// leading arguments its kind uses.
SessionNote mk(NoteKind k, uint8_t a = 0, uint8_t b = 0, uint8_t c = 0, uint32_t n = 0,
               uint64_t v = 0, const char* step = nullptr) {
  SessionNote note;
  note.kind = k;
  note.a = a;
  note.b = b;
  note.c = c;
  note.n = n;
  note.v = v;
  note.step_name = step;
  return note;
}

TEST(NoteText, EveryKind) {
  // Shared by the answered and strike rows, which both print it as the same code text.
  const uint8_t unreachable = static_cast<uint8_t>(ReasonCode::CpUnreachable);
  struct Row {
    SessionNote note;
    const char* text;
  };
  // From these rows, Answered reads its code from the first argument, its kind from the second and
  // ok from the third, so 255 prints code=none. Step and RoadStepIgnored print step_name as kind.
  // Rotate's 4294967295 shows that n prints as unsigned with no truncation. Headless prints both
  // the fourth and fifth arguments.
  const Row rows[] = {
      {mk(NoteKind::Phase, 0, 1), "session: phase from=idle to=attempt"},
      {mk(NoteKind::Phase, 2, 5), "session: phase from=up to=stopping"},
      {mk(NoteKind::Ask, 6, 0, 0, 42), "session: ask kind=connect id=42"},
      {mk(NoteKind::Answered, 255, 6, 1), "session: answered kind=connect ok=true code=none"},
      {mk(NoteKind::Answered, unreachable, 4, 0),
       "session: answered kind=teardown ok=false code=cp.unreachable"},
      {mk(NoteKind::StaleAnswer, 255), "session: stale_answer kind=none"},
      {mk(NoteKind::StaleAnswer, 7), "session: stale_answer kind=mint_spare"},
      {mk(NoteKind::BadAnswer, 8), "session: bad_answer kind=replan"},
      {mk(NoteKind::AskTimeout, 1), "session: ask_timeout kind=apply_tun"},
      {mk(NoteKind::Deadline, 2), "session: deadline kind=underlay_hold"},
      {mk(NoteKind::Deadline, 3), "session: deadline kind=pq_stall"},
      {mk(NoteKind::Step, 0, 0, 0, 0, 0, "retry_home"), "session: step kind=retry_home"},
      {mk(NoteKind::RoadStepIgnored, 0, 0, 0, 0, 0, "via_transit"),
       "session: road_step_ignored kind=via_transit"},
      {mk(NoteKind::Halt, static_cast<uint8_t>(ReasonCode::CpQuotaExceeded), 0, 0, 3),
       "session: halt code=cp.quota_exceeded n=3"},
      {mk(NoteKind::Strike, unreachable, 0, 0, 1), "session: strike code=cp.unreachable n=1"},
      {mk(NoteKind::Rotate, 0, 0, 0, 4294967295u), "session: rotate n=4294967295"},
      {mk(NoteKind::DeadlineEnd, 2), "session: deadline_end outcome=hand_off"},
      {mk(NoteKind::Backstop, 0, 0, 0, 2), "session: backstop n=2"},
      {mk(NoteKind::Headless, 0, 0, 0, 2, 3600), "session: headless n=2 in_s=3600"},
      {mk(NoteKind::FailOpen), "session: fail_open"},
      {mk(NoteKind::ResumeLoaded, 1), "session: resume_loaded dwell_kept=true"},
      {mk(NoteKind::ResumeDropped), "session: resume_dropped"},
      {mk(NoteKind::IllegalMove, 4, 1), "session: illegal_move from=connected to=preparing"},
      {mk(NoteKind::TeardownTimeout), "session: teardown_timeout"},
      {mk(NoteKind::Retired, 6), "session: retired kind=connect"},
      {mk(NoteKind::Hold, static_cast<uint8_t>(ReasonCode::SessionQuotaExceeded)),
       "session: hold code=session.quota_exceeded"},
      {mk(NoteKind::Cut, 0, 0, 0, 3), "session: cut n=3"},
      {mk(NoteKind::DeferredHalt, static_cast<uint8_t>(ReasonCode::SessionRevoked)),
       "session: deferred_halt code=session.revoked"},
      {mk(NoteKind::Adopted, 0), "session: adopted ok=false"},
      {mk(NoteKind::Preflight, static_cast<uint8_t>(ReasonCode::CpNoCandidate)),
       "session: preflight code=cp.no_candidate"},
      {mk(NoteKind::SilentDeadline), "session: silent_deadline"},
      {mk(NoteKind::HandedDropped), "session: handed_dropped"},
  };
  // An exact string comparison, so any change to spacing, key order or a name fails the matching
  // row.
  for (const auto& r : rows) EXPECT_EQ(note_text(r.note), r.text);
}

// A note built from damaged arguments is still shown, never out of range.
TEST(NoteText, OutOfRangeArgumentsShowAsNumbers) {
  // Phase values 9 and 200 have no names, so they print as plain numbers in both positions.
  EXPECT_EQ(note_text(mk(NoteKind::Phase, 9, 200)), "session: phase from=9 to=200");
  EXPECT_EQ(note_text(mk(NoteKind::Halt, 200)), "session: halt code=200 n=0");
  EXPECT_EQ(note_text(mk(NoteKind::AskTimeout, 9)), "session: ask_timeout kind=9");
  // Kind 40 is not a known kind, so the generic "note kind=N" form is used.
  EXPECT_EQ(note_text(mk(static_cast<NoteKind>(40))), "session: note kind=40");
}

}  // namespace
}  // namespace zq::session
