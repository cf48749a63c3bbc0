/*
 * Builds one JSON line per interval from each peer's snapshot, the process-wide data-path counters
 * and /proc figures, and appends it to the stats file from a dedicated thread. DeviceStatsSource
 * copies peer state under the device's read side and each peer's lock, then converts it to
 * PeerStats after those locks are released. StatsThread::start spawns body(), which waits for the
 * interval or a stop, builds the line with stats_line, rotates the file when the next line would
 * pass rotate_at, and writes it with write_all. stop() sets stopping_ under the mutex and
 * notifies, so the wait ends at once; the destructor stops and then joins.
 */
#include "cli/stats_thread.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <system_error>

#include "base/file_read.h"
#include "base/json.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "cli/log_targets.h"
#include "device/device_handle.h"
#include "device/peer_snapshot.h"
#include "device/peers/peer.h"
#include "device/record/device.h"
#include "device/runtime/process_counters.h"
#include "tunnel/key_text.h"
#include "uapi/value_types.h"

namespace zq::cli {

namespace {

using json::Json;

// Each of the five buckets is loaded on its own with relaxed order, so a bucket may change between
// loads and the array is not one consistent moment.
std::array<uint64_t, 5> load(const device::Bucket5& b) {
  std::array<uint64_t, 5> out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = b[i].load(std::memory_order_relaxed);
  return out;
}

// The number after `key` at the start of a line of /proc/self/status; 0 when absent or unreadable.
uint64_t status_number(std::string_view status, std::string_view key) {
  // Matches `key` as a line prefix and uses only the first match. For example, "VmRSS:\t  1234 kB"
  // trims to "1234 kB", loses " kB" and parses as 1234. A value that does not parse gives 0.
  size_t pos = 0;
  while (pos < status.size()) {
    const size_t nl = status.find('\n', pos);
    const std::string_view line =
        status.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.substr(0, key.size()) == key) {
      std::string_view rest = trim(line.substr(key.size()));
      // Lines without a unit, such as "Threads:\t7", pass through unchanged.
      if (rest.size() >= 3 && rest.substr(rest.size() - 3) == " kB") {
        rest = trim(rest.substr(0, rest.size() - 3));
      }
      return uapi::parse_decimal(rest, UINT64_MAX).value_or(0);
    }
    // A last line with no line feed ends the walk here after it has been checked.
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return 0;
}

// Optional fields (endpoint, RTT, handshake age, keepalive) are left out of the object rather than
// written as null.
Json peer_object(const PeerStats& p, WallTime now) {
  Json o = Json::object();
  o["public_key"] = tunnel::key_to_base64(p.public_key);
  if (p.endpoint) o["endpoint"] = p.endpoint->to_string();
  Json ips = Json::array();
  for (const auto& net : p.allowed_ips) {
    ips.push_back(net.to_string());
  }
  o["allowed_ips"] = std::move(ips);
  o["tx_goodput_bytes"] = p.tx_goodput_bytes;
  o["rx_goodput_bytes"] = p.rx_goodput_bytes;
  o["tx_wire_bytes"] = p.tx_wire_bytes;
  o["rx_wire_bytes"] = p.rx_wire_bytes;
  o["tx_packets"] = p.tx_packets;
  o["rx_packets"] = p.rx_packets;
  o["packets_expected"] = p.packets_expected;
  o["packets_received"] = p.packets_received;
  if (p.estimated_rtt_ms) o["estimated_rtt_ms"] = *p.estimated_rtt_ms;
  if (p.last_handshake) {
    const WallTime hs = *p.last_handshake;
    // A handshake stamped later than now, for instance after the wall clock stepped back, gets no
    // age at all instead of a negative or wrapped one.
    const bool after = hs.sec > now.sec || (hs.sec == now.sec && hs.nsec > now.nsec);
    if (!after) {
      // Unsigned arithmetic: the true difference is non-negative and fits.
      uint64_t secs = static_cast<uint64_t>(now.sec) - static_cast<uint64_t>(hs.sec);
      // Borrows a second when the nanoseconds have not caught up. With now = 100.2 s and handshake
      // = 98.7 s, the result is 100 − 98 = 2, then 1 because 0.2 < 0.7. An equal second with a
      // smaller nsec never gets here, since `after` excludes it.
      if (now.nsec < hs.nsec) --secs;
      o["last_handshake_secs_ago"] = secs;
    }
  }
  if (p.persistent_keepalive != 0) o["persistent_keepalive"] = p.persistent_keepalive;
  return o;
}

Json counters_object(const DataPathCounterValues& c) {
  Json o = Json::object();
  o["peer_src_spoofed"] = c.peer_src_spoofed;
  o["unparseable_inner_source"] = c.unparseable_inner_source;
  o["tx_batch_buckets"] = c.tx_batch_buckets;
  o["rx_batch_buckets"] = c.rx_batch_buckets;
  o["rx_gso_buckets"] = c.rx_gso_buckets;
  o["rx_gso_unsplittable"] = c.rx_gso_unsplittable;
  o["rx_gro_slots"] = c.rx_gro_slots;
  o["rx_gro_segments"] = c.rx_gro_segments;
  o["oversized_datagram"] = c.oversized_datagram;
  o["oversized_tun_frame"] = c.oversized_tun_frame;
  o["tx_send_dropped"] = c.tx_send_dropped;
  o["tx_gso_fallback"] = c.tx_gso_fallback;
  o["tx_gso_disabled"] = c.tx_gso_disabled;
  o["batch_io_disabled"] = c.batch_io_disabled;
  o["rx_gro_unavailable"] = c.rx_gro_unavailable;
  o["tun_write_failed"] = c.tun_write_failed;
  return o;
}

// Writes all of `data`; false with errno set when the file refuses it.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

class DeviceStatsSource : public StatsSource {
 public:
  explicit DeviceStatsSource(std::shared_ptr<device::Device> device) : device_(std::move(device)) {}

  std::vector<PeerStats> peers() override {
    std::vector<device::PeerSnapshot> infos;
    {
      // One BootTime serves every peer, so all snapshots share the same reference instant. Each
      // peer's lock is held only while its own snapshot is taken, and the conversion below runs
      // after the read side is released.
      device::ReadSide read(device_->lock);
      infos.reserve(device_->peers.by_key.size());
      const BootTime now = BootTime::now();
      for (const auto& [key, peer] : device_->peers.by_key) {
        std::lock_guard guard(peer->lock);
        infos.push_back(device::snapshot_peer(*peer, now));
      }
    }
    std::vector<PeerStats> out;
    out.reserve(infos.size());
    for (const auto& info : infos) {
      PeerStats p;
      p.public_key = info.public_key;
      // Prefers the endpoint the peer is actually using over the configured one, when there is
      // one.
      p.endpoint = info.effective_endpoint ? info.effective_endpoint : info.endpoint;
      p.allowed_ips = info.allowed_ips;
      p.tx_goodput_bytes = info.counters.tx_payload_bytes;
      p.rx_goodput_bytes = info.counters.rx_payload_bytes;
      p.tx_wire_bytes = info.counters.tx_bytes;
      p.rx_wire_bytes = info.counters.rx_bytes;
      p.tx_packets = info.counters.tx_packets;
      p.rx_packets = info.counters.rx_packets;
      // packets_expected and packets_received are never set here and stay 0.
      if (info.handshake_rtt_ms) p.estimated_rtt_ms = *info.handshake_rtt_ms;
      p.last_handshake = info.last_handshake_wall;
      p.persistent_keepalive = info.persistent_keepalive;
      out.push_back(std::move(p));
    }
    return out;
  }

  DataPathCounterValues counters() override { return read_data_path_counters(); }

 private:
  std::shared_ptr<device::Device> device_;
};

}  // namespace

std::shared_ptr<StatsSource> device_stats_source(std::shared_ptr<device::Device> device) {
  return std::make_shared<DeviceStatsSource>(std::move(device));
}

DataPathCounterValues read_data_path_counters() {
  const auto& c = device::process_counters();
  const auto r = [](const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  DataPathCounterValues v;
  v.peer_src_spoofed = r(c.peer_src_spoofed);
  v.unparseable_inner_source = r(c.unparseable_inner_source);
  v.tx_batch_buckets = load(c.tx_batch_buckets);
  v.rx_batch_buckets = load(c.rx_batch_buckets);
  v.rx_gso_buckets = load(c.rx_gso_buckets);
  v.rx_gso_unsplittable = r(c.rx_gso_unsplittable);
  v.rx_gro_slots = r(c.rx_gro_slots);
  v.rx_gro_segments = r(c.rx_gro_segments);
  v.oversized_datagram = r(c.oversized_datagram);
  v.oversized_tun_frame = r(c.oversized_tun_frame);
  v.tx_send_dropped = r(c.tx_send_dropped);
  v.tx_gso_fallback = r(c.tx_gso_fallback);
  v.tx_gso_disabled = r(c.tx_gso_disabled);
  v.batch_io_disabled = r(c.batch_io_disabled);
  v.rx_gro_unavailable = r(c.rx_gro_unavailable);
  v.tun_write_failed = r(c.tun_write_failed);
  return v;
}

// The words after the last ')' start at the state field, which is field 3. So w[11] and w[12] are
// fields 14 and 15, utime and stime in clock ticks, and at least 13 words are needed.
std::optional<ProcessFigures> parse_process_figures(const std::optional<std::string>& stat,
                                                    const std::optional<std::string>& status) {
  if (!stat || !status) return std::nullopt;
  // Uses rfind because the command name inside the parentheses may itself contain ')'.
  const size_t paren = stat->rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  std::istringstream words(stat->substr(paren + 1));
  std::vector<std::string> w;
  for (std::string word; words >> word;) w.push_back(word);
  if (w.size() < 13) return std::nullopt;
  const auto utime = uapi::parse_decimal(w[11], UINT64_MAX);
  const auto stime = uapi::parse_decimal(w[12], UINT64_MAX);
  if (!utime || !stime) return std::nullopt;
  ProcessFigures f;
  f.utime_ticks = *utime;
  f.stime_ticks = *stime;
  f.rss_kb = status_number(*status, "VmRSS:");
  f.threads = status_number(*status, "Threads:");
  return f;
}

std::optional<ProcessFigures> read_process_figures() {
  return parse_process_figures(read_whole_file("/proc/self/stat"),
                               read_whole_file("/proc/self/status"));
}

std::string stats_line(WallTime now, std::string_view iface, const std::vector<PeerStats>& peers,
                       const DataPathCounterValues& counters,
                       const std::optional<ProcessFigures>& process) {
  Json line = Json::object();
  // A wall clock before 1970 would give negative milliseconds; it is clamped to 0 so the field
  // stays unsigned.
  line["t_ms"] = static_cast<uint64_t>(std::max<int64_t>(0, now.unix_ms()));
  line["iface"] = std::string(iface);
  Json list = Json::array();
  for (const auto& p : peers) list.push_back(peer_object(p, now));
  line["peers"] = std::move(list);
  line["counters"] = counters_object(counters);
  if (process) {
    Json o = Json::object();
    o["utime_ticks"] = process->utime_ticks;
    o["stime_ticks"] = process->stime_ticks;
    o["rss_kb"] = process->rss_kb;
    o["threads"] = process->threads;
    line["process"] = std::move(o);
  }
  // dump() throws on strings that are not UTF-8. The fallback line uses the replace handler so
  // that it cannot throw in turn.
  try {
    return line.dump();
  } catch (const Json::exception& e) {
    // The message itself may quote the offending bytes: serialise it leniently.
    Json error = Json::object();
    error["error"] = std::string(e.what());
    return error.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

tl::expected<UniqueFd, std::string> open_stats_file(const std::string& path) {
  // Every failure below is prefixed with the path, matching the error format promised for callers.
  auto fail = [&](std::string_view why) {
    return tl::make_unexpected(fmt::format("opening stats file {}: {}", path, why));
  };
  // Non-blocking so that a FIFO made in advance at the path cannot hold the command before the
  // checks below refuse it; the flag means nothing for the regular file that passes them.
  UniqueFd fd(::open(path.c_str(),
                     O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
                     0644));
  // A FIFO nobody reads, or a device node without its driver, fails the open itself.
  if (!fd && errno == ENXIO) return fail("not a regular file");
  if (!fd) return fail(os_error_text(errno));
  struct stat st {};
  // Checks run on the opened descriptor, not the path, so they describe the very file that will be
  // written. O_NOFOLLOW has already made a symlink fail the open with its system error.
  if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  // A file someone else made in advance would be theirs to read, and to fill up for us.
  if (st.st_uid != ::geteuid()) return fail("owned by another user");
  return fd;
}

// Normalises interval and clock once, so body() never has to handle a zero interval or an empty
// clock.
StatsThread::StatsThread(Options options) : options_(std::move(options)) {
  if (options_.interval <= std::chrono::milliseconds::zero()) {
    options_.interval = std::chrono::seconds(1);
  }
  if (!options_.clock) options_.clock = [] { return WallTime::now(); };
}

tl::expected<std::unique_ptr<StatsThread>, std::string> StatsThread::start(Options options) {
  // The constructor is private, so make_unique cannot reach it. The thread gets a raw pointer,
  // which stays valid because the destructor joins before the object goes away.
  std::unique_ptr<StatsThread> t(new StatsThread(std::move(options)));
  try {
    t->thread_ = std::thread([raw = t.get()] { raw->body(); });
  } catch (const std::system_error& e) {
    // Closes the file now when spawning fails. The thread is then not joinable, so the
    // destructor's stop and join do nothing when `t` is dropped.
    t->options_.fd.reset();
    return tl::make_unexpected(fmt::format("spawning stats thread: {}", e.what()));
  }
  return t;
}

StatsThread::~StatsThread() {
  stop();
  join();
}

// stopping_ is set under the mutex so body's predicate cannot test it just before the wait and
// then miss the notify.
void StatsThread::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
}

void StatsThread::join() {
  if (thread_.joinable()) thread_.join();
}

bool StatsThread::rotate() {
  const std::string kept = options_.path + ".1";
  // rename replaces any older "<path>.1". When it fails, the current file stays as it is, and the
  // false return makes body() end.
  if (::rename(options_.path.c_str(), kept.c_str()) != 0) {
    const std::string error = os_error_text(errno);
    ZQ_LOG(Warn, kZqLog, "stats rotation failed", {"error", error});
    return false;
  }
  auto fresh = open_stats_file(options_.path);
  if (!fresh) {
    ZQ_LOG(Warn, kZqLog, "stats rotation failed", {"error", fresh.error()});
    return false;
  }
  // Replacing fd drops the descriptor of the moved file, and written_ restarts at 0 for the fresh
  // one.
  options_.fd = std::move(*fresh);
  written_ = 0;
  return true;
}

void StatsThread::body() {
  pthread_setname_np(pthread_self(), "zq-stats");
  struct stat st {};
  // Appending continues an existing file, so its current size counts toward the rotation bound. A
  // non-regular file leaves the count at 0.
  if (::fstat(options_.fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    written_ = static_cast<uint64_t>(st.st_size);
  }
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // The predicate returns true only on stop, which ends the loop without writing. Otherwise
      // the timeout passes, so the first line comes one interval after start.
      if (wake_.wait_for(lock, options_.interval, [this] { return stopping_; })) break;
    }
    // The source and /proc are read outside the mutex, so stop() never waits for a line to be
    // built.
    const WallTime now = options_.clock();
    const auto peers = options_.source->peers();
    const auto counters = options_.source->counters();
    const auto process = read_process_figures();
    std::string line = stats_line(now, options_.iface, peers, counters, process);
    line += '\n';
    // The file holds every peer every interval: bounded to one full file and one rotated copy.
    // A line is never split, so a single line larger than the bound goes into a file of its own.
    if (options_.rotate_at != 0 && !options_.path.empty() && written_ != 0 &&
        written_ + line.size() > options_.rotate_at && !rotate()) {
      // A failed rotation has already been logged; the thread ends and the tunnel is unaffected.
      break;
    }
    if (!write_all(options_.fd.get(), line)) {
      const std::string error = os_error_text(errno);
      ZQ_LOG(Warn, kZqLog, "stats write failed", {"error", error});
      break;
    }
    // Counts only bytes that were fully written, so the next rotation check sees the true file
    // size.
    written_ += line.size();
  }
  // The file is closed as the thread ends, even before anyone joins it.
  options_.fd.reset();
}

tl::expected<std::unique_ptr<StatsThread>, std::string> start_stats_thread(
    UniqueFd fd, const std::string& path, std::string iface, uint64_t interval_secs,
    std::shared_ptr<StatsSource> source) {
  // Whole seconds from the command line; a huge value is capped rather than overflowing.
  constexpr uint64_t kMaxSecs = 100ull * 365 * 24 * 3600;
  StatsThread::Options o;
  o.iface = std::move(iface);
  // 0 becomes 1 second. Anything above 3,153,600,000 seconds is capped, so the conversion to
  // milliseconds cannot overflow.
  o.interval = std::chrono::seconds(std::clamp<uint64_t>(interval_secs, 1, kMaxSecs));
  o.source = std::move(source);
  o.fd = std::move(fd);
  o.path = path;
  o.rotate_at = kStatsRotateBytes;
  return StatsThread::start(std::move(o));
}

tl::expected<std::unique_ptr<StatsThread>, std::string> start_stats_thread(
    const std::string& path, std::string iface, uint64_t interval_secs,
    std::shared_ptr<StatsSource> source) {
  // Opening here is how a caller without a pre-opened fd gets the same ownership and type checks
  // before the thread starts.
  auto fd = open_stats_file(path);
  if (!fd) return tl::make_unexpected(fd.error());
  return start_stats_thread(std::move(*fd), path, std::move(iface), interval_secs,
                            std::move(source));
}

}  // namespace zq::cli
