// A test's child process starts with every signal unblocked: a test that made a tunnel device
// blocked SIGINT and SIGTERM in its thread, and a blocked mask survives exec, so a helper started
// after it (the fake control plane, an agent) would ignore the SIGTERM that is meant to end it.
#pragma once

#include <signal.h>

namespace zq::test_support {

// Call in the child, between fork and exec.
inline void unblock_signals_for_exec() {
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace zq::test_support
