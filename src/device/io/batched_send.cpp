/*
 * Sends datagram batches at three levels. send_datagram_batch uses sendmmsg unless the
 * process-wide latch holds; on ENOSYS, or on an EPERM that a plain sendmsg gets past, it sets the
 * latch and sends one datagram per sendmsg. send_gso_batch collects the datagram sizes, decides
 * whether the batch may be segmented and walks the plan_tx_sends plan. After a failed segmented
 * send it resumes from that chunk through send_datagram_batch in runs of at most 64. The latch
 * flag and the segmentation switch both live in process_counters and are shared by every worker.
 */
#include "device/io/batched_send.h"

#include <sys/uio.h>
#include <time.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "base/fatal.h"
#include "device/runtime/env_switch.h"
#include "device/runtime/process_counters.h"

namespace zq::device {

namespace {

// Function-local static, built on first use and backed by the process-wide batch_send_fallback
// flag.
BatchIoLatch& send_latch() {
  static BatchIoLatch latch(process_counters().batch_send_fallback);
  return latch;
}

msghdr make_msghdr(const OutDatagram& d, iovec* iov) {
  iov->iov_base = const_cast<uint8_t*>(d.bytes.data());
  iov->iov_len = d.bytes.size();
  msghdr m{};
  // A null destination leaves msg_name unset, as a connected socket needs.
  if (d.destination != nullptr) {
    m.msg_name = const_cast<sockaddr*>(d.destination->raw());
    m.msg_namelen = d.destination->length();
  }
  m.msg_iov = iov;
  m.msg_iovlen = 1;
  return m;
}

// One sendmsg per datagram from `from`, stopping at the first failure.
tl::expected<size_t, int> send_one_by_one(DeviceIo& sys, int fd,
                                          std::span<const OutDatagram> datagrams, size_t from) {
  size_t sent = from;
  for (size_t i = from; i < datagrams.size(); ++i) {
    iovec iov;
    msghdr m = make_msghdr(datagrams[i], &iov);
    const ssize_t r = sys.sendmsg(fd, &m);
    if (r < 0) {
      // `sent` starts at `from`, so a resume from 1 reports a count even if its first sendmsg
      // fails; for example, with from 1, success at index 1 and failure at index 2, the result is
      // 2.
      if (sent > 0) return sent;
      return tl::make_unexpected(static_cast<int>(-r));
    }
    ++sent;
  }
  return sent;
}

bool gso_disabling_errno(int e) { return e == EIO || e == ENOPROTOOPT || e == EOPNOTSUPP; }

}  // namespace

// Examples: {1400, 1400, 900} passes; {1400, 900, 1400} fails at the middle one; {1400, 1500}
// fails because the last is larger than the first; a single datagram always fails.
bool uniform_for_segmentation(std::span<const size_t> sizes) {
  if (sizes.size() < 2) return false;
  const size_t s = sizes[0];
  if (s == 0 || s > 0xFFFF) return false;
  for (size_t i = 1; i + 1 < sizes.size(); ++i)
    if (sizes[i] != s) return false;
  return sizes.back() <= s;
}

bool gso_switch_from_env() {
  static const bool on = env_switch_on("ZQ_GSO");
  return on;
}

void set_batch_io_fallback(int64_t now) { send_latch().set(now); }

bool batch_send_fallback_active(int64_t now) { return send_latch().active(now); }

tl::expected<size_t, int> send_datagram_batch(DeviceIo& sys, int fd,
                                              std::span<const OutDatagram> datagrams) {
  // An empty or oversized batch is a fatal error, not an errno, so callers must split it first.
  if (datagrams.empty() || datagrams.size() > kMaxMessagesPerCall)
    fatal("a datagram batch holds 1 to 64 datagrams");
  const int64_t now = sys.now_seconds();
  if (batch_send_fallback_active(now)) return send_one_by_one(sys, fd, datagrams, 0);

  std::array<iovec, kMaxMessagesPerCall> iovs;
  std::array<mmsghdr, kMaxMessagesPerCall> msgs{};
  for (size_t i = 0; i < datagrams.size(); ++i) {
    msgs[i].msg_hdr = make_msghdr(datagrams[i], &iovs[i]);
    msgs[i].msg_len = 0;
  }
  const int r = sys.sendmmsg(fd, msgs.data(), static_cast<unsigned>(datagrams.size()));
  // A short count from sendmmsg is returned as it is; the datagrams not sent are neither retried
  // nor reported as an error.
  if (r >= 0) return static_cast<size_t>(r);
  const int e = -r;
  if (e == ENOSYS) {
    set_batch_io_fallback(now);
    return send_one_by_one(sys, fd, datagrams, 0);
  }
  if (e == EPERM) {
    // A filter may refuse sendmmsg alone; the fallback is only taken when sendmsg works.
    iovec iov;
    msghdr m = make_msghdr(datagrams[0], &iov);
    // The probe really sends the first datagram, so after a success the rest resumes at index 1;
    // if the probe fails, the latch stays unset and the probe's errno is returned.
    const ssize_t one = sys.sendmsg(fd, &m);
    if (one < 0) return tl::make_unexpected(static_cast<int>(-one));
    set_batch_io_fallback(now);
    if (datagrams.size() == 1) return size_t{1};
    return send_one_by_one(sys, fd, datagrams, 1);
  }
  // Any other errno is returned without fallback.
  return tl::make_unexpected(e);
}

tl::expected<void, int> send_gso_batch(DeviceIo& sys, int fd, const SocketAddr* destination,
                                       const TxBatch& batch, bool gso_switch) {
  auto& pc = process_counters();
  const size_t n = batch.count();
  if (n == 0) return {};
  std::array<size_t, kTxMaxEntries> sizes{};
  if (n > sizes.size()) fatal("a transmit batch holds more entries than its capacity");
  std::array<OutDatagram, kTxMaxEntries> all{};
  for (size_t i = 0; i < n; ++i) {
    sizes[i] = batch.datagram(i).size();
    all[i] = {destination, batch.datagram(i)};
  }
  // Segmentation only for a batch the kernel can take as one run: every datagram of the first
  // one's size, the last at most that. Any other batch goes out whole through sendmmsg.
  const bool gso = gso_switch && !pc.gso_disabled.load(std::memory_order_acquire) &&
                   uniform_for_segmentation(std::span<const size_t>(sizes.data(), n));
  // Checked once for the plan; the check inside the loop catches another worker turning
  // segmentation off during the walk.
  const auto plan = plan_tx_sends(std::span<const size_t>(sizes.data(), n), gso);

  std::optional<int> first_error;
  auto send_plain = [&](size_t first, size_t count) {
    auto r = send_datagram_batch(sys, fd, std::span<const OutDatagram>(all.data() + first, count));
    // A failed call counts the whole chunk as dropped; a short send counts the rest, for example
    // 10 asked and 7 sent adds 3.
    const size_t sent = r ? *r : 0;
    if (sent < count) pc.tx_send_dropped.fetch_add(count - sent, std::memory_order_relaxed);
    // Later errors are still counted as drops, but only the first errno is returned.
    if (!r && !first_error) first_error = r.error();
  };

  size_t resume_at = n;  // where the plain rest starts after a stopped walk
  bool stopped = false;
  for (const TxSend& s : plan) {
    if (s.segment_size == 0) {
      send_plain(s.first, s.count);
      continue;
    }
    // Turned off since planning: this chunk and all after it go through the plain path.
    if (pc.gso_disabled.load(std::memory_order_acquire)) {
      stopped = true;
      resume_at = s.first;
      break;
    }
    std::array<iovec, kGsoMaxSegments> iov;
    for (size_t i = 0; i < s.count; ++i) {
      auto d = batch.datagram(s.first + i);
      iov[i].iov_base = const_cast<uint8_t*>(d.data());
      iov[i].iov_len = d.size();
    }
    alignas(cmsghdr) std::array<uint8_t, kUdpSegmentCmsgSpace> control{};
    msghdr m{};
    if (destination != nullptr) {
      m.msg_name = const_cast<sockaddr*>(destination->raw());
      m.msg_namelen = destination->length();
    }
    m.msg_iov = iov.data();
    m.msg_iovlen = s.count;
    m.msg_control = control.data();
    m.msg_controllen = build_udp_segment_cmsg(control, s.segment_size);
    const ssize_t r = sys.sendmsg(fd, &m);
    if (r >= 0) continue;
    // Only these errnos turn segmentation off, and the exchange lets only the first thread count
    // it. Any other errno stops the walk but leaves segmentation on.
    if (gso_disabling_errno(static_cast<int>(-r)) &&
        !pc.gso_disabled.exchange(true, std::memory_order_acq_rel))
      pc.tx_gso_disabled.fetch_add(1, std::memory_order_relaxed);
    stopped = true;
    resume_at = s.first;
    break;
  }
  if (stopped) {
    // Counts only stops after which segmentation is still on, such as an errno that does not turn
    // it off.
    if (!pc.gso_disabled.load(std::memory_order_acquire))
      pc.tx_gso_fallback.fetch_add(1, std::memory_order_relaxed);
    // Runs of at most 64: for n 100 resumed at 30, the sends cover 30 to 93 and then 94 to 99.
    for (size_t i = resume_at; i < n; i += kMaxMessagesPerCall)
      send_plain(i, std::min(kMaxMessagesPerCall, n - i));
  }
  if (first_error) return tl::make_unexpected(*first_error);
  return {};
}

}  // namespace zq::device
