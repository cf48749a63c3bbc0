// A socket address of either family: IPv4, or IPv6 with flow information and scope id (both
// part of equality, as the kernel reports them). Its text is "192.0.2.1:51820" or
// "[2001:db8::1]:51820", with "%<scope>" inside the brackets when the scope is not 0.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/ip_address.h"

namespace zq {

class SocketAddr {
 public:
  SocketAddr() = default;
  // The address's own family, no flow information, no scope.
  SocketAddr(const IpAddress& ip, uint16_t port);
  static SocketAddr v4(const IpAddress& ip, uint16_t port);
  static SocketAddr v6(const IpAddress& ip, uint16_t port, uint32_t flowinfo = 0,
                       uint32_t scope_id = 0);
  static SocketAddr any(bool v6, uint16_t port);  // 0.0.0.0 or [::]
  static std::optional<SocketAddr> from_sockaddr(const sockaddr* sa, socklen_t len);

  enum class Zone : uint8_t {
    Refused,  // what a user or a UAPI client may send
    Numeric,  // "[fe80::1%3]:51820", as this program's own UAPI server prints scoped addresses
  };
  // "a.b.c.d:port" or "[v6]:port", the port in decimal digits (no sign) up to 65535. An IPv6
  // address needs its brackets and an IPv4 one must not have them.
  static std::optional<SocketAddr> parse(std::string_view text, Zone zone = Zone::Refused);
  // The address a socket is bound to; nothing when it cannot be read or is of another family.
  static std::optional<SocketAddr> local_of(int fd);

  bool is_v6() const { return storage_.ss_family == AF_INET6; }
  bool valid() const { return storage_.ss_family == AF_INET || is_v6(); }
  int family() const { return storage_.ss_family; }
  uint16_t port() const;
  void set_port(uint16_t port);
  IpAddress ip() const;
  uint32_t flowinfo() const;
  uint32_t scope_id() const;
  const sockaddr* raw() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t length() const { return is_v6() ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }
  std::string to_string() const;  // "<none>" when empty

  bool operator==(const SocketAddr& o) const { return compare(o) == 0; }
  bool operator<(const SocketAddr& o) const { return compare(o) < 0; }

 private:
  int compare(const SocketAddr& o) const;
  sockaddr_storage storage_{};
};

}  // namespace zq
