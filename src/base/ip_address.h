// IP addresses and prefixes as every part of the program reads, prints and routes them: a family
// tag and 16 bytes (an IPv4 address in the first 4). One strict text form for both, shared by
// the configuration file, the UAPI server and the UAPI reply reader.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace zq {

struct IpAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};

  static IpAddress v4_from_host(uint32_t host_order);
  static IpAddress v4_from_bytes(const uint8_t* b);
  static IpAddress v6_from_bytes(const uint8_t* b);
  // A dotted quad, or an IPv6 text form (an IPv4-mapped "::ffff:a.b.c.d" stays IPv6). No zone,
  // no spaces, no embedded NUL.
  static std::optional<IpAddress> parse(std::string_view text);

  uint32_t v4_host() const;
  unsigned max_prefix() const { return v6 ? 128 : 32; }
  bool is_loopback() const;  // 127.0.0.0/8, or exactly ::1
  std::string to_string() const;
  // The address with every bit past `len` cleared.
  IpAddress masked(unsigned len) const;

  auto operator<=>(const IpAddress&) const = default;
};

struct IpPrefix {
  IpAddress addr;
  uint8_t len = 0;  // bits past it are kept as written, not cleared

  enum class Length : uint8_t {
    Required,  // "missing CIDR suffix" without one
    Optional,  // a lone address is its whole-length prefix
  };
  // "address/length": the length is decimal digits (a leading "+" is allowed) up to 32 or 128.
  // Errors: "missing CIDR suffix", "invalid IP address", "invalid CIDR suffix" (not a number
  // up to 255), "invalid CIDR prefix" (past the family's length).
  static tl::expected<IpPrefix, std::string> parse(std::string_view text,
                                                   Length length = Length::Optional);
  std::string to_string() const;  // "<address>/<len>"
  bool valid() const { return len <= addr.max_prefix(); }
  // The address is of the prefix's family and agrees with it in the first `len` bits (host bits
  // written into the prefix are ignored).
  bool contains(const IpAddress& address) const;
  auto operator<=>(const IpPrefix&) const = default;
};

}  // namespace zq
