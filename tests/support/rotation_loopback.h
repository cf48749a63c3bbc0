// What the rotation tests that run on loopback sockets share: a dial random source that always
// draws 0, loopback addresses, and the remote port a connected flow socket points at.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "base/ip_address.h"
#include "base/socket_address.h"
#include "device/rotation/dial_ports.h"

namespace zq::testing {

class ZeroDraws final : public device::DialRandom {
 public:
  uint32_t next_u32() override { return 0; }
};

inline SocketAddr loop(uint16_t port) {
  return SocketAddr::v4(*IpAddress::parse("127.0.0.1"), port);
}

inline uint16_t peer_port_of(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

}  // namespace zq::testing
