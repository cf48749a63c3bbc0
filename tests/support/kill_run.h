// Crash tests of whole-file writers: run a writing process as a child, kill it with SIGKILL at
// a chosen moment (a delay, or strace's fault injection at one system call), and check what the
// file holds afterwards. Shared by every state file that promises "the old or the new content".
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/child_signals.h"

namespace zq::testing {

// Runs argv[0] with the arguments as a child with standard output and error sent to /dev/null
// and standard input from stdin_path (or /dev/null). With kill_after_us >= 0 the child is killed
// with SIGKILL after that many microseconds. Returns its exit status, or 128 + the signal that
// ended it.
inline int run_child(const std::vector<std::string>& argv, int kill_after_us = -1,
                     const std::string& stdin_path = "/dev/null") {
  pid_t pid = ::fork();
  if (pid == 0) {
    test_support::unblock_signals_for_exec();
    int null = ::open("/dev/null", O_RDWR);
    int in = ::open(stdin_path.c_str(), O_RDONLY);
    ::dup2(in >= 0 ? in : null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  if (kill_after_us >= 0) {
    ::usleep(static_cast<useconds_t>(kill_after_us));
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Whether strace can trace children here (ptrace may be refused in a container).
inline bool strace_works() {
  return ::access("/usr/bin/strace", X_OK) == 0 &&
         run_child({"/usr/bin/strace", "-qq", "-o", "/dev/null", "/bin/true"}) == 0;
}

// One moment of a whole-file write at which the writer is killed.
struct KillStep {
  const char* what;
  std::string filter_path;  // the path the system call touches
  std::string syscalls;
  bool new_content;  // the rename has happened before the kill
  bool tmp_left;     // the temporary exists after the kill
};

// The moments of a write through a temporary beside the target: its open, the write, the file
// sync, the rename and the directory sync.
inline std::vector<KillStep> whole_file_write_steps(const std::string& tmp,
                                                    const std::string& dir) {
  return {
      {"open of the temporary", tmp, "openat,open", false, false},
      {"write", tmp, "write", false, true},
      {"file sync", tmp, "fsync,fdatasync", false, true},
      {"rename", tmp, "rename,renameat,renameat2", false, true},
      {"directory sync", dir, "fsync,fdatasync", true, false},
  };
}

// The strace command line that kills the traced process at the step's system call.
inline std::vector<std::string> strace_kill_argv(const KillStep& s,
                                                 const std::vector<std::string>& command) {
  std::vector<std::string> argv = {"/usr/bin/strace",
                                   "-qq",
                                   "-f",
                                   "-o",
                                   "/dev/null",
                                   "-P",
                                   s.filter_path,
                                   "-e",
                                   "trace=" + s.syscalls,
                                   "-e",
                                   "inject=" + s.syscalls + ":signal=SIGKILL"};
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

}  // namespace zq::testing
