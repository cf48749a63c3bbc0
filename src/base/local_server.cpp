#include "base/local_server.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "base/log.h"
#include "base/secret.h"

namespace zq {

namespace {
using Clock = std::chrono::steady_clock;
constexpr uint64_t kWakeId = 0;
constexpr int kAcceptsPerWake = 64;

bool set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}
}  // namespace

struct LocalServer::Service {
  LocalService config;
  size_t open = 0;                      // its connections now
  std::map<std::string, size_t> peers;  // its connections now, by peer key
};

struct LocalServer::Listener {
  uint64_t id = 0;
  UniqueFd fd;
  std::shared_ptr<Service> service;
};

struct LocalServer::Client {
  enum class Phase { Reading, Answering, Writing };
  uint64_t id = 0;
  UniqueFd fd;
  std::shared_ptr<Service> service;
  std::string peer;
  std::unique_ptr<LocalRequest> request;
  Phase phase = Phase::Reading;
  Clock::time_point phase_start;  // the total time of the request, then of the reply, counts here
  Clock::time_point progress;     // the last bytes moved
  Clock::time_point again_at;     // Answering: when to ask again
  std::string out;
  size_t out_off = 0;
  bool watched = false;
  bool closed = false;

  Clock::time_point deadline() const {
    if (phase == Phase::Answering) return again_at;
    const LocalClientLimits& l = service->config.limits;
    return std::min(phase_start + l.total_time, progress + l.read_wait);
  }
  ~Client() { secure_wipe(out.data(), out.size()); }
};

namespace {
uint64_t next_id() {
  static std::atomic<uint64_t> ids{kWakeId};
  return ++ids;
}
}  // namespace

LocalServer::LocalServer(std::string thread_name, std::string log_target)
    : thread_name_(std::move(thread_name)), log_target_(std::move(log_target)) {}

LocalServer::~LocalServer() { stop(); }

LocalServer::ServiceId LocalServer::add_service(LocalService service) {
  auto s = std::make_shared<Service>();
  s->config = std::move(service);
  std::lock_guard g(incoming_mu_);
  services_.push_back(std::move(s));
  return services_.size() - 1;
}

void LocalServer::listen(ServiceId service, UniqueFd listener) {
  {
    std::lock_guard g(incoming_mu_);
    if (stopping_) return;
    incoming_.push_back(Incoming{service, std::move(listener), true});
  }
  wake();
}

tl::expected<void, int> LocalServer::start() {
  if (running_) return {};
  epoll_fd_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_fd_) return tl::unexpected(errno);
  wake_fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_fd_) return tl::unexpected(errno);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeId;
  if (::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, wake_fd_.get(), &ev) != 0)
    return tl::unexpected(errno);
  {
    std::lock_guard g(incoming_mu_);
    stopping_ = false;
    accepting_ = true;
  }
  try {
    thread_ = std::thread([this] {
      ::pthread_setname_np(::pthread_self(), thread_name_.c_str());
      run();
    });
  } catch (const std::system_error& e) {
    std::lock_guard g(incoming_mu_);
    accepting_ = false;
    return tl::unexpected(e.code().value());
  }
  running_ = true;
  // Listeners given before the start wait in the queue.
  wake();
  return {};
}

void LocalServer::wake() {
  if (!wake_fd_) return;
  const uint64_t one = 1;
  (void)!::write(wake_fd_.get(), &one, sizeof one);
}

void LocalServer::add(ServiceId service, UniqueFd connection) {
  {
    std::lock_guard g(incoming_mu_);
    if (!accepting_) return;  // closed with `connection`
    incoming_.push_back(Incoming{service, std::move(connection), false});
  }
  wake();
}

void LocalServer::poke() {
  {
    std::lock_guard g(incoming_mu_);
    if (!accepting_) return;
    poked_ = true;
  }
  wake();
}

void LocalServer::stop() {
  if (!running_) return;
  {
    std::lock_guard g(incoming_mu_);
    stopping_ = true;
    accepting_ = false;
  }
  wake();
  thread_.join();
  running_ = false;
  clients_.clear();
  listeners_.clear();
  open_.store(0);
  std::lock_guard g(incoming_mu_);
  incoming_.clear();
}

int LocalServer::next_timeout_ms() const {
  if (clients_.empty()) return -1;
  Clock::time_point first = Clock::time_point::max();
  for (const auto& c : clients_) first = std::min(first, c->deadline());
  const auto left = first - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounded up, so a wait never ends just before the deadline it waits for.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<int64_t>(ms, 60'000));
}

void LocalServer::run() {
  epoll_event events[16];
  for (;;) {
    const int n = ::epoll_wait(epoll_fd_.get(), events, 16, next_timeout_ms());
    if (n < 0 && errno != EINTR) {
      ZQ_LOG(Error, log_target_.c_str(), "local server: wait failed", {"errno", errno});
      return;
    }
    for (int i = 0; i < n; ++i) {
      const uint64_t id = events[i].data.u64;
      if (id == kWakeId) {
        uint64_t v;
        (void)!::read(wake_fd_.get(), &v, sizeof v);
        bool poked;
        {
          std::lock_guard g(incoming_mu_);
          if (stopping_) return;
          poked = std::exchange(poked_, false);
        }
        take_incoming();
        if (poked)
          for (auto& c : clients_)
            if (!c->closed && c->phase == Client::Phase::Answering) ask(*c);
        continue;
      }
      auto l = std::find_if(listeners_.begin(), listeners_.end(),
                            [id](const auto& x) { return x->id == id; });
      if (l != listeners_.end()) {
        accept_on(**l);
        continue;
      }
      auto it = std::find_if(clients_.begin(), clients_.end(),
                             [id](const auto& c) { return c->id == id; });
      if (it != clients_.end()) on_event(**it, events[i].events);
    }
    const auto now = Clock::now();
    for (size_t i = 0; i < clients_.size(); ++i) {
      Client& c = *clients_[i];
      if (!c.closed && c.deadline() <= now) expire(c);
    }
    std::erase_if(clients_, [](const auto& c) { return c->closed; });
  }
}

void LocalServer::take_incoming() {
  std::vector<Incoming> fresh;
  std::vector<std::shared_ptr<Service>> services;
  {
    std::lock_guard g(incoming_mu_);
    fresh.swap(incoming_);
    services = services_;
  }
  for (auto& in : fresh) {
    if (in.service >= services.size()) continue;
    const auto& service = services[in.service];
    if (!in.listener) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      if (::getpeername(in.fd.get(), reinterpret_cast<sockaddr*>(&peer), &len) != 0)
        peer.ss_family = AF_UNSPEC;
      admit_client(service, std::move(in.fd), peer);
      continue;
    }
    if (!set_nonblocking(in.fd.get())) continue;
    auto l = std::make_unique<Listener>();
    l->id = next_id();
    l->fd = std::move(in.fd);
    l->service = service;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = l->id;
    if (::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, l->fd.get(), &ev) != 0) {
      ZQ_LOG(Error, log_target_.c_str(), "local server: cannot watch a listener", {"errno", errno});
      continue;
    }
    listeners_.push_back(std::move(l));
  }
}

void LocalServer::accept_on(Listener& l) {
  // Bounded per wake-up, so that a flood of connections cannot starve the ones being served.
  for (int i = 0; i < kAcceptsPerWake; ++i) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(l.fd.get(), reinterpret_cast<sockaddr*>(&peer), &len,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // EAGAIN: none left. Out of descriptors or memory: the next wake-up tries again, once
      // connections have been closed.
      return;
    }
    admit_client(l.service, UniqueFd(fd), peer);
  }
}

void LocalServer::admit_client(const std::shared_ptr<Service>& s, UniqueFd fd,
                               const sockaddr_storage& peer) {
  const LocalService& config = s->config;
  LocalAdmission admission = config.admit ? config.admit(fd.get(), peer) : LocalAdmission::serve();
  if (admission.kind == LocalAdmission::Kind::Close) return;
  if (!set_nonblocking(fd.get())) return;
  auto c = std::make_unique<Client>();
  if (admission.kind == LocalAdmission::Kind::Serve) {
    if (config.max_per_peer != 0 && !admission.peer.empty() &&
        s->peers[admission.peer] >= config.max_per_peer)
      return;  // its share is taken: closed before anything is read
    if (!make_room(s, fd)) return;
  }
  c->id = next_id();
  c->fd = std::move(fd);
  c->service = s;
  c->peer = std::move(admission.peer);
  c->phase_start = c->progress = Clock::now();
  watch(*c, EPOLLIN | EPOLLRDHUP);
  if (!c->watched) return;
  ++s->open;
  ++s->peers[c->peer];
  ++open_;
  Client& added = *c;
  clients_.push_back(std::move(c));
  if (admission.kind == LocalAdmission::Kind::Answer) {
    added.out = std::move(admission.reply);
    added.phase = Client::Phase::Writing;
    watch(added, EPOLLOUT);
    return write_some(added);
  }
  added.request = config.begin();
  // Bytes that came with the connection are read at the first wait (level-triggered).
}

bool LocalServer::make_room(const std::shared_ptr<Service>& s, UniqueFd& fd) {
  const LocalService& config = s->config;
  if (s->open < config.max_clients) return true;
  if (config.refuse_when_full) {
    // Best effort and unread: the text fits a fresh socket's buffer.
    (void)!::send(fd.get(), config.refuse_when_full->data(), config.refuse_when_full->size(),
                  MSG_NOSIGNAL | MSG_DONTWAIT);
    return false;
  }
  // The peer holding the most connections gives up its oldest one still being read.
  std::string heaviest;
  size_t most = 0;
  for (const auto& [key, count] : s->peers)
    if (count > most) most = count, heaviest = key;
  auto reading_of = [&](const std::string* key) {
    return std::find_if(clients_.begin(), clients_.end(), [&](const auto& c) {
      return !c->closed && c->service == s && c->phase == Client::Phase::Reading &&
             (key == nullptr || c->peer == *key);
    });
  };
  auto victim = reading_of(&heaviest);
  if (victim == clients_.end()) victim = reading_of(nullptr);
  if (victim == clients_.end())
    victim = std::find_if(clients_.begin(), clients_.end(),
                          [&](const auto& c) { return !c->closed && c->service == s; });
  if (victim == clients_.end()) return false;
  if ((*victim)->request) (*victim)->request->end(/*at_end=*/false);
  close_client(**victim);
  return true;
}

void LocalServer::on_event(Client& c, uint32_t events) {
  if (c.closed) return;
  if (c.phase == Client::Phase::Reading)
    read_some(c);
  else if (c.phase == Client::Phase::Writing && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)))
    write_some(c);
}

void LocalServer::read_some(Client& c) {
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

void LocalServer::respond(Client& c) {
  c.phase = Client::Phase::Answering;
  // Input that still arrives is left until the close, so nothing wakes us for this client
  // until it has a reply to write.
  watch(c, 0);
  ask(c);
}

void LocalServer::ask(Client& c) {
  LocalAnswer a = c.service->config.answer(*c.request);
  if (!a.reply) {
    c.again_at = a.again_at;
    return;
  }
  c.out = std::move(*a.reply);
  c.phase = Client::Phase::Writing;
  c.phase_start = c.progress = Clock::now();
  watch(c, EPOLLOUT);
  write_some(c);
}

void LocalServer::write_some(Client& c) {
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
    return finish(c, false);  // the client went away; what the request did stays
  }
  finish(c, true);
}

void LocalServer::finish(Client& c, bool whole) {
  if (c.request) c.request->sent(whole);
  secure_wipe(c.out.data(), c.out.size());
  c.out.clear();
  ::shutdown(c.fd.get(), SHUT_WR);
  // Input left unread at close makes the kernel reset the connection, which can cost the client
  // the reply it has not read yet; take what is already here (bounded) and stop.
  char sink[4096];
  size_t drained = 0;
  while (drained < c.service->config.limits.max_drain_bytes) {
    const ssize_t n = ::recv(c.fd.get(), sink, sizeof sink, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
  close_client(c);
}

void LocalServer::expire(Client& c) {
  switch (c.phase) {
    case Client::Phase::Reading:
      // Silent or too slow: answered as a broken request.
      c.request->end(/*at_end=*/false);
      return respond(c);
    case Client::Phase::Answering:
      return ask(c);
    case Client::Phase::Writing:
      // A reply the client does not take.
      if (c.request) c.request->sent(false);
      return close_client(c);
  }
}

void LocalServer::close_client(Client& c) {
  if (c.closed) return;
  watch(c, 0);
  c.fd.reset();
  c.closed = true;
  c.request.reset();
  --c.service->open;
  auto p = c.service->peers.find(c.peer);
  if (p != c.service->peers.end() && --p->second == 0) c.service->peers.erase(p);
  --open_;
}

void LocalServer::watch(Client& c, uint32_t events) {
  // A connection that waits for its answer is not watched at all: a hang-up would otherwise
  // be reported on every wait until the answer came.
  if (events == 0) {
    if (c.watched) ::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_DEL, c.fd.get(), nullptr);
    c.watched = false;
    return;
  }
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = c.id;
  if (::epoll_ctl(epoll_fd_.get(), c.watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd.get(), &ev) == 0)
    c.watched = true;
}

}  // namespace zq
