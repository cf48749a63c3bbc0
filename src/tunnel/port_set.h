// A sorted list of inclusive 16-bit port ranges, every start above zero, no overlaps.
// Text: single ports or "a-b", joined by ", "; read by splitting at "," and trimming each piece.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace zq::tunnel {

struct PortRange {
  uint16_t first = 0;
  uint16_t last = 0;
  bool operator==(const PortRange&) const = default;
};

class PortSet {
 public:
  PortSet() = default;
  // Error texts are those users see (see port_set.cpp).
  static tl::expected<PortSet, std::string> parse(std::string_view text);
  // Sorts and checks ranges given as values.
  static tl::expected<PortSet, std::string> from_ranges(std::vector<PortRange> ranges);

  const std::vector<PortRange>& ranges() const { return ranges_; }
  bool empty() const { return ranges_.empty(); }
  bool contains(uint16_t port) const;
  size_t port_count() const;
  std::string to_string() const;
  bool operator==(const PortSet&) const = default;

 private:
  std::vector<PortRange> ranges_;
};

}  // namespace zq::tunnel
