/*
 * Drives the engine for the host. Every input is stepped under the driver mutex, and the engine's
 * queued actions are then drained into host work. Events, store writes and deadline changes go
 * through a CallbackChannel to one callback thread that calls the host's callbacks. Commands open,
 * feed or close streams, whose threads report back through report_stream_event or
 * report_stream_reusable. A timer thread ticks the engine at its next deadline; request_blocking
 * and fetch_blocking wait on `wakeup` for their answers; shutdown_driver stops the timer, shuts
 * the channel and closes every stream.
 */
#include "engine_host/driver.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <type_traits>
#include <utility>

#include "engine_host/driver_internal.h"
#include "engine_host/net_thread.h"

namespace zq::engine_host {

using engine::EngineInput;
namespace input = engine::input;
namespace event = engine::event;
namespace command = engine::command;

// The callback channel: many senders under the driver mutex, one receiver on the callback
// thread. Closed when the driver (its only sender) is gone; shut by shutdown_driver, after which
// no callback starts and the one running has returned.
class CallbackChannel {
 public:
  void send(CallbackMessage message) {
    std::lock_guard<std::mutex> lock(mu_);
    if (receiver_gone_ || closed_ || shut_) return;  // dropped without error
    queue_.push_back(std::move(message));
    cv_.notify_one();
  }
  // The next message, marking the receiver busy until it calls done().
  std::optional<CallbackMessage> receive() {
    std::unique_lock<std::mutex> lock(mu_);
    // After close, the queue is still handed out message by message until it is empty; after shut,
    // nothing more is handed out.
    cv_.wait(lock, [&] { return !queue_.empty() || closed_ || shut_; });
    if (shut_ || queue_.empty()) return std::nullopt;
    CallbackMessage m = std::move(queue_.front());
    queue_.pop_front();
    // busy_ stays set until done(), so shut(true) can wait for the callback that is running.
    busy_ = true;
    return m;
  }
  void done() {
    std::lock_guard<std::mutex> lock(mu_);
    busy_ = false;
    cv_.notify_all();
  }
  void close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // Drops what is queued and refuses what comes later. With `wait` it returns only once a
  // callback that is running has returned: the host frees what its callbacks use after shutting
  // the driver down, and a stream thread that ends late may still step the engine.
  void shut(bool wait) {
    std::unique_lock<std::mutex> lock(mu_);
    shut_ = true;
    queue_.clear();
    cv_.notify_all();
    if (wait) cv_.wait(lock, [&] { return !busy_; });
  }
  void receiver_gone() {
    std::lock_guard<std::mutex> lock(mu_);
    receiver_gone_ = true;
    // Also clears busy_, so a shut(true) still waiting on a receiver that left without calling
    // done() can return.
    busy_ = false;
    queue_.clear();
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<CallbackMessage> queue_;
  bool closed_ = false;
  bool shut_ = false;
  bool busy_ = false;
  bool receiver_gone_ = false;
};

namespace {

// Set on the callback thread while a host callback runs: inputs submitted then are queued, so a
// callback never takes the driver mutex.
thread_local bool t_in_host_callback = false;

// With no deadline the timer still looks again after an hour; a far deadline waits no longer,
// so the wait never overflows the clock's range.
constexpr int64_t kTimerIdleWaitMs = 3'600'000;

// Runs a stream body on its own detached thread named "quor-stream". If the thread cannot be
// started it returns false, which open_stream answers with a LocalSetup close.
bool spawn_detached_stream(std::function<void()> body) {
  try {
    std::thread([body = std::move(body)] {
      pthread_setname_np(pthread_self(), "quor-stream");
      body();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

DriverState& state_of(EngineDriver& d) { return DriverInternals::state(d); }

// Every input reaches the engine here, the stream closings of the drain included. The engine's
// actions join the driver's queue behind what is still waiting there.
void handle_engine(EngineDriver& d, EngineInput input, int64_t now) {
  DriverState& st = state_of(d);
  // The before_step hook sees the output queue and the input before the engine does.
  if (d.options.before_step) d.options.before_step(st.output, input);
  engine::engine_handle(st.engine, std::move(input), now);
  for (auto& action : engine::engine_take_actions(st.engine))
    st.output.actions.push_back(std::move(action));
}

// The engine's reaction to this Closed event lands in the same output queue that drain is walking.
void close_in_engine(EngineDriver& d, uint64_t stream_id, engine::FailureCode code, int64_t now) {
  handle_engine(d, input::StreamEvent{stream_id, engine::stream::Closed{code}}, now);
}

void open_stream(EngineDriver& d, command::OpenStream& o, int64_t now) {
  DriverState& st = state_of(d);
  auto shared = std::make_shared<StreamShared>();
  // The shared block is registered before any thread starts, so reports from the stream find it.
  st.streams[o.stream_id] = shared;
  const MonoTime mono = d.options.mono_now ? d.options.mono_now() : MonoTime::now();
  const MonoTime deadline = mono + std::chrono::milliseconds(o.connect_timeout_ms);

  // Reuse hands the request to the idle connection's sender. The idle entry is removed either way,
  // so one idle connection serves at most one reuse.
  if (o.reuse) {
    std::unique_ptr<IdleSender> sender;
    auto it = st.idle_connections.find(*o.reuse);
    if (it != st.idle_connections.end()) {
      sender = std::move(it->second);
      st.idle_connections.erase(it);
    }
    const bool sent = sender && sender->send(ReuseWork{std::move(o.request), deadline, shared,
                                                       o.stream_id, o.trust, o.route});
    // Fails as ReuseGone when the id has no idle connection or its sender refuses the work.
    if (!sent) {
      st.streams.erase(o.stream_id);
      close_in_engine(d, o.stream_id, engine::FailureCode::ReuseGone, now);
    }
    return;
  }

  // The stream thread gets a strong reference. When none can be made, the stream is removed
  // without a Closed event.
  std::shared_ptr<EngineDriver> self = d.weak_from_this().lock();
  if (!self) {  // the driver is being dropped
    st.streams.erase(o.stream_id);
    return;
  }
  StreamWork work{std::move(o.request),
                  std::move(o.ech_config),
                  std::move(o.plan),
                  deadline,
                  o.stream_id,
                  o.trust,
                  o.route,
                  std::move(self),
                  shared};
  // The options may replace both the stream body and the way its thread is started.
  auto body = d.options.stream_body ? d.options.stream_body : run_net_thread;
  auto run = [body, work = std::move(work)]() mutable { body(std::move(work)); };
  const bool started = d.options.spawn_stream ? d.options.spawn_stream(std::move(run))
                                              : spawn_detached_stream(std::move(run));
  if (!started) {
    st.streams.erase(o.stream_id);
    close_in_engine(d, o.stream_id, engine::FailureCode::LocalSetup, now);
  }
}

void send_bytes(EngineDriver& d, command::SendBytes& s, int64_t now) {
  auto it = state_of(d).streams.find(s.stream_id);
  if (it == state_of(d).streams.end()) return;
  std::shared_ptr<StreamShared> shared = it->second;
  {
    std::lock_guard<std::mutex> lock(shared->mu);
    // Up to kStreamQueueLimit chunks wait for the stream thread. The chunk that finds the queue
    // full instead closes the stream as TooLarge, and `closed` tells the thread to stop.
    if (shared->queue.size() < kStreamQueueLimit) {
      shared->queue.push_back(std::move(s.bytes));
      return;
    }
  }
  state_of(d).streams.erase(it);
  shared->closed.store(true);
  close_in_engine(d, s.stream_id, engine::FailureCode::TooLarge, now);
}

void close_stream(EngineDriver& d, uint64_t stream_id, int64_t now) {
  // Also drops an idle connection kept under this id. A stream that is no longer registered gets
  // no Closed event.
  state_of(d).idle_connections.erase(stream_id);
  auto it = state_of(d).streams.find(stream_id);
  if (it == state_of(d).streams.end()) return;
  it->second->closed.store(true);
  state_of(d).streams.erase(it);
  close_in_engine(d, stream_id, engine::FailureCode::ClosedByEngine, now);
}

void deliver_event(EngineDriver& d, engine::EngineEvent& ev) {
  DriverState& st = state_of(d);
  d.sender->send(ev);  // a copy: the original stays for a waiting caller
  if (auto* r = std::get_if<event::Response>(&ev)) {
    // A Response or FetchReply is stored only while a blocking caller waits for its id; otherwise
    // it only reaches the callback. RoadPlans are always stored by id.
    if (st.reply_waiters.erase(r->id)) st.replies.insert_or_assign(r->id, std::move(*r));
  } else if (auto* f = std::get_if<event::FetchReply>(&ev)) {
    if (st.fetch_waiters.erase(f->id)) st.fetch_results.insert_or_assign(f->id, std::move(*f));
  } else if (auto* p = std::get_if<event::RoadPlans>(&ev)) {
    st.plan_results.insert_or_assign(p->id, std::move(p->plans));
  }
}

void drain(EngineDriver& d, int64_t now) {
  auto& actions = state_of(d).output.actions;
  while (!actions.empty()) {
    // Actions are taken from the front one at a time, because handling one may append more to the
    // same queue.
    engine::EngineAction action = std::move(actions.front());
    actions.pop_front();
    if (auto* ev = std::get_if<engine::EngineEvent>(&action)) {
      deliver_event(d, *ev);
      continue;
    }
    std::visit(
        [&](auto& c) {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, command::StoreWrite>) {
            d.sender->send(StoreWriteMessage{c.slot, c.flag, std::move(c.bytes)});
          } else if constexpr (std::is_same_v<T, command::OpenStream>) {
            open_stream(d, c, now);
          } else if constexpr (std::is_same_v<T, command::SendBytes>) {
            send_bytes(d, c, now);
          } else {
            // Any other command is handled as a close by stream id.
            close_stream(d, c.stream_id, now);
          }
        },
        std::get<engine::HostCommand>(action));
  }
}

// Holds a strong reference to the driver until it sees stopping, and holds the driver mutex except
// while it waits.
void run_driver_timer(std::shared_ptr<EngineDriver> d) {
  for (;;) {
    std::unique_lock<std::mutex> lock(d->mu);
    if (state_of(*d).stopping) return;
    const std::optional<int64_t> deadline = engine::engine_next_deadline(state_of(*d).engine);
    const int64_t now = d->wall_now();
    // An overdue deadline is stepped at once and then looked at again, so several passed deadlines
    // tick back to back.
    if (deadline && *deadline <= now) {
      driver_step(*d, input::Tick{}, now);
      continue;
    }
    std::optional<int64_t> wait;
    // For example, a deadline 250 ms away waits 250 ms, and one five hours away waits one hour.
    if (deadline) wait = std::clamp<int64_t>(*deadline - now, 1, kTimerIdleWaitMs);
    // The hook gets nullopt when the engine has no deadline.
    if (d->options.on_timer_wait) d->options.on_timer_wait(wait);
    // An early wake-up is the end of the wait: the loop looks again.
    d->wakeup.wait_for(lock, std::chrono::milliseconds(wait.value_or(kTimerIdleWaitMs)));
  }
}

// Every step wakes the waiters; the answer is taken once it is there. No tick will expire a
// request once the driver stops, so a caller still waiting then is answered with `stopped`.
template <class Results, class Waiters, class Stopped>
typename Results::mapped_type wait_for_answer(EngineDriver& d, std::unique_lock<std::mutex>& lock,
                                              Results& results, Waiters& waiters,
                                              typename Results::key_type id, Stopped stopped) {
  // Results and stopping are read only with the lock held; the wait releases the lock so that
  // steps can run.
  for (;;) {
    auto it = results.find(id);
    if (it != results.end()) {
      typename Results::mapped_type answer = std::move(it->second);
      results.erase(it);
      return answer;
    }
    if (state_of(d).stopping) {
      // The waiter entry is removed, so an answer that arrives later is not stored for anyone.
      waiters.erase(id);
      return stopped();
    }
    d.wakeup.wait(lock);
  }
}

struct Callbacks {
  EventCallback on_event;
  StoreCallback on_store;
  DeadlineCallback on_deadline;
};

// Holds the driver only weakly between messages, so this thread never keeps it alive.
void run_callback_thread(std::shared_ptr<CallbackChannel> channel, std::weak_ptr<EngineDriver> weak,
                         Callbacks callbacks, std::shared_ptr<std::atomic<bool>> ended) {
  while (std::optional<CallbackMessage> message = channel->receive()) {
    t_in_host_callback = true;
    std::visit(
        [&](auto& m) {
          using T = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<T, engine::EngineEvent>) {
            if (callbacks.on_event) callbacks.on_event(m);
          } else if constexpr (std::is_same_v<T, StoreWriteMessage>) {
            if (callbacks.on_store) callbacks.on_store(m.slot, m.flag, m.bytes);
          } else {
            if (callbacks.on_deadline) callbacks.on_deadline(m.deadline);
          }
        },
        *message);
    t_in_host_callback = false;
    std::shared_ptr<EngineDriver> d = weak.lock();
    // When the driver is gone the loop ends without done(); receiver_gone below then clears busy_.
    if (!d) break;
    std::vector<EngineInput> inputs;
    {
      // Inputs that the callback queued are taken together and stepped in submission order, each
      // with its own time and under the driver mutex.
      std::lock_guard<std::mutex> lock(d->queued_mu);
      inputs.swap(d->queued);
    }
    for (auto& in : inputs) {
      const int64_t now = d->wall_now();
      std::lock_guard<std::mutex> lock(d->mu);
      driver_step(*d, std::move(in), now);
    }
    // The reference is dropped before done(), so the driver can be destroyed while this thread
    // waits for the next message.
    d.reset();
    channel->done();
  }
  channel->receiver_gone();
  // Tells the handle's owner that the callback thread has finished.
  ended->store(true);
}

}  // namespace

EngineDriver::EngineDriver(engine::EngineState engine, wire::TlsTrust trust_in,
                           std::shared_ptr<WiredConnector> connector_in, DriverOptions options_in)
    : trust(std::move(trust_in)),
      tls(wire::tls_config(trust)),
      connector(std::move(connector_in)),
      options(std::move(options_in)) {
  state.engine = std::move(engine);
}

EngineDriver::~EngineDriver() {
  // Closing the channel lets the callback thread hand out what is already queued and then end,
  // because the driver is the channel's only sender.
  if (sender) sender->close();
}

int64_t EngineDriver::wall_now() const {
  // Uses the options' clock when one is set; a negative value is raised to 0.
  const int64_t ms = options.wall_ms ? options.wall_ms() : WallTime::now().unix_ms();
  return std::max<int64_t>(ms, 0);
}

DriverHandle::~DriverHandle() { shutdown_driver(*this); }

std::unique_ptr<DriverHandle> start_driver(engine::EngineState engine, wire::TlsTrust trust,
                                           std::shared_ptr<WiredConnector> connector,
                                           EventCallback on_event, StoreCallback on_store,
                                           DeadlineCallback on_deadline, DriverOptions options) {
  auto d = std::make_shared<EngineDriver>(std::move(engine), std::move(trust), std::move(connector),
                                          std::move(options));
  // The driver holds the sending side; the timer thread gets a strong reference and the callback
  // thread only a weak one.
  auto channel = std::make_shared<CallbackChannel>();
  d->sender = channel;
  auto handle = std::make_unique<DriverHandle>();
  handle->driver = d;
  handle->timer = std::thread(run_driver_timer, d);
  handle->callback =
      std::thread(run_callback_thread, channel, std::weak_ptr<EngineDriver>(d),
                  Callbacks{std::move(on_event), std::move(on_store), std::move(on_deadline)},
                  handle->callback_ended);
  return handle;
}

void submit_driver_command(EngineDriver& driver, EngineInput input) {
  // Inside a host callback the input waits in `queued`, and the callback thread steps it after the
  // callback returns.
  if (t_in_host_callback) {
    std::lock_guard<std::mutex> lock(driver.queued_mu);
    driver.queued.push_back(std::move(input));
    return;
  }
  const int64_t now = driver.wall_now();
  std::lock_guard<std::mutex> lock(driver.mu);
  driver_step(driver, std::move(input), now);
}

void submit_catalog(EngineDriver& driver, std::string catalog, std::string signature,
                    std::string market) {
  submit_driver_command(
      driver, input::Catalog{std::move(catalog), std::move(signature), std::move(market)});
}

void submit_cancel(EngineDriver& driver, int64_t id) {
  submit_driver_command(driver, input::Cancel{id});
}

void publish_host_event(EngineDriver& driver, engine::HostEvent event) {
  if (driver.connector) driver.connector->on_host_event(event);
  // The connector hears every host event first. A Label event then clears the ECH state under its
  // own mutex and marks it unloaded, before the engine sees the event.
  if (event.kind == engine::HostEventKind::Label) {
    std::lock_guard<std::mutex> lock(driver.ech_mu);
    driver.ech = EchState{};
    driver.ech_loaded.store(false);
  }
  submit_driver_command(driver, std::move(event));
}

void publish_start_events(EngineDriver& driver) {
  publish_host_event(driver, engine::HostEvent{engine::HostEventKind::StreamsAllowed, 1, 0, {}});
  publish_host_event(driver, engine::HostEvent{engine::HostEventKind::Label, 0, 0, "wired"});
}

event::Response request_blocking(DriverHandle& handle, service::ApiRequest request,
                                 int64_t deadline) {
  // One counter serves both request_blocking and fetch_blocking, so a reply and a fetch never
  // share an id.
  const uint64_t id = handle.next_request_id.fetch_add(1);
  EngineDriver& d = *handle.driver;
  const int64_t now = d.wall_now();
  std::unique_lock<std::mutex> lock(d.mu);
  // The waiter is registered before the step, because the engine may answer within the step and
  // deliver_event keeps a reply only for a registered waiter.
  state_of(d).reply_waiters.insert(id);
  driver_step(d, input::Request{std::move(request), id, deadline}, now);
  // A caller still waiting when the driver stops gets CpInternal.
  return wait_for_answer(d, lock, state_of(d).replies, state_of(d).reply_waiters, id, [id] {
    return event::Response{id, tl::unexpected(service::ReasonCode::CpInternal), {}};
  });
}

event::FetchReply fetch_blocking(DriverHandle& handle, FetchFields fields) {
  const int64_t id = static_cast<int64_t>(handle.next_request_id.fetch_add(1));
  EngineDriver& d = *handle.driver;
  const int64_t now = d.wall_now();
  std::unique_lock<std::mutex> lock(d.mu);
  state_of(d).fetch_waiters.insert(id);
  driver_step(d, input::Fetch{fields.held_version, fields.deadline, id, fields.kind}, now);
  return wait_for_answer(d, lock, state_of(d).fetch_results, state_of(d).fetch_waiters, id, [id] {
    return event::FetchReply{id, tl::unexpected(service::ReasonCode::CpInternal)};
  });
}

// This accessor and the three after it read the engine under the driver mutex.
uint8_t driver_status(EngineDriver& driver) {
  std::lock_guard<std::mutex> lock(driver.mu);
  return engine::engine_route_status(state_of(driver).engine);
}

engine::CapCounters driver_evidence_counts(EngineDriver& driver) {
  std::lock_guard<std::mutex> lock(driver.mu);
  return engine::engine_evidence_counts(state_of(driver).engine);
}

std::optional<std::string> driver_current_country(EngineDriver& driver) {
  std::lock_guard<std::mutex> lock(driver.mu);
  return engine::engine_current_country(state_of(driver).engine);
}

engine::EchGate driver_ech_gate(EngineDriver& driver) {
  std::lock_guard<std::mutex> lock(driver.mu);
  return engine::engine_ech_gate(state_of(driver).engine);
}

void shutdown_driver(DriverHandle& handle) {
  if (!handle.driver) return;
  EngineDriver& d = *handle.driver;
  {
    std::lock_guard<std::mutex> lock(d.mu);
    // stopping is set under the mutex, so the timer loop and waiting callers see it on their next
    // check; notify_all wakes them.
    state_of(d).stopping = true;
  }
  d.wakeup.notify_all();
  // A callback never waits for itself: one that shuts the driver down just ends the channel.
  if (d.sender) d.sender->shut(!t_in_host_callback);
  // Once joined, no timer tick steps the engine any more.
  if (handle.timer.joinable()) handle.timer.join();
  {
    std::lock_guard<std::mutex> lock(d.mu);
    // Each stream thread is told to stop through `closed`; the engine is not told of these closes.
    for (auto& [id, shared] : state_of(d).streams) shared->closed.store(true);
    state_of(d).streams.clear();
    state_of(d).idle_connections.clear();
  }
  // The callback thread ends once the last reference to the driver, and with it the channel's
  // sender, is gone; stream threads may still hold one.
  if (handle.callback.joinable()) handle.callback.detach();
}

bool report_stream_event(EngineDriver& driver, uint64_t stream_id, engine::StreamEventBody event,
                         bool ends) {
  const int64_t now = driver.wall_now();
  std::lock_guard<std::mutex> lock(driver.mu);
  auto it = state_of(driver).streams.find(stream_id);
  if (it == state_of(driver).streams.end()) return false;
  // An ending stream is removed before the step, so commands the engine issues for it in that step
  // find no stream. The result says whether the stream is still registered afterwards; for
  // example, it is false when the engine closed the stream in response.
  if (ends) state_of(driver).streams.erase(it);
  driver_step(driver, input::StreamEvent{stream_id, std::move(event)}, now);
  return state_of(driver).streams.count(stream_id) > 0;
}

bool report_stream_reusable(EngineDriver& driver, uint64_t stream_id, engine::StreamEventBody event,
                            std::unique_ptr<IdleSender> sender) {
  const int64_t now = driver.wall_now();
  std::lock_guard<std::mutex> lock(driver.mu);
  auto it = state_of(driver).streams.find(stream_id);
  if (it == state_of(driver).streams.end()) return false;
  state_of(driver).streams.erase(it);
  // Once stopping is set, no connection is kept idle. The sender is then destroyed on return, and
  // false is returned.
  const bool entered = !state_of(driver).stopping;
  if (entered) state_of(driver).idle_connections[stream_id] = std::move(sender);
  driver_step(driver, input::StreamEvent{stream_id, std::move(event)}, now);
  return entered;
}

// One step: the input, then all of its actions, then a resolver snapshot if the directory
// generation moved. A deadline message is sent only when the next deadline changed to a new value;
// a deadline that went away sends nothing.
void driver_step(EngineDriver& d, EngineInput input, int64_t now) {
  DriverState& st = state_of(d);
  handle_engine(d, std::move(input), now);
  drain(d, now);
  const uint64_t generation = engine::engine_directory_generation(st.engine);
  if (generation != st.directory_generation) {
    st.directory_generation = generation;
    if (d.connector) d.connector->set_snapshot(engine::engine_resolver_snapshot(st.engine));
  }
  const std::optional<int64_t> deadline = engine::engine_next_deadline(st.engine);
  if (deadline != st.announced_deadline) {
    st.announced_deadline = deadline;
    if (deadline) d.sender->send(DeadlineMessage{*deadline});
  }
  // Wakes the timer so it recomputes its wait, and wakes blocked callers so they look for their
  // answers.
  d.wakeup.notify_all();
}

}  // namespace zq::engine_host
