// Child processes of the command-line tools: the `ip` command and the configuration's hooks.
//
// Every child gets a clean start whatever state the tunnel left in this process: the signal mask
// is emptied and every signal disposition is back to its default (the device blocks SIGINT and
// SIGTERM for its signal descriptor and `main` ignores SIGPIPE; a child must not inherit either),
// descriptors from 3 upwards are closed, and PATH is the fixed kChildPath so that the program
// found for "ip" or "sh" does not depend on the caller's environment. Arguments always travel as
// an argument vector; nothing here goes through a shell unless the caller runs `sh` itself.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace zq::cli {

// The PATH every child sees, and the directories a program name is looked up in.
inline constexpr std::string_view kChildPath = "/usr/sbin:/usr/bin:/sbin:/bin";

// How a child ended.
struct ExitStatus {
  bool signaled = false;  // ended by a signal rather than exiting
  int value = 0;          // the exit code, or the signal number
  bool success() const { return !signaled && value == 0; }
  // "status 1" or "signal 9 (KILL)".
  std::string to_string() const;
  bool operator==(const ExitStatus&) const = default;
};

struct CapturedRun {
  ExitStatus status;
  std::string out;  // standard output, at most kCaptureLimit bytes
  std::string err;  // standard error, at most kCaptureLimit bytes
};

// Output beyond this is read and dropped, so a chatty child can neither block on a full pipe nor
// grow this process without bound.
inline constexpr size_t kCaptureLimit = 1 << 20;

// The executable file that `name` names: a name holding "/" is taken as it is; any other is
// looked up in kChildPath. Error: the system's text ("No such file or directory").
tl::expected<std::string, std::string> find_program(std::string_view name);

// Runs `program` (looked up by find_program) with `args` (not including argument 0), standard
// input on /dev/null and both output streams captured; waits for it. An error means it could not
// be started (the system's text); how it ended is in the result.
tl::expected<CapturedRun, std::string> run_captured(std::string_view program,
                                                    const std::vector<std::string>& args);
// The same with `input` as the child's whole standard input (none: /dev/null).
tl::expected<CapturedRun, std::string> run_captured(std::string_view program,
                                                    const std::vector<std::string>& args,
                                                    std::optional<std::string_view> input);

// Runs `program` with `args` on this process's own standard input, output and error; waits.
tl::expected<ExitStatus, std::string> run_inherited(std::string_view program,
                                                    const std::vector<std::string>& args);

// Starts the file at `path` as it is given (never looked up in a search path, so a name without
// "/" is taken relative to the working directory) with `args`, without waiting: in a new process
// group that it leads, standard input on /dev/null, standard output and error inherited, and an
// environment of exactly PATH=kChildPath. Answers its process id; the caller must reap it
// (poll_child or kill_group_and_reap). Error: the system's text.
tl::expected<pid_t, std::string> start_in_own_group(const std::string& path,
                                                    const std::vector<std::string>& args);
// A child started with its standard output and error on pipes.
struct PipedChild {
  pid_t pid = -1;
  int out = -1;  // the read ends, close-on-exec; the caller owns and closes them
  int err = -1;
};
// Starts the file at `path` as start_in_own_group does (taken as given, the clean start,
// PATH=kChildPath only, standard input on /dev/null), but in this process's own process group and
// with standard output and error on pipes. The caller reaps it (poll_child or kill_and_reap).
tl::expected<PipedChild, std::string> start_piped(const std::string& path,
                                                  const std::vector<std::string>& args);
// SIGKILL to the child alone, then waits for it.
tl::expected<ExitStatus, std::string> kill_and_reap(pid_t pid);

// Without blocking: none while the child runs, else how it ended (it is reaped).
tl::expected<std::optional<ExitStatus>, std::string> poll_child(pid_t pid);
// SIGKILL to the child's process group, then to the child; waits for it.
tl::expected<ExitStatus, std::string> kill_group_and_reap(pid_t pid);

}  // namespace zq::cli
