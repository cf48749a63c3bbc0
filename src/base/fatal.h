// The end of the process on a broken internal invariant: the message and a line feed go to
// standard error, then the process aborts (a core dump or a supervisor restart follows).
#pragma once

#include <string_view>

namespace zq {

[[noreturn]] void fatal(std::string_view message);

}  // namespace zq
