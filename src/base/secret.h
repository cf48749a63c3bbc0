// Buffers for key material: wiped when dropped or reassigned, never printed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace zq {

// Overwrites memory in a way the optimiser cannot remove.
void secure_wipe(void* p, size_t n);

template <size_t N>
class Secret {
 public:
  Secret() { bytes_.fill(0); }
  explicit Secret(const std::array<uint8_t, N>& a) : bytes_(a) {}
  explicit Secret(std::span<const uint8_t, N> s) { std::memcpy(bytes_.data(), s.data(), N); }
  Secret(const Secret& o) : bytes_(o.bytes_) {}
  Secret& operator=(const Secret& o) {
    bytes_ = o.bytes_;
    return *this;
  }
  ~Secret() { secure_wipe(bytes_.data(), N); }

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  static constexpr size_t size() { return N; }
  std::array<uint8_t, N>& array() { return bytes_; }
  const std::array<uint8_t, N>& array() const { return bytes_; }
  std::span<const uint8_t, N> span() const { return std::span<const uint8_t, N>(bytes_); }
  std::span<uint8_t, N> mut_span() { return std::span<uint8_t, N>(bytes_); }
  bool is_zero() const {
    uint8_t acc = 0;
    for (uint8_t b : bytes_) acc |= b;
    return acc == 0;
  }
  void wipe() { secure_wipe(bytes_.data(), N); }
  // Constant-time.
  bool operator==(const Secret& o) const {
    uint8_t acc = 0;
    for (size_t i = 0; i < N; ++i) acc |= bytes_[i] ^ o.bytes_[i];
    return acc == 0;
  }

 private:
  std::array<uint8_t, N> bytes_;
};

// A variable-length secret.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t n) : v_(n, 0) {}
  explicit SecretBytes(std::span<const uint8_t> s) : v_(s.begin(), s.end()) {}
  SecretBytes(const SecretBytes& o) : v_(o.v_) {}
  SecretBytes(SecretBytes&& o) noexcept : v_(std::move(o.v_)) {}
  SecretBytes& operator=(const SecretBytes& o) {
    if (this != &o) {
      wipe();
      v_ = o.v_;
    }
    return *this;
  }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      wipe();
      v_ = std::move(o.v_);
    }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  uint8_t* data() { return v_.data(); }
  const uint8_t* data() const { return v_.data(); }
  size_t size() const { return v_.size(); }
  bool empty() const { return v_.empty(); }
  std::span<const uint8_t> span() const { return v_; }
  std::span<uint8_t> mut_span() { return v_; }
  void resize(size_t n);  // wipes the old storage when it moves
  void wipe() { secure_wipe(v_.data(), v_.size()); }

 private:
  std::vector<uint8_t> v_;
};

// A text that is a credential (a ticket, a session secret): wiped when dropped, compared in
// constant time, with no formatter, so it cannot reach a log line by accident.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string_view text);
  std::string_view view() const {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  bool operator==(const SecretText& o) const;

 private:
  SecretBytes bytes_;
};

}  // namespace zq
