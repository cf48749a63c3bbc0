// The JSON form of one engine input's event and of one step's output. The event object is shared
// by the capture (written after redaction, on a rewritten copy of the input) and by the exact
// trace (written as it came); the trace also carries members the capture leaves out, so that an
// event read back from a trace equals the one that was written.
//
// Writing never fails: a text that is not UTF-8 is written with U+FFFD when the value is dumped.
// Reading is strict: a member of the wrong type, an unknown name or a number out of range is an
// error that names the member.
#pragma once

#include <string>
#include <tl/expected.hpp>

#include "base/json.h"
#include "session/types.h"

namespace zq::session {

enum class EventForm : uint8_t {
  Capture,  // exactly the members of the capture line
  Trace,    // also the carrier's halt code and post-quantum gate, needed for an exact replay
};

json::Json event_object(const SessionEvent& event, EventForm form);
tl::expected<SessionEvent, std::string> read_event_object(const json::Json& value);

// Sub-objects, for the capture's own rewriting.
json::Json choice_object(const Choice& choice);
json::Json settings_object(const Settings& settings);
json::Json record_object_of(const SessionRecord& record);

// A code as its text, null for none.
json::Json code_value(ReasonCode code);

// The whole output of a step (every effect with all its fields, the notes as their display
// texts, wake, after and the snapshot), for the trace.
json::Json output_object(const SessionOutput& output);

std::string_view effect_kind_name(EffectKind kind);

}  // namespace zq::session
