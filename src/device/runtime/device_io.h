// Every system call the device's handlers make on the data path, the clocks they read and the
// random values they draw, behind one interface that each worker context carries: UDP receives
// and sends, TUN reads and writes, the boot, monotonic and wall clocks, and the dial's random
// source. The base class makes the kernel's calls, so a stand-in overrides only what it needs; a
// stand-in that overrides all of them drives a whole device with no socket, no TUN and a clock of
// its own (tests/support/sim_link.h). No handler takes a default for it: every caller passes the
// worker's, so a call site that forgot it does not compile.
//
// Results follow one rule: >= 0 on success, -errno on failure. EINTR is retried here.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <span>

#include "base/clock.h"

namespace zq::device {

class DeviceIo {
 public:
  virtual ~DeviceIo() = default;

  // ---- UDP (the sockets are non-blocking: nothing waiting is -EAGAIN) ----
  virtual int recvmmsg(int fd, mmsghdr* msgs, unsigned n);
  virtual ssize_t recvmsg(int fd, msghdr* msg);
  virtual int sendmmsg(int fd, mmsghdr* msgs, unsigned count);
  virtual ssize_t sendmsg(int fd, const msghdr* msg);
  // Whether a datagram waits on the socket now. An answer it cannot give is false: the receive
  // path then finishes its work at once rather than leave it for a wake that may not come.
  virtual bool udp_readable(int fd);

  // ---- TUN (one frame per read; a write is one frame gathered from `iov`) ----
  virtual ssize_t tun_read(int fd, std::span<uint8_t> buffer);
  virtual ssize_t tun_writev(int fd, const iovec* iov, int count);

  // ---- Clock ----
  virtual BootTime now();
  // Whole seconds of the same clock (the batch fallbacks' 60 s).
  virtual int64_t now_seconds();
  // The monotonic clock, which stops while the host sleeps: rotation compares its advance with
  // the boot clock's to notice a suspend. A stand-in that does not model a suspend keeps the
  // default, which follows now().
  virtual MonoTime mono_now();
  // The wall clock (the dial memory's days).
  virtual WallTime wall_now();

  // ---- Random (the dial's port choice; never for anything secret) ----
  virtual uint32_t random_u32();
};

// The kernel's calls and the real clocks.
DeviceIo& kernel_io();

// How many calls went to the kernel through a DeviceIo's own implementations since the process
// started: a test that runs a device on a stand-in checks that it made none.
uint64_t kernel_io_calls();

}  // namespace zq::device
