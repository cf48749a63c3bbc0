/*
 * Builds, parses, prints and masks the device's IP addresses and prefixes. An address keeps
 * network-order bytes in a 16-byte array with a family flag, and IPv4 uses only the first four.
 * Text goes through inet_pton and inet_ntop, and IpPrefix::parse builds on IpAddress::parse.
 */
#include "device/ip_address.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace zq::device {

// Writes the host-order value most significant byte first, so 0x0A000001 becomes 10.0.0.1.
IpAddress IpAddress::v4_from_host(uint32_t h) {
  IpAddress a;
  a.bytes[0] = static_cast<uint8_t>(h >> 24);
  a.bytes[1] = static_cast<uint8_t>(h >> 16);
  a.bytes[2] = static_cast<uint8_t>(h >> 8);
  a.bytes[3] = static_cast<uint8_t>(h);
  return a;
}

IpAddress IpAddress::v4_from_bytes(const uint8_t* b) {
  IpAddress a;
  std::memcpy(a.bytes.data(), b, 4);
  return a;
}

IpAddress IpAddress::v6_from_bytes(const uint8_t* b) {
  IpAddress a;
  a.v6 = true;
  std::memcpy(a.bytes.data(), b, 16);
  return a;
}

// inet_pton needs a terminated string, so the text is copied into a 64-byte buffer, and text
// longer than 63 characters is refused. IPv4 is tried before IPv6.
std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  if (text.empty() || text.size() > 63) return std::nullopt;
  char buf[64];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = 0;
  IpAddress a;
  if (::inet_pton(AF_INET, buf, a.bytes.data()) == 1) return a;
  if (::inet_pton(AF_INET6, buf, a.bytes.data()) == 1) {
    a.v6 = true;
    return a;
  }
  return std::nullopt;
}

uint32_t IpAddress::v4_host() const {
  return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
         bytes[3];
}

std::string IpAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

// Bytes past the family's width are zeroed. Bytes wholly inside len are kept, and bytes at or past
// len are zeroed. The one straddling byte keeps its top len-start bits: for IPv4 and len 12, byte
// 1 is ANDed with 0xF0 and bytes 2 and 3 become 0.
IpAddress IpAddress::masked(unsigned len) const {
  IpAddress out = *this;
  const unsigned total = max_prefix() / 8;
  for (unsigned i = 0; i < 16; ++i) {
    if (i >= total) {
      out.bytes[i] = 0;
      continue;
    }
    const unsigned start = i * 8;
    if (len >= start + 8) continue;
    if (len <= start) {
      out.bytes[i] = 0;
    } else {
      out.bytes[i] &= static_cast<uint8_t>(0xFF00u >> (len - start));
    }
  }
  return out;
}

std::optional<IpPrefix> IpPrefix::parse(std::string_view text) {
  auto slash = text.find('/');
  auto addr = IpAddress::parse(text.substr(0, slash));
  if (!addr) return std::nullopt;
  // Without a slash the prefix covers the whole address (/32 or /128); the address itself is not
  // masked here.
  IpPrefix p{*addr, static_cast<uint8_t>(addr->max_prefix())};
  if (slash != std::string_view::npos) {
    auto num = text.substr(slash + 1);
    unsigned v = 0;
    auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
    if (num.empty() || ec != std::errc() || ptr != num.data() + num.size() ||
        v > addr->max_prefix())
      return std::nullopt;
    p.len = static_cast<uint8_t>(v);
  }
  return p;
}

std::string IpPrefix::to_string() const { return addr.to_string() + "/" + std::to_string(len); }

}  // namespace zq::device
