/*
 * Parses, validates and queries sets of inclusive port ranges. parse splits the text into pieces
 * and reads each one as a single port or a dash-separated pair, checked by check_port_range.
 * from_ranges then sorts the ranges and refuses zeros, reversed ranges and overlaps. Every PortSet
 * it builds is therefore sorted and disjoint, which the binary search in contains relies on.
 */
#include "tunnel/port_set.h"

#include <algorithm>

#include "base/text.h"

namespace zq::tunnel {
namespace {

// Decimal digits only, at most 65535.
bool read_u16(std::string_view s, uint16_t& out) {
  // An empty string is refused, such as the start of "-90" after trimming.
  if (s.empty()) return false;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // The bound is checked after each digit, so v never exceeds 65535 * 10 + 9 and cannot
    // overflow.
    if (v > 65535) return false;
  }
  out = static_cast<uint16_t>(v);
  return true;
}

}  // namespace

tl::expected<PortRange, std::string> check_port_range(uint16_t first, uint16_t last) {
  if (first == 0 || last == 0)
    return tl::unexpected(std::string("ports must be greater than zero"));
  if (last < first) {
    return tl::unexpected(std::string("port range start must be less than or equal to the end"));
  }
  return PortRange{first, last};
}

tl::expected<PortSet, std::string> validate_port_set(std::vector<PortRange> ranges) {
  return PortSet::from_ranges(std::move(ranges));
}

tl::expected<PortSet, std::string> parse_port_set(std::string_view text) {
  return PortSet::parse(text);
}

tl::expected<PortSet, std::string> PortSet::parse(std::string_view text) {
  std::vector<PortRange> ranges;
  for (const std::string_view piece : split_list(text)) {
    uint16_t first = 0;
    uint16_t last = 0;
    const size_t dash = piece.find('-');
    if (dash != std::string_view::npos) {
      if (!read_u16(trim(piece.substr(0, dash)), first)) {
        return tl::unexpected(std::string("invalid port range start"));
      }
      if (!read_u16(trim(piece.substr(dash + 1)), last)) {
        return tl::unexpected(std::string("invalid port range end"));
      }
    } else {
      if (!read_u16(piece, first)) return tl::unexpected(std::string("invalid port"));
      last = first;
    }
    auto range = check_port_range(first, last);
    if (!range) return tl::unexpected(std::move(range.error()));
    ranges.push_back(*range);
  }
  return from_ranges(std::move(ranges));
}

tl::expected<PortSet, std::string> PortSet::from_ranges(std::vector<PortRange> ranges) {
  if (ranges.empty()) return tl::unexpected(std::string("port set cannot be empty"));
  // Sorting by (first, last) lets a single pass over neighbours find every overlap.
  std::sort(ranges.begin(), ranges.end(), [](const PortRange& a, const PortRange& b) {
    return a.first != b.first ? a.first < b.first : a.last < b.last;
  });
  for (const PortRange& r : ranges) {
    if (r.first == 0 || r.last == 0) {
      return tl::unexpected(std::string("ports must be greater than zero"));
    }
  }
  // A reversed range would break every lookup that relies on first <= last; the text and wire
  // readers check it already, so only ranges built in code can get here.
  for (const PortRange& r : ranges) {
    if (r.last < r.first) {
      return tl::unexpected(std::string("port range start must be less than or equal to the end"));
    }
  }
  for (size_t i = 1; i < ranges.size(); ++i) {
    // Touching ranges such as 80-90 and 90-95 are refused as overlapping, while 80-90 and 91-95
    // are kept as two ranges.
    if (ranges[i].first <= ranges[i - 1].last) {
      return tl::unexpected(std::string("port intervals must not overlap"));
    }
  }
  PortSet set;
  set.ranges_ = std::move(ranges);
  return set;
}

bool PortSet::contains(uint16_t port) const {
  // upper_bound finds the first range starting above port. The range before it is the only one
  // that can hold port, because the ranges are sorted and disjoint. Example: with 80 and
  // 1000-2000, port 1500 steps back to 1000-2000 and 1500 <= 2000 holds.
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), port,
                             [](uint16_t p, const PortRange& r) { return p < r.first; });
  if (it == ranges_.begin()) return false;
  --it;
  return port <= it->last;
}

size_t PortSet::port_count() const {
  size_t n = 0;
  // Example: 1000-2000 counts 1001 ports, and a lone port counts 1.
  for (const PortRange& r : ranges_) n += static_cast<size_t>(r.last - r.first) + 1;
  return n;
}

std::string PortSet::to_string() const {
  std::string out;
  for (const PortRange& r : ranges_) {
    if (!out.empty()) out += ", ";
    out += std::to_string(r.first);
    if (r.last != r.first) {
      out += '-';
      out += std::to_string(r.last);
    }
  }
  return out;
}

}  // namespace zq::tunnel
