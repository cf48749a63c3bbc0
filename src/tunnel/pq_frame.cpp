/*
 * Reads and writes the 12-byte post-quantum header and reassembles the 1568-byte blob from its
 * fragments. Each parsed header goes, with its fragment bytes, to PqCollector::collect. The
 * collector holds one collection at a time, keyed by kind, session, exchange id and count. A
 * fragment that breaks a rule wipes the whole collection.
 */
#include "tunnel/pq_frame.h"

#include <cstring>

#include "base/bytes.h"
#include "base/secret.h"

namespace zq::tunnel {

std::optional<PqHeader> parse_pq_header(std::span<const uint8_t> body) {
  if (body.size() < kPqHeaderSize) return std::nullopt;
  PqHeader h;
  h.kind = body[0];
  h.version = body[1];
  h.reason = body[2];
  // Byte 3 holds the index in its high nibble and the count in its low one, so each reads as
  // 0..15.
  h.index = body[3] >> 4;
  h.count = body[3] & 0x0F;
  ByteReader r(body);
  r.skip(4);
  h.exchange_id = r.u32be();
  h.total = r.u16be();
  h.offset = r.u16be();
  return h;
}

void write_pq_header(const PqHeader& h, std::span<uint8_t, kPqHeaderSize> out) {
  out[0] = h.kind;
  out[1] = h.version;
  out[2] = h.reason;
  out[3] = static_cast<uint8_t>((h.index & 0x0F) << 4 | (h.count & 0x0F));
  ByteWriter(out).at(4).u32be(h.exchange_id).u16be(h.total).u16be(h.offset);
}

size_t pq_fragment_size(size_t frame_limit) {
  // Sixteen bytes of the limit are kept back: 1284 leaves 1268, capped to 1024, and 408 leaves
  // 392.
  const size_t room = frame_limit > 16 ? frame_limit - 16 : 0;
  return room < kPqMaxFragment ? room : kPqMaxFragment;
}

size_t pq_fragment_count(size_t fragment_size) {
  if (fragment_size == 0) return 0;
  // Rounds up: 1024-byte fragments give 2 and 392-byte ones give 4.
  return (kPqBlobSize + fragment_size - 1) / fragment_size;
}

void PqCollector::clear() {
  secure_wipe(buffer_.data(), buffer_.size());
  records_ = {};
  active_ = false;
  kind_ = 0;
  count_ = 0;
}

PqCollector::Outcome PqCollector::collect(const PqHeader& h, std::span<const uint8_t> fragment,
                                          uint32_t session_index, BootTime now) {
  // A fragment that differs from the current collection starts a new one instead of being
  // discarded.
  if (!active_ || h.kind != kind_ || session_index != session_index_ ||
      h.exchange_id != exchange_id_ || h.count != count_) {
    clear();
    active_ = true;
    kind_ = h.kind;
    session_index_ = session_index;
    exchange_id_ = h.exchange_id;
    count_ = h.count;
    started_ = now;
  }
  const size_t len = fragment.size();
  const size_t off = h.offset;
  bool ok = h.count >= 1 && h.count <= kPqMaxFragments && h.index < h.count &&
            h.total == kPqBlobSize && len >= 1 && len <= kPqMaxFragment && off + len <= kPqBlobSize;
  if (ok) {
    const Record& mine = records_[h.index];
    if (mine.present && (mine.offset != off || mine.length != len)) ok = false;
    for (size_t i = 0; ok && i < count_; ++i) {
      if (i == h.index || !records_[i].present) continue;
      const size_t a = records_[i].offset, b = a + records_[i].length;
      // Half-open ranges overlap when each starts before the other ends, so [0,1024) and
      // [1000,1568) collide.
      if (off < b && a < off + len) ok = false;
    }
  }
  if (!ok) {
    clear();
    return Outcome::Discarded;
  }
  std::memcpy(buffer_.data() + off, fragment.data(), len);
  records_[h.index] = Record{true, static_cast<uint16_t>(off), static_cast<uint16_t>(len)};
  size_t sum = 0;
  for (size_t i = 0; i < count_; ++i) {
    if (!records_[i].present) return Outcome::Partial;
    sum += records_[i].length;
  }
  // Every range lies inside 1568 and none overlap, so a sum of 1568 means the blob is fully
  // covered.
  return sum == kPqBlobSize ? Outcome::Complete : Outcome::Partial;
}

}  // namespace zq::tunnel
