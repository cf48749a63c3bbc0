// The display form of session notes: "session: " and the words of the note's kind, for the
// agent's log. Every note is shown by the same function, so the 28 texts live in one table.
#pragma once

#include <string>
#include <string_view>

#include "session/types.h"

namespace zq::session {

std::string_view phase_name(SessionPhase phase);
std::string_view status_name(SessionStatus status);
std::string_view ask_kind_name(AskKind kind);
std::string_view deadline_kind_name(DeadlineKind kind);

// The note's text, "session: phase from=idle to=attempt". An argument outside its names shows as
// its number, so a note can always be shown.
std::string note_text(const SessionNote& note);

// Builders for the notes the engine emits most.
SessionNote note_phase(SessionPhase from, SessionPhase to);
SessionNote note_ask(AskKind kind, uint32_t id);
SessionNote note_answered(AskKind kind, bool ok, ReasonCode code);
SessionNote note_of(NoteKind kind, uint8_t a = 0, uint32_t n = 0);

}  // namespace zq::session
