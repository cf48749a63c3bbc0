// What the rotation benchmarks share: a device with a main listener on loopback and one session
// peer whose endpoint is a loopback socket of its own (the home port), torn down with its flow
// sockets. Each benchmark sets what it measures on top, some of it before the peer is made.
#pragma once

#include <unistd.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "device/handler_install.h"
#include "device/peer_table.h"
#include "device/peers/peer.h"
#include "device/record/device.h"
#include "device/rotation/flows.h"
#include "support/loopback.h"

namespace zq::bench {

struct RotationBenchPeer {
  std::shared_ptr<device::Device> d;
  std::shared_ptr<device::Peer> peer;
  uint16_t main_port = 0;
  uint16_t home_port = 0;
  int home_fd = -1;
  SocketAddr endpoint;

  // `before_peer` runs once the listener is bound, before the peer is made.
  RotationBenchPeer(const std::string& iface,
                    const std::function<void(RotationBenchPeer&)>& before_peer = {})
      : d(std::make_shared<device::Device>(iface, device::DeviceConfig{})) {
    using namespace device;
    install_device_hooks(*d);
    d->queues.shared.poll = *EventPoll::create();
    d->udp.listener_v4 = UniqueFd(zq::testing::udp_loopback(main_port));
    if (before_peer) before_peer(*this);
    set_identity_key(*d, Identity::Session, zq::testing::private_key(2), BootTime::now());
    PeerSection section;
    section.public_key = zq::testing::public_key(1);
    update_peer(*d, section, BootTime::now(), WallTime::now());
    peer = find_peer(*d, Identity::Session, zq::testing::public_key(1));
    home_fd = zq::testing::udp_loopback(home_port);
    endpoint = SocketAddr::v4(*IpAddress::parse("127.0.0.1"), home_port);
    std::lock_guard g(peer->lock);
    set_endpoint(*peer, endpoint, BootTime::now());
  }
  ~RotationBenchPeer() {
    {
      std::lock_guard g(peer->lock);
      if (peer->rotation.flows) device::close_flow_sockets(*peer->rotation.flows, BootTime::now());
    }
    ::close(home_fd);
    d->udp.listener_v4.reset();
  }
  RotationBenchPeer(const RotationBenchPeer&) = delete;
  RotationBenchPeer& operator=(const RotationBenchPeer&) = delete;
};

}  // namespace zq::bench
