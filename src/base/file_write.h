// Whole-file replacement. A reader sees the old file or the new one, never a mixture.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tl/expected.hpp>

namespace zq {

// The state writer: ".<name>.tmp" beside the target (opened with no-follow, so a symlink there is
// refused), mode exactly 0600 (or the given mode) whatever the umask, data synced, renamed over
// the target, directory synced. The error text names the failing step, the path and the system's
// reason ("open /etc/quorvelle/.state.json.tmp: Permission denied"). On failure the temporary is
// removed and the target is untouched.
tl::expected<void, std::string> write_state_file(const std::string& path,
                                                 std::span<const uint8_t> data,
                                                 unsigned mode = 0600);
// The memory writer: "<path>.tmp" created exclusively with no-follow and exactly the given mode,
// synced, renamed over the target, directory synced; with sync=false neither sync is made. A
// leftover "<path>.tmp" is removed first when it is a regular file or a symlink (removed, never
// followed); anything else there is an error. Errors and clean-up as for the state writer.
tl::expected<void, std::string> write_file_exclusive(const std::string& path,
                                                     std::span<const uint8_t> data,
                                                     unsigned mode = 0600, bool sync = true);

// The memory writer's choices for a writer that shares its temporary with other processes.
struct ExclusiveWrite {
  unsigned mode = 0600;
  bool sync = true;
  std::string temporary;  // the temporary's path; empty: "<path>.tmp"
  // Set: a leftover temporary is removed only when its modification time lies more than this
  // many seconds in the past; a younger one (or one from the future) belongs to a writer still
  // at work, so the exclusive create fails with "create <tmp>: File exists" and leaves it alone.
  std::optional<int64_t> stale_after_secs;
};
tl::expected<void, std::string> write_file_exclusive(const std::string& path,
                                                     std::span<const uint8_t> data,
                                                     const ExclusiveWrite& options);

}  // namespace zq
