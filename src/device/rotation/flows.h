// Opening a rotation flow: a UDP socket of its own on a fresh local port, connected to the
// peer's address and the dial port, and read by the pinned-socket handler as a flow socket.
// Runs under the peer's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <tl/expected.hpp>

#include "base/clock.h"
#include "base/socket_address.h"
#include "device/rotation/flow_record.h"

namespace zq::device {

class Device;

struct FlowError {
  enum class Code : uint8_t {
    NotInKeyTable = 16,    // the peer is not (or no longer) one of the device's peers
    NoSocketSlot = 8,      // all 64 socket slots in use or released too recently
    NoLocalPort = 15,      // five sockets in a row got a quarantined local port
    NoSocketAddress = 10,  // "flow socket has no socket address"
    Bind,                  // os_error: from socket, options or bind
    Connect,               // os_error
    Register,              // os_error: the event loop refused the socket
  };
  Code code;
  int os_error = 0;
  std::string display() const;
};

// Makes an unconnected UDP socket of the target's family, with the device's mark and buffer
// sizes, bound to a local port; returns the descriptor or an errno. The kernel's ephemeral
// choice in the device; a test binds the ports it wants to see.
using FlowBind = std::function<tl::expected<int, int>(const SocketAddr& target)>;
FlowBind kernel_flow_bind(std::optional<uint32_t> fwmark);

// The new flow takes a socket slot and the next id of the peer's flow record (created when
// missing); the caller decides what the flow becomes. On failure nothing is left open and the
// record is unchanged. With `bind` empty the kernel chooses the local port.
tl::expected<Flow, FlowError> open_flow_socket(Device& device, Peer& peer, const SocketAddr& target,
                                               BootTime now, const FlowBind& bind = {});

}  // namespace zq::device
