// The usage text that `zq help` prints and every command-line error is followed by.
#pragma once

#include <string_view>

namespace zq::cli {

// The whole text, ending with a line feed after its last line.
std::string_view usage_text();

}  // namespace zq::cli
