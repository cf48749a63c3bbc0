// The engine driver: the host of the control-plane engine. It keeps the engine behind one
// mutex, lets any thread submit inputs, carries out the engine's commands (streams on threads of
// their own, slot documents to the store callback), delivers the engine's events to the host's
// callbacks on one callback thread, lets callers block until a request is answered, and runs a
// timer thread that steps the engine when its next deadline comes.
//
// Rules for hosts:
// - Callbacks run on the callback thread, one at a time. Inside one a host may submit inputs
//   (submit_driver_command, submit_catalog, submit_cancel, publish_host_event): they are stepped
//   right after the callback returns, in submission order. A callback never blocks on the driver
//   (request_blocking, fetch_blocking, driver_status, shutdown_driver).
// - After start_driver, publish HostEvent {3, flag 1} and then {2, "wired", flag 0}.
// - Only requests submitted with submit_driver_command may be cancelled: a caller waiting in
//   request_blocking is answered by the engine before the request's deadline, or with
//   cp.internal when the driver shuts down under it.
//
// Lock order: the driver mutex, then one of the callback channel's, a stream's queue mutex or
// the connector's snapshot lock. The queued-input and ECH-state mutexes are taken alone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "engine/engine.h"
#include "engine_host/wired_connector.h"
#include "wire/tls_config.h"

namespace zq::engine_host {

inline constexpr size_t kStreamQueueLimit = 64;

// One open stream, shared by the driver (pushes at the back) and its thread (pops at the front).
struct StreamShared {
  std::mutex mu;
  std::deque<engine::Bytes> queue;  // at most kStreamQueueLimit vectors
  std::atomic<bool> closed{false};
};

// ECH memory of the current network, cleared by every network-label event.
struct EchRetry {
  engine::Bytes config;
  int64_t expiry_s = 0;
};
struct EchState {
  bool gate_active = false;
  int64_t gate_until_s = 0;
  std::optional<std::string> bad_config;
  std::map<std::string, EchRetry> retry_cache;
  uint32_t failure_count = 0;
};

class EngineDriver;

// The work a reused idle connection is handed: the connection keeps its own plan and ECH text.
struct ReuseWork {
  service::ApiRequest request;
  MonoTime deadline;
  std::shared_ptr<StreamShared> shared;
  uint64_t stream_id = 0;
  bool trust = false;
  uint8_t route = 0;
};
// The command sender of an idle stream thread. Destroying it ends a thread waiting on it.
class IdleSender {
 public:
  virtual ~IdleSender() = default;
  // False when the thread is gone.
  virtual bool send(ReuseWork work) = 0;
};

// What a new stream thread is given.
struct StreamWork {
  service::ApiRequest request;
  std::optional<std::string> ech_config;
  engine::ConnectPlan plan;
  MonoTime deadline;
  uint64_t stream_id = 0;
  bool trust = false;
  uint8_t route = 0;
  std::shared_ptr<EngineDriver> driver;
  std::shared_ptr<StreamShared> shared;
};

// What crosses the callback channel.
struct StoreWriteMessage {
  uint8_t slot = 0;
  uint8_t flag = 0;
  std::optional<engine::Bytes> bytes;
};
struct DeadlineMessage {
  int64_t deadline = 0;
};
using CallbackMessage = std::variant<engine::EngineEvent, DeadlineMessage, StoreWriteMessage>;

using EventCallback = std::function<void(const engine::EngineEvent&)>;
using StoreCallback = std::function<void(uint8_t slot, uint8_t flag, std::optional<engine::Bytes>)>;
using DeadlineCallback = std::function<void(int64_t deadline)>;

// The actions the driver has still to carry out, the engine's taken after each of its steps.
struct DriverOutput {
  std::deque<engine::EngineAction> actions;
};

// Seams for tests; every member left empty takes the real thing.
struct DriverOptions {
  std::function<int64_t()> wall_ms;             // ms since 1970, 0 before 1970
  int64_t idle_wait_ms = 30'000;                // how long a reusable connection waits for work
  std::function<MonoTime()> mono_now;           // stream deadlines
  std::function<void(StreamWork)> stream_body;  // run_net_thread
  // Starts a detached "quor-stream" thread running `body`; false when it could not start.
  std::function<bool(std::function<void()> body)> spawn_stream;
  // Called under the driver mutex before every engine_handle with its input, the stream closings
  // of a drain included: tests see the inputs and append actions to the driver's queue here (the
  // drain does not care who made them).
  std::function<void(DriverOutput&, const engine::EngineInput&)> before_step;
  // Called under the driver mutex by the timer before it waits; none means no deadline.
  std::function<void(std::optional<int64_t> wait_ms)> on_timer_wait;
};

struct DriverState {
  engine::EngineState engine;
  DriverOutput output;
  std::optional<int64_t> announced_deadline;
  std::map<uint64_t, engine::event::Response> replies;
  std::map<uint64_t, std::vector<engine::ConnectPlan>> plan_results;
  std::map<uint64_t, std::shared_ptr<StreamShared>> streams;
  std::map<uint64_t, std::unique_ptr<IdleSender>> idle_connections;
  std::set<uint64_t> reply_waiters;
  std::set<int64_t> fetch_waiters;
  std::map<int64_t, engine::event::FetchReply> fetch_results;
  uint64_t directory_generation = 0;
  bool stopping = false;
};

class CallbackChannel;

class EngineDriver : public std::enable_shared_from_this<EngineDriver> {
 public:
  EngineDriver(engine::EngineState engine, wire::TlsTrust trust,
               std::shared_ptr<WiredConnector> connector, DriverOptions options);
  ~EngineDriver();
  EngineDriver(const EngineDriver&) = delete;
  EngineDriver& operator=(const EngineDriver&) = delete;

  wire::TlsTrust trust;
  std::shared_ptr<const wire::SharedTlsConfig> tls;
  std::shared_ptr<WiredConnector> connector;
  std::mutex ech_mu;
  EchState ech;
  std::atomic<bool> ech_loaded{false};

  std::mutex mu;  // the driver mutex
  std::condition_variable wakeup;

  std::shared_ptr<CallbackChannel> sender;
  std::mutex queued_mu;
  std::vector<engine::EngineInput> queued;

  DriverOptions options;
  int64_t wall_now() const;

 private:
  // Under the driver mutex. The engine inside changes only by engine_handle; the driver's own
  // files and its tests reach the rest through driver_internal.h.
  DriverState state;
  friend struct DriverInternals;
};

struct DriverHandle {
  std::shared_ptr<EngineDriver> driver;
  std::atomic<uint64_t> next_request_id{1};
  std::thread timer;
  std::thread callback;
  // Set by the callback thread as it ends, so that tests can wait for it.
  std::shared_ptr<std::atomic<bool>> callback_ended = std::make_shared<std::atomic<bool>>(false);

  DriverHandle() = default;
  DriverHandle(const DriverHandle&) = delete;
  DriverHandle& operator=(const DriverHandle&) = delete;
  // Shuts the driver down when the host has not.
  ~DriverHandle();
};

std::unique_ptr<DriverHandle> start_driver(engine::EngineState engine, wire::TlsTrust trust,
                                           std::shared_ptr<WiredConnector> connector,
                                           EventCallback on_event, StoreCallback on_store,
                                           DeadlineCallback on_deadline = nullptr,
                                           DriverOptions options = {});

void submit_driver_command(EngineDriver& driver, engine::EngineInput input);
void submit_catalog(EngineDriver& driver, std::string catalog, std::string signature,
                    std::string market);
void submit_cancel(EngineDriver& driver, int64_t id);
void publish_host_event(EngineDriver& driver, engine::HostEvent event);
// What every host publishes right after start_driver, in this order: engine streams allowed
// ({3, flag 1}), then the network label "wired" ({2, flag 0}).
void publish_start_events(EngineDriver& driver);

// Waits for the engine's answer; cp.internal when the driver shuts down first.
engine::event::Response request_blocking(DriverHandle& handle, service::ApiRequest request,
                                         int64_t deadline);
struct FetchFields {
  std::optional<uint64_t> held_version;
  std::optional<int64_t> deadline;
  uint8_t kind = 0;
};
engine::event::FetchReply fetch_blocking(DriverHandle& handle, FetchFields fields);

// 0, 1 or 2 from the engine's stored route hint.
uint8_t driver_status(EngineDriver& driver);
// The engine's road outcome counts, the records not yet stepped in included.
engine::CapCounters driver_evidence_counts(EngineDriver& driver);
// The session road's country when it is current and known.
std::optional<std::string> driver_current_country(EngineDriver& driver);
// The current network's ECH gate as the engine keeps it.
engine::EchGate driver_ech_gate(EngineDriver& driver);

// Stops the timer, closes the streams, answers blocked callers and ends the callback channel:
// once it returns no callback runs again (a running one has returned), so the host may free what
// its callbacks use.
void shutdown_driver(DriverHandle& handle);

// A stream thread's report, under the driver mutex: dropped when the stream is no longer
// registered (the engine closed it); a report that ends the stream removes it. Returns whether
// the stream is still registered afterwards.
bool report_stream_event(EngineDriver& driver, uint64_t stream_id, engine::StreamEventBody event,
                         bool ends);

// A final answer on a connection kept for reuse: as report_stream_event with `ends`, and
// `sender` entered in the idle connections under the stream id before the engine hears the
// answer (not while the driver stops). Returns whether the sender was entered.
bool report_stream_reusable(EngineDriver& driver, uint64_t stream_id, engine::StreamEventBody event,
                            std::unique_ptr<IdleSender> sender);

// Under the driver mutex.
void driver_step(EngineDriver& driver, engine::EngineInput input, int64_t now);

}  // namespace zq::engine_host
