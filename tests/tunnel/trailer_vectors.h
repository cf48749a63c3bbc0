// The independent vectors the trailer, header mask and cookie tests check against
// (fixtures/trailer/vectors.json), the hex readers they take them apart with, and a random
// source that counts up so that padding and nonces are predictable.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "tunnel/header_mask.h"

namespace zq::tunnel::testing {

inline std::vector<uint8_t> unhex(const std::string& s) { return hex_decode(s).value(); }

// Exactly N bytes of hex (a failed expectation otherwise).
template <size_t N>
std::array<uint8_t, N> hex_array(const std::string& s) {
  auto v = unhex(s);
  std::array<uint8_t, N> a{};
  EXPECT_EQ(v.size(), N);
  std::copy_n(v.begin(), std::min(N, v.size()), a.begin());
  return a;
}

inline Key key_from_hex(const std::string& s) { return hex_array<32>(s); }

inline nlohmann::json trailer_vectors() {
  std::ifstream in(std::string(ZQ_FIXTURES) + "/trailer/vectors.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::json::parse(ss.str());
}

// A deterministic random source: counts up from `next`.
struct CountingRandom {
  uint8_t next = 1;
  RandomFill fill() {
    return [this](std::span<uint8_t> out) {
      for (auto& b : out) b = next++;
    };
  }
};

}  // namespace zq::tunnel::testing
