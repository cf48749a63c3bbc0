// Small helpers shared by the crypto tests (kept local so these tests depend on nothing but the
// crypto library itself).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zq::crypto::testing {

// Decodes hex test vectors, dropping spaces and newlines first so wrapped literals still work.
// Each pair of digits becomes one byte, high nibble first: "a 5" gives {0xa5}. It throws
// invalid_argument on a non-hex character or on an odd digit count after cleaning.
inline std::vector<uint8_t> unhex(std::string_view s) {
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hex digit in test vector");
  };
  std::vector<uint8_t> out;
  std::string clean;
  for (char c : s) {
    if (c != ' ' && c != '\n') clean.push_back(c);
  }
  if (clean.size() % 2 != 0) throw std::invalid_argument("odd hex length in test vector");
  for (size_t i = 0; i < clean.size(); i += 2) {
    out.push_back(uint8_t(nib(clean[i]) << 4 | nib(clean[i + 1])));
  }
  return out;
}

// Decodes into a fixed array and throws unless the decoded length is exactly N, so the memcpy
// never reads past the vector.
template <size_t N>
std::array<uint8_t, N> unhex_array(std::string_view s) {
  const auto v = unhex(s);
  if (v.size() != N) throw std::invalid_argument("test vector has the wrong length");
  std::array<uint8_t, N> a{};
  std::memcpy(a.data(), v.data(), N);
  return a;
}

// Gives lower-case hex, two characters per byte, high nibble first: {0x0f, 0xa0} gives "0fa0",
// which matches the lower-case expected strings in the tests.
template <typename C>
std::string tohex(const C& c) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t b : c) {
    s.push_back(d[b >> 4]);
    s.push_back(d[b & 15]);
  }
  return s;
}

// Takes the raw characters as bytes, with no terminator.
inline std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace zq::crypto::testing
