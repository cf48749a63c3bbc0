/*
 * Starts child processes through posix_spawn, each with a cleared signal mask, default signal
 * dispositions, descriptors 3 and up closed, and the fixed kChildPath as its PATH. Every public
 * entry first builds a FileActions set that says what the child's descriptors 0 to 2 are. It then
 * calls either spawn, which looks the name up with find_program and passes the filtered caller
 * environment, or spawn_at, which takes the path as given and passes PATH alone. run_captured and
 * start_piped put standard output and error on OutputPipes and close the child's write ends right
 * after the spawn; run_captured then drains both pipes before it waits. Reaping goes through
 * waitpid in wait_for or poll_child, and both retry on EINTR.
 */
#include "cli/child_process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "base/os_error.h"
#include "base/unique_fd.h"

extern char** environ;

namespace zq::cli {

namespace {

// The caller's environment with PATH replaced by the fixed one.
std::vector<std::string> child_environment() {
  std::vector<std::string> env;
  // Walks environ up to its terminating null pointer and skips every PATH entry, so duplicates go
  // too. Exactly one PATH=kChildPath is then appended at the end.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, "PATH=", 5) == 0) continue;
    env.emplace_back(*e);
  }
  env.push_back(fmt::format("PATH={}", kChildPath));
  return env;
}

// Builds the null-terminated char* array that posix_spawn wants. The pointers point into `texts`,
// so that vector must outlive the spawn and must not be resized after this call.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Spawn attributes that give the child an empty signal mask and default dispositions.
class SpawnAttr {
 public:
  // No signal is blocked in the child, and every signal in the set starts with its default action.
  // SIGKILL and SIGSTOP are taken out of the set because their dispositions cannot be changed
  // anyway.
  SpawnAttr() {
    posix_spawnattr_init(&attr_);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    // posix_spawn applies the mask and the default set only when these flags are set; without them
    // both are ignored.
    posix_spawnattr_setflags(&attr_, kFlags);
  }
  // The child leads a new process group of its own.
  void set_own_group() {
    // Group 0 makes the child's own pid its group id. The flags are written again together with
    // kFlags because setflags replaces the earlier value rather than adding to it.
    posix_spawnattr_setpgroup(&attr_, 0);
    posix_spawnattr_setflags(&attr_, kFlags | POSIX_SPAWN_SETPGROUP);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  static constexpr short kFlags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  posix_spawnattr_t attr_;
};

// Owns one posix_spawn_file_actions_t. The actions run in the child in the order they were added,
// before the program starts.
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

// A child's standard output and error as two pipes: the read ends stay here, the write ends
// become the child's descriptors 1 and 2 (and every other descriptor of it is closed).
struct OutputPipes {
  UniqueFd out_read, out_write, err_read, err_write;

  static tl::expected<OutputPipes, std::string> make() {
    OutputPipes p;
    int fds[2];
    // Both pipes are close-on-exec. The child keeps only the dup2 copies on 1 and 2, which do not
    // carry the flag, and any other child started meanwhile inherits none of these ends.
    if (::pipe2(fds, O_CLOEXEC) != 0) return tl::make_unexpected(os_error_text(errno));
    p.out_read.reset(fds[0]);
    p.out_write.reset(fds[1]);
    if (::pipe2(fds, O_CLOEXEC) != 0) return tl::make_unexpected(os_error_text(errno));
    p.err_read.reset(fds[0]);
    p.err_write.reset(fds[1]);
    return p;
  }
  void give(posix_spawn_file_actions_t* actions) const {
    posix_spawn_file_actions_adddup2(actions, out_write.get(), 1);
    posix_spawn_file_actions_adddup2(actions, err_write.get(), 2);
    // The close runs after the two dup2 actions, so the child is left with exactly 0, 1 and 2.
    posix_spawn_file_actions_addclosefrom_np(actions, 3);
  }
  // Once the child has its copies, so that the reads here see the end when it exits.
  void close_child_ends() {
    out_write.reset();
    err_write.reset();
  }
};

// Starts the file at `path` (never looked up) with argument 0 `program` and `args`.
tl::expected<pid_t, std::string> spawn_at(const std::string& path, std::string_view program,
                                          const std::vector<std::string>& args,
                                          posix_spawn_file_actions_t* actions,
                                          std::vector<std::string> env_text, bool own_group) {
  // A NUL byte would cut the argument short and run something other than what was asked.
  if (path.find('\0') != std::string::npos) return tl::make_unexpected(os_error_text(EINVAL));
  for (const auto& a : args) {
    if (a.find('\0') != std::string::npos) return tl::make_unexpected(os_error_text(EINVAL));
  }
  // Argument 0 is `program` as the caller gave it, not the resolved path. For example, program
  // "ip" with args {"link"} gives argv {"ip", "link", nullptr}.
  std::vector<std::string> argv_text;
  argv_text.reserve(args.size() + 1);
  argv_text.emplace_back(program);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // argv and envp point into argv_text and env_text, which both live until this function returns,
  // past the posix_spawn call.
  auto argv = pointers(argv_text);
  auto envp = pointers(env_text);
  SpawnAttr attr;
  if (own_group) attr.set_own_group();
  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno, so rc itself is turned into the
  // text.
  const int rc = posix_spawn(&pid, path.c_str(), actions, attr.get(), argv.data(), envp.data());
  if (rc != 0) return tl::make_unexpected(os_error_text(rc));
  return pid;
}

tl::expected<pid_t, std::string> spawn(std::string_view program,
                                       const std::vector<std::string>& args,
                                       posix_spawn_file_actions_t* actions) {
  // The name-based entries take this route: a search in kChildPath, and the caller's environment
  // with PATH replaced. The path-based entries call spawn_at directly and pass PATH alone.
  const auto path = find_program(program);
  if (!path) return tl::make_unexpected(path.error());
  return spawn_at(*path, program, args, actions, child_environment(), false);
}

ExitStatus exit_status_of(int status) {
  // waitpid is never asked for stopped children here, so a status is either a signal death or a
  // normal exit.
  if (WIFSIGNALED(status)) return ExitStatus{true, WTERMSIG(status)};
  return ExitStatus{false, WEXITSTATUS(status)};
}

// How the child ended; an error only when the system no longer reports it (SIGCHLD ignored).
tl::expected<ExitStatus, std::string> wait_for(pid_t pid) {
  int status = 0;
  // EINTR restarts the wait. Any other error, for example ECHILD when the pid was already reaped,
  // ends the wait and is reported.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return tl::make_unexpected(fmt::format("waiting: {}", os_error_text(errno)));
  }
  return exit_status_of(status);
}

// Reads both pipes to their end, keeping at most kCaptureLimit bytes of each.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  // Polling both read ends together keeps a child that fills one pipe from stalling while this
  // side blocks on the other. A stream that has ended gets fd -1, which poll then skips.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    // A time-out of -1 waits with no limit. The loop ends only when both streams have ended or
    // poll fails with something other than EINTR.
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      // read gives 0 once the child and every copy of the write end are gone. Any error other than
      // EINTR is treated the same way and closes that stream.
      if (got <= 0) {
        fds[i].fd = -1;
        --open;
        continue;
      }
      std::string& sink = *sinks[i];
      // Bytes past kCaptureLimit are still read, so the pipe keeps emptying, but they are dropped.
      // For example, with 1,048,000 bytes already held and 4096 read, room is 576 and only those
      // 576 bytes are appended.
      const size_t room = kCaptureLimit - std::min(kCaptureLimit, sink.size());
      sink.append(buf, std::min(room, static_cast<size_t>(got)));
    }
  }
}

}  // namespace

std::string ExitStatus::to_string() const {
  if (!signaled) return fmt::format("status {}", value);
  // sigabbrev_np gives the name without the SIG prefix, so 9 gives "signal 9 (KILL)". A number it
  // does not know gives just "signal N".
  const char* abbrev = sigabbrev_np(value);
  if (abbrev == nullptr) return fmt::format("signal {}", value);
  return fmt::format("signal {} ({})", value, abbrev);
}

tl::expected<std::string, std::string> find_program(std::string_view name) {
  // An empty name or a name holding a NUL is refused as ENOENT before any lookup.
  if (name.empty() || name.find('\0') != std::string_view::npos) {
    return tl::make_unexpected(os_error_text(ENOENT));
  }
  // A name holding a slash is returned unchecked; posix_spawn reports it if it cannot be run.
  if (name.find('/') != std::string_view::npos) return std::string(name);
  int last_error = ENOENT;
  std::string_view dirs = kChildPath;
  // Splits kChildPath on ':' from left to right, and the first directory whose entry is an
  // executable regular file wins. For example, "ip" tries /usr/sbin/ip, then /usr/bin/ip, /sbin/ip
  // and /bin/ip.
  while (!dirs.empty()) {
    const size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
    std::string candidate = fmt::format("{}/{}", dir, name);
    struct stat st {};
    // A missing entry, or one that is not a regular file, leaves last_error untouched, so a name
    // found nowhere reports ENOENT.
    if (::stat(candidate.c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    // A regular file without execute permission keeps access's errno, such as EACCES. That errno
    // is reported only if no later directory has a usable file.
    last_error = errno;
  }
  return tl::make_unexpected(os_error_text(last_error));
}

tl::expected<CapturedRun, std::string> run_captured(std::string_view program,
                                                    const std::vector<std::string>& args) {
  // With no input, the child's standard input is /dev/null.
  return run_captured(program, args, std::nullopt);
}

tl::expected<CapturedRun, std::string> run_captured(std::string_view program,
                                                    const std::vector<std::string>& args,
                                                    std::optional<std::string_view> input) {
  // The input goes through an anonymous file rather than a pipe, so that a child that writes a
  // lot before it has read everything cannot deadlock against this process.
  UniqueFd input_fd;
  if (input) {
    input_fd.reset(::memfd_create("zq-child-input", MFD_CLOEXEC));
    if (!input_fd) return tl::make_unexpected(os_error_text(errno));
    // The whole input is written before the spawn, and the loop repeats on short writes. A write
    // of zero bytes is reported as EIO so that the loop cannot spin.
    std::string_view rest = *input;
    while (!rest.empty()) {
      const ssize_t n = ::write(input_fd.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return tl::make_unexpected(os_error_text(n < 0 ? errno : EIO));
      rest.remove_prefix(static_cast<size_t>(n));
    }
    // The child shares this file offset through the dup. Without the rewind it would start reading
    // at the end and see no input at all.
    if (::lseek(input_fd.get(), 0, SEEK_SET) != 0) return tl::make_unexpected(os_error_text(errno));
  }
  auto pipes = OutputPipes::make();
  if (!pipes) return tl::make_unexpected(pipes.error());

  FileActions actions;
  if (input_fd) {
    // dup2 onto 0 clears close-on-exec on the copy, so the memfd reaches the child through
    // descriptor 0 only.
    posix_spawn_file_actions_adddup2(actions.get(), input_fd.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  }
  pipes->give(actions.get());

  const auto pid = spawn(program, args, actions.get());
  // The write ends are closed whether or not the spawn worked. If they stayed open here, drain
  // would never see either pipe end.
  pipes->close_child_ends();
  if (!pid) return tl::make_unexpected(pid.error());

  CapturedRun run;
  // The pipes are drained before the wait because a child blocked on a full pipe would never exit,
  // and wait_for would then never return.
  drain(pipes->out_read.get(), pipes->err_read.get(), run.out, run.err);
  const auto status = wait_for(*pid);
  // If the wait fails, the captured output is dropped and only the error is returned.
  if (!status) return tl::make_unexpected(status.error());
  run.status = *status;
  return run;
}

tl::expected<ExitStatus, std::string> run_inherited(std::string_view program,
                                                    const std::vector<std::string>& args) {
  FileActions actions;
  // Only descriptors from 3 upwards are closed, so 0, 1 and 2 pass to the child unchanged.
  posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
  const auto pid = spawn(program, args, actions.get());
  if (!pid) return tl::make_unexpected(pid.error());
  return wait_for(*pid);
}

tl::expected<pid_t, std::string> start_in_own_group(const std::string& path,
                                                    const std::vector<std::string>& args) {
  FileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
  // Argument 0 is the path itself. The environment holds only PATH, nothing from the caller's
  // environment.
  return spawn_at(path, path, args, actions.get(), {fmt::format("PATH={}", kChildPath)}, true);
}

tl::expected<PipedChild, std::string> start_piped(const std::string& path,
                                                  const std::vector<std::string>& args) {
  auto pipes = OutputPipes::make();
  if (!pipes) return tl::make_unexpected(pipes.error());
  FileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  pipes->give(actions.get());
  const auto pid =
      spawn_at(path, path, args, actions.get(), {fmt::format("PATH={}", kChildPath)}, false);
  pipes->close_child_ends();
  if (!pid) return tl::make_unexpected(pid.error());
  // release hands the read ends to the caller, who must close them and must still reap the pid.
  return PipedChild{*pid, pipes->out_read.release(), pipes->err_read.release()};
}

tl::expected<ExitStatus, std::string> kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  // SIGKILL cannot be caught or blocked, so the wait that follows ends once the child is gone.
  return wait_for(pid);
}

tl::expected<std::optional<ExitStatus>, std::string> poll_child(pid_t pid) {
  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    // 0 means the child is still running. A return of -1 with any errno other than EINTR is an
    // error, for example ECHILD once the child has been reaped.
    if (got == 0) return std::nullopt;
    if (got == pid) return exit_status_of(status);
    if (errno != EINTR)
      return tl::make_unexpected(fmt::format("waiting: {}", os_error_text(errno)));
  }
}

tl::expected<ExitStatus, std::string> kill_group_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  return wait_for(pid);
}

}  // namespace zq::cli
