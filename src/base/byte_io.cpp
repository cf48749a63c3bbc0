/*
 * Implements the length-checked ByteReader and the growing ByteWriter. Every fixed-width and
 * length-prefixed read goes through bytes(), which fails the reader for good once fewer than n
 * bytes remain. Each vecN read takes a big-endian count, then that many bytes.
 */
#include "base/byte_io.h"

#include <utility>

namespace zq {

std::span<const uint8_t> ByteReader::bytes(size_t n) {
  // data_.size() - pos_ is the count left, and pos_ never passes the size, so comparing it with n
  // cannot overflow even for a huge n.
  if (!ok_ || data_.size() - pos_ < n) {
    ok_ = false;
    return {};
  }
  auto out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

bool ByteReader::u8(uint8_t& out) {
  const auto b = bytes(1);
  if (!ok_) return false;
  out = b[0];
  return true;
}

bool ByteReader::u16(uint16_t& out) {
  const auto b = bytes(2);
  if (!ok_) return false;
  // Example: bytes 0x12 0x34 give 0x1234, because b[0] is promoted to int before the shift.
  out = uint16_t(b[0] << 8 | b[1]);
  return true;
}

bool ByteReader::u24(uint32_t& out) {
  const auto b = bytes(3);
  if (!ok_) return false;
  out = uint32_t(b[0]) << 16 | uint32_t(b[1]) << 8 | b[2];
  return true;
}

bool ByteReader::u32(uint32_t& out) {
  const auto b = bytes(4);
  if (!ok_) return false;
  out = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  return true;
}

bool ByteReader::vec8(std::span<const uint8_t>& out) {
  uint8_t n = 0;
  if (!u8(n)) return false;
  // A prefix that claims more than remains fails the reader and leaves out empty.
  out = bytes(n);
  return ok_;
}

bool ByteReader::vec16(std::span<const uint8_t>& out) {
  uint16_t n = 0;
  if (!u16(n)) return false;
  out = bytes(n);
  return ok_;
}

bool ByteReader::vec24(std::span<const uint8_t>& out) {
  uint32_t n = 0;
  if (!u24(n)) return false;
  out = bytes(n);
  return ok_;
}

void ByteWriter::u16(uint16_t v) {
  out_.push_back(uint8_t(v >> 8));
  out_.push_back(uint8_t(v));
}

void ByteWriter::u24(uint32_t v) {
  out_.push_back(uint8_t(v >> 16));
  out_.push_back(uint8_t(v >> 8));
  out_.push_back(uint8_t(v));
}

void ByteWriter::u32(uint32_t v) {
  u16(uint16_t(v >> 16));
  u16(uint16_t(v));
}

bool ByteWriter::vec8(std::span<const uint8_t> b) {
  // A field too long for its prefix writes nothing, not even the prefix.
  if (b.size() > 0xff) return false;
  u8(uint8_t(b.size()));
  bytes(b);
  return true;
}

bool ByteWriter::vec16(std::span<const uint8_t> b) {
  if (b.size() > 0xffff) return false;
  u16(uint16_t(b.size()));
  bytes(b);
  return true;
}

}  // namespace zq
