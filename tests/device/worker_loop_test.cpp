/*
 * Tests the worker event loop: the thread name and stack size, shutdown through an Exit answer, an
 * API hang-up or a signal, yielding to an exclusive lock holder, buffer sizes per header setting,
 * per-worker queue selection and the crypto wake-up. make_queues builds one shared queue record
 * plus the per-worker ones, and start_workers runs loops that all point at the same EventQueues
 * and GatedLock. Each test must therefore end every worker before joining, and those objects must
 * outlive the threads.
 */
#include "device/runtime/worker_loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <thread>

namespace zq::device {
namespace {

// EXPECT rather than ASSERT because gtest's ASSERT macros work only in functions returning void.
EventQueues make_queues(size_t per_worker) {
  EventQueues q;
  auto rec = create_queue_record();
  EXPECT_TRUE(rec.has_value());
  q.shared = std::move(*rec);
  for (size_t i = 0; i < per_worker; ++i) {
    auto r = create_queue_record();
    EXPECT_TRUE(r.has_value());
    q.per_worker.push_back(std::move(*r));
  }
  return q;
}

// cfg is captured by value, so each thread keeps its own copy, but the queues and lock are held by
// pointer and must stay alive until the threads are joined.
std::vector<WorkerThread> start_workers(EventQueues& q, GatedLock& lock, unsigned count,
                                        int api_fd = -1) {
  std::vector<WorkerThread> t;
  for (unsigned n = 0; n < count; ++n) {
    WorkerLoopConfig cfg;
    cfg.worker = n;
    cfg.queues = &q;
    cfg.lock = &lock;
    cfg.api_fd = api_fd;
    t.push_back(spawn_worker_thread(n, [cfg] { worker_event_loop(cfg, kernel_io()); }));
  }
  return t;
}

TEST(EventWorker, ThreadNamesFitTheKernelLimit) {
  // Both worker 0 and worker 12 get the same 15-character name, which fits Linux's 16-byte thread
  // name limit with its terminator.
  const std::pair<unsigned, const char*> cases[] = {{0, "quor-quantum-ev"},
                                                    {12, "quor-quantum-ev"}};
  for (auto [n, want] : cases) EXPECT_EQ(worker_thread_name(n), want);
  char seen[32] = {};
  auto t =
      spawn_worker_thread(3, [&] { ::pthread_getname_np(::pthread_self(), seen, sizeof seen); });
  t.join();
  EXPECT_STREQ(seen, "quor-quantum-ev");
  size_t stack = 0;
  auto t2 = spawn_worker_thread(1, [&] {
    pthread_attr_t a;
    ::pthread_getattr_np(::pthread_self(), &a);
    ::pthread_attr_getstacksize(&a, &stack);
    ::pthread_attr_destroy(&a);
  });
  t2.join();
  // The worker stack must be at least 8 MiB (8 << 20 = 8,388,608 bytes).
  EXPECT_GE(stack, size_t{8} << 20);
}

// Three workers, two per-worker queues: the handler sits on per_worker[1], the queue of worker 2
// only, yet all three threads must join.
TEST(EventWorker, OneExitAnswerStopsWorkersOnEveryQueue) {
  auto q = make_queues(2);
  GatedLock lock;
  auto threads = start_workers(q, lock, 3);
  // An Exit answer from a handler on worker 2's own queue.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ASSERT_TRUE(q.per_worker[1].poll->register_owned(
      fds[0], RegistrationKind::OneShot, [](WorkerContext&) { return LoopAction::Exit; }));
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  for (auto& t : threads) t.join();
  ::close(fds[1]);
}

TEST(EventWorker, HangUpOfTheApiStreamStopsTheDeviceOtherHangUpsOnlyDropTheRegistration) {
  auto q = make_queues(1);
  GatedLock lock;
  int other[2], api[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, other), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, api), 0);
  std::atomic<int> called{0};
  auto h = [&](WorkerContext&) {
    called++;
    return LoopAction::Continue;
  };
  ASSERT_TRUE(q.shared.poll->register_owned(other[0], RegistrationKind::OneShot, h));
  ASSERT_TRUE(q.shared.poll->register_owned(api[0], RegistrationKind::OneShot, h));
  // api[0] is both registered and given to every worker as api_fd, which is what makes its hang-up
  // end the device.
  auto threads = start_workers(q, lock, 2, api[0]);
  ::close(other[1]);  // hang-up of an ordinary stream: its registration goes, workers stay
  while (q.shared.poll->has_registration(other[0])) std::this_thread::yield();
  ::close(api[1]);  // hang-up of the API stream: every worker ends
  for (auto& t : threads) t.join();
  // Neither hang-up may run the handler: a hang-up removes the registration or ends the loop
  // without a call.
  EXPECT_EQ(called.load(), 0);
}

TEST(EventWorker, YieldLetsAWaitingWriterIn) {
  auto q = make_queues(0);
  GatedLock lock;
  auto threads = start_workers(q, lock, 2);
  for (int i = 0; i < 20; ++i) {
    lock.lock_shared();
    // trigger_yield_all is passed as the first callback and reset_yield_all as the second; the
    // twenty rounds must all complete, and the test finishes only when the workers end after
    // trigger_exit_all.
    lock.begin_exclusive([&] { q.trigger_yield_all(); }, [&] { q.reset_yield_all(); });
    lock.end_exclusive();
    lock.unlock_shared();
  }
  q.trigger_exit_all();
  for (auto& t : threads) t.join();
}

TEST(EventWorker, ContextBuffersFollowTheHeaderSetting) {
  struct Case {
    bool vnet;
    size_t read, encap, transmit, segment;
  };
  // With vnet the read buffer is 65,546 bytes, without it 9,217; encap and chain are 64 bytes more
  // in both (65,610 and 9,281), and without vnet there is no segment buffer.
  const Case cases[] = {{true, 65'546, 65'610, 131'072, 81'920}, {false, 9'217, 9'281, 65'536, 0}};
  for (const auto& c : cases) {
    auto ctx = WorkerContext::allocate(c.vnet, kernel_io());
    EXPECT_EQ(ctx->read_buffer.size(), c.read);
    EXPECT_EQ(ctx->encap_buffer.size(), c.encap);
    EXPECT_EQ(ctx->chain_buffer.size(), c.encap);
    EXPECT_EQ(ctx->receive_buffer.size(), size_t{1} << 20);
    EXPECT_EQ(ctx->transmit_buffer.size(), c.transmit);
    EXPECT_EQ(ctx->segment_buffer.size(), c.segment);
  }
}

// SIGTERM and SIGINT reach the workers only through the signal events: the child blocks them
// before any thread starts, so no thread can take the default action.
int run_signal_child(int ready_fd) {
  ::alarm(30);  // a hang fails the test instead of blocking it
  auto q = make_queues(2);
  GatedLock lock;
  auto exit_handler = [](WorkerContext&) { return LoopAction::Exit; };
  // The exit codes 10, 11 and 12 tell the parent which setup step failed; 0 means every worker
  // joined.
  if (!q.shared.poll->register_signal(SIGINT, exit_handler)) return 10;
  if (!q.shared.poll->register_signal(SIGTERM, exit_handler)) return 11;
  auto threads = start_workers(q, lock, 3);
  char c = 'r';
  // The ready byte is written only after both signals are registered and the workers run, so the
  // parent's kill cannot arrive early.
  if (::write(ready_fd, &c, 1) != 1) return 12;
  for (auto& t : threads) t.join();
  return 0;
}

TEST(EventSignal, SigtermAndSigintStopEveryWorker) {
  for (int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signo));
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipefd[0]);
      ::_exit(run_signal_child(pipefd[1]));
    }
    ::close(pipefd[1]);
    char c = 0;
    ASSERT_EQ(::read(pipefd[0], &c, 1), 1);
    ::close(pipefd[0]);
    ASSERT_EQ(::kill(pid, signo), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A normal exit shows the signal was taken as an event; a default signal action, or the
    // alarm's SIGALRM after a hang, shows up here as the terminating signal.
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

}  // namespace
}  // namespace zq::device

namespace zq::device {
namespace {

TEST(EventQueues, PerWorkerQueuesFollowTheReuseportSwitch) {
  ASSERT_TRUE(reuseport_works());
  struct Case {
    const char* env;
    uint64_t threads;
    size_t queues;
  };
  // With ZQ_REUSEPORT unset, 4 threads give 3 queues (one per worker after the first); "1" with 2
  // threads gives 1; "0" gives none; a single thread gives none.
  const Case cases[] = {{nullptr, 4, 3}, {"1", 2, 1}, {"0", 4, 0}, {nullptr, 1, 0}};
  for (const auto& c : cases) {
    if (c.env)
      ::setenv("ZQ_REUSEPORT", c.env, 1);
    else
      ::unsetenv("ZQ_REUSEPORT");
    EventQueues q = make_queues(0);
    try_per_worker_queues(q, c.threads);
    EXPECT_EQ(q.per_worker.size(), c.queues)
        << (c.env ? c.env : "unset") << " threads=" << c.threads;
    for (unsigned n = 1; n < c.threads; ++n)
      EXPECT_EQ(q.queue_for(n).poll, c.queues ? q.per_worker[n - 1].poll : q.shared.poll);
    // Worker 0 is always served by the shared queue, whatever the switch.
    EXPECT_EQ(q.queue_for(0).poll, q.shared.poll);
  }
  ::unsetenv("ZQ_REUSEPORT");
}

TEST(EventQueues, CryptoWakeUpReachesEveryQueue) {
  EventQueues q = make_queues(2);
  std::atomic<int> drains{0};
  // The notifier takes a factory that returns handlers, not a single handler.
  int fd = create_crypto_notifier(q, [&]() -> EventHandler {
    return [&](WorkerContext&) {
      drains++;
      return LoopAction::Continue;
    };
  });
  ASSERT_GE(fd, 0);
  uint64_t one = 1;
  // A single 8-byte write of 1 must make the descriptor ready on the shared queue and on both
  // per-worker queues; wait_one(0) polls without waiting.
  ASSERT_EQ(::write(fd, &one, sizeof one), 8);
  for (auto* rec : {&q.shared, &q.per_worker[0], &q.per_worker[1]}) {
    auto ev = rec->poll->wait_one(0);
    ASSERT_TRUE(ev && ev->registration);
    EXPECT_EQ(ev->fd, fd);
  }
  // The event is cleared on each queue before the descriptor is closed.
  for (auto* rec : {&q.shared, &q.per_worker[0], &q.per_worker[1]}) rec->poll->clear_event(fd);
  ::close(fd);
}

}  // namespace
}  // namespace zq::device
