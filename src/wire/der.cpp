#include "wire/der.h"

#include "base/byte_io.h"

namespace zq::wire {

namespace {

struct Tlv {
  uint8_t tag = 0;
  std::span<const uint8_t> value;
};

// One DER element with a definite length (short form, or long form of 1 to 4 bytes). Only
// single-byte tags appear in the structures read here.
bool read_tlv(ByteReader& r, Tlv& out) {
  uint8_t tag = 0, first = 0;
  if (!r.u8(tag) || (tag & 0x1f) == 0x1f || !r.u8(first)) return false;
  size_t len = first;
  if (first & 0x80) {
    const size_t n = first & 0x7f;
    if (n == 0 || n > 4) return false;  // indefinite, or longer than any certificate
    len = 0;
    for (size_t i = 0; i < n; ++i) {
      uint8_t b = 0;
      if (!r.u8(b)) return false;
      len = len << 8 | b;
    }
  }
  out.tag = tag;
  out.value = r.bytes(len);
  return r.ok();
}

bool expect(ByteReader& r, uint8_t tag, Tlv& out) { return read_tlv(r, out) && out.tag == tag; }

constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kInteger = 0x02;
constexpr uint8_t kBitString = 0x03;
constexpr uint8_t kVersionTag = 0xa0;

}  // namespace

std::optional<std::vector<uint8_t>> certificate_spki(std::span<const uint8_t> der) {
  ByteReader outer(der);
  Tlv cert;
  if (!expect(outer, kSequence, cert) || !outer.done()) return std::nullopt;
  ByteReader c(cert.value);
  Tlv tbs, sig_alg, sig;
  if (!expect(c, kSequence, tbs) || !expect(c, kSequence, sig_alg) || !expect(c, kBitString, sig) ||
      !c.done()) {
    return std::nullopt;
  }
  ByteReader t(tbs.value);
  Tlv field;
  if (!read_tlv(t, field)) return std::nullopt;
  if (field.tag == kVersionTag && !read_tlv(t, field)) return std::nullopt;
  if (field.tag != kInteger) return std::nullopt;  // serial
  // signature, issuer, validity, subject
  for (int i = 0; i < 4; ++i) {
    if (!expect(t, kSequence, field)) return std::nullopt;
  }
  Tlv spki;
  if (!expect(t, kSequence, spki)) return std::nullopt;

  ByteWriter w;
  w.u8(kSequence);
  const size_t n = spki.value.size();
  if (n < 0x80) {
    w.u8(uint8_t(n));
  } else {
    uint8_t len_bytes = 0;
    for (size_t v = n; v != 0; v >>= 8) ++len_bytes;
    w.u8(0x80 | len_bytes);
    for (int i = len_bytes - 1; i >= 0; --i) w.u8(uint8_t(n >> (8 * i)));
  }
  w.bytes(spki.value);
  return w.take();
}

}  // namespace zq::wire
