// A sorted list of inclusive 16-bit port ranges, every start above zero, no overlaps.
// Text: single ports or "a-b", joined by ", "; read by splitting at "," and trimming each piece.
//
// Error texts are the ones users see, returned for the caller to wrap in its own error:
//   "invalid port range start", "invalid port range end", "invalid port",
//   "ports must be greater than zero",
//   "port range start must be less than or equal to the end",
//   "port set cannot be empty", "port intervals must not overlap".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

namespace zq::tunnel {

struct PortRange {
  uint16_t first = 0;
  uint16_t last = 0;
  bool operator==(const PortRange&) const = default;
};

class PortSet {
 public:
  // An empty set: only a placeholder (a parsed or validated set is never empty).
  PortSet() = default;
  // The configuration and UAPI text form.
  static tl::expected<PortSet, std::string> parse(std::string_view text);
  // Sorts and checks ranges given as values (the same as validate_port_set).
  static tl::expected<PortSet, std::string> from_ranges(std::vector<PortRange> ranges);

  const std::vector<PortRange>& ranges() const { return ranges_; }
  bool empty() const { return ranges_.empty(); }
  bool contains(uint16_t port) const;
  // Number of ports in all ranges (at most 65535).
  size_t port_count() const;
  // "80, 443, 1000-2000".
  std::string to_string() const;
  bool operator==(const PortSet&) const = default;

 private:
  std::vector<PortRange> ranges_;
};

// Same as PortSet::parse.
tl::expected<PortSet, std::string> parse_port_set(std::string_view text);
// first or last 0: "ports must be greater than zero"; last < first: "port range start must be
// less than or equal to the end".
tl::expected<PortRange, std::string> check_port_range(uint16_t first, uint16_t last);
// Empty: "port set cannot be empty"; then sorted by (first, last); a zero port, a reversed
// range, or a range not starting above the previous one's end is refused. Used by the trailer
// reader on received ranges.
tl::expected<PortSet, std::string> validate_port_set(std::vector<PortRange> ranges);

}  // namespace zq::tunnel
