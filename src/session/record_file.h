// session.rec on disk, for the agent: replaced whole through the state writer, so that a crash
// at any moment of a write leaves the old record or the new one; read with a size cap, and any
// record that cannot be read is no record (the start goes on without it).
#pragma once

#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "session/types.h"

namespace zq::session {

inline constexpr size_t kSessionRecordReadCap = 64 * 1024;

// The text as the persist effect carries it, to ".session.rec.tmp" beside the path (mode 0600,
// synced, renamed, directory synced). The error names the failing step and path.
tl::expected<void, std::string> save_session_record_file(const std::string& path,
                                                         const std::string& text);
// The record in the file, or none: absent, unreadable, larger than the cap or not a record.
std::optional<SessionRecord> read_session_record_file(const std::string& path);

}  // namespace zq::session
