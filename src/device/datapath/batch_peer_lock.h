// The peer lock of the batch the TUN read path builds: at most one peer lock per thread, so the
// batch code can never hold two at once (see io/tx_batch.h).
#pragma once

#include <memory>

namespace zq::device {

class Peer;

// Holds the lock of at most one peer for the batch being built. lock_peer on another peer
// releases the held one first; release() before every TUN read and before a flush.
class BatchPeerLock {
 public:
  BatchPeerLock() = default;
  BatchPeerLock(const BatchPeerLock&) = delete;
  BatchPeerLock& operator=(const BatchPeerLock&) = delete;
  ~BatchPeerLock() { release(); }

  // Takes `peer`'s lock unless it is the one held (then nothing changes).
  void lock_peer(const std::shared_ptr<Peer>& peer);
  void release();
  // The peer the batch belongs to (kept after release, until forget()).
  const std::shared_ptr<Peer>& peer() const { return peer_; }
  void forget() {
    release();
    peer_.reset();
  }

  // Peer locks this thread holds through a BatchPeerLock (0 or 1).
  static unsigned held_by_this_thread();

 private:
  std::shared_ptr<Peer> peer_;
  bool locked_ = false;
};

}  // namespace zq::device
