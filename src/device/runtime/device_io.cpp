/*
 * Puts the device's system calls, clock reads and random draws behind virtual methods whose base
 * versions call the kernel. Each base call adds one to a process-wide tally, and the I/O calls go
 * through a retry helper. kernel_io supplies one shared instance that reads the real monotonic
 * clock.
 */
#include "device/runtime/device_io.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/random.h"

namespace zq::device {

namespace {

std::atomic<uint64_t> g_kernel_calls{0};

void count_kernel_call() { g_kernel_calls.fetch_add(1, std::memory_order_relaxed); }

// Counts one kernel call per invocation, however many EINTR retries follow. A failure becomes
// -errno in the call's own return type, so a read refused with EAGAIN returns -EAGAIN.
template <typename F>
auto retried(F call) {
  count_kernel_call();
  decltype(call()) r;
  do r = call();
  while (r < 0 && errno == EINTR);
  return r < 0 ? static_cast<decltype(r)>(-errno) : r;
}

}  // namespace

int DeviceIo::recvmmsg(int fd, mmsghdr* msgs, unsigned n) {
  return retried([&] { return ::recvmmsg(fd, msgs, n, 0, nullptr); });
}

ssize_t DeviceIo::recvmsg(int fd, msghdr* msg) {
  return retried([&] { return ::recvmsg(fd, msg, 0); });
}

int DeviceIo::sendmmsg(int fd, mmsghdr* msgs, unsigned count) {
  return retried([&] { return ::sendmmsg(fd, msgs, count, 0); });
}

ssize_t DeviceIo::sendmsg(int fd, const msghdr* msg) {
  return retried([&] { return ::sendmsg(fd, msg, 0); });
}

bool DeviceIo::udp_readable(int fd) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  const int r = retried([&] { return ::poll(&p, 1, 0); });
  // A poll error is negative and so reads as not readable, and the zero timeout never blocks.
  return r > 0 && (p.revents & POLLIN) != 0;
}

ssize_t DeviceIo::tun_read(int fd, std::span<uint8_t> buffer) {
  return retried([&] { return ::read(fd, buffer.data(), buffer.size()); });
}

ssize_t DeviceIo::tun_writev(int fd, const iovec* iov, int count) {
  return retried([&] { return ::writev(fd, iov, count); });
}

BootTime DeviceIo::now() {
  count_kernel_call();
  return BootTime::now();
}

// Truncating division, so 2,500,000,000 ns gives 2.
int64_t DeviceIo::now_seconds() { return now().ns / 1'000'000'000; }

MonoTime DeviceIo::mono_now() { return MonoTime{now().ns}; }

WallTime DeviceIo::wall_now() {
  count_kernel_call();
  return WallTime::now();
}

uint32_t DeviceIo::random_u32() {
  count_kernel_call();
  return zq::random_u32();
}

namespace {

// Overrides only mono_now, reading the monotonic clock itself instead of the base default that
// follows the boot clock.
class KernelIo final : public DeviceIo {
 public:
  MonoTime mono_now() override {
    count_kernel_call();
    return MonoTime::now();
  }
};

}  // namespace

DeviceIo& kernel_io() {
  static KernelIo io;
  return io;
}

uint64_t kernel_io_calls() { return g_kernel_calls.load(std::memory_order_relaxed); }

}  // namespace zq::device
