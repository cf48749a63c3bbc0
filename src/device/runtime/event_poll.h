// One epoll event queue of the device and what is registered on it: handlers (level-triggered
// or one-shot and re-armed after each event), notifiers (eventfd levels behind yield and exit),
// timers (timerfd on the boot clock) and signal events (signalfd).
//
// Each wait returns one event; the worker that took it runs the handler, then drains and re-arms
// the registration as its kind says. A registration stays alive while a worker runs its handler,
// even if another thread replaces or clears it meanwhile.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <tl/expected.hpp>
#include <vector>

#include "base/unique_fd.h"
#include "device/runtime/device_error.h"
#include "device/runtime/spin_lock.h"

namespace zq::device {

struct WorkerContext;

// A handler's answer: keep going, give up the read side for a waiting writer, or end the worker.
enum class LoopAction : uint8_t { Continue = 0, Yield = 1, Exit = 2 };

// Called with the worker's context (which names the device and holds the scratch buffers). The
// worker holds the device's read side while it runs.
using EventHandler = std::function<LoopAction(WorkerContext&)>;

enum class RegistrationKind : uint8_t {
  Level,         // EPOLLIN
  OneShot,       // EPOLLIN | EPOLLONESHOT, re-armed after the handler
  Notifier,      // EPOLLIN (eventfd level), re-armed
  Timer,         // EPOLLIN | EPOLLONESHOT, drained and re-armed
  Signal,        // EPOLLIN | EPOLLONESHOT, drained and re-armed
  CryptoNotify,  // EPOLLIN | EPOLLEXCLUSIVE: one write wakes one waiter; never re-armed
};

struct EventRegistration {
  EventHandler handler;
  uint32_t events = 0;
  int fd = -1;
  bool notifier = false;
  bool drain = false;
  bool rearm = false;
  // Descriptor this registration owns and closes when it is dropped (none when it only watches
  // another owner's). Notifiers, timers and signal events own theirs.
  UniqueFd owned_fd;
  uint32_t generation = 0;

  EventRegistration() = default;
  EventRegistration(const EventRegistration&) = delete;
  EventRegistration& operator=(const EventRegistration&) = delete;
};

// A notifier is identified by its eventfd descriptor.
struct Notifier {
  int fd = -1;
};

// One event as a worker received it.
struct PolledEvent {
  std::shared_ptr<EventRegistration> registration;  // null: stale event, nothing to do
  uint32_t events = 0;
  int fd = -1;
};

class EventPoll {
 public:
  // epoll instance with a size hint of 1.
  static tl::expected<std::shared_ptr<EventPoll>, DeviceError> create();
  ~EventPoll();
  EventPoll(const EventPoll&) = delete;
  EventPoll& operator=(const EventPoll&) = delete;

  int epoll_fd() const { return epoll_fd_.get(); }

  // Replaces any registration at fd (removing it from epoll first), stores the new one and adds
  // it to epoll. A kernel refusal is EventQueue and leaves no registration at fd.
  tl::expected<int, DeviceError> register_handler(std::unique_ptr<EventRegistration> reg);
  tl::expected<int, DeviceError> register_level(int fd, EventHandler handler);
  tl::expected<int, DeviceError> register_oneshot(int fd, EventHandler handler);
  // The registration owns fd from now on (closed with it, also when registration fails).
  tl::expected<int, DeviceError> register_owned(int fd, RegistrationKind kind,
                                                EventHandler handler);
  // Wakes one waiting worker per write. Kernels without EPOLLEXCLUSIVE get a level registration.
  tl::expected<int, DeviceError> register_crypto_notification(int fd, EventHandler handler);

  tl::expected<Notifier, DeviceError> new_notifier(EventHandler handler);
  // timerfd on CLOCK_BOOTTIME (CLOCK_MONOTONIC where that fails), first expiry and interval both
  // `period`.
  tl::expected<int, DeviceError> new_timer(EventHandler handler, std::chrono::nanoseconds period);
  // Blocks the signal in the calling thread (threads started later inherit that) and registers a
  // signalfd for it.
  tl::expected<int, DeviceError> register_signal(int signo, EventHandler handler);

  // Notifications are levels: trigger makes the eventfd readable until reset.
  void trigger_notification(Notifier n);
  void reset_notification(Notifier n);

  // Removes the registration at fd from epoll and drops its handler; fd itself is not closed
  // (unless the registration owns it).
  void clear_event(int fd);
  // The same for a descriptor that may never have been registered here: nothing then.
  void clear_if_registered(int fd);

  // Waits for exactly one event. An error is the OS error number; an event count other than
  // one is reported as EPROTO.
  tl::expected<PolledEvent, int> wait_one(int timeout_ms = -1);
  // After the handler: drain and re-arm as the registration says (re-arm only while it is still
  // the registration at its descriptor).
  void finish_event(const PolledEvent& ev);

  // Test view: whether a registration is stored at fd.
  bool has_registration(int fd) const;

 private:
  explicit EventPoll(int epfd) : epoll_fd_(epfd) {}
  std::shared_ptr<EventRegistration> take_locked(int fd);
  std::shared_ptr<EventRegistration> find(int fd) const;
  void notifier_registration_or_die(int fd) const;

  UniqueFd epoll_fd_;
  mutable SpinLock lock_;
  std::vector<std::shared_ptr<EventRegistration>> table_;
  uint32_t next_generation_ = 1;
};

}  // namespace zq::device
