/*
 * Creates the device record, publishes TUN queue sets by copy and replace, wraps the gated lock's
 * writer protocol, and supplies the listener hooks and the drop handlers that stand in until the
 * data path is installed.
 */
#include "device/record/device.h"

#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "base/random.h"
#include "base/unique_fd.h"
#include "device/peers/endpoint.h"
#include "device/runtime/crypto_pool.h"

namespace zq::device {

LoopAction drop_socket_datagrams(WorkerContext& ctx, int fd) {
  // The cap of 100 hands control back to the loop even under a flood; the first failed nonblocking
  // read, such as on an empty socket, ends it early.
  for (int i = 0; i < 100; ++i) {
    if (::recv(fd, ctx.receive_buffer.data(), ctx.receive_buffer.size(), MSG_DONTWAIT) < 0) break;
  }
  return LoopAction::Continue;
}

LoopAction drop_datagrams(WorkerContext& ctx, UdpReader& r) {
  return drop_socket_datagrams(ctx, r.fd.get());
}

LoopAction drop_tun_frames(WorkerContext& ctx, TunQueue& q) {
  for (int i = 0; i < 100; ++i) {
    // Same cap as for sockets; a zero or failed read ends it.
    if (::read(q.fd.get(), ctx.read_buffer.data(), ctx.read_buffer.size()) <= 0) break;
  }
  return LoopAction::Continue;
}

Device::Device(std::string name, DeviceConfig cfg)
    : iface(std::move(name)), config(std::move(cfg)), api_fd(config.api_fd) {
  // A zero state would stay zero: the fixed odd constant stands in for eight zero bytes.
  chains.random_state = random_u64();
  if (chains.random_state == 0) chains.random_state = 0x2545F4914F6CDD1DULL;
}

// Whatever close left open (the mesh pair, or everything when the device was never closed)
// goes with the members that own it.
Device::~Device() = default;

void Device::add_tun_queue(std::shared_ptr<TunQueue> queue) {
  if (!queue) return;
  std::lock_guard g(tun_queues_mu);
  // Copy, append and publish all run under the mutex, so two adders never lose each other's queue.
  if (closing.load()) return;
  TunQueueSet next = *tun_queues.load();
  next.fds.push_back(queue->fd.get());
  next.queues.push_back(std::move(queue));
  tun_queues.publish(std::move(next));
}

void Device::clear_tun_queues() {
  std::lock_guard g(tun_queues_mu);
  tun_queues.publish(TunQueueSet{});
}

void Device::begin_exclusive() {
  // The lock gets one hook that asks every event queue to yield and one that resets that request.
  lock.begin_exclusive([this] { queues.trigger_yield_all(); },
                       [this] { queues.reset_yield_all(); });
}

void Device::end_exclusive() { lock.end_exclusive(); }

ListenerHooks Device::listener_hooks(BootTime now) {
  ListenerHooks h;
  h.queues = &queues;
  h.threads = config.threads;
  h.read = datapath.udp_read ? datapath.udp_read : UdpReadHandler(drop_datagrams);
  h.drop_pinned_sockets = [this, now] {
    for (auto& [key, peer] : peers.by_key) {
      // Each peer's lock is taken alone, one peer after another, keeping the one-peer-lock rule.
      std::lock_guard g(peer->lock);
      disconnect_endpoint(*peer, now);
    }
  };
  return h;
}

std::shared_ptr<Peer> find_peer(const Device& device, Identity identity, const Key& public_key) {
  auto it = device.peers.by_key.find(PeerMapKey{identity, public_key});
  return it == device.peers.by_key.end() ? nullptr : it->second;
}

uint16_t device_listen_port(Device& d) {
  // The read side keeps an exclusive writer from changing the port during the read.
  ReadSide r(d.lock);
  return d.udp.listen_port;
}

}  // namespace zq::device
