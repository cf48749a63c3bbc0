// What the groups above rotation do for it, installed with the data path's handlers
// (install_device_hooks, called by install_data_path): rotation opens flow sockets whose
// datagrams the receive path reads, validates a port on the listener through the send plan, and
// observes whether a peer's current road is a carrier. None of them runs per datagram: when a
// flow socket opens, for a challenge while still on the listener, and once per rotation tick.
//
// A record made without them (a device whose creation installs no data path) reads and drops a
// flow socket's datagrams, as its listeners do, sends no challenge on the listener and counts
// no road as a carrier.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/socket_address.h"
#include "device/runtime/event_poll.h"

namespace zq::device {

class Device;
class DeviceIo;
class Peer;
class PinnedSocket;

// What the read handler holds: the socket, the peer and the address the socket is connected to.
struct PinnedHandlerState {
  std::shared_ptr<PinnedSocket> socket;
  std::shared_ptr<Peer> peer;
  SocketAddr address;
  // A rotation flow's socket: the flow with this id in the peer's flow record is the one that
  // received.
  bool flow_socket = false;
  uint32_t flow_id = 0;
};

struct DeviceHooks {
  // The poll handler of a rotation flow's socket.
  EventHandler (*pinned_read_handler)(std::shared_ptr<PinnedHandlerState> state) = nullptr;
  // Sends one datagram the peer's normal way, by the send plan (peer lock held).
  void (*send_to_peer)(Device& device, Peer& peer, std::span<const uint8_t> datagram,
                       DeviceIo& io) = nullptr;
  // Whether the peer's current road carries its datagrams over a carrier (peer lock held).
  bool (*current_road_is_carrier)(const Peer& peer) = nullptr;
};

// The flow socket's handler by the installed hook, or one that reads and drops what arrives.
EventHandler flow_read_handler(const DeviceHooks& hooks, std::shared_ptr<PinnedHandlerState> state);

}  // namespace zq::device
