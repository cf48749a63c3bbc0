// zq-bench: device
// What handing a crypto batch to a sleeping helper costs on this machine, against sealing it on
// the calling thread. The helper waits as a device worker does: in epoll on the pool's eventfd
// (EPOLLEXCLUSIVE), counted idle while it waits, and drains the pool when woken.
//   Inline/n        the producer seals two batches of n messages of 1,420 bytes itself
//   HandOff/n       it hands one to the helper, seals the other, then collects the first
// With free wake-ups HandOff's wall time would be half of Inline's; what it takes beyond that is
// the delay of one wake-up and one hand-over between cores. Both also report the process's CPU
// time per pair (both threads), which a virtual machine may count loosely; helper_share below 1
// means the producer often took its batch back before the helper woke.
#include <benchmark/benchmark.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "crypto/crypto.h"
#include "device/runtime/crypto_pool.h"
#include "seal_batch.h"
#include "tunnel/session.h"

namespace {

using zq::device::CryptoPool;
using zq::device::CryptoSlot;
using zq::device::JobBatch;

constexpr size_t kHandoffPacket = zq::bench::kSealPacket;

std::unique_ptr<JobBatch> handoff_batch(size_t messages,
                                        const std::shared_ptr<zq::tunnel::KeyState>& key) {
  auto b = std::make_unique<JobBatch>();
  zq::bench::fill_seal_batch(*b, messages, key);
  return b;
}

// One helper thread that sleeps in epoll until the pool signals it, like an idle device worker.
class SleepingHelper {
 public:
  SleepingHelper()
      : efd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
        stop_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
        ep_(::epoll_create1(EPOLL_CLOEXEC)),
        pool_(CryptoPool::Wake{&idle_, efd_, &signalled_}) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.fd = efd_;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, efd_, &ev);
    ev.events = EPOLLIN;
    ev.data.fd = stop_fd_;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, stop_fd_, &ev);
    thread_ = std::thread([this] { run(); });
    while (idle_.load(std::memory_order_acquire) == 0) std::this_thread::yield();
  }
  ~SleepingHelper() {
    const uint64_t one = 1;
    if (::write(stop_fd_, &one, sizeof one) < 0) {
    }
    thread_.join();
    ::close(ep_);
    ::close(stop_fd_);
    ::close(efd_);
  }
  SleepingHelper(const SleepingHelper&) = delete;
  SleepingHelper& operator=(const SleepingHelper&) = delete;

  CryptoPool& pool() { return pool_; }
  // Until the helper sleeps again, so that every hand-over finds it asleep.
  void wait_idle() const {
    while (idle_.load(std::memory_order_acquire) == 0) std::this_thread::yield();
  }

 private:
  void run() {
    for (;;) {
      idle_.fetch_add(1, std::memory_order_release);
      epoll_event ev{};
      const int n = ::epoll_wait(ep_, &ev, 1, -1);
      idle_.fetch_sub(1, std::memory_order_relaxed);
      if (n <= 0) continue;
      if (ev.data.fd == stop_fd_) return;
      uint64_t v = 0;
      if (::read(efd_, &v, sizeof v) < 0) {
      }
      signalled_.store(false, std::memory_order_release);
      pool_.drain();
    }
  }

  int efd_;
  int stop_fd_;
  int ep_;
  std::atomic<uint64_t> idle_{0};
  std::atomic<bool> signalled_{false};
  CryptoPool pool_;
  std::thread thread_;
};

std::shared_ptr<zq::tunnel::KeyState> handoff_key() {
  zq::crypto::Key k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(0x31 + 5 * i);
  return std::make_shared<zq::tunnel::KeyState>(zq::Secret<32>(k));
}

void Inline(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  auto key = handoff_key();
  auto a = handoff_batch(n, key);
  auto b = handoff_batch(n, key);
  for (auto _ : state) {
    // The same pause as HandOff's, so that both pay for it.
    state.PauseTiming();
    state.ResumeTiming();
    zq::device::crypto_batch_run(*a);
    zq::device::crypto_batch_run(*b);
    benchmark::DoNotOptimize(a->data.data());
    benchmark::DoNotOptimize(b->data.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(2 * n * kHandoffPacket));
}

void HandOff(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  auto key = handoff_key();
  SleepingHelper helper;
  CryptoSlot slot;
  auto a = handoff_batch(n, key);
  auto b = handoff_batch(n, key);
  uint64_t run_by_helper = 0;
  for (auto _ : state) {
    state.PauseTiming();
    helper.wait_idle();
    state.ResumeTiming();
    const uint64_t before = helper.pool().drained();
    helper.pool().submit(slot, std::move(a));
    zq::device::crypto_batch_run(*b);
    auto done = helper.pool().collect(slot);
    a = std::move(done.at(0));
    run_by_helper += helper.pool().drained() - before;
    benchmark::DoNotOptimize(a->data.data());
    benchmark::DoNotOptimize(b->data.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(2 * n * kHandoffPacket));
  state.counters["helper_share"] =
      double(run_by_helper) / double(std::max<int64_t>(1, int64_t(state.iterations())));
}

}  // namespace

BENCHMARK(Inline)->Arg(1)->Arg(16)->Arg(64)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(HandOff)->Arg(1)->Arg(16)->Arg(64)->MeasureProcessCPUTime()->UseRealTime();
