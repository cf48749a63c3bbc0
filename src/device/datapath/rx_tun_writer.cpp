/*
 * Keeps finished receive crypto batches in the order their places were reserved and writes their
 * packets to the TUN on whichever thread first finds the front batch ready. enqueue reserves a
 * place and a seq number; a batch coming back through batch_done or put is placed at seq - first_;
 * run writes from the front while it is ready. Written batches go to free_ for reuse, and threads
 * in wait_until_at_most wake as places empty.
 */
#include "device/datapath/rx_tun_writer.h"

#include "base/fatal.h"
#include "device/runtime/worker_loop.h"

namespace zq::device {
namespace {

// What a worker keeps between the batches it writes.
struct Scratch {
  // Kept per worker and reused between runs; packets gather here and leave at gro_flush.
  GroSlot tun_batch;
  // Loaded lazily on the first packet of a run and reset after its flush, so each run uses the
  // queue set current when it starts.
  std::shared_ptr<const Device::TunQueueSet> queues;
  TunSink sink;
};

}  // namespace

TunSink device_tun_sink(const Device& d, DeviceIo* io, const Device::TunQueueSet& queues) {
  return TunSink{.fd = d.tun ? d.tun->fd.get() : -1,
                 .vnet_hdr = d.tun && d.tun->vnet_hdr,
                 .io = io,
                 .queues = queues.fds};
}

uint64_t RxTunWriter::enqueue(std::vector<std::span<uint8_t>> packets) {
  std::lock_guard l(mu_);
  // The batch stays null until it comes back, and front_ready needs it, so a later batch that
  // finishes first waits behind this one.
  pending_.push_back(Pending{nullptr, std::move(packets)});
  return next_++;
}

void RxTunWriter::batch_done(std::unique_ptr<JobBatch> batch, WorkerContext* worker) {
  std::unique_lock l(mu_);
  place(std::move(batch));
  if (!writing_ && front_ready()) run(l, worker);
}

void RxTunWriter::put(std::unique_ptr<JobBatch> batch) {
  std::lock_guard l(mu_);
  place(std::move(batch));
}

void RxTunWriter::write_ready(WorkerContext* worker) {
  std::unique_lock l(mu_);
  if (!writing_ && front_ready()) run(l, worker);
}

void RxTunWriter::wait_until_at_most(size_t left, WorkerContext* worker) {
  std::unique_lock l(mu_);
  while (pending_.size() > left) {
    if (!writing_ && front_ready()) {
      run(l, worker);
      continue;
    }
    waiting_ = true;
    cv_.wait(l);
    waiting_ = false;
  }
}

size_t RxTunWriter::pending() const {
  std::lock_guard l(mu_);
  return pending_.size();
}

std::unique_ptr<JobBatch> RxTunWriter::reuse() {
  std::lock_guard l(mu_);
  if (free_.empty()) return nullptr;
  auto b = std::move(free_.back());
  free_.pop_back();
  return b;
}

void RxTunWriter::place(std::unique_ptr<JobBatch> batch) {
  // Example: first_ = 5 with places for seq 5, 6 and 7; seq 4, seq 8 or a second return of 6 is
  // fatal.
  if (!batch || batch->seq < first_ || batch->seq - first_ >= pending_.size() ||
      pending_[batch->seq - first_].batch)
    fatal("a TUN write task that was never enqueued came back");
  pending_[batch->seq - first_].batch = std::move(batch);
}

void RxTunWriter::run(std::unique_lock<std::mutex>& l, WorkerContext* worker) {
  if (worker == nullptr || worker->device == nullptr) fatal("TUN writes run on a device worker");
  // Only one thread writes at a time: others that find writing_ set only place their batch, and
  // this loop picks it up, keeping the order.
  writing_ = true;
  Scratch& sc = worker->state<Scratch>();
  Device& d = *worker->device;
  while (front_ready()) {
    while (front_ready()) {
      Pending p = std::move(pending_.front());
      pending_.pop_front();
      ++first_;
      // Unlocked during the writes, so other threads can enqueue and place meanwhile.
      l.unlock();
      if (!sc.queues) {
        sc.queues = d.tun_queues.load();
        sc.sink = device_tun_sink(d, worker->io, *sc.queues);
      }
      for (auto packet : p.packets)
        tun_write_packet(sc.tun_batch, sc.sink, packet.data(), packet.size());
      l.lock();
      free_.push_back(std::move(p.batch));
      if (waiting_) cv_.notify_all();
    }
    // The GRO flush also runs unlocked; the outer loop then checks again for a batch that became
    // ready during the flush.
    l.unlock();
    if (sc.queues) {
      gro_flush(sc.tun_batch, sc.sink);
      sc.sink = {};
      sc.queues.reset();
    }
    l.lock();
  }
  writing_ = false;
  if (waiting_) cv_.notify_all();
}

}  // namespace zq::device
