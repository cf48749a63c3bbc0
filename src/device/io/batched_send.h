// The send system calls of the data path and their fallbacks. Batches go out with sendmmsg;
// when the kernel has no sendmmsg (ENOSYS) or a filter refuses it (EPERM while sendmsg works),
// the whole process sends one datagram at a time for 60 s and then tries sendmmsg again. Runs
// of equal-sized datagrams go out as UDP_SEGMENT sends; when the kernel or the device cannot
// segment (EIO, ENOPROTOOPT, EOPNOTSUPP) segmentation stays off until a socket is bound again,
// and the datagrams of the failed chunk and after it go out through sendmmsg instead.
//
// The kernel calls go through the worker's DeviceIo, so that tests can make them fail with any
// errno. The flags are the process-wide ones of process_counters() (cleared
// by every socket bind); the instant of the one-by-one fallback is kept here.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <tl/expected.hpp>

#include "base/socket_address.h"
#include "device/io/batch_io_latch.h"
#include "device/io/tx_batch.h"
#include "device/runtime/device_io.h"

namespace zq::device {

// One datagram of a send: its bytes and its destination (none on a connected socket).
struct OutDatagram {
  const SocketAddr* destination = nullptr;
  std::span<const uint8_t> bytes;
};

// A socket and the destination to give each datagram (none: a connected socket).
struct SendTarget {
  int fd = -1;
  std::optional<SocketAddr> destination;
};

inline constexpr int64_t kBatchFallbackSeconds = BatchIoLatch::kHoldSeconds;
inline constexpr size_t kMaxMessagesPerCall = 64;

// Sends `datagrams` (1 to 64) in order: sendmmsg, or one sendmsg each while the fallback holds.
// Returns how many were sent (possibly fewer than asked), or the errno of a failure before the
// first one left.
tl::expected<size_t, int> send_datagram_batch(DeviceIo& sys, int fd,
                                              std::span<const OutDatagram> datagrams);

// Whether a batch of these datagram sizes may go out as segmented sends: at least two, the first
// of 1 to 65,535 bytes, every other one of that size except the last, which is at most that.
bool uniform_for_segmentation(std::span<const size_t> sizes);

// Sends a peer's batch to one destination (none: connected socket): when segmentation is
// allowed (`gso_switch`, the "ZQ_GSO" switch, not disabled) and the batch is uniform as above,
// in segmented chunks per plan_tx_sends; any other batch, and everything after a failed
// segmented send, through send_datagram_batch. Datagrams that could not be sent are counted in
// "tx_send_dropped". Returns the first error, if any; the number sent is never reported.
tl::expected<void, int> send_gso_batch(DeviceIo& sys, int fd, const SocketAddr* destination,
                                       const TxBatch& batch, bool gso_switch);

// "ZQ_GSO", read once: segmentation offload unless the variable is exactly "0".
bool gso_switch_from_env();

// Whether the one-by-one fallback holds at `now` (clearing it once 60 s have passed). The
// receive side shares it: a kernel without recvmmsg has no sendmmsg either.
bool batch_send_fallback_active(int64_t now_seconds);
// Sets it; the first setter stores the instant and counts "batch_io_disabled".
void set_batch_io_fallback(int64_t now_seconds);

}  // namespace zq::device
