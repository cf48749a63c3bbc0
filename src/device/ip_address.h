// IP addresses and prefixes as the device routes them: a family tag and 16 bytes (an IPv4
// address in the first 4).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zq::device {

struct IpAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};

  static IpAddress v4_from_host(uint32_t host_order);
  static IpAddress v4_from_bytes(const uint8_t* b);
  static IpAddress v6_from_bytes(const uint8_t* b);
  // Dotted quad or any IPv6 text form inet_pton reads.
  static std::optional<IpAddress> parse(std::string_view text);

  uint32_t v4_host() const;
  unsigned max_prefix() const { return v6 ? 128 : 32; }
  std::string to_string() const;
  // The address with every bit past `len` cleared.
  IpAddress masked(unsigned len) const;

  auto operator<=>(const IpAddress&) const = default;
};

struct IpPrefix {
  IpAddress addr;
  uint8_t len = 0;

  // "address/len"; a missing length means the whole address. Refuses a length past the family.
  static std::optional<IpPrefix> parse(std::string_view text);
  std::string to_string() const;
  bool valid() const { return len <= addr.max_prefix(); }
  auto operator<=>(const IpPrefix&) const = default;
};

}  // namespace zq::device
