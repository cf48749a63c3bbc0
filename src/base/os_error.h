// The text of an operating-system error number, as users see it in messages ("No such file or
// directory"). Safe to call from any thread.
#pragma once

#include <string>

namespace zq {

std::string os_error_text(int err);

}  // namespace zq
