/*
 * Serves the control socket. Each accepted connection becomes a CtlRequest that collects its bytes
 * into one line; check_ctl_line checks the line and VerbRun carries it out while the shared
 * Contract is locked. Most verbs reply at once. Link, signout, identity and account-create
 * requests go to the main loop through ContractState's request, in_flight and answer. pair_begin
 * instead waits for pair_answer, and the connection asks again() until an answer arrives or
 * loop_wait runs out. The loop's on_answer callback pokes the LocalServer so waiting connections
 * are asked again. CtlServer::start prepares the directory, binds the socket and registers the
 * service.
 */
#include "agent/ctl_server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "agent/agent_io.h"
#include "agent/catalog.h"
#include "agent/log_targets.h"
#include "agent/state_files.h"
#include "agent/status_object.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/saturating.h"

namespace zq::agent {

namespace {

// One byte over the largest request, so a line longer than 4096 bytes is detected as too long
// without reading the rest of it.
constexpr size_t kReadCap = kCtlMaxRequest + 1;

// Every caller in this file holds the contract lock when it wakes the loop.
void wake(Contract& c) {
  c.state.wake = true;
  c.loop_cv.notify_all();
}

// A connection that waits for the main loop: for the answer to its request, or for a pairing
// code.
using SteadyTime = std::chrono::steady_clock::time_point;

// None means no wait. Loop waits for ContractState::answer and Pair waits for pair_answer, each
// until the deadline.
struct CtlWait {
  enum class Kind : uint8_t { None, Loop, Pair };
  Kind kind = Kind::None;
  std::chrono::steady_clock::time_point deadline;
};

// The status verb: what the main loop rendered, read only. A timed pause whose time has come is
// shown ended, and the loop is woken to end it.
Reply status_now(CtlShared& sh) {
  Contract& c = *sh.contract;
  const int64_t now = sh.io->wall_secs();
  if (pause_due(c.state, now)) wake(c);
  return Reply::success(read_status(c.state, now));
}

// After a change: the reply shows it at once, and the loop publishes it on its next turn (at
// once when woken).
Reply changed(CtlShared& sh, bool wake_loop = true) {
  Contract& c = *sh.contract;
  restate_status(c.state, sh.io->wall_secs());
  if (wake_loop) wake(c);
  return Reply::success(c.state.rendered);
}

// The pairing answer once it is there or the wait is over; none while it goes on.
std::optional<Reply> pair_answer_of(Contract& c, const CtlWait& wait, SteadyTime now) {
  // Returns nothing while there is no answer and time is left. Past this point the connection
  // stops waiting and gives up its count in pair_waiters, never taking it below zero.
  if (std::holds_alternative<std::monostate>(c.state.pair_answer) && now < wait.deadline)
    return std::nullopt;
  if (c.state.pair_waiters > 0) --c.state.pair_waiters;
  // Taking the answer resets it to empty, so each answer reaches one connection only.
  PairAnswer answer = std::exchange(c.state.pair_answer, std::monostate{});
  if (auto* word = std::get_if<std::string>(&answer)) return ctl_error(*word);
  if (auto* code = std::get_if<PairCodeAnswer>(&answer)) {
    json::Json data = json::Json::object();
    data["code"] = code->code;
    data["expires_at"] = code->expires_at;
    data["permanent"] = code->permanent;
    return Reply::success(std::move(data));
  }
  // The deadline has passed with no answer, so the pairing request is withdrawn and the caller is
  // told busy.
  c.state.pair_begin = false;
  return ctl_error("busy");
}

// Hands one request to the main loop; the connection then waits for its answer.
std::optional<Reply> submit_to_loop(Contract& contract, PendingRequest request, CtlWait& wait,
                                    SteadyTime deadline) {
  ContractState& s = contract.state;
  // Any pause other than Running refuses with paused. Only one request can be with the loop at a
  // time across all connections: a second one gets busy while a request is in flight, still
  // queued, or the agent is exiting.
  if (s.pause.kind != PauseMode::Kind::Running) return ctl_error("paused");
  if (s.in_flight || s.request || s.exiting) return ctl_error("busy");
  s.request = std::move(request);
  s.in_flight = true;
  // Drops a stale answer from an earlier request so it cannot be taken for this one.
  s.answer.reset();
  wake(contract);
  wait = CtlWait{CtlWait::Kind::Loop, deadline};
  return std::nullopt;
}

// The main loop's answer once it is there or the wait is over; none while it goes on.
std::optional<Reply> loop_answer_of(Contract& contract, const CtlWait& wait, uint64_t token,
                                    SteadyTime now) {
  ContractState& s = contract.state;
  if (!s.answer && now < wait.deadline) return std::nullopt;
  // in_flight is cleared in both outcomes, so a request that timed out frees the slot for the next
  // client.
  s.in_flight = false;
  std::optional<Reply> answer = std::exchange(s.answer, std::nullopt);
  if (!answer) {
    // Not taken yet: the loop must not act on a request nobody waits for.
    s.request.reset();
    return ctl_error("busy");
  }
  // When the loop asked for delivery to be confirmed, this connection's token is recorded. sent()
  // later passes the same token to confirm_delivery.
  if (s.delivery_wait) s.delivery_token = token;
  return std::move(*answer);
}

Reply locations_reply(Contract& c) {
  // Takes the status mutex, not the contract lock; the Locations verb releases the contract lock
  // before calling this.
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
  // A pinned location refuses every change before the catalog is consulted. A result outside the
  // four known ones falls through to unknown.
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
  // The contract lock is released before the status mutex and the state-files lock are taken, and
  // retaken only after the file is written. So the location reaches disk before memory, and a
  // refusal or a failed write returns with the lock still released.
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
  return changed(sh);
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
  // On failure nothing in memory changes and the loop is not woken; settings_error_word turns the
  // error into its reply word.
  auto view = apply_settings(c.state_dir, sh.config.settings, patch);
  lock.lock();
  if (!view) return ctl_error(std::string(settings_error_word(view.error())));
  wake(c);
  return Reply::success(settings_view_json(*view));
}

// The verbs carried out with the contract locked, one call per verb: its reply, or none while
// the connection waits (`wait_for` then says for what).
struct VerbRun {
  CtlShared& sh;
  std::unique_lock<std::mutex>& lock;
  CtlWait& wait_for;
  // c and s are initialised from sh in declaration order, so sh must stay declared before them.
  Contract& c = *sh.contract;
  ContractState& s = c.state;
  // The time span for every wait a verb starts, whether for the loop or for pairing.
  const std::chrono::milliseconds wait = sh.config.loop_wait;

  std::optional<Reply> operator()(const ctl::Status&) { return status_now(sh); }
  std::optional<Reply> operator()(const ctl::Locations&) {
    // Returns with the contract unlocked, so the unique_lock in first() has nothing to release
    // when it ends.
    lock.unlock();
    return locations_reply(c);
  }
  std::optional<Reply> operator()(const ctl::LocationSet& r) {
    return location_set(sh, lock, r.loc);
  }
  std::optional<Reply> operator()(const ctl::Reconnect&) {
    // Also clears any pause and the stopped flag, so reconnect resumes as well.
    s.pause = PauseMode::running();
    s.stopped = false;
    s.reconnect = true;
    return changed(sh);
  }
  std::optional<Reply> operator()(const ctl::Pause& p) {
    if (p.secs) {
      const int64_t now = sh.io->wall_secs();
      // Uses a saturating add, e.g. now 1000 and secs 3600 give 4600. The loop is not woken;
      // status_now wakes it once that time has passed.
      s.pause = PauseMode::until_time(sat_add(now, static_cast<int64_t>(*p.secs)));
    } else {
      s.pause = PauseMode::until_resume();
    }
    return changed(sh, /*wake_loop=*/false);
  }
  std::optional<Reply> operator()(const ctl::Resume&) {
    s.pause = PauseMode::running();
    s.stopped = false;
    return changed(sh);
  }
  std::optional<Reply> operator()(const ctl::RemoteLocation& r) {
    // Turning the feature on needs remote_location_enabled, while turning it off is always
    // accepted. The file is written with the contract still locked, and memory changes only after
    // the write succeeds.
    if (r.allow && !c.remote_location_enabled) return ctl_error("not_available");
    {
      StateFilesLock held;
      if (auto w = set_remote_location_off(held, c.state_dir, r.allow); !w) {
        ZQ_LOG(Warn, kCtlTarget, "could not record the remote location switch",
               {"error", w.error()});
        return ctl_error("io");
      }
    }
    s.facts.remote_allowed = r.allow;
    return changed(sh, /*wake_loop=*/false);
  }
  std::optional<Reply> operator()(const ctl::PairBegin&) {
    if (!c.pair_on_demand) return ctl_error("not_on_demand");
    if (linked(c)) return ctl_error("already_linked");
    if (s.stopped || s.exiting) return ctl_error("busy");
    // Clears any earlier pair_answer and counts this connection among the waiters before waking
    // the loop; pair_answer_of later gives the reply.
    s.pair_answer = std::monostate{};
    ++s.pair_waiters;
    s.pair_begin = true;
    wake(c);
    wait_for = CtlWait{CtlWait::Kind::Pair, sh.io->steady() + wait};
    return std::nullopt;
  }
  std::optional<Reply> operator()(const ctl::PairEnd&) {
    if (!c.pair_on_demand) return ctl_error("not_on_demand");
    s.pair_end = true;
    s.pair_begin = false;
    return changed(sh);
  }
  std::optional<Reply> operator()(const LinkPreview& r) {
    // The request is copied into the contract, and loop_answer_of later gives the reply.
    return submit_to_loop(c, r, wait_for, sh.io->steady() + wait);
  }
  std::optional<Reply> operator()(const LinkCommit& r) {
    return submit_to_loop(c, r, wait_for, sh.io->steady() + wait);
  }
  std::optional<Reply> operator()(const Signout&) {
    return submit_to_loop(c, Signout{}, wait_for, sh.io->steady() + wait);
  }
  std::optional<Reply> operator()(const IdentityReplace&) {
    if (!linked(c)) return ctl_error("not_linked");
    return submit_to_loop(c, IdentityReplace{}, wait_for, sh.io->steady() + wait);
  }
  std::optional<Reply> operator()(const AccountCreate&) {
    const bool is_linked = linked(c);
    // The kept reply is taken on every call, so it is handed out at most once: to a linked agent
    // while its time (first) is still ahead of the wall clock. Otherwise a linked agent gets
    // already_linked and an unlinked one goes to the loop.
    auto kept = std::exchange(s.kept_created, std::nullopt);
    if (kept && kept->first > sh.io->wall_secs() && is_linked) return kept->second;
    if (is_linked) return ctl_error("already_linked");
    return submit_to_loop(c, AccountCreate{}, wait_for, sh.io->steady() + wait);
  }
  std::optional<Reply> operator()(const ctl::Settings&) {
    return Reply::success(settings_view_json(settings_view(c.state_dir, sh.config.settings)));
  }
  std::optional<Reply> operator()(const ctl::SettingsSet& r) { return settings_set(sh, lock, r); }
};

std::optional<Reply> carry_out(CtlShared& sh, std::unique_lock<std::mutex>& lock,
                               const Request& request, CtlWait& wait_for) {
  return std::visit(VerbRun{sh, lock, wait_for}, request);
}

uint64_t next_delivery_token() {
  // Starts at 1 and is atomic, so connections on any thread get distinct tokens.
  static std::atomic<uint64_t> tokens{0};
  return ++tokens;
}

// One connection's request line, read as its bytes arrive, and its answer, which may wait for
// the main loop.
class CtlRequest final : public LocalRequest {
 public:
  explicit CtlRequest(std::shared_ptr<CtlShared> shared)
      : shared_(std::move(shared)), token_(next_delivery_token()) {}
  ~CtlRequest() override { abandon(); }

  // At most 4097 bytes, up to and including the first newline.
  bool feed(std::string_view bytes) override {
    // Only the room left below the 4097-byte cap is looked at, and anything after the first
    // newline is dropped. E.g. with 4000 bytes held, a 200-byte chunk without a newline adds 97
    // and ends the line as too long. A newline right after byte 4096 ends the line at 4096, which
    // still fits.
    const std::string_view window = bytes.substr(0, kReadCap - got_.size());
    const size_t nl = window.find('\n');
    got_.append(window.substr(0, nl));
    if (nl != std::string_view::npos || got_.size() >= kReadCap) {
      line_.text = std::move(got_);
      line_.too_long = line_.text.size() > kCtlMaxRequest;
      return true;
    }
    return false;
  }

  void end(bool at_end) override {
    // Any ending other than a clean end of stream marks the line failed, which check_ctl_line
    // answers with bad_request. At a clean end, the bytes so far are the line and no newline is
    // needed.
    if (!at_end) {
      line_.status = CtlLine::Status::Failed;
      return;
    }
    line_.text = std::move(got_);
    line_.too_long = line_.text.size() > kCtlMaxRequest;
  }

  void sent(bool) override { confirm_delivery(*shared_->contract, token_); }

  LocalAnswer answer() {
    // The first call carries the request out. Later calls, made after the deadline or a poke, only
    // look for the answer.
    std::optional<Reply> reply = wait_.kind == CtlWait::Kind::None ? first() : again();
    // With no reply yet, the server is told to come back by the wait's deadline.
    if (!reply) return LocalAnswer::later(wait_.deadline);
    // Resetting the kind keeps abandon() from giving up a wait that has already ended.
    wait_.kind = CtlWait::Kind::None;
    return LocalAnswer::now(ctl_reply_json(*reply) + "\n");
  }

 private:
  std::optional<Reply> first() {
    auto request = check_ctl_line(line_);
    if (!request) return ctl_error(request.error());
    Contract& c = *shared_->contract;
    // In account_only mode only status and account_create are served; every other verb is refused
    // before the contract is locked.
    if (c.account_only && !std::holds_alternative<ctl::Status>(*request) &&
        !std::holds_alternative<AccountCreate>(*request))
      return ctl_error("not_available");
    auto lock = lock_contract(c);
    return carry_out(*shared_, lock, *request, wait_);
  }

  std::optional<Reply> again() {
    Contract& c = *shared_->contract;
    auto lock = lock_contract(c);
    const SteadyTime now = shared_->io->steady();
    return wait_.kind == CtlWait::Kind::Pair ? pair_answer_of(c, wait_, now)
                                             : loop_answer_of(c, wait_, token_, now);
  }

  // A connection closed while it waits (the server stops) gives its place up as a wait that
  // timed out would.
  void abandon() {
    if (wait_.kind == CtlWait::Kind::None) return;
    // A deadline of the earliest time point makes again() treat the wait as timed out. That clears
    // in_flight and the queued request, or this connection's pair count, and the reply it builds
    // is thrown away.
    wait_.deadline = std::chrono::steady_clock::time_point::min();
    again();
  }

  std::shared_ptr<CtlShared> shared_;
  const uint64_t token_;
  std::string got_;
  CtlLine line_;
  CtlWait wait_;
};

}  // namespace

CtlLine read_ctl_line(const std::function<ssize_t(char*, size_t)>& read) {
  // Applies the same line rule as CtlRequest::feed, for a blocking reader. It never reads past the
  // 4097-byte cap, retries reads interrupted by a signal, and stops at the first newline, dropping
  // the rest of that chunk. A read error gives a failed line, and end of stream gives whatever was
  // read, possibly nothing.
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
  // The checks run in this order and the first failure wins. Unlike parse_ctl_invocation, nothing
  // is trimmed and empty text does not become {}, so an empty line is bad_json.
  if (line.status == CtlLine::Status::Failed) return fail("bad_request");
  if (line.too_long) return fail("too_large");
  if (!is_valid_utf8(line.text)) return fail("bad_encoding");
  auto object = parse_ctl_object(line.text);
  if (!object) return tl::make_unexpected(object.error());
  auto cmd = object->find("cmd");
  // cmd is required and must be a string. It is then removed so parse_ctl_request sees only the
  // verb's fields.
  if (cmd == object->end() || !cmd->is_string()) return fail("bad_request");
  const std::string verb = cmd->get<std::string>();
  object->erase(cmd);
  return parse_ctl_request(verb, *object);
}

LocalService ctl_service(std::shared_ptr<CtlShared> shared) {
  LocalService s;
  const uid_t required = shared->config.required_uid;
  // A peer whose uid cannot be read, or differs from required_uid, gets the forbidden reply line
  // instead of being served.
  s.admit = [required](int fd, const sockaddr_storage&) {
    const std::optional<uid_t> uid = device::peer_uid(fd);
    if (!uid || *uid != required)
      return LocalAdmission::answer(ctl_reply_json(ctl_error("forbidden")) + "\n");
    return LocalAdmission::serve();
  };
  s.begin = [shared] { return std::make_unique<CtlRequest>(shared); };
  // begin only ever creates CtlRequest, which is the type this cast expects.
  s.answer = [](LocalRequest& r) { return static_cast<CtlRequest&>(r).answer(); };
  // The same timeout bounds both the wait for request bytes and the connection's whole life.
  s.limits.read_wait = shared->config.io_timeout;
  s.limits.total_time = shared->config.io_timeout;
  s.max_clients = kCtlMaxConnections;
  // While max_clients connections are open, a new one gets a busy reply line.
  s.refuse_when_full = ctl_reply_json(ctl_error("busy")) + "\n";
  return s;
}

std::optional<LocationChoice> check_location_choice(int64_t time,
                                                    const std::optional<std::string>& desired,
                                                    bool pinned,
                                                    const std::vector<CatalogRow>& rows,
                                                    std::string_view tier,
                                                    const std::optional<std::string>& in_effect) {
  // Returns a settled outcome for the location chosen at `time`, or nullopt while it is still
  // open. A zero time or no desired location means there is nothing to report.
  if (time == 0 || !desired) return std::nullopt;
  if (pinned) return LocationChoice{time, "pinned"};
  // Without catalog rows the choice cannot be judged yet.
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
  // The smart choice has no single location to match, so any location in effect settles it. For a
  // named choice, desired "a" with "a" in effect settles without an error, while "b" in effect
  // leaves it open.
  if (*desired == kSmartLocation) {
    if (!in_effect) return std::nullopt;
    return LocationChoice{time, std::nullopt};
  }
  if (in_effect == desired) return LocationChoice{time, std::nullopt};
  return std::nullopt;
}

tl::expected<std::unique_ptr<CtlServer>, std::string> CtlServer::start(
    std::shared_ptr<Contract> contract, CtlServerConfig config, const AgentIo& io,
    LocalServer* local) {
  const std::string path = ctl_socket_path(config.iface, config.dir);
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (dir.empty()) return tl::make_unexpected(std::string("the control socket has no directory"));
  std::error_code ec;
  // Creates the directory's parent if it is missing. prepare_socket_directory then creates and
  // restricts the directory itself, and a symlink or another owner there is reported in words.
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
  std::unique_ptr<CtlServer> server(new CtlServer());
  server->shared_ = std::make_shared<CtlShared>();
  server->shared_->contract = std::move(contract);
  server->shared_->config = std::move(config);
  server->shared_->io = &io;
  server->listener_ = std::move(*listener);
  server->path_ = path;
  // When the caller gives no LocalServer, this server runs its own thread. If that thread fails to
  // start, the socket file just bound is removed.
  if (local == nullptr) {
    server->own_ = std::make_unique<LocalServer>("zq-ctl", kCtlTarget);
    if (auto started = server->own_->start(); !started) {
      server->listener_->remove_file();
      return tl::make_unexpected(
          fmt::format("spawning the control socket thread: {}", std::strerror(started.error())));
    }
    local = server->own_.get();
  }
  const LocalServer::ServiceId id = local->add_service(ctl_service(server->shared_));
  {
    auto lock = lock_contract(*server->shared_->contract);
    // on_answer lets the main loop poke the LocalServer so waiting connections call answer()
    // again. It is set under the contract lock, and the destructor clears it the same way.
    server->shared_->contract->on_answer = [local] { local->poke(); };
  }
  // Listening starts only after the service and the callback are in place.
  local->listen(id, UniqueFd(server->listener_->release_fd()));
  ZQ_LOG(Info, kCtlTarget, "control socket listening", {"path", path});
  return server;
}

CtlServer::~CtlServer() {
  // The callback holds the LocalServer by pointer, so it is cleared before that server is stopped;
  // the socket file is removed last.
  if (shared_) {
    auto lock = lock_contract(*shared_->contract);
    shared_->contract->on_answer = nullptr;
  }
  if (own_) own_->stop();
  if (listener_) listener_->remove_file();
}

}  // namespace zq::agent
