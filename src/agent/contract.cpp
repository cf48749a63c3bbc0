/*
 * Shares state between the main loop and the control-socket connections. The loop takes a pending
 * request with take_request and answers it with answer_request. With delivery_wait it then blocks
 * in await_delivery until the connection named by delivery_token calls confirm_delivery. Each
 * turn, publish_tick_status folds the world's facts and the tick inputs into TickFacts, stores
 * them under the contract lock, renders the status object and returns its state byte.
 * wait_next_tick paces the turns and wake_loop ends a wait early. Waiting connections are woken
 * through notify_answer, which notifies every condition variable and calls on_answer.
 */
#include "agent/contract.h"

#include <algorithm>
#include <thread>

#include "agent/agent_io.h"
#include "agent/status_object.h"
#include "cli/iface_setup.h"
#include "device/device_handle.h"
#include "uapi/client.h"

namespace zq::agent {

namespace {

using service::ReasonCode;

constexpr Nanos kLongestTickWait = std::chrono::seconds(5);
constexpr Nanos kShortestTick = std::chrono::seconds(1);
// How long an unclaimed created-account answer stays for the next account_create to collect,
// counted from its `now`.
constexpr int64_t kKeptCreatedS = 900;

// A ticket the agent can still present: unexpired, and never shown anywhere.
bool holds_fresh_ticket(const std::vector<service::Voucher>& wallet, int64_t now) {
  return std::any_of(wallet.begin(), wallet.end(), [now](const service::Voucher& v) {
    // A voucher with no mark counts as unshown, the same as one marked Never; expiry is strict, so
    // at now equal to the expiry the ticket no longer counts.
    const bool unshown = !v.presented || v.presented->kind == service::Presented::Kind::Never;
    return unshown && now < service::voucher_expires_at(v);
  });
}

// A missing text, or one that maps to ReasonCode::None, gives no reason, so an unknown word never
// reaches the status as a code.
std::optional<ReasonCode> reason_named(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const ReasonCode r = service::reason_code_from_str(*text);
  if (r == ReasonCode::None) return std::nullopt;
  return r;
}

}  // namespace

std::unique_lock<std::mutex> lock_contract(Contract& contract) {
  return std::unique_lock<std::mutex>(contract.mu);
}

std::optional<PendingRequest> take_request(ContractState& s) {
  // Moving out of an optional leaves it engaged with a moved-from value; the reset is what empties
  // the slot for the next request.
  std::optional<PendingRequest> out = std::move(s.request);
  s.request.reset();
  return out;
}

void answer_request(Contract& contract, ContractState& s, Reply reply, int64_t now,
                    bool delivery_wait) {
  // A connection still waits: its slot is filled and delivery_wait is set before the notify, so
  // under the lock the woken waiter sees both together.
  if (s.in_flight) {
    s.answer = std::move(reply);
    s.delivery_wait = delivery_wait;
    notify_answer(contract);
    return;
  }
  // Nobody waits any more. A created account is shown once only, so its answer is kept for
  // the next account_create to collect.
  if (reply.data.is_object() && reply.data.contains("account_number"))
    s.kept_created = std::make_pair(now + kKeptCreatedS, std::move(reply));
}

bool await_delivery(Contract& contract, std::unique_lock<std::mutex>& lock,
                    std::chrono::milliseconds limit) {
  // The predicate absorbs spurious wakeups, and the wait releases the contract lock so
  // confirm_delivery can take it; on timeout this answers false with delivery_wait still set.
  return contract.answer_cv.wait_for(lock, limit, [&] { return !contract.state.delivery_wait; });
}

void confirm_delivery(Contract& contract, uint64_t token) {
  auto lock = lock_contract(contract);
  // Zero means no token, and a token that is not the current delivery_token is ignored, so only
  // the named connection can release the waiting loop.
  if (token == 0 || contract.state.delivery_token != token) return;
  contract.state.delivery_token = 0;
  contract.state.delivery_wait = false;
  contract.answer_cv.notify_all();
}

void notify_answer(Contract& contract) {
  contract.answer_cv.notify_all();
  contract.pair_cv.notify_all();
  if (contract.on_answer) contract.on_answer();
}

void wake_loop(Contract& contract) {
  {
    auto lock = lock_contract(contract);
    contract.state.wake = true;
  }
  contract.loop_cv.notify_all();
}

void wait_next_tick(Contract& contract, const AgentIo& io, std::optional<MonoTime> deadline) {
  // t0 is read before taking the lock so that time spent waiting for the lock counts toward the 1
  // s floor; the 5 s cap starts at t1, once the lock is held.
  const MonoTime t0 = io.mono();
  {
    auto lock = lock_contract(contract);
    const MonoTime t1 = io.mono();
    const MonoTime until =
        deadline ? std::min(t1 + kLongestTickWait, *deadline) : t1 + kLongestTickWait;
    while (!contract.state.wake && io.mono() < until) io.wait_until(contract.loop_cv, lock, until);
    // Clearing consumes the wake; one set during the following turn ends the next wait at once.
    contract.state.wake = false;
  }
  const Nanos spent = io.mono() - t0;
  // Example: woken 0.3 s after the call, the loop sleeps 0.7 s more, so turns never come faster
  // than one a second.
  if (spent < kShortestTick) io.sleep(kShortestTick - spent);
}

bool is_plan_refusal(std::optional<ReasonCode> r) {
  return r == ReasonCode::CpQuotaExceeded || r == ReasonCode::CpDataCapReached ||
         r == ReasonCode::CpClientTooOld;
}

std::optional<ReasonCode> compose_refusal(std::optional<ReasonCode> a, std::optional<ReasonCode> u,
                                          const std::vector<service::Voucher>& wallet,
                                          int64_t now) {
  // Example: a = cp.client_too_old and u = none gives no refusal; an issue failure is likewise
  // dropped while any fresh ticket remains.
  if (a == ReasonCode::CpClientTooOld) a.reset();
  if (u && holds_fresh_ticket(wallet, now)) u.reset();
  // Plan refusals outrank the rest: a = some other code with u = cp.quota_exceeded gives u;
  // otherwise a wins over u.
  if (is_plan_refusal(a)) return a;
  if (is_plan_refusal(u)) return u;
  return a ? a : u;
}

std::optional<uint8_t> publish_tick_status(Contract& contract, WorldFacts& world,
                                           const TickInputs& in, const TickIo& io,
                                           const AgentIo& agent_io) {
  // The pairing answer is taken out of the world on every tick, and it is dropped when no
  // pair_begin connection is waiting for it.
  if (world.pair_answer) {
    PairAnswer answer = std::move(*world.pair_answer);
    world.pair_answer.reset();
    auto lock = lock_contract(contract);
    if (contract.state.pair_waiters != 0) {
      contract.state.pair_answer = std::move(answer);
      notify_answer(contract);
    }
  }

  TickFacts f;
  f.now = in.now;
  if (io.read_mtu) f.mtu = io.read_mtu();
  f.session_valid = in.now < world.session_expires;
  // A working flag is zeroed once the session has expired.
  f.session_working = f.session_valid ? world.session_working : 0;
  f.had_session = world.had_session;
  // Without an underlay probe the underlay counts as up.
  f.underlay_up = io.underlay_up ? io.underlay_up() : true;
  if (world.pq_shown == ReasonCode::NePqFailed || world.pq_shown == ReasonCode::NePqUnsupported)
    f.pq_reason = world.pq_shown;
  f.pq_pending = world.pq_held && !world.pq_shown;
  static const std::vector<service::Voucher> kNoWallet;
  // Without a wallet, compose_refusal sees an empty one, so an issue failure is never dropped.
  f.refusal = compose_refusal(world.connect_refusal, world.issue_failure,
                              in.wallet ? *in.wallet : kNoWallet, in.now);
  // A push code wins over the "not getting through" text.
  f.loop_reason = world.push_code ? world.push_code : reason_named(world.not_through);
  // The status record is read with only its own lock held, before the contract lock is taken again
  // below, which keeps the header's lock order.
  if (contract.status) {
    std::lock_guard<std::mutex> status_lock(contract.status->mu);
    const StatusFacts& st = contract.status->facts;
    if (world.current_location) {
      for (const CatalogRow& row : st.rows)
        if (row.id == *world.current_location) {
          f.city = row.city;
          break;
        }
    }
    f.linked = st.linked;
    f.account_last4 = st.account_last4;
  }
  f.desired_location = in.desired_location;
  f.tier_word = in.tier_word;
  f.remote_allowed = in.remote_allowed;
  f.road = world.road;
  f.servers = world.servers;
  f.remote_changed_at = world.exit_changed_at;
  f.dns = world.dns;
  f.retry_at = world.next_issue_at;
  f.next_connect_at = world.exec_time;
  if (f.refusal) f.plan = world.quota;
  if (f.linked) f.link_permanent = !world.account_removable;
  f.failing = in.failing;

  AgentState state;
  {
    auto lock = lock_contract(contract);
    contract.state.facts = std::move(f);
    state = render_status(contract, contract.state, agent_io);
  }
  // Set outside the contract lock: the flag is raised while connecting, reconnecting or waiting
  // for the network, and lowered in every other state.
  if (io.set_road_flag)
    io.set_road_flag(state == AgentState::Connecting || state == AgentState::Reconnecting ||
                     state == AgentState::WaitingNetwork);
  return static_cast<uint8_t>(state);
}

TickIo system_tick_io(std::string uapi_dir, std::string iface, device::Device* device) {
  TickIo io;
  io.read_mtu = [uapi_dir, iface]() -> std::optional<uint32_t> {
    auto got = uapi::uapi_get(uapi_dir, iface);
    // A missing MTU, or one too large for 32 bits, publishes as none.
    if (!got || !got->mtu || *got->mtu > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(*got->mtu);
  };
  io.underlay_up = [iface] { return cli::underlay_has_default_route(iface); };
  // With no device set_road_flag stays empty, and publish_tick_status skips the call.
  if (device != nullptr)
    io.set_road_flag = [device](bool flag) {
      device::set_road_flag_all_peers(*device, flag, device::kernel_io());
    };
  return io;
}

std::function<void(bool)> linked_setter(const std::shared_ptr<StatusRecord>& status) {
  // The setter holds its own shared pointer, so the record lives at least as long as the setter.
  return [status](bool linked) {
    std::lock_guard<std::mutex> lock(status->mu);
    status->facts.linked = linked;
  };
}

}  // namespace zq::agent
