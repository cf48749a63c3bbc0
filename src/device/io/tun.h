// TUN queues: opening a queue of a TUN interface (or adopting an inherited descriptor),
// deciding whether its frames carry the virtio-net header, non-blocking mode, the interface MTU
// and the registration of a queue's reader.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "base/unique_fd.h"
#include "device/runtime/device_error.h"
#include "device/runtime/event_poll.h"

namespace zq::device {

// One opened queue; the last reference closes the descriptor.
struct TunQueue {
  std::string name;
  UniqueFd fd;
  bool vnet_hdr = false;

  TunQueue(std::string n, int f, bool v) : name(std::move(n)), fd(f), vnet_hdr(v) {}
};

// A name that reads as a decimal number names an inherited descriptor: not empty, not a lone
// sign, an optional "+" or "-" and digits whose value fits a signed 32-bit integer.
std::optional<int> descriptor_name(std::string_view name);

// The system calls open_tun_queue makes; tests replace them.
struct TunOps {
  int (*open_dev)() = nullptr;                                       // /dev/net/tun, or -errno
  int (*ioctl_req)(int fd, unsigned long req, void* arg) = nullptr;  // 0, or -errno
  void (*close_fd)(int fd) = nullptr;
  const char* (*getenv_fn)(const char*) = nullptr;
};
TunOps system_tun_ops();

// Opens one more queue of the interface. `header`: whether to ask for the virtio-net header;
// unset, "ZQ_TUN_OFFLOAD" decides (on unless exactly "0"). A worker's queue passes the main
// queue's setting, because the header flag holds for the whole interface and a queue attached
// with another setting would change it under the main queue. When the kernel refuses the
// offloads the queue is opened again without the header (an attached descriptor cannot be
// attached a second time); a worker that asked for the header then gets the error instead.
tl::expected<std::shared_ptr<TunQueue>, DeviceError> open_tun_queue(
    const std::string& name, std::optional<bool> header = std::nullopt,
    const TunOps& ops = system_tun_ops());

// The TUN queue of a worker that has its own event queue: the main queue itself when the
// device runs on an inherited descriptor, else one more queue of the interface with the main
// queue's header setting, non-blocking. Null (logged) when it cannot be opened: the worker then
// carries UDP only.
std::shared_ptr<TunQueue> open_worker_tun_queue(const std::shared_ptr<TunQueue>& main,
                                                unsigned worker,
                                                const TunOps& ops = system_tun_ops());

// O_NONBLOCK on the queue's descriptor; a failure closes the queue and is FCntl.
tl::expected<void, DeviceError> set_nonblocking(std::shared_ptr<TunQueue>& queue);

// SIOCGIFMTU; a descriptor name yields 1500 without asking.
tl::expected<uint32_t, DeviceError> tun_mtu(const std::string& name);

// The largest frame this build reads in one go: 65,535 with the header, 9,216 without.
struct MtuClamp {
  uint64_t mtu = 0;
  bool clamped = false;
};
MtuClamp clamp_tun_mtu(uint64_t read_mtu, bool vnet_hdr);

using TunReadHandler = std::function<LoopAction(WorkerContext&, TunQueue&)>;
// Level-triggered for a queue one worker reads alone; otherwise one-shot and re-armed, so that
// one wake goes to one of the workers sharing the queue.
struct ReaderTrigger {
  bool level = false;
};
// Registers the queue's reader (which keeps a reference to the queue).
tl::expected<int, DeviceError> register_iface_reader(EventPoll& poll,
                                                     std::shared_ptr<TunQueue> queue,
                                                     TunReadHandler read, ReaderTrigger trigger);

}  // namespace zq::device
