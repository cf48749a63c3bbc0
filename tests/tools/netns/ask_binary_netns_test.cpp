// The zq binary's ask command as root, as another user and as a process whose effective user
// alone is root: the root check comes first (after the option loop), before --reset and before
// anything under the state directory is made.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/files_util.h"
#include "cli/command_line.h"
#include "support/temp_dir.h"
#include "tools/ask_chat.h"

namespace zq::tools {
namespace {

using Words = std::vector<std::string>;
namespace test = agent::test;

// The whole standard-error text every non-root run must produce; the tests compare it byte for
// byte.
constexpr const char* kNotRoot =
    "zq: zq ask must run as root: the machine key under the state directory is root-only\n";
// Runs the binary with real and effective user and group 65534 and no supplementary groups, so no
// id is root.
constexpr const char* kNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups";

class AskBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    // Changing users with setpriv needs root, so without it the whole suite is skipped rather than
    // failed.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to change users";
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  }

  // status stays -1 when the shell did not exit normally, for example when it was killed by a
  // signal.
  struct Ran {
    int status = -1;
    std::string out, err;
  };
  // The streams are opened by the shell before setpriv changes the user.
  Ran zq(const std::string& prefix, const Words& words) {
    std::string cmd = prefix + " " + std::string(ZQ_BINARY) + " ask";
    for (const std::string& w : words) cmd += " '" + w + "'";
    // stdin is empty so nothing waits for input; out and err are overwritten by each call, so a
    // Ran holds only that call's streams.
    cmd += " </dev/null >" + dir_.file("out") + " 2>" + dir_.file("err");
    const int rc = std::system(cmd.c_str());
    Ran r;
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.out = test::slurp(dir_.file("out"));
    r.err = test::slurp(dir_.file("err"));
    return r;
  }

  test_support::TempDir dir_;
  // Two levels below the temp directory and absent at the start, so its appearance shows the
  // binary made something under the state path.
  std::string state_ = dir_.path() + "/made/etc";
};

TEST_F(AskBinary, AnotherUserFailsFirstWithTheRootMessage) {
  // Left alone as root, these forms would take different paths (usage, reset, a turn, a confirm
  // action, a bad mark). For another user, all must stop at the same root message.
  const Words forms[] = {
      {}, {"--reset"}, {"hello", "there"}, {"--action", "1", "--yes"}, {"--fwmark", "0", "hi"}};
  for (const Words& form : forms) {
    Words words = form;
    words.insert(words.end(), {"--state", state_});
    // For the empty form words[0] is "--state", so that case is traced under the option name.
    SCOPED_TRACE(words[0]);
    const Ran r = zq(kNobody, words);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kNotRoot);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/made"));
  }
  // The option loop comes before the root check.
  const Ran base = zq(kNobody, {"--base", "https://staging.example.test", "--reset"});
  EXPECT_EQ(base.status, 1);
  EXPECT_EQ(base.err, fmt::format("zq: --base: the engine dials only the first-party host ({}); a "
                                  "staging or stand-in host is not an option\n",
                                  cli::builtin_service_url(cli::ServiceRole::Api)));
}

TEST_F(AskBinary, EffectiveRootPassesAndResetForgetsTheConversation) {
  // kAskStateDir is the real conversation directory, not the temp one, so this test writes there
  // as root.
  std::filesystem::create_directories(std::string(kAskStateDir));
  test::put(ask_state_path(kAskStateDir), R"({"ctx":"x","actions":[]})");
  const std::string base(cli::builtin_service_url(cli::ServiceRole::Api));
  // The first prefix changes only the real user and leaves the effective user root; the empty
  // prefix runs fully as root. Both must pass, so the check looks at the effective user.
  for (const char* prefix : {"setpriv --ruid=65534", ""}) {
    SCOPED_TRACE(prefix);
    const Ran r = zq(prefix, {"--reset", "--base", base});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "conversation reset\n");
    // The first pass removes the file written above; the second shows reset still succeeds and
    // prints the same line when there is nothing to remove.
    EXPECT_FALSE(std::filesystem::exists(ask_state_path(kAskStateDir)));
  }
}

TEST_F(AskBinary, NoWordsMakesTheStateDirectoryAndKeyThenShowsTheUsage) {
  const Ran r = zq("", {"--state", state_});
  EXPECT_EQ(r.status, 1);
  const std::string usage =
      "zq: usage: zq ask \"<text>\" | zq ask --action <n> [--yes] | zq ask --reset\n";
  // Only the tail of standard error is compared, so any lines printed before the usage are
  // allowed.
  ASSERT_GE(r.err.size(), usage.size());
  EXPECT_EQ(r.err.substr(r.err.size() - usage.size()), usage);
  EXPECT_EQ(test::stat_of(state_).st_mode & 07777, 0700u);
  EXPECT_EQ(test::slurp(state_ + "/machine.key").size(), 64u);
}

}  // namespace
}  // namespace zq::tools
