// Helpers for tests that need root and a network namespace of their own: each scenario runs in
// a forked child that first moves into a fresh network namespace, so its links and ports vanish
// with it, whatever happens.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <functional>
#include <string>

namespace zq::device::testing {

inline bool running_as_root() { return ::geteuid() == 0; }

#define ZQ_REQUIRE_ROOT()                                                  \
  do {                                                                     \
    if (!::zq::device::testing::running_as_root())                         \
      GTEST_SKIP() << "needs root for network namespaces and TUN devices"; \
  } while (0)

// Runs `body` in a child in a new network namespace (loopback up). The child's result is its
// exit code: 0 for success; a message written to `message` on failure is passed back. A child
// still running after `limit_seconds` is ended, so a hang fails instead of blocking the run.
inline void in_fresh_netns(const std::function<std::string()>& body, unsigned limit_seconds = 60) {
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipefd[0]);
    ::alarm(limit_seconds);
    std::string err;
    if (::unshare(CLONE_NEWNET) != 0) {
      err = "unshare(CLONE_NEWNET) failed";
    } else if (std::system("ip link set lo up") != 0) {
      err = "could not bring loopback up";
    } else {
      err = body();
    }
    if (!err.empty()) {
      ssize_t w = ::write(pipefd[1], err.data(), err.size());
      (void)w;
    }
    ::_exit(err.empty() ? 0 : 1);
  }
  ::close(pipefd[1]);
  std::string msg;
  char buf[512];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) msg.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << msg;
}

// Output of a shell command.
inline std::string run_command(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  std::array<char, 512> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) out.append(buf.data(), n);
  ::pclose(f);
  return out;
}

}  // namespace zq::device::testing
