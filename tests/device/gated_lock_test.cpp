/*
 * Stress-tests GatedLock, which lets a writer take the device from running worker loops.
 * BusyDevice starts workers on one shared queue whose always-readable eventfd keeps them in a
 * handler that records entry and exit. A writer holding the read side calls begin_exclusive with
 * callbacks that trigger and reset yield on all queues. A violation is counted when a handler runs
 * or completes while a writer holds the device, or when two writers are inside at once. The last
 * case drives the lock alone to check that readers arriving while a writer waits are held back.
 */
#include "device/runtime/gated_lock.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "device/runtime/worker_loop.h"

namespace zq::device {
namespace {

using namespace std::chrono_literals;

// Four workers on one shared queue, kept busy by a descriptor that is always readable.
struct BusyDevice {
  EventQueues queues;
  GatedLock lock;
  int busy_fd = -1;
  std::atomic<int> in_handler{0};
  std::atomic<uint64_t> handled{0};
  // True only while a writer holds the device; a handler that sees it on entry or after yielding
  // counts a violation.
  std::atomic<bool> exclusive{false};
  std::atomic<int> violations{0};
  std::vector<WorkerThread> threads;

  void start(unsigned workers) {
    auto rec = create_queue_record();
    ASSERT_TRUE(rec.has_value());
    queues.shared = std::move(*rec);
    // An initial count of 1 with a Level registration keeps the descriptor readable for good,
    // since the handler never reads it.
    busy_fd = ::eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_TRUE(queues.shared.poll
                    ->register_owned(busy_fd, RegistrationKind::Level,
                                     [this](WorkerContext&) {
                                       in_handler.fetch_add(1);
                                       if (exclusive.load()) violations.fetch_add(1);
                                       // Yielding between the two checks widens the window in
                                       // which a writer could get in during a handler.
                                       std::this_thread::yield();
                                       if (exclusive.load()) violations.fetch_add(1);
                                       handled.fetch_add(1);
                                       in_handler.fetch_sub(1);
                                       return LoopAction::Continue;
                                     })
                    .has_value());
    for (unsigned n = 0; n < workers; ++n) {
      WorkerLoopConfig cfg;
      cfg.worker = n;
      cfg.queues = &queues;
      cfg.lock = &lock;
      // Each worker copies cfg, which points at queues and lock; both must outlive the threads
      // until stop joins them.
      threads.push_back(spawn_worker_thread(n, [cfg] { worker_event_loop(cfg, kernel_io()); }));
    }
  }

  void wait_for_progress() {
    // Spins until 50 more events are handled, showing the workers are running again.
    uint64_t start = handled.load();
    while (handled.load() < start + 50) std::this_thread::yield();
  }

  // A writer as the device's writers are: from a held read side.
  void write_once(std::atomic<int>* overlap = nullptr) {
    lock.lock_shared();
    lock.begin_exclusive([this] { queues.trigger_yield_all(); },
                         [this] { queues.reset_yield_all(); });
    // overlap counts writers between begin and end; finding another writer already inside is a
    // violation.
    if (overlap && overlap->fetch_add(1) != 0) violations.fetch_add(1);
    exclusive.store(true);
    // Once begin_exclusive returns no handler may be inside, and during the 5 ms sleep the handled
    // count must not move.
    if (in_handler.load() != 0) violations.fetch_add(1);
    uint64_t before = handled.load();
    std::this_thread::sleep_for(5ms);
    if (handled.load() != before) violations.fetch_add(1);
    exclusive.store(false);
    if (overlap) overlap->fetch_sub(1);
    lock.end_exclusive();
    lock.unlock_shared();
  }

  void stop() {
    // trigger_exit_all makes each worker loop return, so the joins can finish.
    queues.trigger_exit_all();
    for (auto& t : threads) t.join();
    threads.clear();
  }
};

// Five rounds each let the four workers make progress and then run one exclusive write.
TEST(GateWriter, WriterGetsTheDeviceWhileFourBusyWorkersWait) {
  BusyDevice d;
  d.start(4);
  for (int round = 0; round < 5; ++round) {
    d.wait_for_progress();
    d.write_once();
  }
  d.wait_for_progress();  // the workers resume after the writer leaves
  d.stop();
  EXPECT_EQ(d.violations.load(), 0);
}

// Two threads each write five times against the same busy workers, and overlap catches both inside
// at once.
TEST(GateWriter, TwoWritersTakeTurns) {
  BusyDevice d;
  d.start(4);
  d.wait_for_progress();
  std::atomic<int> overlap{0};
  std::thread a([&] {
    for (int i = 0; i < 5; ++i) d.write_once(&overlap);
  });
  std::thread b([&] {
    for (int i = 0; i < 5; ++i) d.write_once(&overlap);
  });
  a.join();
  b.join();
  d.wait_for_progress();
  d.stop();
  EXPECT_EQ(d.violations.load(), 0);
}

// The main thread holds the read side like a worker that has not yielded, so the writer's
// begin_exclusive waits. writer_waiting is polled until that wait shows, then a new reader must
// stay out for 5 ms and pass only after the writer.
TEST(GateWriter, ReadersWaitAtTheGateWhileAWriterIsWaiting) {
  GatedLock lock;
  lock.lock_shared();  // a worker that has not yet yielded
  std::atomic<bool> writer_in{false}, reader_in{false};
  std::thread writer([&] {
    lock.lock_shared();
    lock.begin_exclusive({}, {});
    writer_in = true;
    lock.end_exclusive();
    lock.unlock_shared();
  });
  while (!lock.writer_waiting()) std::this_thread::yield();
  std::thread reader([&] {
    lock.lock_shared();
    reader_in = true;
    // The writer ran first: a reader arriving while the flag is up passes only after it.
    EXPECT_TRUE(writer_in.load());
    lock.unlock_shared();
  });
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(reader_in.load());
  lock.unlock_shared();  // the worker yields
  writer.join();
  reader.join();
  EXPECT_TRUE(reader_in.load());
}

}  // namespace
}  // namespace zq::device
