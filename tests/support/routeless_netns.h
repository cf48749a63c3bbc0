// Runs a test body in a forked child inside a network namespace of its own with no routes at
// all: every send to a non-local address fails with "network unreachable" and nothing leaves the
// machine. The namespace dies with the child, so nothing is left to clean up.
#pragma once

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace zq::testing {

// Runs `body` in a forked child inside a network namespace of its own with no routes, so every
// send to a non-local address fails with "network unreachable" and nothing leaves the machine.
// Returns false when no namespace could be made.
inline bool in_routeless_netns(const std::function<std::string()>& body, std::string& failure) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) {
    failure = "pipe failed";
    return true;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    failure = "fork failed";
    return true;
  }
  if (pid == 0) {
    ::close(pipefd[0]);
    ::alarm(30);
    if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) ::_exit(77);
    const std::string err = body();
    if (!err.empty()) (void)!::write(pipefd[1], err.data(), err.size());
    ::_exit(err.empty() ? 0 : 1);
  }
  ::close(pipefd[1]);
  char buf[512];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) failure.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
    failure += " (child did not exit normally)";
    return true;
  }
  if (WEXITSTATUS(status) == 77) return false;
  if (WEXITSTATUS(status) != 0 && failure.empty()) failure = "child failed";
  return true;
}

}  // namespace zq::testing
