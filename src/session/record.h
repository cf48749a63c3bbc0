// The session record: the part of the engine's memory that survives a restart of the agent,
// written as one JSON line ("session.rec") and read back member by member. A group of the record
// whose required members are missing or malformed reads as absent, never as an error: a damaged
// record costs its memory, not the start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "session/types.h"

namespace zq::session {

// The document, with "at" set to now; a choice that is not a plain id and a boot tag that is not
// 16 hex digits are left out. The given record is not changed.
std::string write_session_record(const SessionRecord& record, int64_t now);

// 1 to 64 bytes of a-z, 0-9, "_" or "-".
bool is_plain_id(std::string_view text);
// Exactly 16 hex digits of either case.
bool is_hex16(std::string_view text);
// "free", "pro", "premium" (any value above 1 is premium).
std::string_view fmt_tier(Tier tier);

std::optional<int64_t> record_at(const json::Json& object);
const json::Json* record_object(const json::Json& object, std::string_view key);
std::optional<uint32_t> record_u32(const json::Json& object, std::string_view key);
// The member "code" when it names a code, else none (255).
ReasonCode record_code(const json::Json& object);

// The record a document holds, member by member; none when the text is not a JSON object or
// lacks the members every record has ("v", "at", "want"). The boot tag is kept as read (the
// agent compares it with its own); the wait is not capped here (the agent caps it with
// max_backoff_ms against its own clock).
std::optional<SessionRecord> parse_session_record(std::string_view text);

}  // namespace zq::session
