// What the session engine's start event carries from the state directory: the session record
// of the last run (session.rec), the boot fingerprint, the carrier memory's own line and
// second-stage half, and the saved session the engine may adopt.
#pragma once

#include <optional>
#include <string>

#include "agent/exec.h"
#include "session/types.h"

namespace zq::agent {

inline constexpr std::string_view kSessionSaltFile = "session.salt";
inline constexpr const char* kBootIdPath = "/proc/sys/kernel/random/boot_id";
// A longer session.rec is not ours to read.
inline constexpr size_t kSessionRecordMaxBytes = 1024;
// A record written further ahead than this came from a clock that was wrong.
inline constexpr int64_t kRecordAheadMs = 60'000;

struct StartRecord {
  std::optional<session::SessionRecord> record;
  std::string boot;     // 16 lowercase hex digits; empty without a boot id
  std::string memory;   // the own line's text
  std::string improve;  // the second-stage half's JSON, "{}" when empty
  std::optional<session::Adoptable> adoptable;

  // Hands what was read to a start event (every start, by whatever intent, carries it).
  void move_into(session::StartEvent& start) && {
    start.record = std::move(record);
    start.boot = std::move(boot);
    start.memory = std::move(memory);
    start.improve = std::move(improve);
    start.adoptable = std::move(adoptable);
  }
};

// Reads session.rec, session.salt (created or repaired), the boot id, carrier.memory,
// session.conf and session.hop.json. Never fails: what does not read is absent.
StartRecord load_session_record(const ExecContext& ctx,
                                const std::string& boot_id_path = kBootIdPath);

// A record "at" more than a minute after now becomes now; every other time moves back with it.
void rebase_session_record(session::SessionRecord& record, int64_t now_ms);

// The boot fingerprint: the first 8 bytes of SHA-256(salt bytes, trimmed boot id), in hex. A
// session.salt that is not 32 hex digits is replaced by a fresh one. None without a boot id, or
// when a fresh salt could not be drawn or written.
std::optional<std::string> boot_fingerprint(const std::string& state_dir,
                                            const std::string& boot_id_path = kBootIdPath);

}  // namespace zq::agent
