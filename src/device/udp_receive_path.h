// The read handler of every UDP socket the device listens on: datagrams are received in
// batches of up to 16 with one system call (UDP_GRO super-datagrams split into their
// segments), each segment's header is checked and unmasked, the identity's handshake gate
// runs, the datagram's peer is found (an initiation by its sender's static key, everything
// else by its receiver index) and the datagram goes to handle_received_datagram under that
// peer's lock. One wake takes at most 100 datagrams, dropped ones included.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <tl/expected.hpp>

#include "device/event_poll.h"
#include "device/rx_checks.h"
#include "device/socket_address.h"

namespace zq::device {

struct UdpReader;
struct WorkerContext;

// Receive calls behind an interface so that tests can make recvmmsg fail.
class RecvSys {
 public:
  virtual ~RecvSys() = default;
  // >= 0 on success, -errno on failure.
  virtual int recvmmsg(int fd, mmsghdr* msgs, unsigned n) = 0;
  virtual ssize_t recvmsg(int fd, msghdr* msg) = 0;
  virtual int64_t now_seconds() = 0;
};
RecvSys& kernel_recv_sys();

// 16 slots of 64 KiB carved from the worker's 1 MiB receive buffer.
struct ReceiveSlot {
  std::span<uint8_t> region;
  std::optional<SocketAddr> source;
  size_t length = 0;
  std::optional<uint16_t> gro_size;
  bool oversized = false;
  std::span<uint8_t> data() const { return region.first(length); }
};
struct ReceiveArena {
  std::array<ReceiveSlot, kRxSlots> slots;
};

// Lays out the slots; a buffer that cannot hold 16 slots ends the process.
void init_receive_arena(ReceiveArena& arena, std::span<uint8_t> buffer);

// Receives up to n (<= 16) datagrams: recvmmsg, or one recvmsg while the process-wide fallback
// holds (set when recvmmsg fails with ENOSYS, or with EPERM while recvmsg works; cleared after
// 60 s). Returns the number received (0 when none waits) or the errno.
tl::expected<size_t, int> receive_batch(int fd, ReceiveArena& arena, size_t n,
                                        RecvSys& sys = kernel_recv_sys());

// The listener handler: Continue always.
LoopAction handle_listener_readable(WorkerContext& ctx, UdpReader& reader);

}  // namespace zq::device
