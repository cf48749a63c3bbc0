/*
 * Opens and sets up TUN queues through TunOps, whose function pointers tests can replace. A
 * numeric name adopts an inherited descriptor as it is. Otherwise a fresh /dev/net/tun descriptor
 * is attached with the multi-queue flags: first with the virtio-net header and offloads when
 * wanted, then, on failure, with plain flags on a new descriptor. Worker queues reuse the main
 * queue's header setting and become non-blocking. The MTU comes from SIOCGIFMTU and is capped by
 * header mode, and each reader is registered level-triggered or one-shot.
 */
#include "device/io/tun.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/unique_fd.h"
#include "device/log_targets.h"
#include "device/runtime/env_switch.h"

namespace zq::device {

namespace {

constexpr uint16_t kFlagsPlain = IFF_TUN | IFF_NO_PI | IFF_MULTI_QUEUE;  // 0x1101
constexpr uint16_t kFlagsHeader = kFlagsPlain | IFF_VNET_HDR;            // 0x5101
constexpr unsigned kOffloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;     // 7

// A failure returns -errno, so callers can tell it apart from a descriptor.
int sys_open_dev() {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  return fd < 0 ? -errno : fd;
}
int sys_ioctl(int fd, unsigned long req, void* arg) {
  return ::ioctl(fd, req, arg) < 0 ? -errno : 0;
}
const char* sys_getenv(const char* name) { return std::getenv(name); }

int attach(const TunOps& ops, int fd, const std::string& name, uint16_t flags) {
  ifreq req{};
  // The name is copied without a terminator; the zeroed request and the caller's check that the
  // name is shorter than IFNAMSIZ leave a zero byte after it.
  std::memcpy(req.ifr_name, name.data(), name.size());
  req.ifr_flags = static_cast<short>(flags);
  return ops.ioctl_req(fd, TUNSETIFF, &req);
}

}  // namespace

TunOps system_tun_ops() { return TunOps{sys_open_dev, sys_ioctl, close_fd, sys_getenv}; }

std::optional<int> descriptor_name(std::string_view name) {
  if (name.empty() || name == "+" || name == "-") return std::nullopt;
  std::string_view digits = name;
  bool negative = false;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  if (negative) v = -v;
  // Examples: "-2147483648" gives INT32_MIN, "007" gives 7, and "2147483648" is rejected; digits
  // beyond int64 fail in from_chars.
  if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return static_cast<int>(v);
}

tl::expected<std::shared_ptr<TunQueue>, DeviceError> open_tun_queue(const std::string& name,
                                                                    std::optional<bool> header,
                                                                    const TunOps& ops) {
  using K = DeviceError::Kind;
  if (auto fd = descriptor_name(name)) {
    ifreq req{};
    // For an inherited descriptor the header is whatever TUNGETIFF reports; if that ioctl fails,
    // the queue is taken to have no header, and this is not an error.
    bool vnet = ops.ioctl_req(*fd, TUNGETIFF, &req) == 0 && (req.ifr_flags & IFF_VNET_HDR) != 0;
    // The queue takes the descriptor into its UniqueFd, so even an inherited descriptor is closed
    // when the last reference goes.
    return std::make_shared<TunQueue>(name, *fd, vnet);
  }
  // A leading "-" would read as an option wherever the name is later handed to `ip` or a hook.
  if (name.empty() || name.size() >= IFNAMSIZ || name.front() == '-')
    return tl::unexpected(DeviceError::plain(K::InvalidTunnelName));
  int fd = ops.open_dev();
  if (fd < 0) return tl::unexpected(DeviceError::os(K::Socket, -fd));
  const bool forced = header.has_value();
  // A header value from the caller overrides the environment switch.
  const bool want_header = forced ? *header : switch_value_on(ops.getenv_fn("ZQ_TUN_OFFLOAD"));
  if (want_header) {
    int rc = attach(ops, fd, name, kFlagsHeader);
    if (rc == 0) {
      unsigned long offloads = kOffloads;
      rc = ops.ioctl_req(fd, TUNSETOFFLOAD, reinterpret_cast<void*>(offloads));
      if (rc == 0) return std::make_shared<TunQueue>(name, fd, true);
    }
    // When the caller set the header explicitly, the ioctl's error is returned instead of falling
    // back to plain flags.
    if (forced) {
      ops.close_fd(fd);
      return tl::unexpected(DeviceError::os(K::IOCtl, -rc));
    }
    // Start over on a fresh descriptor: this one may already be attached.
    ops.close_fd(fd);
    fd = ops.open_dev();
    if (fd < 0) return tl::unexpected(DeviceError::os(K::Socket, -fd));
  }
  int rc = attach(ops, fd, name, kFlagsPlain);
  if (rc != 0) {
    ops.close_fd(fd);
    return tl::unexpected(DeviceError::os(K::IOCtl, -rc));
  }
  return std::make_shared<TunQueue>(name, fd, false);
}

std::shared_ptr<TunQueue> open_worker_tun_queue(const std::shared_ptr<TunQueue>& main,
                                                unsigned worker, const TunOps& ops) {
  // On an inherited descriptor every worker shares the main queue itself.
  if (descriptor_name(main->name)) return main;
  auto q = open_tun_queue(main->name, main->vnet_hdr, ops);
  if (q) {
    auto nb = set_nonblocking(*q);
    if (nb) return *q;
    // set_nonblocking has already released the queue; its error takes the queue's place, so both
    // kinds of failure reach the same warning and null result.
    q = tl::unexpected(nb.error());
  }
  ZQ_LOG(Warn, kNoiseLog, "worker could not open its own TUN queue; it will carry UDP only",
         {"worker", worker}, {"error", q.error().debug()});
  return nullptr;
}

tl::expected<void, DeviceError> set_nonblocking(std::shared_ptr<TunQueue>& queue) {
  int fd = queue->fd.get();
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    int err = errno;
    queue.reset();
    return tl::unexpected(DeviceError::os(DeviceError::Kind::FCntl, err));
  }
  return {};
}

tl::expected<uint32_t, DeviceError> tun_mtu(const std::string& name) {
  using K = DeviceError::Kind;
  // A descriptor name gets 1500 without any system call.
  if (descriptor_name(name)) return 1500u;
  if (name.size() >= IFNAMSIZ) return tl::unexpected(DeviceError::plain(K::InvalidTunnelName));
  // The socket exists only to carry the ioctl and is closed by UniqueFd on return.
  const UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return tl::unexpected(DeviceError::os(K::Socket, errno));
  ifreq req{};
  std::memcpy(req.ifr_name, name.data(), name.size());
  if (::ioctl(s.get(), SIOCGIFMTU, &req) < 0)
    return tl::unexpected(DeviceError::os(K::IOCtl, errno));
  return static_cast<uint32_t>(req.ifr_mtu);
}

MtuClamp clamp_tun_mtu(uint64_t read_mtu, bool vnet_hdr) {
  const uint64_t limit = vnet_hdr ? 65'535 : 9'216;
  // Examples: 9000 without the header is kept; 16000 without it becomes 9216 and is marked
  // clamped; 16000 with the header is kept.
  if (read_mtu > limit) return {limit, true};
  return {read_mtu, false};
}

tl::expected<int, DeviceError> register_iface_reader(EventPoll& poll,
                                                     std::shared_ptr<TunQueue> queue,
                                                     TunReadHandler read, ReaderTrigger trigger) {
  ZQ_LOG(Info, kNoiseLog, "Routine: TUN reader - started", {"iface", queue->name});
  const int fd = queue->fd.get();
  // The handler owns a reference to the queue, which keeps the descriptor open for as long as the
  // handler exists.
  EventHandler h = [q = std::move(queue), r = std::move(read)](WorkerContext& ctx) {
    return r(ctx, *q);
  };
  return trigger.level ? poll.register_level(fd, std::move(h))
                       : poll.register_oneshot(fd, std::move(h));
}

}  // namespace zq::device
