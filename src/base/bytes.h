// Length-checked reading and writing of wire formats over a span, with a cursor.
//
// A read or write that would run past the end of the span does not happen: the reader or writer
// turns failed, the read returns zero (or an empty span), and every later call fails too. A
// parser reads its fields and asks ok() once at the end, or reads where it has already checked
// the length. Integers come in big-endian (network order) and little-endian forms.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace zq {

class ByteReader {
 public:
  constexpr explicit ByteReader(std::span<const uint8_t> in) noexcept : in_(in) {}

  [[nodiscard]] bool ok() const noexcept { return ok_; }
  [[nodiscard]] size_t position() const noexcept { return pos_; }
  [[nodiscard]] size_t remaining() const noexcept { return ok_ ? in_.size() - pos_ : 0; }
  [[nodiscard]] size_t size() const noexcept { return in_.size(); }
  // What is left after the cursor (empty once failed).
  [[nodiscard]] std::span<const uint8_t> rest() const noexcept {
    return ok_ ? in_.subspan(pos_) : std::span<const uint8_t>();
  }

  // Moves the cursor to an absolute position; past the end fails.
  ByteReader& seek(size_t pos) noexcept {
    if (!ok_ || pos > in_.size()) {
      fail();
    } else {
      pos_ = pos;
    }
    return *this;
  }
  ByteReader& skip(size_t n) noexcept {
    (void)take(n);
    return *this;
  }
  // A reader over the same span positioned at `pos`, for fields at fixed offsets.
  [[nodiscard]] ByteReader at(size_t pos) const noexcept {
    ByteReader r(in_);
    r.ok_ = ok_;
    r.seek(pos);
    return r;
  }

  [[nodiscard]] uint8_t u8() noexcept {
    const uint8_t* p = take(1);
    return p ? p[0] : 0;
  }
  [[nodiscard]] uint16_t u16be() noexcept { return static_cast<uint16_t>(uint_be(2)); }
  [[nodiscard]] uint32_t u32be() noexcept { return static_cast<uint32_t>(uint_be(4)); }
  [[nodiscard]] uint64_t u64be() noexcept { return uint_be(8); }
  [[nodiscard]] uint16_t u16le() noexcept { return static_cast<uint16_t>(uint_le(2)); }
  [[nodiscard]] uint32_t u32le() noexcept { return static_cast<uint32_t>(uint_le(4)); }
  [[nodiscard]] uint64_t u64le() noexcept { return uint_le(8); }

  // An unsigned big- or little-endian integer of 1 to 8 bytes; other widths fail.
  [[nodiscard]] uint64_t uint_be(size_t width) noexcept {
    const uint8_t* p = width >= 1 && width <= 8 ? take(width) : fail_null();
    if (!p) return 0;
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v = v << 8 | p[i];
    return v;
  }
  [[nodiscard]] uint64_t uint_le(size_t width) noexcept {
    const uint8_t* p = width >= 1 && width <= 8 ? take(width) : fail_null();
    if (!p) return 0;
    uint64_t v = 0;
    for (size_t i = width; i-- > 0;) v = v << 8 | p[i];
    return v;
  }

  // The next n bytes, in place; empty when fewer remain.
  [[nodiscard]] std::span<const uint8_t> bytes(size_t n) noexcept {
    const uint8_t* p = take(n);
    return p ? std::span<const uint8_t>(p, n) : std::span<const uint8_t>();
  }
  // The next N bytes as a copy; all zero when fewer remain.
  template <size_t N>
  [[nodiscard]] std::array<uint8_t, N> array() noexcept {
    std::array<uint8_t, N> out{};
    if (const uint8_t* p = take(N)) std::memcpy(out.data(), p, N);
    return out;
  }
  // Fills `out` from the next out.size() bytes; false (and `out` untouched) when fewer remain.
  bool copy_to(std::span<uint8_t> out) noexcept {
    const uint8_t* p = take(out.size());
    if (!p) return false;
    if (!out.empty()) std::memcpy(out.data(), p, out.size());
    return true;
  }

 private:
  const uint8_t* take(size_t n) noexcept {
    if (!ok_ || n > in_.size() - pos_) return fail_null();
    const uint8_t* p = in_.data() + pos_;
    pos_ += n;
    return p;
  }
  const uint8_t* fail_null() noexcept {
    fail();
    return nullptr;
  }
  void fail() noexcept { ok_ = false; }

  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  bool ok_ = true;
};

class ByteWriter {
 public:
  constexpr explicit ByteWriter(std::span<uint8_t> out) noexcept : out_(out) {}

  [[nodiscard]] bool ok() const noexcept { return ok_; }
  [[nodiscard]] size_t position() const noexcept { return pos_; }
  [[nodiscard]] size_t remaining() const noexcept { return ok_ ? out_.size() - pos_ : 0; }
  // The span from its start to the cursor (after a failure, to where the cursor stopped).
  [[nodiscard]] std::span<uint8_t> written() const noexcept { return out_.first(pos_); }

  ByteWriter& seek(size_t pos) noexcept {
    if (!ok_ || pos > out_.size()) {
      fail();
    } else {
      pos_ = pos;
    }
    return *this;
  }
  // Moves past n bytes, leaving them as they are.
  ByteWriter& skip(size_t n) noexcept {
    (void)take(n);
    return *this;
  }
  // A writer over the same span positioned at `pos`, for fields at fixed offsets.
  [[nodiscard]] ByteWriter at(size_t pos) const noexcept {
    ByteWriter w(out_);
    w.ok_ = ok_;
    w.seek(pos);
    return w;
  }

  ByteWriter& u8(uint8_t v) noexcept {
    if (uint8_t* p = take(1)) p[0] = v;
    return *this;
  }
  ByteWriter& u16be(uint16_t v) noexcept { return uint_be(v, 2); }
  ByteWriter& u32be(uint32_t v) noexcept { return uint_be(v, 4); }
  ByteWriter& u64be(uint64_t v) noexcept { return uint_be(v, 8); }
  ByteWriter& u16le(uint16_t v) noexcept { return uint_le(v, 2); }
  ByteWriter& u32le(uint32_t v) noexcept { return uint_le(v, 4); }
  ByteWriter& u64le(uint64_t v) noexcept { return uint_le(v, 8); }

  // The low `width` bytes of v (1 to 8; other widths fail), most or least significant first.
  ByteWriter& uint_be(uint64_t v, size_t width) noexcept {
    uint8_t* p = width >= 1 && width <= 8 ? take(width) : fail_null();
    if (p) {
      for (size_t i = width; i-- > 0; v >>= 8) p[i] = static_cast<uint8_t>(v);
    }
    return *this;
  }
  ByteWriter& uint_le(uint64_t v, size_t width) noexcept {
    uint8_t* p = width >= 1 && width <= 8 ? take(width) : fail_null();
    if (p) {
      for (size_t i = 0; i < width; ++i, v >>= 8) p[i] = static_cast<uint8_t>(v);
    }
    return *this;
  }

  ByteWriter& bytes(std::span<const uint8_t> b) noexcept {
    uint8_t* p = take(b.size());
    if (p && !b.empty()) std::memmove(p, b.data(), b.size());
    return *this;
  }
  ByteWriter& fill(size_t n, uint8_t value) noexcept {
    if (uint8_t* p = take(n); p && n) std::memset(p, value, n);
    return *this;
  }

 private:
  uint8_t* take(size_t n) noexcept {
    if (!ok_ || n > out_.size() - pos_) return fail_null();
    uint8_t* p = out_.data() + pos_;
    pos_ += n;
    return p;
  }
  uint8_t* fail_null() noexcept {
    fail();
    return nullptr;
  }
  void fail() noexcept { ok_ = false; }

  std::span<uint8_t> out_;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace zq
