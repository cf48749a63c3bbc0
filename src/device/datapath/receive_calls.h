// The receive calls of the device's UDP sockets: datagrams come in batches of up to 16 with one
// system call, each into its slot of the worker's arena (UDP_GRO super-datagrams are split into
// their segments later, by the receive pipeline).
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <tl/expected.hpp>

#include "base/socket_address.h"
#include "device/datapath/rx_checks.h"
#include "device/runtime/device_io.h"

namespace zq::device {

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
tl::expected<size_t, int> receive_batch(int fd, ReceiveArena& arena, size_t n, DeviceIo& io);

}  // namespace zq::device
