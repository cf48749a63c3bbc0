// Small fixtures shared by the device tests: deterministic X25519 keys and loopback UDP sockets.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/secret.h"
#include "crypto/crypto.h"

namespace zq::testing {

// A clamped private key filled with `seed`, and its public key.
inline Secret<32> private_key(uint8_t seed) {
  std::array<uint8_t, 32> a{};
  a.fill(seed);
  a[0] &= 248;
  a[31] = static_cast<uint8_t>((a[31] & 127) | 64);
  return Secret<32>(a);
}
inline crypto::Key public_key(uint8_t seed) {
  return crypto::x25519_public_key(private_key(seed).array());
}

// A non-blocking UDP socket on 127.0.0.1 (port 0: the kernel's choice); `port` receives the
// bound port. With `reuse_address` another socket may bind the same port.
inline int udp_loopback(uint16_t& port, bool reuse_address = false, uint16_t want = 0) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (reuse_address) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(want);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  return fd;
}

// One waiting datagram, if any.
inline std::optional<std::vector<uint8_t>> receive(int fd) {
  std::vector<uint8_t> buf(4096);
  ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// How many datagrams were waiting on the socket; they are taken.
inline size_t count_received(int fd) {
  size_t n = 0;
  std::array<uint8_t, 4096> buf;
  while (::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT) >= 0) ++n;
  return n;
}

}  // namespace zq::testing
