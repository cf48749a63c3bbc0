// The one length-checked reader and writer for wire formats. A read past the end is an error that
// sticks (every later read fails too), never a read: parsers check ok() once at the end, or the
// result of each call where the next step depends on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zq {

class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> data) : data_(data) {}

  bool u8(uint8_t& out);
  bool u16(uint16_t& out);  // big-endian
  bool u24(uint32_t& out);  // big-endian
  bool u32(uint32_t& out);  // big-endian
  // The next n bytes, or an empty span and a failed reader when fewer remain.
  std::span<const uint8_t> bytes(size_t n);
  // A field with a big-endian length prefix of 1, 2 or 3 bytes.
  bool vec8(std::span<const uint8_t>& out);
  bool vec16(std::span<const uint8_t>& out);
  bool vec24(std::span<const uint8_t>& out);
  bool skip(size_t n) {
    bytes(n);
    return ok_;
  }

  size_t remaining() const { return ok_ ? data_.size() - pos_ : 0; }
  bool empty() const { return remaining() == 0; }
  size_t position() const { return pos_; }
  bool ok() const { return ok_; }
  // Everything consumed and no read failed.
  bool done() const { return ok_ && pos_ == data_.size(); }

 private:
  bool fail() {
    ok_ = false;
    return false;
  }
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  bool ok_ = true;
};

class ByteWriter {
 public:
  void u8(uint8_t v) { out_.push_back(v); }
  void u16(uint16_t v);
  void u24(uint32_t v);
  void u32(uint32_t v);
  void bytes(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  // Length-prefixed fields; false (and nothing written) when the data does not fit the prefix.
  bool vec8(std::span<const uint8_t> b);
  bool vec16(std::span<const uint8_t> b);

  const std::vector<uint8_t>& data() const { return out_; }
  std::vector<uint8_t> take() { return std::move(out_); }

 private:
  std::vector<uint8_t> out_;
};

}  // namespace zq
