/*
 * Fills the slots of a worker's receive arena from one UDP socket. It prefers one recvmmsg per
 * call and drops to single recvmsg calls while a process-wide latch is set. init_receive_arena
 * carves the buffer into fixed slots once. receive_batch resets the first n slots, points each
 * message header at its slot, address space and control space, and makes the call. For every
 * datagram received it then records the length, source, GRO segment size and whether it is
 * oversized. System calls report errors as negative errno values, and EAGAIN means nothing waits,
 * returned as 0.
 */
#include "device/datapath/receive_calls.h"

#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "base/fatal.h"
#include "device/io/batch_io_latch.h"
#include "device/io/tun_offload.h"

namespace zq::device {

namespace {

// Address space per message: 128 bytes, the size of sockaddr_storage on Linux.
constexpr size_t kAddrSpace = 128;
// Control space per message, which gro_size_from_cmsg reads after the call.
constexpr size_t kCtrlSpace = 32;

// The process-wide switch to one recvmsg per call.
std::atomic<bool> g_recv_fallback{false};

BatchIoLatch& recv_latch() {
  // Function-local static, built on first use and shared by every worker; its state lives in
  // g_recv_fallback.
  static BatchIoLatch latch(g_recv_fallback);
  return latch;
}

void set_recv_fallback(int64_t now) { recv_latch().set(now); }

bool recv_fallback_active(int64_t now) { return recv_latch().active(now); }

}  // namespace

void init_receive_arena(ReceiveArena& arena, std::span<uint8_t> buffer) {
  // For slot size S the buffer needs (kRxSlots - 1)*S + 1 bytes, so only the last slot may be
  // shorter than S. With 16 slots of 64 KiB, a 1 MiB buffer gives 16 full slots.
  if (buffer.size() < (kRxSlots - 1) * kRxSlotSize + 1) {
    fatal("arena holds every slot");
  }
  for (size_t i = 0; i < kRxSlots; ++i) {
    const size_t off = i * kRxSlotSize;
    const size_t len = std::min(kRxSlotSize, buffer.size() - off);
    arena.slots[i] = ReceiveSlot{buffer.subspan(off, len), std::nullopt, 0, std::nullopt, false};
  }
}

tl::expected<size_t, int> receive_batch(int fd, ReceiveArena& arena, size_t n, DeviceIo& sys) {
  if (n == 0) return 0;
  // Larger requests are clamped rather than refused.
  if (n > kRxSlots) n = kRxSlots;
  std::array<mmsghdr, kRxSlots> msgs{};
  std::array<iovec, kRxSlots> iov{};
  alignas(sockaddr_storage) std::array<std::array<uint8_t, kAddrSpace>, kRxSlots> addrs{};
  alignas(cmsghdr) std::array<std::array<uint8_t, kCtrlSpace>, kRxSlots> ctrl{};
  for (size_t i = 0; i < n; ++i) {
    ReceiveSlot& s = arena.slots[i];
    // Every slot offered to the call is reset, so a slot the call leaves unused carries nothing
    // from an earlier batch.
    s.length = 0;
    s.source.reset();
    s.gro_size.reset();
    s.oversized = false;
    iov[i] = {s.region.data(), s.region.size()};
    msghdr& h = msgs[i].msg_hdr;
    h.msg_name = addrs[i].data();
    // The kernel overwrites msg_namelen and msg_controllen, so both are set again before every
    // call.
    h.msg_namelen = kAddrSpace;
    h.msg_iov = &iov[i];
    h.msg_iovlen = 1;
    h.msg_control = ctrl[i].data();
    h.msg_controllen = kCtrlSpace;
    h.msg_flags = 0;
    msgs[i].msg_len = 0;
  }

  size_t got = 0;
  auto one = [&]() -> tl::expected<size_t, int> {
    // Only the first header is used, so this path yields 0 or 1 datagrams.
    ssize_t r = sys.recvmsg(fd, &msgs[0].msg_hdr);
    if (r == -EAGAIN || r == -EWOULDBLOCK) return 0;
    if (r < 0) return tl::unexpected(static_cast<int>(-r));
    msgs[0].msg_len = static_cast<unsigned>(r);
    return 1;
  };
  const int64_t now = sys.now_seconds();
  if (recv_fallback_active(now)) {
    auto r = one();
    if (!r) return r;
    got = *r;
  } else {
    int r = sys.recvmmsg(fd, msgs.data(), static_cast<unsigned>(n));
    if (r == -EPERM) {
      // The fallback is set only when recvmsg itself works.
      ssize_t probe = sys.recvmsg(fd, &msgs[0].msg_hdr);
      if (probe < 0 && probe != -EAGAIN && probe != -EWOULDBLOCK)
        return tl::unexpected(static_cast<int>(-probe));
      set_recv_fallback(now);
      // The probe's datagram, if any, is kept as slot 0 rather than lost.
      if (probe >= 0) msgs[0].msg_len = static_cast<unsigned>(probe);
      got = probe < 0 ? 0 : 1;
    } else if (r == -ENOSYS) {
      set_recv_fallback(now);
      auto o = one();
      if (!o) return o;
      got = *o;
    } else if (r == -EAGAIN || r == -EWOULDBLOCK) {
      return 0;
    } else if (r < 0) {
      return tl::unexpected(-r);
    } else {
      got = static_cast<size_t>(r);
    }
  }

  for (size_t i = 0; i < got; ++i) {
    ReceiveSlot& s = arena.slots[i];
    const msghdr& h = msgs[i].msg_hdr;
    // Capped at the slot size, so data() never reaches past the region.
    s.length = std::min<size_t>(msgs[i].msg_len, s.region.size());
    const bool truncated = (h.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
    s.gro_size = gro_size_from_cmsg(h);
    s.source = SocketAddr::from_sockaddr(static_cast<const sockaddr*>(h.msg_name), h.msg_namelen);
    // A truncated payload or control message is passed on to datagram_oversized, together with the
    // length and GRO size.
    s.oversized = datagram_oversized(s.length, s.gro_size, truncated);
  }
  return got;
}

}  // namespace zq::device
