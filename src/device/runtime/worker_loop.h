// The device's workers: the event queues they wait on (one shared queue, optionally one per
// extra worker), each worker's scratch buffers, the worker loop, and the threads that run it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <tl/expected.hpp>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/named_thread.h"
#include "device/runtime/device_error.h"
#include "device/runtime/device_io.h"
#include "device/runtime/event_poll.h"
#include "device/runtime/gated_lock.h"

namespace zq::device {

class Device;  // the running device; handlers reach it through their context

// Leaves the elements of a resized vector uninitialised: a large buffer that the kernel fills
// before anything reads it costs memory only for the pages that are ever written.
template <typename T>
struct UninitAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <typename U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// One worker's scratch buffers, allocated when the worker starts and passed to every handler.
struct WorkerContext {
  Device* device = nullptr;
  // The system calls and the clock of every handler this worker runs: the one allocate was
  // given, never null.
  DeviceIo* io = nullptr;
  unsigned worker = 0;
  bool vnet_hdr = false;
  std::vector<uint8_t> read_buffer;   // TUN reads: 65,546 with the virtio-net header, else 9,217
  std::vector<uint8_t> encap_buffer;  // 65,610 / 9,281
  std::vector<uint8_t> chain_buffer;  // 65,610 / 9,281
  // 1 MiB: batched UDP receive. Only what a receive wrote is ever read, and only workers that
  // receive touch it: with several workers most never do.
  std::vector<uint8_t, UninitAllocator<uint8_t>> receive_buffer;
  std::vector<uint8_t> transmit_buffer;  // 128 KiB / 64 KiB
  std::vector<uint8_t> segment_buffer;   // 80 KiB / none: split TUN frames

  static std::unique_ptr<WorkerContext> allocate(bool vnet_hdr, DeviceIo& io);

  // Work this worker leaves in flight between its handlers (receive batches that helpers open
  // and deliver) ends here: before the worker yields to a writer, turns writer itself, or stops,
  // since the writer may close the sockets and remove the peers that work names.
  std::vector<std::function<void(WorkerContext&)>> settle_hooks;
  void settle() {
    for (auto& h : settle_hooks) h(*this);
  }
  // The last receive wake ended on its budget and carried its batches to the socket's next
  // wake: datagrams wait for this worker, so it leaves the crypto pool's wake-ups to workers
  // that have nothing else to do (it would open its own batches there, a step behind).
  bool receive_backlog = false;

  // Per-worker state of the paths that run on this worker (made on first use, freed with the
  // context).
  template <typename T>
  T& state() {
    auto& slot = states_[std::type_index(typeid(T))];
    if (!slot) slot = std::shared_ptr<void>(new T(), [](void* p) { delete static_cast<T*>(p); });
    return *static_cast<T*>(slot.get());
  }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

// An event queue with its yield and exit notifiers.
struct QueueRecord {
  std::shared_ptr<EventPoll> poll;
  Notifier yield;
  Notifier exit;
};

// Yield answers Yield, exit answers Exit; both are levels that every worker on the queue sees.
tl::expected<QueueRecord, DeviceError> create_queue_record();
tl::expected<QueueRecord, DeviceError> add_notifiers(std::shared_ptr<EventPoll> poll);

class EventQueues {
 public:
  EventQueues() = default;
  // Moved only while being built, before any worker sees it.
  EventQueues(EventQueues&& o) noexcept
      : shared(std::move(o.shared)),
        per_worker(std::move(o.per_worker)),
        exit_triggered_(o.exit_triggered()) {}
  EventQueues& operator=(EventQueues&& o) noexcept {
    shared = std::move(o.shared);
    per_worker = std::move(o.per_worker);
    exit_triggered_.store(o.exit_triggered());
    return *this;
  }

  QueueRecord shared;
  std::vector<QueueRecord> per_worker;  // worker n (n >= 1) at position n - 1

  // The queue worker n waits on.
  const QueueRecord& queue_for(unsigned worker) const;
  void trigger_exit_all();
  // Whether trigger_exit_all has run: the device is stopping (a signal, its socket gone).
  bool exit_triggered() const { return exit_triggered_.load(std::memory_order_acquire); }
  void trigger_yield_all();
  void reset_yield_all();

 private:
  std::atomic<bool> exit_triggered_{false};
};

// SO_REUSEPORT works when two UDP sockets with it can bind the same loopback address.
bool reuseport_works();

// With two or more threads: one queue per worker beyond the first, when "ZQ_REUSEPORT" allows
// and SO_REUSEPORT works. Logs the fallback; never fails.
void try_per_worker_queues(EventQueues& queues, uint64_t threads);

// The crypto helpers' wake-up: an eventfd registered on every queue so that one write wakes
// one idle worker. Returns the descriptor, or -1 (logged) when any step fails.
int create_crypto_notifier(EventQueues& queues, const std::function<EventHandler()>& make_drain);

struct WorkerLoopConfig {
  unsigned worker = 0;
  EventQueues* queues = nullptr;
  GatedLock* lock = nullptr;
  Device* device = nullptr;
  int api_fd = -1;  // an inherited UAPI stream; its hang-up stops the device
  std::atomic<uint64_t>* idle_workers = nullptr;  // counted around waits when crypto helpers exist
  bool vnet_hdr = false;                          // sizes the worker's buffers
  std::shared_ptr<void> resources;                // released when the worker ends (its TUN queue)
};

// The body of a worker thread: wait for one event, run its handler under the read side, obey
// its answer. Returns after an exit notification, an Exit answer or the hang-up of api_fd.
void worker_event_loop(WorkerLoopConfig config, DeviceIo& io);

// The name a worker thread carries: "quor-quantum-evt<n>", cut to the 15 bytes the kernel keeps.
std::string worker_thread_name(unsigned n);

// A worker's thread: named, with a stack of its own size (base/named_thread.h).
using WorkerThread = NamedThread;

// Starts worker n on its own thread with an 8 MiB stack; a thread that cannot be started ends
// the process ("failed to spawn quantum event-loop worker thread").
WorkerThread spawn_worker_thread(unsigned n, std::function<void()> body);

}  // namespace zq::device
