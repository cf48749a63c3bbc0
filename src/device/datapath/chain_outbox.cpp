#include "device/datapath/chain_outbox.h"

#include <cstring>
#include <mutex>
#include <string>

#include "base/fatal.h"
#include "device/datapath/send_path.h"
#include "device/log_targets.h"
#include "device/peers/peer.h"
#include "device/peers/peer_path.h"
#include "device/record/device.h"

namespace zq::device {

bool ChainOutbox::batchable(size_t frame_size) { return mtu_allows_batches(frame_size); }

bool ChainOutbox::has_room(size_t frame_size) const {
  return entries_.size() < kMaxFrames && fill_ + frame_size <= kMaxBytes;
}

void ChainOutbox::add(std::shared_ptr<Peer> target, std::span<const uint8_t> frame) {
  if (!batchable(frame.size()) || !has_room(frame.size()))
    fatal("a chain frame added to an outbox without room for it");
  if (bytes_.empty()) {
    bytes_.resize(kMaxBytes);
    entries_.reserve(kMaxFrames);
  }
  std::memcpy(bytes_.data() + fill_, frame.data(), frame.size());
  entries_.push_back(Entry{std::move(target), static_cast<uint32_t>(fill_),
                           static_cast<uint32_t>(frame.size()), false});
  fill_ += frame.size();
}

void ChainOutbox::send(Device& device, DeviceIo& io, BootTime now) {
  if (entries_.empty()) return;
  if (!batch_) batch_ = std::make_unique<TxBatch>(kTxBufferVnet);
  for (size_t i = 0; i < entries_.size(); ++i)
    if (!entries_[i].done) send_to(device, io, i, now);
  entries_.clear();
  fill_ = 0;
}

// A frame that the hop's tunnel answers with something other than a sealed message in its place
// (a handshake initiation while it has no session: the frame waits in its queue) leaves that
// answer at once; the batch's earlier messages follow it, as on the TUN read path.
void ChainOutbox::send_to(Device& device, DeviceIo& io, size_t first, BootTime now) {
  Peer& target = *entries_[first].target;
  TxBatch& batch = *batch_;
  batch.clear();
  std::unique_lock lock(target.lock);
  move_to_relay_if_handshake_stalls(target, now, FallbackCaller::Traffic);
  for (size_t j = first; j < entries_.size(); ++j) {
    Entry& e = entries_[j];
    if (e.done || e.target.get() != &target) continue;
    e.done = true;
    if (!batch.has_room()) {
      lock.unlock();
      flush_peer_tx_batch(device, target, batch, io);
      lock.lock();
    }
    const std::span<uint8_t> place = batch.next_place();
    tunnel::TunnelResult r = target.tunnel->encapsulate(
        std::span<const uint8_t>(bytes_).subspan(e.offset, e.length), place, now);
    switch (r.kind) {
      case tunnel::TunnelResult::Kind::SendToNetwork:
        if (target.tunnel->last_type_sent() == tunnel::kDataMessageType &&
            r.data.data() == place.data()) {
          batch.commit(r.data.size());
        } else {
          send_to_peer(device, target, r.data, class_of_last_sent(target), io);
        }
        break;
      case tunnel::TunnelResult::Kind::Error:
        warn_encapsulate_error(device, target, r.error, kHandlersLog, now);
        break;
      default:
        break;  // queued in the tunnel until it has a session
    }
  }
  lock.unlock();
  flush_peer_tx_batch(device, target, batch, io);
}

}  // namespace zq::device
