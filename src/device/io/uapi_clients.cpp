#include "device/io/uapi_clients.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/log.h"
#include "base/secret.h"
#include "device/log_targets.h"

namespace zq::device {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

struct UapiClients::Client {
  enum class Phase { Reading, Writing };
  UniqueFd fd;
  std::unique_ptr<UapiRequest> request;
  Phase phase = Phase::Reading;
  Clock::time_point phase_start;  // the total time of the request, then of the reply, counts here
  Clock::time_point progress;     // the last bytes moved
  std::string out;
  size_t out_off = 0;
  bool closed = false;

  Clock::time_point deadline(const UapiClientLimits& l) const {
    return std::min(phase_start + l.total_time, progress + l.read_wait);
  }
  ~Client() { secure_wipe(out.data(), out.size()); }
};

UapiClients::UapiClients(BeginRequest begin, Answer answer, UapiClientLimits limits)
    : begin_(std::move(begin)), answer_(std::move(answer)), limits_(limits) {}

UapiClients::~UapiClients() { stop(); }

tl::expected<void, DeviceError> UapiClients::start() {
  if (running_) return {};
  epoll_fd_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_fd_) return tl::unexpected(DeviceError::os(DeviceError::Kind::EventQueue, errno));
  wake_fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_fd_) return tl::unexpected(DeviceError::os(DeviceError::Kind::EventQueue, errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake_fd_.get();
  if (::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, wake_fd_.get(), &ev) != 0)
    return tl::unexpected(DeviceError::os(DeviceError::Kind::EventQueue, errno));
  {
    std::lock_guard g(incoming_mu_);
    stopping_ = false;
    accepting_ = true;
  }
  thread_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "quor-uapi");
    run();
  });
  running_ = true;
  return {};
}

void UapiClients::add(UniqueFd connection) {
  {
    std::lock_guard g(incoming_mu_);
    if (!accepting_) return;  // closed with `connection`
    incoming_.push_back(std::move(connection));
  }
  const uint64_t one = 1;
  (void)!::write(wake_fd_.get(), &one, sizeof one);
}

void UapiClients::stop() {
  if (!running_) return;
  {
    std::lock_guard g(incoming_mu_);
    stopping_ = true;
    accepting_ = false;
  }
  const uint64_t one = 1;
  (void)!::write(wake_fd_.get(), &one, sizeof one);
  thread_.join();
  running_ = false;
  clients_.clear();
  std::lock_guard g(incoming_mu_);
  incoming_.clear();
}

int UapiClients::next_timeout_ms() const {
  if (clients_.empty()) return -1;
  Clock::time_point first = Clock::time_point::max();
  for (const auto& c : clients_) first = std::min(first, c->deadline(limits_));
  const auto left = first - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounded up, so a wait never ends just before the deadline it waits for.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

void UapiClients::run() {
  epoll_event events[16];
  for (;;) {
    const int n = ::epoll_wait(epoll_fd_.get(), events, 16, next_timeout_ms());
    if (n < 0 && errno != EINTR) {
      ZQ_LOG(Error, kNoiseLog, "UAPI: client wait failed", {"errno", errno});
      return;
    }
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wake_fd_.get()) {
        uint64_t v;
        (void)!::read(wake_fd_.get(), &v, sizeof v);
        {
          std::lock_guard g(incoming_mu_);
          if (stopping_) return;
        }
        take_new_clients();
        continue;
      }
      auto it = std::find_if(clients_.begin(), clients_.end(),
                             [fd](const auto& c) { return c->fd.get() == fd; });
      if (it != clients_.end()) on_event(**it, events[i].events);
    }
    const auto now = Clock::now();
    for (auto& c : clients_)
      if (!c->closed && c->deadline(limits_) <= now) expire(*c);
    std::erase_if(clients_, [](const auto& c) { return c->closed; });
  }
}

void UapiClients::take_new_clients() {
  std::vector<UniqueFd> fresh;
  {
    std::lock_guard g(incoming_mu_);
    fresh.swap(incoming_);
  }
  for (auto& fd : fresh) {
    std::erase_if(clients_, [](const auto& c) { return c->closed; });
    if (clients_.size() >= kMaxClients) {
      // The oldest client still sending gives way: a crowd of clients that never finish must
      // not lock out the one that would.
      auto oldest = std::find_if(clients_.begin(), clients_.end(),
                                 [](const auto& c) { return c->phase == Client::Phase::Reading; });
      if (oldest == clients_.end()) oldest = clients_.begin();
      drop((*oldest)->fd.get());
      (*oldest)->closed = true;
      std::erase_if(clients_, [](const auto& c) { return c->closed; });
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) continue;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd.get();
    if (::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, fd.get(), &ev) != 0) continue;
    auto c = std::make_unique<Client>();
    c->fd = std::move(fd);
    c->request = begin_();
    c->phase_start = c->progress = Clock::now();
    clients_.push_back(std::move(c));
    // Bytes that came with the connection are read at the first wait (level-triggered).
  }
}

void UapiClients::on_event(Client& c, uint32_t events) {
  if (c.closed) return;
  if (c.phase == Client::Phase::Reading)
    read_some(c);
  else if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))
    write_some(c);
}

void UapiClients::read_some(Client& c) {
  char chunk[16384];
  // Bounded per wake-up so that one fast client cannot starve the others.
  for (int round = 0; round < 64; ++round) {
    const ssize_t n = ::recv(c.fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      c.progress = Clock::now();
      if (c.request->feed(std::string_view(chunk, static_cast<size_t>(n)))) return respond(c);
      continue;
    }
    if (n == 0) {
      c.request->end(/*at_end=*/true);
      return respond(c);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    c.request->end(/*at_end=*/false);
    return respond(c);
  }
}

void UapiClients::respond(Client& c) {
  c.out = answer_(*c.request);
  c.request.reset();
  c.phase = Client::Phase::Writing;
  c.phase_start = c.progress = Clock::now();
  // The reply is written as the client takes it; input that still arrives is left until the
  // close, so only writability wakes us now.
  epoll_event ev{};
  ev.events = EPOLLOUT;
  ev.data.fd = c.fd.get();
  ::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_MOD, c.fd.get(), &ev);
  write_some(c);
}

void UapiClients::write_some(Client& c) {
  while (c.out_off < c.out.size()) {
    const ssize_t n = ::send(c.fd.get(), c.out.data() + c.out_off, c.out.size() - c.out_off,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c.out_off += static_cast<size_t>(n);
      c.progress = Clock::now();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    break;  // the client went away; what the request did stays
  }
  finish(c);
}

void UapiClients::finish(Client& c) {
  secure_wipe(c.out.data(), c.out.size());
  c.out.clear();
  ::shutdown(c.fd.get(), SHUT_WR);
  // Input left unread at close makes the kernel reset the connection, which can cost the client
  // the reply it has not read yet; take what is already here (bounded) and stop.
  char sink[4096];
  size_t drained = 0;
  while (drained < limits_.max_drain_bytes) {
    const ssize_t n = ::recv(c.fd.get(), sink, sizeof sink, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
  drop(c.fd.get());
  c.closed = true;
}

void UapiClients::expire(Client& c) {
  if (c.phase == Client::Phase::Reading) {
    // Silent or too slow: answered as a broken request.
    c.request->end(/*at_end=*/false);
    respond(c);
    return;
  }
  // A reply the client does not take.
  drop(c.fd.get());
  c.closed = true;
}

void UapiClients::drop(int fd) { ::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_DEL, fd, nullptr); }

}  // namespace zq::device
