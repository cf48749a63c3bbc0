// Detached threads that carry a name (as `top` and the logs of a crash show it) and, where a
// thread must stay small, a stack size of their own.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace zq {

// Starts `body` on a detached thread named `name` (cut to 15 bytes; empty leaves the name
// unset) with a stack of `stack_bytes` (0: the default size). False, with `body` not run, when
// the thread could not be started.
bool spawn_named_thread(const std::string& name, size_t stack_bytes, std::function<void()> body);

}  // namespace zq
