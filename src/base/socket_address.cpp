#include "base/socket_address.h"

#include <arpa/inet.h>

#include <cstring>
#include <tuple>

namespace zq {

namespace {

// Decimal digits only, at most `max`.
std::optional<uint32_t> digits_up_to(std::string_view text, uint32_t max) {
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Checking after each digit keeps v far from overflowing: with max 65535, "65536" fails at its
    // last digit, and a long run of digits fails as soon as it passes max.
    if (v > max) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

}  // namespace

SocketAddr::SocketAddr(const IpAddress& ip, uint16_t port)
    : SocketAddr(ip.v6 ? v6(ip, port) : v4(ip, port)) {}

SocketAddr SocketAddr::v4(const IpAddress& ip, uint16_t port) {
  SocketAddr a;
  auto* s = reinterpret_cast<sockaddr_in*>(&a.storage_);
  s->sin_family = AF_INET;
  s->sin_port = htons(port);
  std::memcpy(&s->sin_addr, ip.bytes.data(), 4);
  return a;
}

SocketAddr SocketAddr::v6(const IpAddress& ip, uint16_t port, uint32_t flowinfo,
                          uint32_t scope_id) {
  SocketAddr a;
  auto* s = reinterpret_cast<sockaddr_in6*>(&a.storage_);
  s->sin6_family = AF_INET6;
  s->sin6_port = htons(port);
  // The flow information is stored in network order and the scope id as given; flowinfo() and
  // scope_id() undo exactly these.
  s->sin6_flowinfo = htonl(flowinfo);
  s->sin6_scope_id = scope_id;
  std::memcpy(&s->sin6_addr, ip.bytes.data(), 16);
  return a;
}

SocketAddr SocketAddr::any(bool v6, uint16_t port) {
  IpAddress ip;
  ip.v6 = v6;
  return v6 ? SocketAddr::v6(ip, port) : SocketAddr::v4(ip, port);
}

std::optional<SocketAddr> SocketAddr::from_sockaddr(const sockaddr* sa, socklen_t len) {
  if (sa == nullptr) return std::nullopt;
  SocketAddr a;
  // A length shorter than the family's struct is refused, so nothing past what the caller supplied
  // is copied.
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    std::memcpy(&a.storage_, sa, sizeof(sockaddr_in));
    return a;
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    std::memcpy(&a.storage_, sa, sizeof(sockaddr_in6));
    return a;
  }
  return std::nullopt;
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text, Zone zone) {
  // The last colon splits off the port, so the colons of an IPv6 address stay in the host:
  // "[2001:db8::1]:51820" gives host "[2001:db8::1]" and port 51820.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const auto port = digits_up_to(text.substr(colon + 1), 65535);
  if (!port) return std::nullopt;
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  uint32_t scope = 0;
  // A zone is looked for only inside brackets. With Zone::Refused any "%" there rejects the text;
  // with Numeric, "[fe80::1%3]:51820" gives scope 3 and host "fe80::1".
  if (const size_t pct = host.find('%'); bracketed && pct != std::string_view::npos) {
    if (zone != Zone::Numeric) return std::nullopt;
    const auto z = digits_up_to(host.substr(pct + 1), 0xFFFFFFFFu);
    if (!z) return std::nullopt;
    scope = *z;
    host = host.substr(0, pct);
  }
  const auto ip = IpAddress::parse(host);
  if (!ip || ip->v6 != bracketed) return std::nullopt;
  const auto p = static_cast<uint16_t>(*port);
  return ip->v6 ? v6(*ip, p, 0, scope) : v4(*ip, p);
}

std::optional<SocketAddr> SocketAddr::local_of(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  return from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
}

uint16_t SocketAddr::port() const {
  if (is_v6()) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
}

void SocketAddr::set_port(uint16_t port) {
  if (is_v6())
    reinterpret_cast<sockaddr_in6*>(&storage_)->sin6_port = htons(port);
  else
    reinterpret_cast<sockaddr_in*>(&storage_)->sin_port = htons(port);
}

IpAddress SocketAddr::ip() const {
  if (is_v6())
    return IpAddress::v6_from_bytes(reinterpret_cast<const uint8_t*>(
        &reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr));
  return IpAddress::v4_from_bytes(
      reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr));
}

uint32_t SocketAddr::flowinfo() const {
  return is_v6() ? ntohl(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_flowinfo) : 0;
}

uint32_t SocketAddr::scope_id() const {
  return is_v6() ? reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_scope_id : 0;
}

std::string SocketAddr::to_string() const {
  if (!valid()) return "<none>";
  if (is_v6()) {
    std::string s = "[" + ip().to_string();
    // The scope is printed only when it is not 0, in the form parse reads back with Zone::Numeric.
    if (scope_id() != 0) s += "%" + std::to_string(scope_id());
    return s + "]:" + std::to_string(port());
  }
  return ip().to_string() + ":" + std::to_string(port());
}

int SocketAddr::compare(const SocketAddr& o) const {
  // Orders by family, then address bytes, port, flow information and scope, so addresses whose
  // text is the same but whose flow information differs stay distinct.
  auto key = [](const SocketAddr& a) {
    return std::make_tuple(a.family(), a.ip().bytes, a.port(), a.flowinfo(), a.scope_id());
  };
  auto ka = key(*this), kb = key(o);
  if (ka < kb) return -1;
  if (kb < ka) return 1;
  return 0;
}

}  // namespace zq
