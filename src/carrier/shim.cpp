/*
 * Runs the carrier shim's controller on one thread. Each pass of its loop drains posted commands
 * and finished dial results, waits on the loopback socket for at most one datagram, and runs a
 * planner tick whenever the 100 ms period or the planner's own wake time falls due. A tick turns
 * the planner's actions into dials on detached threads, promotions, closes and probes over a
 * vector of leg slots. It then publishes the status under a lock before calling the ready
 * callbacks. Recent datagrams are kept in a bounded hold queue, so a newly promoted leg can be
 * sent the traffic that arrived before it was up. start_carrier_shim checks and sets up the
 * socket, and the handle reads the shared state the controller writes.
 */
#include "carrier/shim.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/saturating.h"
#include "carrier/log_targets.h"
#include "carrier/road_outcomes.h"
#include "device/roads/road_list.h"

namespace zq::carrier {

namespace {

// Used when no flush window is configured. Promotion then replays held datagrams from 300 ms
// before the leg opened (first leg) or before now (a replacement leg).
constexpr uint32_t kNoWindowFallbackMs = 300;
// Datagrams of at most 32 bytes are forwarded but never start a leg's unanswered timer.
constexpr uint32_t kSmallDatagram = 32;

using Clock = std::chrono::steady_clock;

// Turning on linger with a zero timeout makes the close send a reset rather than a graceful close.
void reset_socket(int fd) {
  linger l{1, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// One slot per planner leg id. A slot starts as Dialing, becomes Up in on_dial, and becomes Failed
// on a failed or refused dial. fd, channel and stats are set only once it is Up.
struct LegSlot {
  enum class State : uint8_t { Dialing, Up, Failed };
  uint32_t id = 0;
  State state = State::Dialing;
  uint32_t created_at = 0;
  uint64_t dial_token = 0;  // Dialing: the dial whose result this slot waits for
  // Up only.
  UniqueFd fd;
  std::shared_ptr<LegChannel> channel;
  std::shared_ptr<LegStats> stats;
  uint32_t opened_at = 0;
  uint32_t candidate = 0;

  static LegSlot entered(uint32_t id, State state, uint32_t at) {
    LegSlot s;
    s.id = id;
    s.state = state;
    s.created_at = at;
    return s;
  }
};

// A copy of one datagram from the device, with its arrival time in ms since the controller
// started.
struct Held {
  std::vector<uint8_t> bytes;
  uint32_t at = 0;
};

class CarrierController {
 public:
  CarrierController(std::shared_ptr<const ShimParams> params, std::shared_ptr<ShimShared> shared,
                    std::shared_ptr<UniqueFd> socket)
      : params_(std::move(params)),
        shared_(std::move(shared)),
        socket_(std::move(socket)),
        planner_(params_->idle_timeout_ms) {}

  // The controller's main loop; once running goes false, it resets every Up leg and drops all
  // slots.
  void run() {
    std::vector<uint8_t> buf(65535);
    while (shared_->running.load()) {
      // Each command ticks the planner before the socket read, so Start, Path and Reset take
      // effect within the same pass.
      for (ShimCommand c : take(shared_->command_mu, shared_->commands))
        run_tick(c == ShimCommand::Start  ? TickReason::Start
                 : c == ShimCommand::Path ? TickReason::Path
                                          : TickReason::Reset);
      for (auto& [token, r] : take(shared_->dial_mu, shared_->dial_results))
        on_dial(token, std::move(r));
      // Suppose last_tick_ is 1000 and next_wake_ is 1050. At now 1000 the wait is 50 ms. At now
      // 1049 or later it is 1 ms, never 0, because a zero receive timeout would block forever. The
      // initial next_wake_ of 0 makes the first pass tick at once.
      const uint32_t due = std::min(sat_add(last_tick_, kShimTickMs), next_wake_);
      const uint32_t d = sat_sub(due, now());
      const uint32_t wait = d < 2 ? 1 : std::min(d, kShimTickMs);
      timeval tv{0, static_cast<suseconds_t>(wait) * 1000};
      (void)::setsockopt(socket_->get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      // On timeout recv fails and nothing is handled. The 64 KiB buffer lets an oversized datagram
      // be seen whole and dropped rather than truncated.
      const ssize_t n = ::recv(socket_->get(), buf.data(), buf.size(), 0);
      if (n > 0 && static_cast<size_t>(n) <= kShimMaxDatagram)
        on_datagram(std::vector<uint8_t>(buf.begin(), buf.begin() + n));
      // Checked again after the read, because the read may have waited until the due time.
      if (now() >= std::min(sat_add(last_tick_, kShimTickMs), next_wake_))
        run_tick(TickReason::Periodic);
    }
    for (auto& s : slots_)
      if (s.state == LegSlot::State::Up) close_up(s, true);
    slots_.clear();
  }

 private:
  // Swaps the queue out under its lock, so the items are processed without holding it.
  template <typename T>
  static std::deque<T> take(std::mutex& mu, std::deque<T>& q) {
    std::lock_guard g(mu);
    return std::exchange(q, {});
  }

  // Milliseconds since the controller started, clamped to kNoTime so the count never wraps in 32
  // bits.
  uint32_t now() const {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
    return ms >= kNoTime ? kNoTime : static_cast<uint32_t>(ms);
  }

  LegSlot* find(uint32_t id) {
    for (auto& s : slots_)
      if (s.id == id) return &s;
    return nullptr;
  }

  void on_datagram(std::vector<uint8_t> d) {
    const uint32_t t = now();
    // At 32 held datagrams the oldest is dropped.
    if (hold_.size() == kShimHoldQueue) hold_.pop_front();
    hold_.push_back({d, t});
    // Traffic wakes the planner only while it is neither active, wanted nor given up. held_since_
    // then records when that traffic started, for the replay in promote.
    if (!planner_.active && !planner_.wanted && !planner_.gave_up) {
      held_since_ = t;
      run_tick(TickReason::Traffic);
    }
    // While suspect, new datagrams are held but no longer forwarded to the carrying leg.
    if (!suspect_ && carrying_) send_to_leg(*carrying_, d);
  }

  void send_to_leg(uint32_t id, const std::vector<uint8_t>& d) {
    LegSlot* s = find(id);
    if (!s || s->state != LegSlot::State::Up) return;
    // A datagram that would take the leg's queue past queue_cap is dropped. queued_bytes grows
    // only on a successful push.
    if (s->stats->queued_bytes.load() + d.size() > params_->queue_cap) return;
    const uint32_t t = now();
    if (!s->channel->push(QueuedDatagram{d, t})) return;
    s->stats->queued_bytes += d.size();
    uint32_t none = kNoTime;
    // The compare-exchange sets the time only while it is still kNoTime, so the first unanswered
    // send is kept. For example, sends at 500 and 600 leave it at 500.
    if (d.size() > kSmallDatagram) s->stats->unanswered_since.compare_exchange_strong(none, t);
  }

  // The planner's view of the slots. A Failed slot, or an Up slot whose pump has marked it closed,
  // shows as Down, and kNoTime stats become none.
  std::vector<LegView> views() const {
    std::vector<LegView> v;
    for (const auto& s : slots_) {
      LegView view{s.id, LegPhase::Dialing, std::nullopt, s.created_at};
      if (s.state == LegSlot::State::Failed) view.phase = LegPhase::Down;
      if (s.state == LegSlot::State::Up) {
        view.phase = s.stats->closed.load() ? LegPhase::Down : LegPhase::Up;
        const uint32_t heard = s.stats->last_heard.load();
        const uint32_t unanswered = s.stats->unanswered_since.load();
        view.stats = LegViewStats{
            s.opened_at, heard == kNoTime ? std::nullopt : std::optional(heard),
            unanswered == kNoTime ? std::nullopt : std::optional(unanswered), s.candidate};
      }
      v.push_back(view);
    }
    return v;
  }

  void run_tick(TickReason reason) {
    const uint32_t t = now();
    const auto v = views();
    // A Reset forgets the traffic start, so the next promotion does not replay from before the
    // reset.
    if (reason == TickReason::Reset) held_since_.reset();
    size_t announces = 0, replaced = 0;
    for (const LegAction& a : tick(planner_, reason, t, v)) {
      if (a.code == LegAction::Code::Announce) ++announces;
      // Counted before execute, because promote sets carrying_ to a.leg. A promotion that replaces
      // another carrying leg fires extra_callback.
      if (a.code == LegAction::Code::Promote && carrying_ && *carrying_ != a.leg) ++replaced;
      execute(a, reason);
    }
    // The status goes out before the announcements, so that whoever hears "ready" reads it.
    const ShimStatus st = status(planner_);
    {
      std::lock_guard g(shared_->status_mu);
      // The warning is written only on the transition into Failed, not on every tick that stays
      // failed.
      if (st == ShimStatus::Failed && shared_->status != ShimStatus::Failed)
        log::write(log::Level::Warn, kCarrierLog, "carrier shim: Failed");
      shared_->status = st;
    }
    // The callbacks run after status_mu is released.
    for (size_t i = 0; i < announces; ++i)
      if (params_->ready) params_->ready();
    for (size_t i = 0; i < replaced; ++i)
      if (params_->extra_callback) params_->extra_callback();
    next_wake_ = sat_add(t, wake_delay(planner_, t));
    last_tick_ = t;
  }

  void execute(const LegAction& a, TickReason reason) {
    switch (a.code) {
      case LegAction::Code::DialFresh:
      case LegAction::Code::DialOnCandidate:
        dial(a, reason);
        break;
      case LegAction::Code::Promote:
        promote(a.leg);
        break;
      case LegAction::Code::Close:
        close_leg(a.leg, a.abortive);
        break;
      // Announce has no effect here; run_tick counts it to fire the ready callbacks.
      case LegAction::Code::Announce:
        break;
      // Cleared by promote or by closing the carrying leg.
      case LegAction::Code::Suspect:
        suspect_ = true;
        break;
      case LegAction::Code::Probe:
        if (LegSlot* s = find(a.leg); s && s->state == LegSlot::State::Up)
          s->stats->ping_wanted = true;
        break;
    }
  }

  // A slot reusing an id replaces the old one, and an Up old slot is reset first so its socket and
  // pump stop.
  void enter(LegSlot slot) {
    if (LegSlot* old = find(slot.id)) {
      if (old->state == LegSlot::State::Up) close_up(*old, true);
      *old = std::move(slot);
    } else {
      slots_.push_back(std::move(slot));
    }
  }

  void dial(const LegAction& a, TickReason reason) {
    const uint32_t t = now();
    // Both Dialing and Up slots count toward the limit.
    const size_t live = std::count_if(slots_.begin(), slots_.end(), [](const LegSlot& s) {
      return s.state != LegSlot::State::Failed;
    });
    const bool by_command = reason == TickReason::Path || reason == TickReason::Start;
    // Mode 2 turns the limit off. In the other modes, a dial is refused when the live count has
    // reached leg_limit. An odd mode also refuses Path and Start dials while a leg is carrying.
    // For example, with a limit of 2 and 2 live slots, the dial is refused.
    const bool refused = params_->leg_limit_mode != 2 &&
                         (live >= params_->leg_limit ||
                          (by_command && carrying_ && params_->leg_limit_mode % 2 == 1));
    if (refused) {
      // A refusal while carrying enters a Failed slot, so the planner sees this leg down. Without
      // a carrying leg, nothing is entered.
      if (carrying_) enter(LegSlot::entered(a.leg, LegSlot::State::Failed, t));
      return;
    }
    if (carrying_) {
      const char* why = reason == TickReason::Path    ? "path"
                        : reason == TickReason::Start ? "redial"
                                                      : "suspect";
      log::write(log::Level::Info, kCarrierLog, "carrier: leg standby", {{"reason", why}});
    }
    LegSlot slot = LegSlot::entered(a.leg, LegSlot::State::Dialing, t);
    // Tokens only grow, even across a Reset, unlike the planner's leg ids. on_dial matches results
    // on them.
    const uint64_t token = slot.dial_token = ++dial_tokens_;
    enter(std::move(slot));
    DialRequest req{params_, params_->candidates, std::nullopt, a.leg};
    // An out-of-range candidate index leaves avoid empty.
    if (a.code == LegAction::Code::DialOnCandidate && a.candidate < candidates_.size())
      req.avoid = candidates_[a.candidate];
    // The dial thread queues its result under dial_mu; the loop takes it on its next pass.
    try {
      std::thread([req = std::move(req), shared = shared_, token] {
        DialResult r = dial_leg(req);
        std::lock_guard g(shared->dial_mu);
        shared->dial_results.emplace_back(token, std::move(r));
      }).detach();
    } catch (const std::system_error&) {
      // The slot stays Dialing until the planner times it out.
    }
  }

  // Makes `id` the carrying leg, publishes its peer address for peer_family, and replays held
  // datagrams newer than a chosen start time. With no flush window: if held_since_ is 1200 and the
  // leg opened at 1300, the start is 1200. With no held_since_, a first leg opened at 1300 gives
  // 1000. A replacement leg at now 5000 gives 4700.
  void promote(uint32_t id) {
    const uint32_t t = now();
    LegSlot* s = find(id);
    const bool was_carrying = carrying_.has_value();
    if (!carrying_ || *carrying_ != id) {
      log::write(log::Level::Info, kCarrierLog, "carrier: leg promote",
                 {{"ms", sat_sub(t, s ? s->opened_at : t)}});
      log::write(log::Level::Info, kCarrierLog, "carrier connected");
    }
    carrying_ = id;
    suspect_ = false;
    {
      std::lock_guard g(shared_->peer_mu);
      shared_->peer_addr = s && s->candidate < candidates_.size()
                               ? std::optional(candidates_[s->candidate])
                               : std::nullopt;
    }
    uint32_t from = 0;
    if (params_->flush_window_ms) {
      from = sat_sub(t, *params_->flush_window_ms);
    } else {
      const uint32_t opened = s ? s->opened_at : t;
      if (held_since_)
        from = std::min(*held_since_, opened);
      else if (!was_carrying)
        from = sat_sub(opened, kNoWindowFallbackMs);
      else
        from = sat_sub(t, kNoWindowFallbackMs);
    }
    // The hold queue is emptied whether or not its datagrams fall inside the window.
    std::deque<Held> held = std::exchange(hold_, {});
    for (const Held& h : held)
      if (h.at >= from) send_to_leg(id, h.bytes);
    held_since_.reset();
  }

  // An abortive close resets the socket and raises the pump's stop flag; a graceful one shuts down
  // both directions. The channel is dropped either way.
  void close_up(LegSlot& s, bool abortive) {
    if (abortive) {
      reset_socket(s.fd.get());
      s.stats->stop->store(true);
    } else {
      (void)::shutdown(s.fd.get(), SHUT_RDWR);
    }
    s.channel->drop();
  }

  void close_leg(uint32_t id, bool abortive) {
    auto it =
        std::find_if(slots_.begin(), slots_.end(), [id](const LegSlot& s) { return s.id == id; });
    if (it == slots_.end()) return;
    if (it->state == LegSlot::State::Up) close_up(*it, abortive);
    slots_.erase(it);
    // Closing the carrying leg clears the suspect flag and the published peer, so peer_family
    // reports 2.
    if (carrying_ && *carrying_ == id) {
      carrying_.reset();
      suspect_ = false;
      std::lock_guard g(shared_->peer_mu);
      shared_->peer_addr.reset();
    }
  }

  // Applies one dial result. A failure stores (phase, error kind) for failure() and marks a
  // still-Dialing slot Failed. Any success clears the stored failure first.
  void on_dial(uint64_t token, DialResult r) {
    LegSlot* s = find(r.seq);
    // A slot with this leg id but another token belongs to a later dial, so this result must not
    // fill it.
    if (s && s->dial_token != token) s = nullptr;  // a dial from before a Reset
    if (!r.leg) {
      const OpenError& e = r.leg.error();
      log::write(log::Level::Info, kCarrierLog, "carrier dial failed",
                 {{"error", e.source.to_string()}});
      {
        std::lock_guard g(shared_->failure_mu);
        shared_->last_failure = std::pair{static_cast<uint8_t>(e.phase), e.source.kind};
      }
      if (s && s->state == LegSlot::State::Dialing) s->state = LegSlot::State::Failed;
      return;
    }
    {
      std::lock_guard g(shared_->failure_mu);
      shared_->last_failure.reset();
    }
    DialedLeg& leg = *r.leg;
    if (!s || s->state != LegSlot::State::Dialing) {
      // The planner gave up on this dial: the late connection is reset, never used.
      reset_socket(leg.control_fd.get());
      return;
    }
    // Each distinct peer address is added once, and candidates_ only grows, so a slot's candidate
    // index stays valid for promote and DialOnCandidate.
    auto at = std::find(candidates_.begin(), candidates_.end(), leg.peer);
    if (at == candidates_.end()) at = candidates_.insert(candidates_.end(), leg.peer);
    s->candidate = static_cast<uint32_t>(at - candidates_.begin());
    s->channel = std::make_shared<LegChannel>();
    s->stats = std::make_shared<LegStats>();
    s->stats->stop = leg.stop;
    s->fd = std::move(leg.control_fd);
    s->opened_at = now();
    s->state = LegSlot::State::Up;
    LegPumpIo io{std::move(leg.stream), s->channel, s->stats, socket_->get(), true,
                 shared_->tunnel,       start_};
    try {
      std::thread([io = std::move(io), socket = socket_]() mutable {
        (void)run_leg_pump(std::move(io));
      }).detach();
    } catch (const std::system_error&) {
      s->stats->closed = true;  // the planner sees the leg down and replaces it
    }
  }

  std::shared_ptr<const ShimParams> params_;
  std::shared_ptr<ShimShared> shared_;
  // Shared with each pump thread, so the socket stays open while any pump runs.
  std::shared_ptr<UniqueFd> socket_;  // pumps hold it too, so its number is never reused early
  Clock::time_point start_ = Clock::now();
  LegPlanner planner_;
  std::vector<LegSlot> slots_;
  std::vector<SocketAddr> candidates_;
  uint64_t dial_tokens_ = 0;
  std::deque<Held> hold_;
  // The leg that datagrams from the device are forwarded to; none while no leg is promoted.
  std::optional<uint32_t> carrying_;
  bool suspect_ = false;
  std::optional<uint32_t> held_since_;
  uint32_t next_wake_ = 0;
  uint32_t last_tick_ = 0;
};

}  // namespace

// A stopped shim reads 3 without taking the status lock.
uint8_t ShimHandle::status() const {
  if (!shared_->running.load()) return 3;
  std::lock_guard g(shared_->status_mu);
  return static_cast<uint8_t>(shared_->status);
}

std::optional<std::pair<uint8_t, IoErrorKind>> ShimHandle::failure() const {
  std::lock_guard g(shared_->failure_mu);
  return shared_->last_failure;
}

// 2 while no leg carries.
uint8_t ShimHandle::peer_family() const {
  std::lock_guard g(shared_->peer_mu);
  return shared_->peer_addr ? address_family(*shared_->peer_addr) : 2;
}

// The controller sees running go false within one receive timeout, at most 100 ms, then resets its
// legs before the join returns.
void ShimHandle::close() {
  shared_->running.store(false);
  controller_.join();
}

tl::expected<std::unique_ptr<ShimHandle>, IoError> start_carrier_shim(ShimParams params) {
  if (!device::roads::is_runtime_loopback(params.listen_addr))
    return tl::make_unexpected(
        IoError{IoErrorKind::InvalidInput, "carrier shim listen address must be loopback"});
  // Checks come first, then the socket, the bind, and reading the bound address back, which gives
  // the actual port when the listen port is 0.
  auto socket = std::make_shared<UniqueFd>(
      ::socket(params.listen_addr.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket->get() < 0) return tl::make_unexpected(IoError::from_errno(errno));
  if (::bind(socket->get(), params.listen_addr.raw(), params.listen_addr.length()) != 0)
    return tl::make_unexpected(IoError::from_errno(errno));
  const auto local = SocketAddr::local_of(socket->get());
  if (!local) return tl::make_unexpected(IoError::from_errno(errno));
  if (!device::roads::is_runtime_loopback(params.tunnel_addr))
    return tl::make_unexpected(
        IoError{IoErrorKind::InvalidInput, "carrier shim: quantum's address must be loopback"});
  // Connecting the UDP socket fixes its send destination to the device's address and restricts
  // what it receives to datagrams from that address.
  if (::connect(socket->get(), params.tunnel_addr.raw(), params.tunnel_addr.length()) != 0)
    return tl::make_unexpected(IoError::from_errno(errno));
  log::write(log::Level::Info, kCarrierLog, "carrier shim listening",
             {{"listen", local->to_string()}});
  auto shared = std::make_shared<ShimShared>();
  shared->local_addr = *local;
  shared->tunnel->addr = params.tunnel_addr;
  auto p = std::make_shared<const ShimParams>(std::move(params));
  // The thread's lambda holds the controller, keeping it alive for as long as run executes.
  auto controller = std::make_shared<CarrierController>(p, shared, socket);
  auto thread = spawn_named_thread("quor-carrier-ctl", 0, [controller] { controller->run(); });
  if (!thread)
    return tl::make_unexpected(
        IoError{IoErrorKind::Other, "spawning the carrier shim controller thread"});
  return std::make_unique<ShimHandle>(std::move(shared), std::move(*thread));
}

}  // namespace zq::carrier
