/*
 * Runs one resolution and connection race for a host. resolve_spawn builds a ConnRace and loops on
 * conn_step, which says which lanes to start, which address to dial, how long to wait, or that the
 * race has ended. Helper threads report into one shared Channel: the system resolver, DoH lane
 * leaders, followers that wait on a FollowSlot another resolution of the same host fills, and TCP
 * dialers. The loop drains their events and feeds each back into the race. The first dial the race
 * accepts is returned, and finish then closes the channel, settles the lane race and publishes
 * addresses to the followers.
 */
#include "engine_host/resolve_spawn.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

#include "base/clock.h"
#include "base/named_thread.h"
#include "engine_host/conn_race.h"
#include "engine_host/dns_lanes_shared.h"
#include "engine_host/doh_lane.h"
#include "engine_host/mono_clock.h"
#include "engine_host/system_lane.h"
#include "engine_host/tcp_socket.h"

namespace zq::engine_host {

namespace {

constexpr size_t kLaneStack = 256 * 1024;
// The window is counted from when each lane is started, so a lane started at t=500 gives up at
// t=3500.
constexpr int64_t kLaneWindowMs = 3000;

namespace ev {
// The system resolver's answer; none when it failed or its thread could not be spawned.
struct System {
  std::optional<std::vector<IpAddress>> addresses;
};
struct Lane {
  size_t target = 0;
  std::optional<std::vector<engine::AnswerRecord>> records;  // none: the lane failed
};
struct Dial {
  tl::expected<Dialled, IoError> result;
};
}  // namespace ev
using Event = std::variant<ev::System, ev::Lane, ev::Dial>;

// The resolution's channel. Senders hold it by reference count; once the resolution has ended
// `closed` is set, a send is dropped, and a connected socket that arrives late is closed.
struct Channel {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Event> events;
  bool closed = false;
  std::atomic<bool> finished{false};  // followers and lanes stop waiting

  void send(Event e) {
    std::lock_guard lock(mu);
    if (closed) return;  // a late socket is closed as the event goes
    events.push_back(std::move(e));
    cv.notify_one();
  }
  void close() {
    // Set before taking the mutex, so followers and DoH exchanges polling the flag stop without
    // needing the lock.
    finished = true;
    std::deque<Event> late;
    {
      std::lock_guard lock(mu);
      closed = true;
      // Pending events are moved out under the lock, so they are destroyed when close returns,
      // after the mutex has been released.
      late.swap(events);
    }
  }
};

std::vector<IpAddress> ips_of(const std::vector<SocketAddr>& list) {
  std::vector<IpAddress> out;
  for (const SocketAddr& a : list) out.push_back(a.ip());
  return out;
}

void start_system_lane(const std::shared_ptr<Channel>& ch, uint32_t mark, const std::string& host,
                       uint16_t port, const SpawnOptions& options) {
  // Everything is captured by value, and the shared_ptr copy keeps the channel alive after
  // resolve_spawn has returned.
  auto body = [ch, mark, host, port, udp = options.udp, timeout = options.system_timeout_ms] {
    const auto r = resolve_with_timeout(mark, host, port, timeout, udp);
    ch->send(ev::System{r ? std::optional(ips_of(*r)) : std::nullopt});
  };
  // When the thread cannot start, an empty answer is sent at once, so the race is not left waiting
  // for the system lane.
  if (!spawn_named_thread("quor-dns-sys", kLaneStack, body)) ch->send(ev::System{});
}

void start_dial(const std::shared_ptr<Channel>& ch, uint32_t mark, const SocketAddr& to,
                int64_t deadline) {
  auto body = [ch, mark, to, deadline] {
    // Uses the time left to the overall deadline, but at least 1 ms. For example, with a deadline
    // of 1000 at now=1200 the timeout is 1.
    auto fd = open_tcp_socket(mark, to, std::max<int64_t>(deadline - mono_ms(), 1));
    if (!fd) return ch->send(ev::Dial{tl::unexpected(fd.error())});
    ch->send(ev::Dial{Dialled{std::move(*fd), to}});
  };
  if (!spawn_named_thread("", 0, body))
    ch->send(ev::Dial{tl::unexpected(IoError{IoErrorKind::Other, "spawning the dial thread"})});
}

void start_lane(const std::shared_ptr<Channel>& ch, size_t i, const engine::LaneTarget& target,
                const std::string& host, const std::shared_ptr<FollowSlot>& slot, bool leader,
                const SpawnOptions& options) {
  const int64_t deadline = mono_ms() + kLaneWindowMs;
  tl::expected<NamedThread, IoError> started;
  // The leader runs the DoH exchange itself. Without a doh function its records stay none, and the
  // lane counts as failed.
  if (leader) {
    started = spawn_named_thread("quor-dns-lane", kLaneStack,
                                 [ch, i, target, host, deadline, doh = options.doh] {
                                   std::optional<std::vector<engine::AnswerRecord>> records;
                                   if (doh) {
                                     // The channel's finished flag is the cancel, so closing the
                                     // channel calls off an exchange still in flight.
                                     if (auto r = doh(target, host, deadline, ch->finished))
                                       records = std::move(*r);
                                   }
                                   ch->send(ev::Lane{i, std::move(records)});
                                 });
  } else {
    started = spawn_named_thread("quor-dns-follow", kLaneStack, [ch, i, slot, deadline] {
      std::optional<std::vector<engine::AnswerRecord>> records;
      std::unique_lock lock(slot->mu);
      // Polls every 50 ms until the leader publishes, the resolution finishes, or this lane's
      // window passes.
      while (!slot->done && !ch->finished && mono_ms() < deadline)
        slot->cv.wait_for(lock, std::chrono::milliseconds(50));
      // Only a published answer counts. Its addresses become records with 0 in their second field.
      if (slot->done && slot->addresses) {
        records.emplace();
        for (const IpAddress& a : *slot->addresses) records->push_back({a, 0});
      }
      // Released before the send, so the slot mutex is never held while the channel mutex is
      // taken.
      lock.unlock();
      ch->send(ev::Lane{i, std::move(records)});
    });
  }
  // A lane thread that cannot start is reported as a failed lane.
  if (!started) ch->send(ev::Lane{i, std::nullopt});
}

}  // namespace

// The lanes and TLS config are held by shared_ptr in the returned function, so they live as long
// as it does.
DohExchange doh_over(std::shared_ptr<DnsLanes> lanes,
                     std::shared_ptr<const wire::SharedTlsConfig> tls) {
  return [lanes, tls](const engine::LaneTarget& lane, const std::string& host, int64_t deadline,
                      const std::atomic<bool>& cancel) {
    return doh_exchange(*lanes, lane, host, deadline, cancel, *tls);
  };
}

tl::expected<Dialled, engine::FailureCode> resolve_spawn(ResolverState& state, const Lookup& lookup,
                                                         uint16_t port, int64_t deadline_mono_ms,
                                                         const std::atomic<bool>& cancel,
                                                         const SpawnOptions& options) {
  // The mark and generation are taken once at the start. The generation is compared on each pass
  // to detect a network change.
  const uint32_t mark = state.mark();
  const uint64_t generation = state.generation();
  const auto network_cancel = state.register_lookup();
  auto ch = std::make_shared<Channel>();
  const int64_t t0 = mono_ms();

  ConnRace race;
  // A literal IP goes straight to a literal race, and no system lane is started for it.
  const auto literal = IpAddress::parse(lookup.host);
  if (literal) {
    race = new_literal_race(*literal, port, deadline_mono_ms);
  } else {
    race = new_host_race(engine::new_lane_race(state.lanes()->settings, lookup.host, lookup.known,
                                               lookup.cached, lookup.targets, lookup.flags, t0),
                         port, deadline_mono_ms);
    start_system_lane(ch, mark, lookup.host, port, options);
  }
  std::shared_ptr<FollowSlot> slot;
  bool leader = false;
  // The normalized host keys the follow slot, the cache and the system answer, while the resolvers
  // are given lookup.host as written.
  const std::string host = engine::normalize_host(lookup.host);

  // Both exits of the loop go through here, so the channel is always closed and the lane race
  // settled once.
  const auto finish = [&](tl::expected<Dialled, engine::FailureCode> result) {
    ch->close();
    if (race.lanes) {
      // A resolution the stream or the network called off says nothing about the lanes.
      const bool called_off = !result && (result.error() == engine::FailureCode::ClosedByEngine ||
                                          result.error() == engine::FailureCode::ReuseGone);
      const auto published =
          finish_lane_race(*state.lanes(), *race.lanes, lookup.record && !called_off, mono_ms());
      // The leader publishes the final addresses so followers stop waiting instead of running out
      // their window.
      if (slot && leader) ResolverState::publish(*slot, published.addresses);
    }
    return result;
  };

  while (true) {
    const int64_t now = mono_ms();
    // Counts as a network move only when the cancel flag is raised and the generation differs from
    // the snapshot.
    const bool moved = network_cancel->load() && state.generation() != generation;
    ConnStep step = conn_step(race, now, cancel.load(), moved);
    if (step.end) return finish(tl::unexpected(*step.end));
    for (size_t i : step.start_lanes) {
      // The follow slot is fetched once, on the first lane start. Whether this resolution leads
      // decides whether its lanes run DoH or wait on the slot.
      if (!slot) std::tie(slot, leader) = state.follow_slot(host, generation);
      start_lane(ch, i, race.lanes->targets[i], host, slot, leader, options);
    }
    if (step.dial) start_dial(ch, mark, *step.dial, deadline_mono_ms);

    std::deque<Event> events;
    {
      std::unique_lock lock(ch->mu);
      // Never negative. A zero wait only picks up events already queued, and the predicate returns
      // at once if any are present.
      const int64_t wait = std::max<int64_t>(step.wait_until - mono_ms(), 0);
      ch->cv.wait_for(lock, std::chrono::milliseconds(wait), [&] { return !ch->events.empty(); });
      // Drains the whole batch under the lock, then handles it unlocked so senders are not blocked
      // meanwhile.
      events.swap(ch->events);
    }
    for (Event& e : events) {
      const int64_t at = mono_ms();
      if (auto* sys = std::get_if<ev::System>(&e)) {
        if (!race.lanes) continue;
        std::vector<IpAddress> plausible;
        bool vouched = false;
        // A failed answer is judged as an empty list, but the race is still given the original
        // optional.
        for (const IpAddress& a : sys->addresses.value_or(std::vector<IpAddress>{})) {
          const auto v = engine::judge_address(*race.lanes, a);
          if (v == engine::Verdict::Plausible) plausible.push_back(a);
          vouched = vouched || v == engine::Verdict::Vouched;
        }
        state.set_system_answer(host, plausible);
        // Memoization is turned off only when some address was vouched and the host is in the
        // service domain.
        if (vouched && engine::in_service_domain(*state.lanes()->settings, host)) state.memo_off();
        conn_system_answer(race, sys->addresses, at);
      } else if (auto* lane = std::get_if<ev::Lane>(&e)) {
        if (!lane->records) {
          conn_lane_failed(race, lane->target, at);
          continue;
        }
        const auto res = conn_lane_answer(race, lane->target, *lane->records, at);
        // An answer that has not decided the race leaves the loop waiting for more lanes.
        if (!res.decided) continue;
        state.cache_insert(host, res.records, at);
        if (slot && leader) {
          std::vector<IpAddress> addresses;
          for (const auto& r : res.records) addresses.push_back(r.address);
          ResolverState::publish(*slot, addresses);
        }
        if (res.remember) state.remember_lane(race.lanes->targets[lane->target].address);
      } else if (auto* dial = std::get_if<ev::Dial>(&e)) {
        if (!dial->result) {
          // A failed dial goes back to the race, whose next step may dial another address or end.
          conn_dial_failed(race, dial->result.error());
          continue;
        }
        // A connected dial the race does not accept stays in the drained batch and is destroyed
        // with it on the next pass.
        if (conn_dial_connected(race, dial->result->peer)) {
          Dialled won = std::move(*dial->result);
          return finish(std::move(won));
        }
      }
    }
  }
}

}  // namespace zq::engine_host
