// Reading a whole file (system files under /proc, small state and status files).
#pragma once

#include <optional>
#include <string>

namespace zq {

// The file's bytes, or none when it cannot be opened or a read fails.
std::optional<std::string> read_whole_file(const std::string& path);

}  // namespace zq
