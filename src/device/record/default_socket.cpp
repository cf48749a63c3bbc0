/*
 * Picks the listener a peer's datagram leaves on, mapping a remembered local address back to one
 * of the device's open listeners.
 */
#include "device/record/default_socket.h"

#include "device/peers/peer.h"
#include "device/record/device.h"

namespace zq::device {

namespace {

std::optional<SendTarget> fd_target(int fd, const SocketAddr& destination) {
  if (fd < 0) return std::nullopt;
  return SendTarget{fd, destination};
}

int listener_of(const UdpListeners& udp, const SocketAddr& local) {
  auto it = udp.local_addresses.find(local);
  if (it == udp.local_addresses.end()) return -1;
  const LocalAddressKind& k = it->second;
  // The kind code selects the main v4, main v6, or extra v4 or v6 listener at its position; an
  // unknown address or an out-of-range position gives -1.
  switch (k.kind) {
    case 0:
      return udp.listener_v4.get();
    case 1:
      return udp.listener_v6.get();
    case 2:
      return k.position < udp.extra_v4.size() ? udp.extra_v4[k.position].get() : -1;
    case 3:
      return k.position < udp.extra_v6.size() ? udp.extra_v6[k.position].get() : -1;
  }
  return -1;
}

}  // namespace

std::optional<SendTarget> default_send_target(Device& d, Peer& peer,
                                              const SocketAddr& destination) {
  const bool v6 = destination.is_v6();
  if (peer.is_mesh())
    return fd_target((v6 ? d.udp.mesh_listener_v6 : d.udp.mesh_listener_v4).get(), destination);
  if (peer.paths.last_local) {
    const int fd =
        peer.paths.last_local->is_v6() == v6 ? listener_of(d.udp, *peer.paths.last_local) : -1;
    if (fd >= 0) return SendTarget{fd, destination};
    // Forgotten so that later sends go straight to the main listener instead of looking the
    // address up again.
    peer.paths.last_local.reset();
  }
  return fd_target((v6 ? d.udp.listener_v6 : d.udp.listener_v4).get(), destination);
}

}  // namespace zq::device
