#include "cli/child_process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

namespace zq::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The value of one "Name:\tvalue" line of a /proc status text.
std::string status_field(const std::string& text, const std::string& name) {
  const size_t at = text.find("\n" + name + ":\t");
  if (at == std::string::npos) return "missing";
  const size_t start = at + name.size() + 3;
  return text.substr(start, text.find('\n', start) - start);
}

TEST(ChildProcess, CapturesBothStreamsAndTheStatus) {
  const struct {
    std::vector<std::string> args;
    ExitStatus status;
    std::string out;
    std::string err;
    std::string text;
  } cases[] = {
      {{"-c", "echo out; echo err >&2; exit 4"}, {false, 4}, "out\n", "err\n", "status 4"},
      {{"-c", "printf ok"}, {false, 0}, "ok", "", "status 0"},
      {{"-c", "kill -9 $$"}, {true, 9}, "", "", "signal 9 (KILL)"},
      {{"-c", "kill -TERM $$"}, {true, 15}, "", "", "signal 15 (TERM)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const auto run = run_captured("sh", c.args);
    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_EQ(run->status, c.status);
    EXPECT_EQ(run->status.success(), c.text == "status 0");
    EXPECT_EQ(run->status.to_string(), c.text);
    EXPECT_EQ(run->out, c.out);
    EXPECT_EQ(run->err, c.err);
  }
}

TEST(ChildProcess, ArgumentsAreNeverReadByAShell) {
  const auto run = run_captured("printf", {"[%s]", "a; echo no", "$(id)", "`id`", "x > /tmp/y"});
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(run->out, "[a; echo no][$(id)][`id`][x > /tmp/y]");
}

TEST(ChildProcess, FixedPathWhateverTheCallerHas) {
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  ASSERT_EQ(::setenv("PATH", "/nonexistent", 1), 0);
  const auto run = run_captured("sh", {"-c", "echo \"$PATH\""});
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(run->out, "/usr/sbin:/usr/bin:/sbin:/bin\n");
}

TEST(ChildProcess, CleanSignalStateAndNoInheritedDescriptors) {
  // What the tunnel leaves in this process: SIGINT and SIGTERM blocked for its signal descriptor,
  // SIGPIPE ignored, and a descriptor without close-on-exec.
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  struct sigaction ignore {
  }, old_pipe{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  const int high = ::dup2(leaked, 77);

  const auto status = run_captured("cat", {"/proc/self/status"});
  const auto fds = run_captured("ls", {"/proc/self/fd"});

  ::close(high);
  ::close(leaked);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(status_field(status->out, "SigBlk"), "0000000000000000");
  // Signals 32 and 33 belong to the C library's threads; it sets them up in every new process
  // itself. Every other signal must be back at its default.
  const uint64_t ignored = std::stoull(status_field(status->out, "SigIgn"), nullptr, 16);
  EXPECT_EQ(ignored & ~((uint64_t{1} << 31) | (uint64_t{1} << 32)), 0u)
      << status_field(status->out, "SigIgn");
  ASSERT_TRUE(fds.has_value()) << fds.error();
  // 0, 1, 2 and the directory `ls` itself opened.
  EXPECT_EQ(fds->out, "0\n1\n2\n3\n");
}

TEST(ChildProcess, OutputBeyondTheLimitIsDropped) {
  const auto run = run_captured("sh", {"-c", "head -c 3000000 /dev/zero; echo done >&2"});
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_TRUE(run->status.success());
  EXPECT_EQ(run->out.size(), kCaptureLimit);
  EXPECT_EQ(run->err, "done\n");
}

TEST(ChildProcess, InputIsTheWholeStandardInput) {
  // Larger than a pipe holds, echoed back while it is still being read: a child that answers
  // before it has read everything must not deadlock.
  std::string input;
  for (int i = 0; i < 50000; ++i) input += "line " + std::to_string(i) + "\n";
  const auto run = run_captured("cat", {}, input);
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_TRUE(run->status.success());
  EXPECT_EQ(run->out, input);
  const auto empty = run_captured("cat", {}, std::string_view{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->out, "");
}

TEST(ChildProcess, ProgramsThatCannotStart) {
  const std::string names[] = {"zq-no-such-program", "/nonexistent/ip", "", "sh/../.."};
  for (const auto& n : names) {
    SCOPED_TRACE(n);
    const auto run = run_captured(n, {});
    ASSERT_FALSE(run.has_value());
    EXPECT_THAT(run.error(), Not(HasSubstr("status")));
  }
  EXPECT_EQ(run_captured("zq-no-such-program", {}).error(), "No such file or directory");
  // An argument with a NUL byte would reach the program cut short: refused instead.
  const auto cut = run_inherited("sh", {"-c", std::string("true\0; touch /tmp/zq-never", 26)});
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error(), "Invalid argument");
  const auto found = find_program("sh");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->front(), '/');
}

TEST(ChildProcess, InheritedStreamsAndStatus) {
  const auto done = run_inherited("sh", {"-c", "exit 7"});
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(done->to_string(), "status 7");
  const auto ok = run_inherited("true", {});
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->success());
}

}  // namespace
}  // namespace zq::cli
