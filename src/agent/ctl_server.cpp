#include "agent/ctl_server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "agent/catalog.h"
#include "agent/state_files.h"
#include "agent/status_object.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/saturating.h"

namespace zq::agent {

namespace {

constexpr const char* kCtlTarget = "zq::agent::ctl";
constexpr size_t kReadCap = kCtlMaxRequest + 1;
constexpr size_t kConnStack = 2 * 1024 * 1024;

void set_timeouts(int fd, std::chrono::milliseconds t) {
  timeval tv{static_cast<time_t>(t.count() / 1000),
             static_cast<suseconds_t>((t.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void send_line(int fd, const Reply& reply) {
  const std::string line = ctl_reply_json(reply) + "\n";
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::send(fd, line.data() + off, line.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the peer sees the connection close
    off += static_cast<size_t>(n);
  }
}

void wake(Contract& c) {
  c.state.wake = true;
  c.loop_cv.notify_all();
}

Reply status_reply(Contract& c) {
  render_status(c, c.state);
  return Reply::success(c.state.rendered);
}

// Waits for the next pairing code (pair_begin), the contract lock released while waiting.
Reply wait_pair_answer(Contract& c, std::unique_lock<std::mutex>& lock,
                       std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  c.pair_cv.wait_until(
      lock, deadline, [&] { return !std::holds_alternative<std::monostate>(c.state.pair_answer); });
  if (c.state.pair_waiters > 0) --c.state.pair_waiters;
  PairAnswer answer = std::exchange(c.state.pair_answer, std::monostate{});
  if (auto* word = std::get_if<std::string>(&answer)) return ctl_error(*word);
  if (auto* code = std::get_if<PairCodeAnswer>(&answer)) {
    json::Json data = json::Json::object();
    data["code"] = code->code;
    data["expires_at"] = code->expires_at;
    data["permanent"] = code->permanent;
    return Reply::success(std::move(data));
  }
  c.state.pair_begin = false;
  return ctl_error("busy");
}

Reply locations_reply(Contract& c) {
  std::lock_guard<std::mutex> g(c.status->mu);
  json::Json rows = json::Json::array();
  for (const CatalogRow& r : c.status->facts.rows) {
    json::Json row = json::Json::object();
    row["city"] = r.city;
    row["country"] = r.country;
    row["id"] = r.id;
    row["live"] = r.live;
    row["min_tier"] = r.min_tier;
    rows.push_back(std::move(row));
  }
  json::Json data = json::Json::object();
  data["locations"] = std::move(rows);
  data["tier"] = c.status->facts.tier;
  return Reply::success(std::move(data));
}

std::optional<std::string> location_refusal(Contract& c, const std::string& loc) {
  std::lock_guard<std::mutex> g(c.status->mu);
  const StatusFacts& f = c.status->facts;
  if (f.pinned) return "pinned";
  switch (catalog_has_location(f.rows, f.tier, loc)) {
    case LocationCheck::Ok:
      return std::nullopt;
    case LocationCheck::UnknownLocation:
      return "unknown";
    case LocationCheck::NotLive:
      return "not_live";
    case LocationCheck::NeedsHigherPlan:
      return "tier";
  }
  return "unknown";
}

Reply location_set(CtlShared& sh, std::unique_lock<std::mutex>& lock, const std::string& loc) {
  Contract& c = *sh.contract;
  lock.unlock();
  if (auto refused = location_refusal(c, loc)) return ctl_error(*refused);
  {
    // The main loop and the status page write this file too.
    StateFilesLock held;
    auto w = write_file_atomic((std::filesystem::path(c.state_dir) / kDesiredLocationFile).string(),
                               loc);
    if (!w) return ctl_error("io");
  }
  ZQ_LOG(Info, kCtlTarget, "exit changed through the control socket", {"location", loc});
  lock.lock();
  c.state.facts.desired_location = loc;
  Reply r = status_reply(c);
  wake(c);
  return r;
}

bool linked(Contract& c) {
  std::lock_guard<std::mutex> g(c.status->mu);
  return c.status->facts.linked;
}

Reply settings_set(CtlShared& sh, std::unique_lock<std::mutex>& lock, const ctl::SettingsSet& s) {
  Contract& c = *sh.contract;
  const Patch patch = settings_patch(s);
  // apply_settings takes the state-files lock; the contract is not held across file writes.
  lock.unlock();
  auto view = apply_settings(c.state_dir, sh.config.settings, patch);
  lock.lock();
  if (!view) return ctl_error(std::string(settings_error_word(view.error())));
  wake(c);
  return Reply::success(settings_view_json(*view));
}

Reply carry_out(CtlShared& sh, std::unique_lock<std::mutex>& lock, const Request& request) {
  Contract& c = *sh.contract;
  ContractState& s = c.state;
  const auto wait = sh.config.loop_wait;
  switch (request.index()) {
    case 0:  // status
      return status_reply(c);
    case 1:  // locations
      lock.unlock();
      return locations_reply(c);
    case 2:
      return location_set(sh, lock, std::get<ctl::LocationSet>(request).loc);
    case 3:  // reconnect
      s.pause = PauseMode::running();
      s.stopped = false;
      s.reconnect = true;
      wake(c);
      return status_reply(c);
    case 4: {
      const auto& p = std::get<ctl::Pause>(request);
      if (p.secs) {
        const int64_t now = sh.config.now();
        s.pause = PauseMode::until_time(sat_add(now, static_cast<int64_t>(*p.secs)));
      } else {
        s.pause = PauseMode::until_resume();
      }
      return status_reply(c);
    }
    case 5:  // resume
      s.pause = PauseMode::running();
      s.stopped = false;
      wake(c);
      return status_reply(c);
    case 6: {
      const bool allow = std::get<ctl::RemoteLocation>(request).allow;
      if (allow && !c.remote_location_enabled) return ctl_error("not_available");
      {
        StateFilesLock held;
        if (auto w = set_remote_location_off(held, c.state_dir, allow); !w) {
          ZQ_LOG(Warn, kCtlTarget, "could not record the remote location switch",
                 {"error", w.error()});
          return ctl_error("io");
        }
      }
      s.facts.remote_allowed = allow;
      return status_reply(c);
    }
    case 7: {  // pair_begin
      if (!c.pair_on_demand) return ctl_error("not_on_demand");
      if (linked(c)) return ctl_error("already_linked");
      if (s.stopped || s.exiting) return ctl_error("busy");
      s.pair_answer = std::monostate{};
      ++s.pair_waiters;
      s.pair_begin = true;
      wake(c);
      return wait_pair_answer(c, lock, wait);
    }
    case 8:  // pair_end
      if (!c.pair_on_demand) return ctl_error("not_on_demand");
      s.pair_end = true;
      s.pair_begin = false;
      wake(c);
      return status_reply(c);
    case 9:
      return submit_to_loop(c, lock, std::get<LinkPreview>(request), wait);
    case 10:
      return submit_to_loop(c, lock, std::get<LinkCommit>(request), wait);
    case 11:
      return submit_to_loop(c, lock, Signout{}, wait);
    case 12:
      if (!linked(c)) return ctl_error("not_linked");
      return submit_to_loop(c, lock, IdentityReplace{}, wait);
    case 13: {  // account_create
      const bool is_linked = linked(c);
      auto kept = std::exchange(s.kept_created, std::nullopt);
      if (kept && kept->first > sh.config.now() && is_linked) return kept->second;
      if (is_linked) return ctl_error("already_linked");
      return submit_to_loop(c, lock, AccountCreate{}, wait);
    }
    case 14:
      return Reply::success(settings_view_json(settings_view(c.state_dir, sh.config.settings)));
    case 15:
      return settings_set(sh, lock, std::get<ctl::SettingsSet>(request));
    default:
      return ctl_error("internal");
  }
}

struct ConnStart {
  std::shared_ptr<CtlShared> shared;
  int fd;
};

void* connection_thread(void* arg) {
  std::unique_ptr<ConnStart> start(static_cast<ConnStart*>(arg));
  ::pthread_setname_np(::pthread_self(), "zq-ctl-conn");
  ctl_handle_connection(*start->shared, UniqueFd(start->fd));
  start->shared->connections.fetch_sub(1);
  return nullptr;
}

void accept_loop(std::shared_ptr<CtlShared> shared, int listen_fd,
                 const std::atomic<bool>& stopping) {
  while (!stopping.load()) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINVAL || errno == EBADF) return;  // shut down
      continue;
    }
    if (stopping.load()) {
      ::close(fd);
      return;
    }
    if (shared->connections.fetch_add(1) >= kCtlMaxConnections) {
      shared->connections.fetch_sub(1);
      set_timeouts(fd, std::chrono::milliseconds(200));
      send_line(fd, ctl_error("busy"));
      ::close(fd);
      continue;
    }
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    ::pthread_attr_setstacksize(&attr, kConnStack);
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    auto* start = new ConnStart{shared, fd};
    if (::pthread_create(&t, &attr, connection_thread, start) != 0) {
      delete start;
      shared->connections.fetch_sub(1);
      ::close(fd);
    }
    ::pthread_attr_destroy(&attr);
  }
}

}  // namespace

CtlLine read_ctl_line(const std::function<ssize_t(char*, size_t)>& read) {
  CtlLine line;
  std::string got;
  char buf[8192];
  while (got.size() < kReadCap) {
    const size_t want = std::min(sizeof buf, kReadCap - got.size());
    ssize_t n;
    do {
      n = read(buf, want);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      line.status = CtlLine::Status::Failed;
      return line;
    }
    if (n == 0) break;
    const std::string_view chunk(buf, static_cast<size_t>(n));
    const size_t nl = chunk.find('\n');
    if (nl != std::string_view::npos) {
      got.append(chunk.substr(0, nl));
      line.text = std::move(got);
      line.too_long = line.text.size() > kCtlMaxRequest;
      return line;
    }
    got.append(chunk);
  }
  line.text = std::move(got);
  line.too_long = line.text.size() > kCtlMaxRequest;
  return line;
}

tl::expected<Request, std::string> check_ctl_line(const CtlLine& line) {
  auto fail = [](const char* w) { return tl::make_unexpected(std::string(w)); };
  if (line.status == CtlLine::Status::Failed) return fail("bad_request");
  if (line.too_long) return fail("too_large");
  if (!is_valid_utf8(line.text)) return fail("bad_encoding");
  auto object = parse_ctl_object(line.text);
  if (!object) return tl::make_unexpected(object.error());
  auto cmd = object->find("cmd");
  if (cmd == object->end() || !cmd->is_string()) return fail("bad_request");
  const std::string verb = cmd->get<std::string>();
  object->erase(cmd);
  return parse_ctl_request(verb, *object);
}

Reply ctl_answer(CtlShared& shared, const CtlLine& line) {
  auto request = check_ctl_line(line);
  if (!request) return ctl_error(request.error());
  Contract& c = *shared.contract;
  if (c.account_only && !std::holds_alternative<ctl::Status>(*request) &&
      !std::holds_alternative<AccountCreate>(*request))
    return ctl_error("not_available");
  auto lock = lock_contract(c);
  return carry_out(shared, lock, *request);
}

void ctl_handle_connection(CtlShared& shared, UniqueFd fd) {
  Reply reply;
  const std::optional<uid_t> uid = device::peer_uid(fd.get());
  set_timeouts(fd.get(), shared.config.io_timeout);
  if (!uid || *uid != shared.config.required_uid) {
    reply = ctl_error("forbidden");
  } else {
    const int raw = fd.get();
    CtlLine line = read_ctl_line([raw](char* b, size_t n) { return ::read(raw, b, n); });
    reply = ctl_answer(shared, line);
  }
  send_line(fd.get(), reply);
  confirm_delivery(*shared.contract);
}

Reply submit_to_loop(Contract& contract, std::unique_lock<std::mutex>& lock, PendingRequest request,
                     std::chrono::milliseconds limit) {
  ContractState& s = contract.state;
  if (s.pause.kind != PauseMode::Kind::Running) return ctl_error("paused");
  if (s.in_flight || s.request || s.exiting) return ctl_error("busy");
  s.request = std::move(request);
  s.in_flight = true;
  s.answer.reset();
  wake(contract);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  contract.answer_cv.wait_until(lock, deadline, [&] { return s.answer.has_value(); });
  s.in_flight = false;
  std::optional<Reply> answer = std::exchange(s.answer, std::nullopt);
  if (!answer) {
    // Not taken yet: the loop must not act on a request nobody waits for.
    s.request.reset();
    return ctl_error("busy");
  }
  if (s.delivery_wait) s.delivery_thread = std::this_thread::get_id();
  return std::move(*answer);
}

std::optional<LocationChoice> check_location_choice(int64_t time,
                                                    const std::optional<std::string>& desired,
                                                    bool pinned,
                                                    const std::vector<CatalogRow>& rows,
                                                    std::string_view tier,
                                                    const std::optional<std::string>& in_effect) {
  if (time == 0 || !desired) return std::nullopt;
  if (pinned) return LocationChoice{time, "pinned"};
  if (rows.empty()) return std::nullopt;
  switch (catalog_has_location(rows, tier, *desired)) {
    case LocationCheck::UnknownLocation:
      return LocationChoice{time, "unknown"};
    case LocationCheck::NotLive:
      return LocationChoice{time, "not_live"};
    case LocationCheck::NeedsHigherPlan:
      return LocationChoice{time, "tier"};
    case LocationCheck::Ok:
      break;
  }
  if (*desired == kSmartLocation) {
    if (!in_effect) return std::nullopt;
    return LocationChoice{time, std::nullopt};
  }
  if (in_effect == desired) return LocationChoice{time, std::nullopt};
  return std::nullopt;
}

tl::expected<std::unique_ptr<CtlServer>, std::string> CtlServer::start(
    std::shared_ptr<Contract> contract, CtlServerConfig config) {
  const std::string path = ctl_socket_path(config.iface, config.dir);
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (dir.empty()) return tl::make_unexpected(std::string("the control socket has no directory"));
  std::error_code ec;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) return tl::make_unexpected(fmt::format("creating {}: {}", dir.string(), ec.message()));
  if (auto d = device::prepare_socket_directory(dir.string()); !d) {
    const int err = d.error().err;
    const std::string why = err == ELOOP   ? "it is a symlink"
                            : err == EPERM ? "it belongs to another user"
                                           : std::strerror(err);
    return tl::make_unexpected(fmt::format(
        "{} {}: {}", d.error().restrict_failed ? "restricting" : "creating", dir.string(), why));
  }
  auto listener = device::UapiListener::open(config.iface, dir.string(), kCtlSuffix);
  if (!listener) {
    const int err = listener.error().os_error();
    return tl::make_unexpected(fmt::format(
        "binding {}: {}", path,
        err == EADDRINUSE ? "another agent serves this interface" : std::strerror(err)));
  }
  // The accepting thread blocks in accept.
  const int lfd = (*listener)->fd();
  ::fcntl(lfd, F_SETFL, ::fcntl(lfd, F_GETFL) & ~O_NONBLOCK);

  std::unique_ptr<CtlServer> server(new CtlServer());
  server->shared_ = std::make_shared<CtlShared>();
  server->shared_->contract = std::move(contract);
  server->shared_->config = std::move(config);
  server->listener_ = std::move(*listener);
  server->path_ = path;
  try {
    server->accept_thread_ = std::thread([shared = server->shared_, lfd, s = server.get()] {
      ::pthread_setname_np(::pthread_self(), "zq-ctl");
      accept_loop(shared, lfd, s->stopping_);
    });
  } catch (const std::system_error& e) {
    server->listener_->remove_file();
    return tl::make_unexpected(fmt::format("spawning the control socket thread: {}", e.what()));
  }
  ZQ_LOG(Info, kCtlTarget, "control socket listening", {"path", path});
  return server;
}

CtlServer::~CtlServer() {
  stopping_.store(true);
  if (listener_) ::shutdown(listener_->fd(), SHUT_RDWR);
  if (accept_thread_.joinable()) accept_thread_.join();
  if (listener_) listener_->remove_file();
}

}  // namespace zq::agent
