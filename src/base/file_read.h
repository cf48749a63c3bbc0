// Reading a whole file (system files under /proc, small state and status files).
#pragma once

#include <optional>
#include <string>
#include <tl/expected.hpp>

namespace zq {

// The file's bytes, or none when it cannot be opened or a read fails.
std::optional<std::string> read_whole_file(const std::string& path);

// The whole file as text, for the small files a missing one of which is an ordinary state
// (markers, choices, keys): none when nothing is at the path; every other failure, and bytes that
// are not valid UTF-8, as the error (the system's reason, such as "Is a directory"). Without
// `follow_link`, a symbolic link at the path is such an error, not the file it points to.
tl::expected<std::optional<std::string>, std::string> read_file_if_exists(const std::string& path,
                                                                          bool follow_link = true);

}  // namespace zq
