// The state hook with real processes: what the hook sees, when it runs, and how a hook that
// hangs is killed together with what it started.
#include "agent/hook.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/files_util.h"
#include "base/named_thread.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zq::agent {
namespace {

using namespace std::chrono_literals;

// Polls every 10 ms until `done` holds or `limit` runs out, then checks once more, so a condition
// that turns true right at the deadline still counts.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// A file that does not exist yet reads as no lines, so polling before the hook has written
// anything sees a count of zero.
std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Processes of this group that have not ended (zombies count as ended).
int live_in_group(pid_t pgid) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    // Only entries whose names are all digits are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = test::slurp(e.path().string() + "/stat");
    // The command name sits in parentheses and may itself hold spaces or ')', so the fields are
    // read after the last ')'. The + 2 skips ") ", leaving state, parent pid and process group in
    // that order.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z') ++n;
  }
  return n;
}

// Each test writes a shell script into its own directory and starts the hook thread on `slot_`.
// TearDown closes the slot before joining, the same order the thread test below uses before its
// join.
class StateHook : public ::testing::Test {
 protected:
  // Writes the hook script and starts the hook thread with `limit`.
  void start(const std::string& body, std::chrono::seconds limit = kStateHookLimit) {
    const std::string script = hook_path();
    test::put(script, "#!/bin/sh\n" + body);
    // The script is run as a file, so it must be executable.
    ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
    run(script, limit);
  }
  void run(const std::string& path, std::chrono::seconds limit = kStateHookLimit) {
    auto t = spawn_state_hook_thread(path, slot_, system_agent_io(), limit);
    ASSERT_TRUE(t);
    thread_ = std::move(*t);
  }
  void TearDown() override {
    close_hook(slot_);
    if (thread_.joinable()) thread_.join();
  }
  std::string hook_path() const { return dir_.file("hook"); }
  std::string runs_path() const { return dir_.file("runs"); }
  // The hook line that appends its arguments to the runs file.
  std::string record() const { return "echo \"$1 $2\" >> " + runs_path() + "\n"; }

  test_support::TempDir dir_;
  testing::LogCapture logs_;
  HookSlot slot_;
  NamedThread thread_;
};

TEST_F(StateHook, RunsWithAFixedEnvironmentInItsOwnGroup) {
  // The canary is set in the test process only. Its absence from the hook's environment shows that
  // the hook does not inherit the caller's environment.
  ASSERT_EQ(::setenv("ZQ_HOOK_CANARY", "sung", 1), 0);
  const std::string out = dir_.file("seen");
  // The script records its environment, where its stdin points, and its pid beside the fifth field
  // of its /proc stat line (its process group). record() comes last.
  start("env > " + out + ".env\n" + "readlink /proc/$$/fd/0 > " + out + ".stdin\n" +
        "echo $$ $(cut -d' ' -f5 /proc/$$/stat) > " + out + ".group\n" + record());
  notify_hook(slot_, "connected", "-");
  // The runs line is written last, so once it appears the other three files are complete.
  ASSERT_TRUE(eventually([&] { return lines_of(runs_path()).size() == 1; }));
  ::unsetenv("ZQ_HOOK_CANARY");

  EXPECT_EQ(lines_of(runs_path()), std::vector<std::string>{"connected -"});
  const std::string env = test::slurp(out + ".env");
  EXPECT_EQ(env.find("ZQ_HOOK_CANARY"), std::string::npos) << env;
  EXPECT_NE(env.find("PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"), std::string::npos) << env;
  EXPECT_EQ(test::slurp(out + ".stdin"), "/dev/null\n");
  std::istringstream group(test::slurp(out + ".group"));
  long pid = 0, pgid = -1;
  group >> pid >> pgid;
  EXPECT_GT(pid, 0);
  // The group id equals the shell's pid, so the hook leads a process group of its own.
  EXPECT_EQ(pgid, pid);
  EXPECT_TRUE(
      eventually([&] { return logs_.count("state hook ran state=connected reason=-") == 1; }));
}

TEST_F(StateHook, AHangingHookIsKilledWithItsGroup) {
  const std::string pid_file = dir_.file("pid");
  // A background sleep joins the shell's group. The shell writes its pid, which is the group id as
  // the previous test shows, then sleeps well past the 1 s limit.
  start("sleep 60 &\necho $$ > " + pid_file + "\nsleep 60\n", 1s);
  notify_hook(slot_, "connecting", "cp.unreachable");
  ASSERT_TRUE(eventually([&] { return !test::slurp(pid_file).empty(); }));
  const pid_t group = std::atoi(test::slurp(pid_file).c_str());
  ASSERT_GT(group, 0);
  EXPECT_TRUE(eventually([&] { return logs_.count("killed after 1s") == 1; }));
  // The background sleep must be gone as well as the shell, so the kill reaches the whole group
  // and not just the hook.
  EXPECT_TRUE(eventually([&] { return live_in_group(group) == 0; }));
  EXPECT_EQ(logs_.count("state hook failed, retrying on the next tick: killed after 1s "
                        "state=connecting reason=cp.unreachable"),
            1u);
  // This pins the default limit that start() and run() use when no limit is given.
  EXPECT_EQ(kStateHookLimit, 10s);
}

// A failed pair is run again when the same pair is notified once more. The warning that names the
// pair still appears once, although it failed twice.
TEST_F(StateHook, AFailingHookRunsAgainAndWarnsOncePerPair) {
  start(record() + "exit 1\n");
  notify_hook(slot_, "waiting_network", "net.underlay_down");
  ASSERT_TRUE(eventually([&] { return logs_.count("exited with status 1") == 1; }));
  notify_hook(slot_, "waiting_network", "net.underlay_down");
  // Notifying the same pair again reruns it only because its last run failed.
  // RepeatedRendersOfOneStateRunItOnce shows that a pair that succeeded is not rerun.
  ASSERT_TRUE(eventually([&] { return lines_of(runs_path()).size() == 2; }));
  notify_hook(slot_, "connecting", "-");
  ASSERT_TRUE(eventually([&] { return logs_.count("exited with status 1") == 2; }));
  EXPECT_EQ(lines_of(runs_path()),
            (std::vector<std::string>{"waiting_network net.underlay_down",
                                      "waiting_network net.underlay_down", "connecting -"}));
  EXPECT_EQ(logs_.count("state=waiting_network"), 1u);
}

TEST_F(StateHook, RepeatedRendersOfOneStateRunItOnce) {
  start(record());
  for (int i = 0; i < 10; ++i) {
    notify_hook(slot_, "connected", "-");
    std::this_thread::sleep_for(20ms);
  }
  // The extra 300 ms afterwards gives any late, unwanted run time to show up in the runs file.
  ASSERT_TRUE(eventually([&] { return lines_of(runs_path()).size() == 1; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(lines_of(runs_path()), std::vector<std::string>{"connected -"});
}

TEST_F(StateHook, OnlyTheNewestPairRunsAfterABusyRun) {
  const std::string gate = dir_.file("gate");
  // The first run blocks until the gate file exists, so the three notifications below all arrive
  // while it is busy.
  start(record() + "while [ ! -e " + gate + " ]; do sleep 0.05; done\n");
  notify_hook(slot_, "connecting", "-");
  ASSERT_TRUE(eventually([&] { return lines_of(runs_path()).size() == 1; }));
  notify_hook(slot_, "connected", "-");
  notify_hook(slot_, "reconnecting", "ne.pq_failed");
  notify_hook(slot_, "waiting_network", "net.underlay_down");
  test::put(gate, "");
  ASSERT_TRUE(eventually([&] { return lines_of(runs_path()).size() == 2; }));
  std::this_thread::sleep_for(300ms);
  // Of the three pairs sent during the busy run, only the last is run; the two before it are
  // replaced.
  EXPECT_EQ(lines_of(runs_path()),
            (std::vector<std::string>{"connecting -", "waiting_network net.underlay_down"}));
}

TEST_F(StateHook, APathWithoutASlashIsNotLookedUp) {
  // A path with no slash is taken as a file in the working directory, so starting it fails with
  // "No such file or directory".
  run("true");  // in PATH, but not a file of the working directory
  notify_hook(slot_, "connected", "-");
  EXPECT_TRUE(eventually([&] {
    return logs_.count(
               "state hook failed, retrying on the next tick: starting true: No such file "
               "or directory") == 1;
  }));
}

// The hook runs on a thread named for it, started through the AgentIo it is given; a thread the
// system refused is the start-up's error text, and nothing runs.
TEST(StateHookThread, StartsThroughTheIoUnderItsName) {
  HookSlot slot;
  std::string thread_name;  // as the running thread reads its own
  AgentIo io = system_agent_io();
  // The wrapper records the name the thread reads from inside itself, then runs the real body. A
  // 16-byte buffer holds the longest name Linux allows, terminator included.
  io.spawn = [&](std::string name, std::function<void()> body) {
    return system_agent_io().spawn(std::move(name), [&thread_name, body = std::move(body)] {
      char buf[16] = {};
      ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
      thread_name = buf;
      body();
    });
  };
  auto spawned = spawn_state_hook_thread("/bin/true", slot, io);
  ASSERT_TRUE(spawned);
  close_hook(slot);
  spawned->join();
  EXPECT_EQ(thread_name, "zq-state-hook");

  AgentIo refusing = system_agent_io();
  bool ran = false;
  // Refuses with EAGAIN without running the body. `ran` shows that the spawn was still asked.
  refusing.spawn = [&](std::string, std::function<void()>) -> tl::expected<NamedThread, IoError> {
    ran = true;
    return tl::make_unexpected(IoError::from_errno(EAGAIN));
  };
  auto refused = spawn_state_hook_thread("/bin/true", slot, refusing);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(ran);
  // The error handed back is the IoError's message text.
  EXPECT_EQ(refused.error(), IoError::from_errno(EAGAIN).message);
  EXPECT_FALSE(refused.error().empty());
}

}  // namespace
}  // namespace zq::agent
