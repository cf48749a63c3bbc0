/*
 * Keeps one epoll instance and a table, indexed by descriptor number, of shared registrations that
 * say how each descriptor is watched, drained and re-armed. Registration goes through
 * register_handler: it stores the entry under the spin lock, stamps it with a fresh generation and
 * adds it to epoll. wait_one packs nothing new; it splits the epoll data back into descriptor and
 * generation and hands out the registration only if it is still the current one. A worker runs the
 * handler and then must call finish_event, which drains timer and signal descriptors and re-arms
 * one-shot entries that were not replaced meanwhile.
 */
#include "device/runtime/event_poll.h"

#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/fatal.h"
#include "base/unique_fd.h"

namespace zq::device {

namespace {

// Packs the generation into the high 32 bits and the descriptor into the low 32, e.g. generation 3
// and fd 7 give 0x0000000300000007; wait_one splits them back.
uint64_t event_data(const EventRegistration& r) {
  return (static_cast<uint64_t>(r.generation) << 32) | static_cast<uint32_t>(r.fd);
}

struct KindShape {
  uint32_t events = 0;
  bool notifier = false;
  bool drain = false;
  bool rearm = false;
};

// Maps each kind to its epoll flags and post-handler duties; the trailing return covers a value
// outside the enum.
KindShape shape_of(RegistrationKind kind) {
  switch (kind) {
    case RegistrationKind::Level:
      return {.events = EPOLLIN};
    case RegistrationKind::OneShot:
      return {.events = EPOLLIN | EPOLLONESHOT, .rearm = true};
    case RegistrationKind::Notifier:
      return {.events = EPOLLIN, .notifier = true, .rearm = true};
    case RegistrationKind::Timer:
      return {.events = EPOLLIN | EPOLLONESHOT, .drain = true, .rearm = true};
    case RegistrationKind::Signal:
      return {.events = EPOLLIN | EPOLLONESHOT, .drain = true, .rearm = true};
    case RegistrationKind::CryptoNotify:
      return {.events = EPOLLIN | EPOLLEXCLUSIVE};
  }
  return {.events = EPOLLIN};
}

// Whether the registration closes the descriptor when it goes.
struct FdOwnership {
  bool owned = false;
};

// A default FdOwnership leaves owned_fd empty, so the registration only watches a descriptor
// someone else closes.
std::unique_ptr<EventRegistration> make_registration(int fd, RegistrationKind kind,
                                                     EventHandler handler, FdOwnership fd_is) {
  auto reg = std::make_unique<EventRegistration>();
  KindShape s = shape_of(kind);
  reg->handler = std::move(handler);
  reg->events = s.events;
  reg->fd = fd;
  reg->notifier = s.notifier;
  reg->drain = s.drain;
  reg->rearm = s.rearm;
  if (fd_is.owned) reg->owned_fd.reset(fd);
  return reg;
}

}  // namespace

tl::expected<std::shared_ptr<EventPoll>, DeviceError> EventPoll::create() {
  int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return tl::unexpected(DeviceError::os(DeviceError::Kind::EventQueue, errno));
  return std::shared_ptr<EventPoll>(new EventPoll(fd));
}

EventPoll::~EventPoll() {
  table_.clear();  // before the epoll descriptor closes
}

// Caller holds lock_. Moves the entry out, leaving the slot empty, and returns null for a
// descriptor outside the table.
std::shared_ptr<EventRegistration> EventPoll::take_locked(int fd) {
  if (fd < 0 || static_cast<size_t>(fd) >= table_.size()) return nullptr;
  return std::move(table_[static_cast<size_t>(fd)]);
}

// Returns a shared copy, so the registration outlives a concurrent clear for as long as the caller
// keeps it.
std::shared_ptr<EventRegistration> EventPoll::find(int fd) const {
  std::lock_guard g(lock_);
  if (fd < 0 || static_cast<size_t>(fd) >= table_.size()) return nullptr;
  return table_[static_cast<size_t>(fd)];
}

bool EventPoll::has_registration(int fd) const { return find(fd) != nullptr; }

tl::expected<int, DeviceError> EventPoll::register_handler(std::unique_ptr<EventRegistration> r) {
  const int fd = r->fd;
  // One-shot re-arming modifies the registration after each event, and the kernel refuses both
  // EPOLLONESHOT and any modification on an EPOLLEXCLUSIVE registration.
  if (fd < 0 || ((r->events & EPOLLEXCLUSIVE) && ((r->events & EPOLLONESHOT) || r->rearm)))
    return tl::unexpected(DeviceError::os(DeviceError::Kind::EventQueue, EINVAL));
  // From here the registration is shared, so a worker already holding the old entry keeps it
  // alive.
  std::shared_ptr<EventRegistration> reg(std::move(r));
  std::shared_ptr<EventRegistration> old;
  {
    std::lock_guard g(lock_);
    // The table grows to fd + 1 slots and never shrinks.
    if (static_cast<size_t>(fd) >= table_.size()) table_.resize(static_cast<size_t>(fd) + 1);
    old = take_locked(fd);
    // The old entry leaves epoll before the slot is refilled, so EPOLL_CTL_ADD below does not fail
    // with EEXIST.
    if (old) ::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_DEL, fd, nullptr);
    // Events still queued for the old entry carry its older generation, e.g. 4 against the new 5,
    // and wait_one returns them without a registration.
    reg->generation = next_generation_++;
    table_[static_cast<size_t>(fd)] = reg;
  }
  // A registration that owns this same descriptor cannot be replaced by one for it: dropping the
  // old one would close the descriptor the new one waits on.
  if (old && old->owned_fd.get() == fd) old->owned_fd.release();
  // Dropping the old entry outside the spin lock runs its handler's destructor and any descriptor
  // close without holding lock_.
  old.reset();

  epoll_event ev{};
  ev.events = reg->events;
  ev.data.u64 = event_data(*reg);
  if (::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    int err = errno;
    std::shared_ptr<EventRegistration> failed;
    {
      std::lock_guard g(lock_);
      // The slot is emptied only if it still holds this entry; another thread may have registered
      // the descriptor again meanwhile. `failed` is dropped on return, after the lock is released,
      // closing an owned descriptor then.
      if (table_[static_cast<size_t>(fd)] == reg) failed = take_locked(fd);
    }
    return tl::unexpected(DeviceError::os(DeviceError::Kind::EventQueue, err));
  }
  return fd;
}

tl::expected<int, DeviceError> EventPoll::register_level(int fd, EventHandler handler) {
  return register_handler(make_registration(fd, RegistrationKind::Level, std::move(handler), {}));
}

tl::expected<int, DeviceError> EventPoll::register_oneshot(int fd, EventHandler handler) {
  return register_handler(make_registration(fd, RegistrationKind::OneShot, std::move(handler), {}));
}

tl::expected<int, DeviceError> EventPoll::register_owned(int fd, RegistrationKind kind,
                                                         EventHandler handler) {
  return register_handler(make_registration(fd, kind, std::move(handler), {.owned = true}));
}

tl::expected<int, DeviceError> EventPoll::register_crypto_notification(int fd,
                                                                       EventHandler handler) {
  // The handler is copied here, not moved, so it is still there for the fallback registration.
  auto res = register_handler(make_registration(fd, RegistrationKind::CryptoNotify, handler, {}));
  // Success, and any error other than EINVAL, are returned as they are; only EINVAL leads to the
  // level fallback.
  if (res || res.error().os_error() != EINVAL) return res;
  // Kernels before 4.5 do not know EPOLLEXCLUSIVE: every waiter wakes then, which is only
  // wasteful.
  return register_handler(make_registration(fd, RegistrationKind::Level, std::move(handler), {}));
}

tl::expected<Notifier, DeviceError> EventPoll::new_notifier(EventHandler handler) {
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return tl::unexpected(DeviceError::os(DeviceError::Kind::EventQueue, errno));
  // If this fails, the registration that already owns fd is dropped and closes it.
  auto res = register_owned(fd, RegistrationKind::Notifier, std::move(handler));
  if (!res) return tl::unexpected(res.error());
  return Notifier{fd};
}

tl::expected<int, DeviceError> EventPoll::new_timer(EventHandler handler,
                                                    std::chrono::nanoseconds period) {
  // UniqueFd closes the timer on every error return until release hands it to the registration.
  UniqueFd fd(::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC));
  if (!fd) fd.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  if (!fd) return tl::unexpected(DeviceError::os(DeviceError::Kind::Timer, errno));
  // A zero it_value would disarm the timer, so a zero or negative period becomes 1 ns.
  if (period.count() <= 0) period = std::chrono::nanoseconds(1);
  itimerspec spec{};
  // Splits nanoseconds into seconds and remainder, e.g. 1'500'000'000 ns gives tv_sec 1 and
  // tv_nsec 500'000'000.
  spec.it_value.tv_sec = static_cast<time_t>(period.count() / 1'000'000'000);
  spec.it_value.tv_nsec = static_cast<long>(period.count() % 1'000'000'000);
  spec.it_interval = spec.it_value;
  if (::timerfd_settime(fd.get(), 0, &spec, nullptr) != 0)
    return tl::unexpected(DeviceError::os(DeviceError::Kind::Timer, errno));
  return register_owned(fd.release(), RegistrationKind::Timer, std::move(handler));
}

tl::expected<int, DeviceError> EventPoll::register_signal(int signo, EventHandler handler) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signo);
  // The signal must be blocked, or its default disposition acts before the signalfd can be read;
  // pthread_sigmask returns the error number instead of setting errno.
  int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (rc != 0) return tl::unexpected(DeviceError::os(DeviceError::Kind::EventQueue, rc));
  int fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) return tl::unexpected(DeviceError::os(DeviceError::Kind::EventQueue, errno));
  return register_owned(fd, RegistrationKind::Signal, std::move(handler));
}

// Caller holds lock_. Ends the process unless fd is a stored notifier.
void EventPoll::notifier_registration_or_die(int fd) const {
  if (fd < 0 || static_cast<size_t>(fd) >= table_.size()) fatal("index out of bounds");
  const auto& reg = table_[static_cast<size_t>(fd)];
  if (!reg) fatal("Expected an event");
  if (!reg->notifier) fatal("Can only trigger a notification event");
}

void EventPoll::trigger_notification(Notifier n) {
  std::lock_guard g(lock_);
  notifier_registration_or_die(n.fd);
  // The largest value an eventfd holds: the descriptor stays readable until reset, and a second
  // trigger fails with EAGAIN, which changes nothing.
  uint64_t v = 0xFFFFFFFFFFFFFFFEull;
  // The result is ignored: a full eventfd already is the readable level wanted.
  ssize_t w = ::write(n.fd, &v, sizeof v);
  (void)w;
}

void EventPoll::reset_notification(Notifier n) {
  std::lock_guard g(lock_);
  notifier_registration_or_die(n.fd);
  uint64_t v = 0;
  // Reading an eventfd returns its count and sets it to zero, which makes it unreadable again.
  ssize_t r = ::read(n.fd, &v, sizeof v);
  (void)r;
}

void EventPoll::clear_event(int fd) {
  // Unlike clear_if_registered, a negative or out-of-range descriptor ends the process.
  if (fd < 0) fatal("assertion failed: index >= 0");
  std::shared_ptr<EventRegistration> old;
  {
    std::lock_guard g(lock_);
    if (static_cast<size_t>(fd) >= table_.size()) fatal("index out of bounds");
    old = take_locked(fd);
    ::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_DEL, fd, nullptr);
  }
  // The handler (and any descriptor it owns) goes once no worker runs it any more.
}

void EventPoll::clear_if_registered(int fd) {
  std::shared_ptr<EventRegistration> old;
  // `old` is declared before the guard, so it is destroyed after the lock is released.
  std::lock_guard g(lock_);
  if (fd < 0 || static_cast<size_t>(fd) >= table_.size() || !table_[static_cast<size_t>(fd)])
    return;
  old = take_locked(fd);
  ::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_DEL, fd, nullptr);
}

tl::expected<PolledEvent, int> EventPoll::wait_one(int timeout_ms) {
  epoll_event ev{};
  int n;
  do {
    n = ::epoll_wait(epoll_fd_.get(), &ev, 1, timeout_ms);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return tl::unexpected(errno);
  // With an infinite timeout a zero count cannot be a timeout and falls through to EPROTO.
  if (n == 0 && timeout_ms >= 0) return tl::unexpected(ETIMEDOUT);
  if (n != 1) return tl::unexpected(EPROTO);
  PolledEvent out;
  out.events = ev.events;
  out.fd = static_cast<int>(static_cast<uint32_t>(ev.data.u64 & 0xFFFFFFFFu));
  const auto gen = static_cast<uint32_t>(ev.data.u64 >> 32);
  auto reg = find(out.fd);
  // An event queued for a registration that has since been replaced belongs to nobody.
  if (reg && reg->generation == gen) out.registration = std::move(reg);
  return out;
}

// A null registration, i.e. a stale event, needs no drain or re-arm.
void EventPoll::finish_event(const PolledEvent& ev) {
  const auto& reg = ev.registration;
  if (!reg) return;
  if (reg->drain) {
    char buf[256];
    // Reads until the non-blocking descriptor is empty (read returns -1 with EAGAIN), so a
    // re-armed one-shot entry does not fire again at once for data already handled.
    while (::read(reg->fd, buf, sizeof buf) > 0) {
    }
  }
  if (reg->rearm) {
    std::lock_guard g(lock_);
    // Re-arms only if this same entry is still in its slot; a cleared or replaced one stays
    // disarmed.
    if (static_cast<size_t>(reg->fd) < table_.size() &&
        table_[static_cast<size_t>(reg->fd)] == reg) {
      epoll_event e{};
      e.events = reg->events;
      // The MOD keeps the entry's own generation, so later events still match it.
      e.data.u64 = event_data(*reg);
      ::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_MOD, reg->fd, &e);
    }
  }
}

}  // namespace zq::device
