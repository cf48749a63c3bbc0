/*
 * Builds and runs the device's event workers. A queue record is an EventPoll with a yield notifier
 * and an exit notifier whose handlers only return Yield or Exit; EventQueues holds one shared
 * record and, when SO_REUSEPORT works, one more per extra worker. A crypto eventfd is registered
 * on every queue. Each worker holds the GatedLock read side while it waits for one event, runs its
 * handler and finishes it; on Yield it briefly gives up the read side so a waiting writer gets in,
 * and Exit or a hangup on the API descriptor triggers exit on all queues so every worker ends.
 */
#include "device/runtime/worker_loop.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/fatal.h"
#include "base/log.h"
#include "base/unique_fd.h"
#include "device/log_targets.h"
#include "device/runtime/crypto_pool.h"
#include "device/runtime/env_switch.h"

namespace zq::device {

namespace {

std::string os_text(int err) { return "\"" + os_display(err) + "\""; }

}  // namespace

// In both modes the encap and chain buffers are 64 bytes larger than the read buffer (65'610
// against 65'546, 9'281 against 9'217); the segment buffer exists only with vnet_hdr.
std::unique_ptr<WorkerContext> WorkerContext::allocate(bool vnet_hdr, DeviceIo& io) {
  auto c = std::make_unique<WorkerContext>();
  c->io = &io;
  c->vnet_hdr = vnet_hdr;
  c->read_buffer.assign(vnet_hdr ? 65'546 : 9'217, 0);
  c->encap_buffer.assign(vnet_hdr ? 65'610 : 9'281, 0);
  c->chain_buffer.assign(vnet_hdr ? 65'610 : 9'281, 0);
  c->receive_buffer.resize(1 << 20);
  c->transmit_buffer.assign(vnet_hdr ? 128 * 1024 : 64 * 1024, 0);
  if (vnet_hdr) c->segment_buffer.assign(80 * 1024, 0);
  return c;
}

tl::expected<QueueRecord, DeviceError> add_notifiers(std::shared_ptr<EventPoll> poll) {
  QueueRecord rec;
  rec.poll = std::move(poll);
  // The notifier handlers never read their eventfd, so a triggered notifier keeps waking waits
  // until reset; only yield is ever reset here, exit stays raised.
  auto y = rec.poll->new_notifier([](WorkerContext&) { return LoopAction::Yield; });
  if (!y) return tl::unexpected(y.error());
  auto e = rec.poll->new_notifier([](WorkerContext&) { return LoopAction::Exit; });
  if (!e) return tl::unexpected(e.error());
  rec.yield = *y;
  rec.exit = *e;
  return rec;
}

tl::expected<QueueRecord, DeviceError> create_queue_record() {
  auto poll = EventPoll::create();
  if (!poll) return tl::unexpected(poll.error());
  return add_notifiers(std::move(*poll));
}

// Worker k of 1 or more takes per_worker[k - 1]; worker 0 and any worker past the end share. With
// 3 per-worker records, workers 1 to 3 get their own and workers 0 and 4 the shared one.
const QueueRecord& EventQueues::queue_for(unsigned worker) const {
  if (worker > 0 && worker - 1 < per_worker.size()) return per_worker[worker - 1];
  return shared;
}

void EventQueues::trigger_exit_all() {
  // The flag is set before any notification, so a worker woken by exit already sees it.
  exit_triggered_.store(true, std::memory_order_release);
  if (shared.poll) shared.poll->trigger_notification(shared.exit);
  for (auto& q : per_worker) q.poll->trigger_notification(q.exit);
}

void EventQueues::trigger_yield_all() {
  if (shared.poll) shared.poll->trigger_notification(shared.yield);
  for (auto& q : per_worker) q.poll->trigger_notification(q.yield);
}

void EventQueues::reset_yield_all() {
  if (shared.poll) shared.poll->reset_notification(shared.yield);
  for (auto& q : per_worker) q.poll->reset_notification(q.yield);
}

// Binds a loopback socket to port 0 so the kernel picks a port, reads that port back with
// getsockname, then binds a second socket to the same address; true only if both binds succeed.
bool reuseport_works() {
  auto make = [] {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    int one = 1;
    if (fd && (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
               ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0))
      fd.reset();
    return fd;
  };
  UniqueFd a = make();
  if (!a) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bool ok = ::bind(a.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::getsockname(a.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  UniqueFd b = ok ? make() : UniqueFd();
  return ok && b && ::bind(b.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// Creates threads - 1 records, e.g. 3 for 4 threads, since worker 0 keeps the shared queue; on any
// failure the records made so far are dropped and per_worker stays as it was.
void try_per_worker_queues(EventQueues& queues, uint64_t threads) {
  if (threads < 2) return;
  if (!env_switch_on("ZQ_REUSEPORT") || !reuseport_works()) {
    ZQ_LOG(Info, kNoiseLog,
           "SO_REUSEPORT unavailable — data-plane threads will share one event queue",
           {"threads", threads});
    return;
  }
  std::vector<QueueRecord> made;
  for (uint64_t i = 1; i < threads; ++i) {
    auto rec = create_queue_record();
    if (!rec) {
      ZQ_LOG(Warn, kNoiseLog, "could not create a per-thread event queue; sharing instead",
             {"error", rec.error().debug()});
      return;
    }
    made.push_back(std::move(*rec));
  }
  queues.per_worker = std::move(made);
}

// Registers one eventfd on every queue, each with a fresh drain handler. On a failure it is
// cleared from the queues already done and closed, and -1 is returned; on success the caller owns
// the descriptor.
int create_crypto_notifier(EventQueues& queues, const std::function<EventHandler()>& make_drain) {
  UniqueFd owned(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  const int fd = owned.get();
  if (!owned) {
    ZQ_LOG(Warn, kNoiseLog, "no crypto helpers: every worker seals and opens its own peers",
           {"error", os_error_debug(errno)});
    return -1;
  }
  std::vector<EventPoll*> done;
  auto fail = [&](const DeviceError& e) {
    for (auto* p : done) p->clear_event(fd);
    owned.reset();
    ZQ_LOG(Warn, kNoiseLog, "no crypto helpers: every worker seals and opens its own peers",
           {"error", os_error_debug(e.os_error())});
    return -1;
  };
  if (auto r = queues.shared.poll->register_crypto_notification(fd, make_drain()); !r)
    return fail(r.error());
  done.push_back(queues.shared.poll.get());
  for (auto& q : queues.per_worker) {
    if (auto r = q.poll->register_crypto_notification(fd, make_drain()); !r) return fail(r.error());
    done.push_back(q.poll.get());
  }
  return owned.release();  // the device closes it
}

void worker_event_loop(WorkerLoopConfig cfg, DeviceIo& io) {
  const unsigned n = cfg.worker;
  ZQ_LOG(Info, kNoiseLog, fmt::format("Routine: event worker {} - started", n));
  std::shared_ptr<EventPoll> queue = cfg.queues->queue_for(n).poll;
  auto ctx = WorkerContext::allocate(cfg.vnet_hdr, io);
  ctx->device = cfg.device;
  ctx->worker = n;

  GatedLock& lock = *cfg.lock;
  // The read side is taken once before the first wait and held across handlers; only Yield and the
  // end of the loop give it up.
  lock.lock_shared();
  const int api_fd = cfg.api_fd;
  for (;;) {
    bool counted = false;
    if (cfg.idle_workers) {
      // The idle count covers only the wait itself.
      cfg.idle_workers->fetch_add(1, std::memory_order_relaxed);
      counted = true;
    }
    forget_retired_cipher_keys();
    auto ev = queue->wait_one();
    if (counted) cfg.idle_workers->fetch_sub(1, std::memory_order_relaxed);
    if (!ev) {
      if (ev.error() == EPROTO)
        ZQ_LOG(Error, kNoiseLog, "Poll error",
               {"error", "\"unexpected number of events returned\""});
      else
        ZQ_LOG(Error, kNoiseLog, "Poll error", {"error", os_text(ev.error())});
      continue;
    }
    // A hangup on the API descriptor ends every worker; on any other descriptor only that
    // registration is cleared.
    if (ev->events & EPOLLHUP) {
      if (api_fd >= 0 && ev->fd == api_fd) {
        ctx->settle();
        cfg.queues->trigger_exit_all();
        break;
      }
      if (ev->registration) queue->clear_event(ev->fd);
      continue;
    }
    if (!ev->registration) continue;
    LoopAction action = ev->registration->handler(*ctx);
    // finish_event runs before the yield, so the entry is re-armed before this worker waits at the
    // gate.
    queue->finish_event(*ev);
    if (action == LoopAction::Yield) {
      ctx->settle();
      // Releasing and retaking the read side lets lock_shared hold this worker at the gate while a
      // writer works.
      lock.unlock_shared();
      lock.lock_shared();
    } else if (action == LoopAction::Exit) {
      cfg.queues->trigger_exit_all();
      break;
    }
  }
  ctx->settle();
  // Only after the read side is released are the context, resources and queue dropped.
  lock.unlock_shared();
  ctx.reset();
  cfg.resources.reset();
  queue.reset();
  ZQ_LOG(Info, kNoiseLog, fmt::format("Routine: event worker {} - stopped", n));
}

// Names are cut to 15 characters: "quor-quantum-evt3" has 17 and becomes "quor-quantum-ev", so all
// workers end up with the same name.
std::string worker_thread_name(unsigned n) {
  std::string name = fmt::format("quor-quantum-evt{}", n);
  if (name.size() > 15) name.resize(15);
  return name;
}

WorkerThread spawn_worker_thread(unsigned n, std::function<void()> body) {
  // Each worker thread gets an 8 MiB stack (8u << 20); failing to start one ends the process.
  auto t = spawn_named_thread(worker_thread_name(n), 8u << 20, std::move(body));
  if (!t)
    fatal(fmt::format("failed to spawn quantum event-loop worker thread: {}", t.error().message));
  return std::move(*t);
}

}  // namespace zq::device
