/*
 * Counts, per thread, the peer locks held through BatchPeerLock, so one thread never holds two of
 * them at once.
 */
#include "device/datapath/batch_peer_lock.h"

#include "base/fatal.h"
#include "device/peers/peer.h"

namespace zq::device {

namespace {

thread_local unsigned t_batch_locks_held = 0;

}  // namespace

void BatchPeerLock::lock_peer(const std::shared_ptr<Peer>& peer) {
  if (peer == peer_ && locked_) return;
  release();
  // release() has already dropped this object's own lock, so a nonzero count here means another
  // BatchPeerLock on this thread holds one.
  if (t_batch_locks_held != 0) fatal("a second peer lock taken while one is held");
  peer_ = peer;
  if (!peer_) return;
  peer_->lock.lock();
  locked_ = true;
  ++t_batch_locks_held;
}

void BatchPeerLock::release() {
  if (!locked_) return;
  peer_->lock.unlock();
  locked_ = false;
  --t_batch_locks_held;
}

unsigned BatchPeerLock::held_by_this_thread() { return t_batch_locks_held; }

}  // namespace zq::device
