/*
 * Converts IPv4 and IPv6 addresses between host-order integers, raw network-order bytes and text,
 * and parses and prints "address/length" prefixes. An IPv4 address fills the first 4 of the 16
 * bytes. The masking routine clears bits past a prefix length, and prefix containment relies on it
 * by comparing masked copies of both addresses.
 */
#include "base/ip_address.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstring>

namespace zq {

// The most significant byte goes first: for example, 0x0A000001 becomes 10.0.0.1.
IpAddress IpAddress::v4_from_host(uint32_t h) {
  IpAddress a;
  a.bytes[0] = static_cast<uint8_t>(h >> 24);
  a.bytes[1] = static_cast<uint8_t>(h >> 16);
  a.bytes[2] = static_cast<uint8_t>(h >> 8);
  a.bytes[3] = static_cast<uint8_t>(h);
  return a;
}

// The caller must supply at least 4 readable bytes. The other 12 bytes stay zero.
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

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // The longest IPv6 text is 45 characters. inet_pton reads a terminated string, so an embedded
  // NUL would cut the text short and let "10.0.0.1<NUL>junk" through as 10.0.0.1.
  if (text.empty() || text.size() > 45 || text.find('\0') != std::string_view::npos)
    return std::nullopt;
  // At most 45 characters plus the terminator, which fits in 46.
  char buf[46];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = 0;
  IpAddress a;
  // IPv4 is tried first, so a dotted quad always comes out as an IPv4 address.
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

bool IpAddress::is_loopback() const {
  if (!v6) return bytes[0] == 127;
  for (size_t i = 0; i < 15; ++i)
    if (bytes[i] != 0) return false;
  return bytes[15] == 1;
}

std::string IpAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

bool IpPrefix::contains(const IpAddress& address) const {
  // Both sides are masked, so host bits written into the prefix never affect the result.
  return addr.v6 == address.v6 && addr.masked(len) == address.masked(len);
}

IpAddress IpAddress::masked(unsigned len) const {
  IpAddress out = *this;
  // This is the family's length in bytes (4 or 16). Bytes past it are forced to zero.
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
      // This keeps the top (len - start) bits. For example, with len 20 and byte 2, 0xFF00 >> 4 is
      // 0x0FF0, which truncates to 0xF0.
      out.bytes[i] &= static_cast<uint8_t>(0xFF00u >> (len - start));
    }
  }
  return out;
}

tl::expected<IpPrefix, std::string> IpPrefix::parse(std::string_view text, Length length) {
  auto fail = [](const char* why) { return tl::make_unexpected(std::string(why)); };
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos && length == Length::Required)
    return fail("missing CIDR suffix");
  const auto addr = IpAddress::parse(text.substr(0, slash));
  if (!addr) return fail("invalid IP address");
  // Without a suffix, the prefix takes the family's full length, so it covers exactly this
  // address.
  IpPrefix p{*addr, static_cast<uint8_t>(addr->max_prefix())};
  if (slash == std::string_view::npos) return p;
  std::string_view digits = text.substr(slash + 1);
  // Written by hand and accepted by the configuration file and the UAPI since their first
  // version, so a stored "/+8" keeps working.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  unsigned v = 0;
  if (digits.empty()) return fail("invalid CIDR suffix");
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid CIDR suffix");
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Checking after each digit keeps v from overflowing on long digit strings. Leading zeros
    // still pass, so "/008" reads as 8.
    if (v > 255) return fail("invalid CIDR suffix");
  }
  if (v > addr->max_prefix()) return fail("invalid CIDR prefix");
  p.len = static_cast<uint8_t>(v);
  return p;
}

std::string IpPrefix::to_string() const { return fmt::format("{}/{}", addr.to_string(), len); }

}  // namespace zq
