// A peer's endpoint: the UDP address its datagrams go to, under a read-write lock of its own
// (so the send path reads it while other work on the peer goes on), the pinned connected socket
// guarded by the same lock, the relay endpoint with the relay-path state, the choice of the
// address a datagram actually goes to, and the few addresses the peer recently reached us from
// (to tell whether its endpoint is a mapping of its own rotated port).
//
// Everything except the endpoint slot is changed only with the peer's lock held. Times are
// boot-clock readings passed in by the caller.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>

#include "base/clock.h"
#include "base/socket_address.h"
#include "base/unique_fd.h"
#include "device/peers/path_switch.h"

namespace zq::device {

class Peer;

// A peer's connected socket, shared by the endpoint slot and the read handler registered for
// it: the descriptor is closed only when both let go, so a handler still running never reads a
// descriptor number that was closed and handed out again. Retiring it shuts it down and clears
// its registration.
class PinnedSocket {
 public:
  PinnedSocket(UniqueFd fd, std::function<void(int)> unregister)
      : fd_(std::move(fd)), unregister_(std::move(unregister)) {}
  PinnedSocket(const PinnedSocket&) = delete;
  PinnedSocket& operator=(const PinnedSocket&) = delete;
  ~PinnedSocket();
  int fd() const { return fd_.get(); }
  void retire();

 private:
  UniqueFd fd_;
  std::function<void(int)> unregister_;
  std::atomic<bool> retired_{false};
};

// The endpoint and the pinned socket, behind the endpoint lock.
class EndpointSlot {
 public:
  EndpointSlot() = default;
  EndpointSlot(const EndpointSlot&) = delete;
  EndpointSlot& operator=(const EndpointSlot&) = delete;
  ~EndpointSlot();  // closes a pinned socket still held

  mutable std::shared_mutex lock;
  std::optional<SocketAddr> address;     // guarded by lock
  std::shared_ptr<PinnedSocket> pinned;  // guarded by lock

  // The pinned socket's descriptor, borrowed from it (-1: none); the lock is held by the caller.
  int pinned_fd() const { return pinned ? pinned->fd() : -1; }

  // Lets the pinned socket go (lock held by the caller); true when there was one.
  bool drop_pinned();

  std::optional<SocketAddr> read() const {
    std::shared_lock l(lock);
    return address;
  }
};

struct ObservedAddress {
  std::optional<SocketAddr> address;
  BootTime seen_at{};
  bool off_home = false;
};

inline constexpr size_t kObservedSlots = 4;
// An observed address counts for this long.
inline constexpr Nanos kObservedFreshFor = std::chrono::seconds(360);

// Where a peer is reached and where it was seen, beside the endpoint slot.
struct PeerPaths {
  std::optional<SocketAddr> endpoint_copy;  // the last endpoint set, for the mapping test
  std::optional<SocketAddr> relay_endpoint;
  RelayPath relay;
  // What the mesh listener saw last: when a datagram not from the relay arrived, and whether the
  // last one came from the relay.
  std::optional<BootTime> last_direct_seen;
  bool from_relay = false;
  // The listener address that last received from this peer (the pinned socket binds its port).
  std::optional<SocketAddr> last_local;
  std::array<ObservedAddress, kObservedSlots> observed{};
};

// The endpoint is (re)configured or learned. An address equal to the current one (family,
// port, address, flow info and scope id) keeps the pinned socket and the rotation flows;
// another one closes them first.
void set_endpoint(Peer& peer, const SocketAddr& address, BootTime now);

// Drops the pinned socket (logged when there was one) and resets the peer's rotation.
void disconnect_endpoint(Peer& peer, BootTime now);

// Re-derives the relay-path state after a change of endpoint or relay endpoint.
void update_path_state(Peer& peer, BootTime now);

// A handshake message from the peer arrived from `source`; `off_home` is the peer's statement
// (capability bit 3) that it is off its home port.
void record_observed_address(Peer& peer, const SocketAddr& source, bool off_home, BootTime now);

// The off_home flag of the observed address equal to the endpoint copy, while that address was
// seen less than 360 s ago.
bool own_mapping_active(const Peer& peer, BootTime now);

// Rotation flows closed, the MTU ladder cleared and, with a rotation record, the endpoint back on
// its home port. `now` is the caller's clock (a worker's is its I/O seam's).
void reset_rotation(Peer& peer, BootTime now);

}  // namespace zq::device
