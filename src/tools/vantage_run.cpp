// The vantage's children as processes, and the command's start-up.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>
#include <utility>

#include "agent/catalog.h"
#include "base/clock.h"
#include "base/file_read.h"
#include "base/os_error.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "tools/stack_transport.h"
#include "tools/vantage.h"

namespace zq::tools {

namespace {

// A stderr line longer than this is cut and judged on its first 512 bytes.
constexpr size_t kStderrLineLimit = 512;
// The reader checks its stop flag at least this often while the pipe is quiet.
constexpr int kReaderPollMs = 100;

// The one-message channel from a child's standard-error reader to the loop.
struct SummarySlot {
  // The reader thread and RealProbe share this through shared_ptr, so it lives as long as either
  // side.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> text;
};

// An empty line counts as blank, and so does a lone "\n".
bool blank(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
  });
}

// Reads lines of at most 512 bytes until the first one that is not blank, sends its summary and
// then keeps draining (a child must never block on a full standard-error pipe) until the end of
// the stream or until `stop`.
void read_stderr(UniqueFd fd, std::shared_ptr<SummarySlot> slot,
                 std::shared_ptr<std::atomic<bool>> stop) {
  std::string line;
  bool sent = false;
  char buf[4096];
  auto send = [&](std::string text) {
    std::lock_guard lock(slot->mu);
    slot->text = std::move(text);
    slot->cv.notify_all();
    sent = true;
  };
  // A poll timeout (0) or EINTR loops back and checks `stop` again; end of stream or a read error
  // ends the loop.
  while (!stop->load()) {
    pollfd p{fd.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, kReaderPollMs);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Once a summary is sent the bytes are still read but no longer kept, which keeps the pipe
    // drained.
    for (ssize_t i = 0; i < n && !sent; ++i) {
      line.push_back(buf[i]);
      if (buf[i] != '\n' && line.size() < kStderrLineLimit) continue;
      if (!blank(line)) send(stderr_summary(line));
      line.clear();
    }
  }
  // A last line with no newline still gives a summary if none was sent before.
  if (!sent && !line.empty() && !blank(line)) send(stderr_summary(line));
}

class RealProbe final : public ProbeProcess {
 public:
  RealProbe(cli::PipedChild c)
      : pid_(c.pid),
        out_(c.out),
        slot_(std::make_shared<SummarySlot>()),
        stop_(std::make_shared<std::atomic<bool>>(false)) {
    // The reader thread owns the stderr descriptor and closes it when it returns.
    reader_ = std::thread(read_stderr, UniqueFd(c.err), slot_, stop_);
  }
  // The child is killed before the reader is stopped, so its stream ends; the stop flag makes the
  // join finish within one poll interval even if the stream stays open.
  ~RealProbe() override {
    if (!reaped_) (void)cli::kill_and_reap(pid_);
    stop_->store(true);
    if (reader_.joinable()) reader_.join();
  }
  std::optional<cli::ExitStatus> poll() override {
    auto r = cli::poll_child(pid_);
    if (!r) {
      // No longer ours to wait for: never signal that number again, and count no verdict.
      reaped_ = true;
      return cli::ExitStatus{true, 0};
    }
    // Only a finished status marks the child reaped; nullopt means it is still running.
    if (*r) reaped_ = true;
    return *r;
  }
  cli::ExitStatus kill() override {
    reaped_ = true;
    auto r = cli::kill_and_reap(pid_);
    // If reaping fails, the result is reported as a kill by SIGKILL.
    return r ? *r : cli::ExitStatus{true, SIGKILL};
  }
  // Call after the child has finished: the descriptor is made non-blocking, so reading stops as
  // soon as the pipe is empty instead of waiting for more.
  std::string output() override {
    std::string text;
    char buf[4096];
    ::fcntl(out_.get(), F_SETFL, O_NONBLOCK);
    for (;;) {
      const ssize_t n = ::read(out_.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // Appends no more than the room left under cli::kCaptureLimit; output past the limit stays
      // unread.
      text.append(buf, std::min(static_cast<size_t>(n), cli::kCaptureLimit - text.size()));
      if (text.size() >= cli::kCaptureLimit) break;
    }
    return text;
  }
  // Waits up to `wait` for the reader's first summary and returns a copy; once one is set, later
  // calls return at once. A timeout gives nullopt.
  std::optional<std::string> summary(std::chrono::milliseconds wait) override {
    std::unique_lock lock(slot_->mu);
    slot_->cv.wait_for(lock, wait, [&] { return slot_->text.has_value(); });
    return slot_->text;
  }

 private:
  pid_t pid_;
  UniqueFd out_;
  bool reaped_ = false;
  std::shared_ptr<SummarySlot> slot_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread reader_;
};

// readlink writes no terminating NUL and truncates silently, so a length that fills the buffer is
// treated as too long.
tl::expected<std::string, std::string> own_program() {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return tl::make_unexpected(fmt::format("/proc/self/exe: {}", os_error_text(errno)));
  if (static_cast<size_t>(n) >= buf.size())
    return tl::make_unexpected(std::string("/proc/self/exe: the path is too long"));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// Every missing directory of `path`, each made with mode 0755.
tl::expected<void, std::string> make_directories(const std::string& path) {
  // Each prefix that ends before a '/' and the full path are made in turn, e.g. "/var/zq/out"
  // gives "/var", "/var/zq", "/var/zq/out"; starting at 1 skips the empty prefix of a leading '/'.
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    if (::mkdir(part.c_str(), 0755) == 0 || errno == EEXIST) continue;
    return tl::make_unexpected(fmt::format("--out: {}", os_error_text(errno)));
  }
  // EEXIST is also returned for an existing file, so the final stat checks that the path really is
  // a directory.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return tl::make_unexpected(fmt::format("--out: {}", os_error_text(errno)));
  if (!S_ISDIR(st.st_mode))
    return tl::make_unexpected(fmt::format("--out: {}", os_error_text(ENOTDIR)));
  return {};
}

}  // namespace

tl::expected<std::unique_ptr<ProbeProcess>, std::string> launch_probe_process(
    const std::string& program, const std::vector<std::string>& args) {
  auto path = cli::find_program(program);
  if (!path) return tl::make_unexpected(path.error());
  auto child = cli::start_piped(*path, args);
  if (!child) return tl::make_unexpected(child.error());
  // Any failure to find or start the program comes back as that step's error text, and nothing is
  // started.
  return std::make_unique<RealProbe>(*child);
}

// Returns only with an error: the start-up steps can fail, but the loop at the end never exits.
tl::expected<void, std::string> run_vantage(const cli::VantageCommand& options) {
  VantageState s;
  s.options = options;
  auto program = own_program();
  if (!program) return tl::make_unexpected(program.error());
  s.program = *std::move(program);
  const WallTime start = WallTime::now();
  const int64_t now = start.sec;
  // The key is read before anything on disk is made, so a bad key stops start-up without touching
  // --out.
  if (options.map_key) {
    auto key = read_map_key(*options.map_key);
    if (!key) return tl::make_unexpected(key.error());
    s.map = std::make_unique<MapClient>(
        std::move(*key), options.vantage,
        std::make_unique<StackTransport>(
            agent::start_one_shot_engine_stack(agent::system_agent_io(), 0)));
  }
  // The seed mixes seconds, pid and nanoseconds; OR-ing in 1 makes it odd and so never zero.
  s.rng = (static_cast<uint64_t>(now) ^
           (static_cast<uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ULL) ^ start.nsec) |
          1;
  s.window = now / kWindowSecs;
  const uint64_t today = static_cast<uint64_t>(now) / kDaySeconds;
  s.budget_day = today;
  // A missing or unreadable .budget leaves the count as VantageState's default; the file is read
  // before --out is made, so a first run simply finds nothing.
  if (auto text = read_whole_file(options.out + "/.budget"))
    s.budget_count = budget_count_of(*text, today);
  if (auto made = make_directories(options.out); !made) return tl::make_unexpected(made.error());
  // The catalog must yield at least one live exit before the loop starts.
  if (auto read = read_vantage_catalog(s, now); !read) return tl::make_unexpected(read.error());
  for (;;) {
    // Each pass gets the current wall-clock second, and a pass runs about once per second.
    vantage_loop(s, WallTime::now().sec);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace zq::tools
