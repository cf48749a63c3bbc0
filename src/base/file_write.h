// Whole-file replacement. A reader sees the old file or the new one, never a mixture.
#pragma once

#include <span>
#include <string>
#include <cstdint>

#include <tl/expected.hpp>

namespace zq {

// The state writer: ".<name>.tmp" beside the target, mode 0600 (or the given mode), data synced,
// renamed over the target, directory synced. The error text names the failing step.
tl::expected<void, std::string> write_state_file(const std::string& path,
                                                 std::span<const uint8_t> data,
                                                 unsigned mode = 0600);
// The memory writer: "<path>.tmp" created exclusively with no-follow and the given mode, synced,
// renamed over the target, directory synced. A leftover "<path>.tmp" is removed first only when
// it is a regular file (never followed).
tl::expected<void, std::string> write_file_exclusive(const std::string& path,
                                                     std::span<const uint8_t> data,
                                                     unsigned mode = 0600, bool sync = true);

}  // namespace zq
