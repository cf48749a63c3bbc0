// The statistics writer of `zq run --stats <file>`: a thread named "zq-stats" that appends one
// compact JSON object per line to the file every interval, the first one interval after the
// start. A line holds, in this order: "t_ms" (wall clock, ms since 1970), "iface", "peers" (one
// object per peer in the device's table order), "counters" (the process-wide data-path
// counters) and "process" (CPU ticks, resident memory, threads; left out when /proc cannot be
// read). The file is meant for machines; nothing reads it back.
//
// The thread reads the device only through a StatsSource, so it holds no lock while it builds
// or writes a line. It ends when a write fails (logged at WARN, target "zq"; the tunnel runs on)
// or when stopped: stop() wakes it at once, so `run` stops and joins it when the device ends.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tl/expected.hpp>
#include <vector>

#include "base/clock.h"
#include "base/ip_address.h"
#include "base/socket_address.h"
#include "base/unique_fd.h"
#include "crypto/crypto.h"

namespace zq::device {
class Device;
}

namespace zq::cli {

// One peer's snapshot, as the device takes it under its read lock.
struct PeerStats {
  crypto::Key public_key{};
  std::optional<SocketAddr> endpoint;
  std::vector<IpPrefix> allowed_ips;
  uint64_t tx_goodput_bytes = 0;
  uint64_t rx_goodput_bytes = 0;
  uint64_t tx_wire_bytes = 0;
  uint64_t rx_wire_bytes = 0;
  uint64_t tx_packets = 0;
  uint64_t rx_packets = 0;
  uint64_t packets_expected = 0;
  uint64_t packets_received = 0;
  std::optional<uint64_t> estimated_rtt_ms;
  std::optional<WallTime> last_handshake;  // wall clock of the last completed handshake
  uint32_t persistent_keepalive = 0;       // seconds; 0 is off
};

// The process-wide data-path counters, each read on its own (not one consistent snapshot).
struct DataPathCounterValues {
  uint64_t peer_src_spoofed = 0;
  uint64_t unparseable_inner_source = 0;
  std::array<uint64_t, 5> tx_batch_buckets{};
  std::array<uint64_t, 5> rx_batch_buckets{};
  std::array<uint64_t, 5> rx_gso_buckets{};
  uint64_t rx_gso_unsplittable = 0;
  uint64_t rx_gro_slots = 0;
  uint64_t rx_gro_segments = 0;
  uint64_t oversized_datagram = 0;
  uint64_t oversized_tun_frame = 0;
  uint64_t tx_send_dropped = 0;
  uint64_t tx_gso_fallback = 0;
  uint64_t tx_gso_disabled = 0;
  uint64_t batch_io_disabled = 0;
  uint64_t rx_gro_unavailable = 0;
  uint64_t tun_write_failed = 0;
};

// The counters of this process's tunnel data path.
DataPathCounterValues read_data_path_counters();

// What the stats thread reads from a running device.
class StatsSource {
 public:
  virtual ~StatsSource() = default;
  // Every peer in the device's table order.
  virtual std::vector<PeerStats> peers() = 0;
  virtual DataPathCounterValues counters() = 0;
};

// The source of a running device: every peer in its table order, taken under the device's read
// side and each peer's own lock, and this process's data-path counters. The device does not
// count packets_expected and packets_received per peer yet; they read 0. The source holds a share
// of the device, so the device stays open while the stats thread runs.
std::shared_ptr<StatsSource> device_stats_source(std::shared_ptr<device::Device> device);

struct ProcessFigures {
  uint64_t utime_ticks = 0;
  uint64_t stime_ticks = 0;
  uint64_t rss_kb = 0;
  uint64_t threads = 0;
  bool operator==(const ProcessFigures&) const = default;
};

// From the texts of /proc/self/stat and /proc/self/status (nullopt: not readable). The stat
// fields are read after the last ")", so a command name with blanks or parentheses cannot shift
// them. Nothing when either file is missing or the two tick fields do not read; a missing
// "VmRSS:" or "Threads:" line gives 0.
std::optional<ProcessFigures> parse_process_figures(const std::optional<std::string>& stat,
                                                    const std::optional<std::string>& status);
std::optional<ProcessFigures> read_process_figures();

// One line without its line feed. When the object cannot be serialised (text that is not UTF-8),
// the line is {"error":"<message>"} with the message escaped, still one valid JSON object.
std::string stats_line(WallTime now, std::string_view iface, const std::vector<PeerStats>& peers,
                       const DataPathCounterValues& counters,
                       const std::optional<ProcessFigures>& process);

// Where the stats file is rotated: it moves to "<path>.1" (replacing the copy before) and a
// fresh file starts, so the two never hold much more than twice this.
inline constexpr uint64_t kStatsRotateBytes = uint64_t{8} << 20;

// Opens the stats file for appending, without blocking: created when missing with mode 0644; a
// symlink, anything but a regular file, or a file owned by another user in its place is refused.
// Error: "opening stats file {}: {}" (path, then the system error, "not a regular file" or
// "owned by another user").
tl::expected<UniqueFd, std::string> open_stats_file(const std::string& path);

class StatsThread {
 public:
  struct Options {
    std::string iface;
    std::chrono::milliseconds interval{1000};  // zero or less counts as one second
    std::shared_ptr<StatsSource> source;
    UniqueFd fd;                      // closed when the thread ends
    std::function<WallTime()> clock;  // empty: the system wall clock
    std::string path;                 // where fd was opened: needed to rotate
    uint64_t rotate_at = 0;           // rotate before a line would take the file past this; 0 never
  };

  // Starts "zq-stats". Error: "spawning stats thread: {}" (the fd is closed then).
  static tl::expected<std::unique_ptr<StatsThread>, std::string> start(Options options);

  StatsThread(const StatsThread&) = delete;
  StatsThread& operator=(const StatsThread&) = delete;
  // Stops and joins.
  ~StatsThread();

  // Wakes the thread at once and makes it end without writing another line. Idempotent.
  void stop();
  // Waits for the thread to end (after stop(), or after a failed write).
  void join();

 private:
  explicit StatsThread(Options options);
  void body();
  bool rotate();

  Options options_;
  uint64_t written_ = 0;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

// What `run --stats <path> --stats-interval <secs>` starts on the file `run` opened before the
// device existed (open_stats_file; fd is owned from here on): the interval in whole seconds (0
// counts as 1), rotated at kStatsRotateBytes. Errors are those of StatsThread::start.
tl::expected<std::unique_ptr<StatsThread>, std::string> start_stats_thread(
    UniqueFd fd, const std::string& path, std::string iface, uint64_t interval_secs,
    std::shared_ptr<StatsSource> source);
// The same, opening the file first; errors are also those of open_stats_file.
tl::expected<std::unique_ptr<StatsThread>, std::string> start_stats_thread(
    const std::string& path, std::string iface, uint64_t interval_secs,
    std::shared_ptr<StatsSource> source);

}  // namespace zq::cli
