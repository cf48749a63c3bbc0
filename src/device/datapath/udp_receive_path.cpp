/*
 * Receives UDP datagrams from a listener socket into a fixed arena of slots and groups data
 * messages into job batches that a crypto pool opens. receive_batch uses recvmmsg and drops to one
 * recvmsg per call, through a process-wide latch, when batch receive is refused or unsupported.
 * RxCryptoBatches copies each message into the current batch with its tunnel precheck and submits
 * full batches to one of two pool slots. When one slot reaches kSlotDepth submissions, the other
 * slot is collected and becomes current. Collection hands every result, with its source, to the
 * sink and then recycles the batch.
 */
#include "device/datapath/udp_receive_path.h"

#include <netinet/udp.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/fatal.h"
#include "base/random.h"
#include "device/data_path.h"
#include "device/datapath/receive_pipeline.h"
#include "device/datapath/rx_dispatch.h"
#include "device/device.h"
#include "device/io/batch_io_latch.h"
#include "device/io/tun_offload.h"
#include "device/io/udp_listener.h"
#include "device/peers/peer.h"
#include "device/runtime/process_counters.h"
#include "device/runtime/worker_loop.h"
#include "tunnel/handshake.h"
#include "tunnel/rate_limiter.h"

namespace zq::device {

namespace {

// Per-message room for the source address and for control messages, such as the one
// gro_size_from_cmsg reads.
constexpr size_t kAddrSpace = 128;
constexpr size_t kCtrlSpace = 32;

// The process-wide switch to one recvmsg per call.
std::atomic<bool> g_recv_fallback{false};

// A function-local static, so every worker shares the one latch over g_recv_fallback, built on
// first use.
BatchIoLatch& recv_latch() {
  static BatchIoLatch latch(g_recv_fallback);
  return latch;
}

void set_recv_fallback(int64_t now) { recv_latch().set(now); }

bool recv_fallback_active(int64_t now) { return recv_latch().active(now); }

}  // namespace

// The last slot may be shorter than kRxSlotSize, but it must hold at least one byte. For example,
// with 4 slots of 100 bytes, a 301-byte buffer gives slots of 100, 100, 100 and 1.
void init_receive_arena(ReceiveArena& arena, std::span<uint8_t> buffer) {
  if (buffer.size() < (kRxSlots - 1) * kRxSlotSize + 1) {
    fatal("arena holds every slot");
  }
  for (size_t i = 0; i < kRxSlots; ++i) {
    const size_t off = i * kRxSlotSize;
    const size_t len = std::min(kRxSlotSize, buffer.size() - off);
    arena.slots[i] = ReceiveSlot{buffer.subspan(off, len), std::nullopt, 0, std::nullopt, false};
  }
}

// Returns how many leading slots were filled: 0 when n is 0 or the socket would block, or a
// positive errno on failure. Requests above kRxSlots are clamped.
tl::expected<size_t, int> receive_batch(int fd, ReceiveArena& arena, size_t n, DeviceIo& sys) {
  if (n == 0) return 0;
  if (n > kRxSlots) n = kRxSlots;
  std::array<mmsghdr, kRxSlots> msgs{};
  std::array<iovec, kRxSlots> iov{};
  alignas(sockaddr_storage) std::array<std::array<uint8_t, kAddrSpace>, kRxSlots> addrs{};
  alignas(cmsghdr) std::array<std::array<uint8_t, kCtrlSpace>, kRxSlots> ctrl{};
  // Lengths and flags are reset on every call because the kernel overwrites msg_namelen,
  // msg_controllen and msg_flags.
  for (size_t i = 0; i < n; ++i) {
    ReceiveSlot& s = arena.slots[i];
    s.length = 0;
    s.source.reset();
    s.gro_size.reset();
    s.oversized = false;
    iov[i] = {s.region.data(), s.region.size()};
    msghdr& h = msgs[i].msg_hdr;
    h.msg_name = addrs[i].data();
    h.msg_namelen = kAddrSpace;
    h.msg_iov = &iov[i];
    h.msg_iovlen = 1;
    h.msg_control = ctrl[i].data();
    h.msg_controllen = kCtrlSpace;
    h.msg_flags = 0;
    msgs[i].msg_len = 0;
  }

  size_t got = 0;
  // A single recvmsg always fills slot 0.
  auto one = [&]() -> tl::expected<size_t, int> {
    ssize_t r = sys.recvmsg(fd, &msgs[0].msg_hdr);
    if (r == -EAGAIN || r == -EWOULDBLOCK) return 0;
    if (r < 0) return tl::unexpected(static_cast<int>(-r));
    msgs[0].msg_len = static_cast<unsigned>(r);
    return 1;
  };
  const int64_t now = sys.now_seconds();
  if (recv_fallback_active(now)) {
    auto r = one();
    if (!r) return r;
    got = *r;
  } else {
    int r = sys.recvmmsg(fd, msgs.data(), static_cast<unsigned>(n));
    // On EPERM, recvmsg is tried once. The fallback is set only if that read succeeds or would
    // block; any other error is returned without setting it. A datagram it reads is kept as slot
    // 0.
    if (r == -EPERM) {
      // The fallback is set only when recvmsg itself works.
      ssize_t probe = sys.recvmsg(fd, &msgs[0].msg_hdr);
      if (probe < 0 && probe != -EAGAIN && probe != -EWOULDBLOCK)
        return tl::unexpected(static_cast<int>(-probe));
      set_recv_fallback(now);
      if (probe >= 0) msgs[0].msg_len = static_cast<unsigned>(probe);
      got = probe < 0 ? 0 : 1;
    } else if (r == -ENOSYS) {
      set_recv_fallback(now);
      auto o = one();
      if (!o) return o;
      got = *o;
    } else if (r == -EAGAIN || r == -EWOULDBLOCK) {
      return 0;
    } else if (r < 0) {
      return tl::unexpected(-r);
    } else {
      got = static_cast<size_t>(r);
    }
  }

  // Lengths are clamped to the slot's region. MSG_TRUNC or MSG_CTRUNC counts toward marking the
  // datagram oversized.
  for (size_t i = 0; i < got; ++i) {
    ReceiveSlot& s = arena.slots[i];
    const msghdr& h = msgs[i].msg_hdr;
    s.length = std::min<size_t>(msgs[i].msg_len, s.region.size());
    const bool truncated = (h.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
    s.gro_size = gro_size_from_cmsg(h);
    s.source = SocketAddr::from_sockaddr(static_cast<const sockaddr*>(h.msg_name), h.msg_namelen);
    s.oversized = datagram_oversized(s.length, s.gro_size, truncated);
  }
  return got;
}

// A batch comes from this object's free list first, then from the sink's recycled batches, and
// only then from a fresh allocation.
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
  // Bounds are a precondition. A message that would overflow the current batch first sends that
  // batch to the pool.
  if (len < tunnel::kDataHeaderSize || len > kBatchBytes) {
    fatal("a batched data message outside the batch bounds");
  }
  if (batch_ && batch_->fill + len > kBatchBytes) hand_over(pool, sink);
  if (!batch_) {
    batch_ = take_batch(sink);
    batch_sources_.clear();
  }
  JobBatch& b = *batch_;
  const size_t at = b.fill;
  if (b.data.size() < at + len) b.data.resize(at + len);  // within the reserved capacity
  std::memcpy(b.data.data() + at, message.data(), len);
  b.fill += len;

  CryptoJob j;
  j.kind = CryptoJobKind::Open;
  j.offset = static_cast<uint32_t>(at + tunnel::kDataHeaderSize);
  j.length = static_cast<uint32_t>(len - tunnel::kDataHeaderSize);
  // A failed precheck still adds a job, so jobs stay index-aligned with batch_sources_ and the
  // sink hears the error.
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

// Each submission to the current slot carries its source list. At kSlotDepth, the other slot is
// drained, which waits for its jobs, and then takes new submissions. The two slots therefore
// alternate and bound the batches in flight.
void RxCryptoBatches::hand_over(CryptoPool& pool, RxOpenedSink& sink) {
  if (!batch_) return;
  Slot& s = slots_[current_];
  pool.submit(s.pool_slot, std::move(batch_));
  s.sources.push_back(std::move(batch_sources_));
  batch_sources_ = {};
  s.handed_over += 1;
  if (s.handed_over >= kSlotDepth) {
    const size_t other = 1 - current_;
    collect(pool, other, sink);
    current_ = other;
  }
}

void RxCryptoBatches::hand_over_current(CryptoPool& pool, RxOpenedSink& sink) {
  if (batch_ && !batch_->jobs.empty()) hand_over(pool, sink);
}

// An empty current batch is only recycled. When neither slot has anything in flight, the batch is
// opened on this thread and parked in the slot's batch list, so collect finds it like a pool
// result. The older slot is then drained before the current one, keeping batches in submission
// order.
void RxCryptoBatches::flush(CryptoPool& pool, RxOpenedSink& sink) {
  if (batch_ && batch_->jobs.empty()) {
    free_.push_back(std::move(batch_));
  } else if (batch_) {
    Slot& s = slots_[current_];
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
  collect(pool, 1 - current_, sink);
  collect(pool, current_, sink);
}

void RxCryptoBatches::collect(CryptoPool& pool, size_t slot, RxOpenedSink& sink) {
  Slot& s = slots_[slot];
  if (s.handed_over == 0) return;
  s.handed_over = 0;
  auto batches = pool.collect(s.pool_slot);
  auto sources = std::exchange(s.sources, {});
  // Each collected batch must pair with the source list pushed when it was handed over.
  if (batches.size() != sources.size()) {
    fatal("every job of a batch completes before it is handed back");
  }
  for (size_t i = 0; i < batches.size(); ++i) {
    JobBatch& b = *batches[i];
    for (size_t k = 0; k < b.jobs.size(); ++k) {
      CryptoJob& j = b.jobs[k];
      // The span covers the data header plus the payload, recovered from the job's payload offset.
      auto message = std::span<uint8_t>(b.data).subspan(j.offset - tunnel::kDataHeaderSize,
                                                        j.length + tunnel::kDataHeaderSize);
      // The InvalidAeadTag default is always overwritten: by the job's error when it failed,
      // otherwise by its opened length.
      tl::expected<size_t, tunnel::TunnelError> opened =
          tl::make_unexpected(tunnel::TunnelError::InvalidAeadTag);
      if (j.failed)
        opened = tl::make_unexpected(j.error);
      else
        opened = j.result_length;
      sink.opened(sources[i][k], message, opened);
    }
    b.keys.clear();
    sink.batch_finished(batches[i]);
    // batch_finished may take the batch, leaving it null, in which case nothing is recycled.
    if (batches[i]) free_.push_back(std::move(batches[i]));
  }
}

// Only the reader's descriptor and its mesh and local flags reach the shared receive wake.
LoopAction handle_listener_readable(WorkerContext& ctx, UdpReader& reader) {
  ReceiveRoute route;
  route.fd = reader.fd.get();
  route.mesh = reader.mesh;
  route.local = reader.local;
  return receive_wake(ctx, route);
}

}  // namespace zq::device
