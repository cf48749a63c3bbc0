/*
 * Gathers data messages into crypto batches, hands them to the crypto pool and gives each opened
 * result, with its source address, back through an RxOpenedSink. Two slots alternate: batches go
 * to the current slot until kSlotDepth are handed over, then the other slot is collected and
 * becomes current, so one slot's batches can be opened while the other's results are delivered.
 * add copies each message into the open batch; flush ends a pass by handing over or running what
 * is left and collecting both slots. Spent batches return to the free list unless the sink keeps
 * them.
 */
#include "device/datapath/rx_crypto_batches.h"

#include <utility>

#include "base/fatal.h"

namespace zq::device {

// Reuse order: the local free list, then a batch the sink hands back, then a new one; every path
// resets fill, jobs and ran.
std::unique_ptr<JobBatch> RxCryptoBatches::take_batch(RxOpenedSink& sink) {
  std::unique_ptr<JobBatch> b;
  if (!free_.empty()) {
    b = std::move(free_.back());
    free_.pop_back();
  } else if ((b = sink.recycled())) {
  } else {
    b = std::make_unique<JobBatch>();
    // Reserved, not filled: a batch handed over after every receive call holds a few
    // datagrams, and the pages of its buffer that are never written never cost memory.
    b->data.reserve(kBatchBytes);
    b->jobs.reserve(32);
  }
  b->fill = 0;
  b->clear_jobs();
  b->ran = false;
  return b;
}

void RxCryptoBatches::add(CryptoPool& pool, tunnel::Tunnel& tunnel,
                          std::span<const uint8_t> message, const SocketAddr& source,
                          RxOpenedSink& sink) {
  const size_t len = message.size();
  // A message shorter than the data header, or too large for an empty batch, ends the process.
  if (len < tunnel::kDataHeaderSize || len > kBatchBytes) {
    fatal("a batched data message outside the batch bounds");
  }
  // Hands over before overflowing, so a message never spans two batches.
  if (batch_ && batch_->fill + len > kBatchBytes) hand_over(pool, sink);
  if (!batch_) {
    batch_ = take_batch(sink);
    // batch_sources_ runs parallel to the open batch's jobs: entry k is the source of job k.
    batch_sources_.clear();
  }
  JobBatch& b = *batch_;
  const size_t at = b.fill;
  if (b.data.size() < at + len) b.data.resize(at + len);  // within the reserved capacity
  std::memcpy(b.data.data() + at, message.data(), len);
  b.fill += len;

  CryptoJob j;
  j.kind = CryptoJobKind::Open;
  // The job covers only the payload after the data header; collect recovers the whole message by
  // stepping back kDataHeaderSize from the offset.
  j.offset = static_cast<uint32_t>(at + tunnel::kDataHeaderSize);
  j.length = static_cast<uint32_t>(len - tunnel::kDataHeaderSize);
  auto pre = tunnel.precheck_data_message(message);
  if (pre) {
    j.key = b.key_index(*pre->key);
    j.counter = pre->counter;
    j.receiver_index = pre->receiver;
  } else {
    j.precheck_failed = true;
    j.precheck_error = pre.error();
  }
  b.jobs.push_back(std::move(j));
  batch_sources_.push_back(source);
  if (b.jobs.size() >= kBatchJobs) hand_over(pool, sink);
}

void RxCryptoBatches::hand_over(CryptoPool& pool, RxOpenedSink& sink) {
  if (!batch_) return;
  Slot& s = slots_[current_];
  pool.submit(s.pool_slot, std::move(batch_));
  // Each slot's source lists are pushed in handover order, and collect fails hard unless their
  // count equals the number of batches the pool returns.
  s.sources.push_back(std::move(batch_sources_));
  batch_sources_ = {};
  s.handed_over += 1;
  if (s.handed_over >= kSlotDepth) {
    const size_t other = 1 - current_;
    // The current slot is full: the other, older slot is drained before it takes new batches.
    collect(pool, other, sink);
    current_ = other;
  }
}

void RxCryptoBatches::hand_over_current(CryptoPool& pool, RxOpenedSink& sink) {
  if (batch_ && !batch_->jobs.empty()) hand_over(pool, sink);
}

void RxCryptoBatches::flush(CryptoPool& pool, RxOpenedSink& sink) {
  if (batch_ && batch_->jobs.empty()) {
    free_.push_back(std::move(batch_));
  } else if (batch_) {
    Slot& s = slots_[current_];
    // A lone last batch is opened on this thread only when neither slot has anything in flight,
    // then placed in the pool slot's batch list with the submitted ones.
    if (slots_[0].handed_over != 0 || slots_[1].handed_over != 0) {
      pool.submit(s.pool_slot, std::move(batch_));
    } else {
      // Nothing in flight: nobody could open it sooner than this thread.
      crypto_batch_run(*batch_);
      s.pool_slot.batches.push_back(std::move(batch_));
    }
    s.sources.push_back(std::move(batch_sources_));
    batch_sources_ = {};
    s.handed_over += 1;
  }
  // The other slot is collected first because its batches were handed over earlier, so results
  // reach the sink in arrival order.
  collect(pool, 1 - current_, sink);
  collect(pool, current_, sink);
}

void RxCryptoBatches::collect(CryptoPool& pool, size_t slot, RxOpenedSink& sink) {
  Slot& s = slots_[slot];
  if (s.handed_over == 0) return;
  s.handed_over = 0;
  auto batches = pool.collect(s.pool_slot);
  auto sources = std::exchange(s.sources, {});
  if (batches.size() != sources.size()) {
    fatal("every job of a batch completes before it is handed back");
  }
  for (size_t i = 0; i < batches.size(); ++i) {
    JobBatch& b = *batches[i];
    for (size_t k = 0; k < b.jobs.size(); ++k) {
      CryptoJob& j = b.jobs[k];
      auto message = std::span<uint8_t>(b.data).subspan(j.offset - tunnel::kDataHeaderSize,
                                                        j.length + tunnel::kDataHeaderSize);
      tl::expected<size_t, tunnel::TunnelError> opened =
          tl::make_unexpected(tunnel::TunnelError::InvalidAeadTag);
      // The job's outcome replaces the default error: its own error if it failed, else the opened
      // length.
      if (j.failed)
        opened = tl::make_unexpected(j.error);
      else
        opened = j.result_length;
      sink.opened(sources[i][k], message, opened);
    }
    b.keys.clear();
    sink.batch_finished(batches[i]);
    // Keys are cleared before the sink sees the batch; if batch_finished leaves the pointer set,
    // the batch goes back to the free list.
    if (batches[i]) free_.push_back(std::move(batches[i]));
  }
}

}  // namespace zq::device
