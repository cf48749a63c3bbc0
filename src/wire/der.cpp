/*
 * Walks just enough of an X.509 DER certificate to extract the SubjectPublicKeyInfo. read_tlv
 * reads one tag-length-value element from a ByteReader, whose ok() becomes false on any short
 * read, and expect and at_end add tag and end-of-input checks on top of it. certificate_spki
 * descends from the certificate into the TBSCertificate, skips the fields before the key info, and
 * rebuilds the key info's header in minimal length form.
 */
#include "wire/der.h"

#include "base/bytes.h"

namespace zq::wire {

namespace {

struct Tlv {
  uint8_t tag = 0;
  std::span<const uint8_t> value;
};

// One DER element with a definite length (short form, or long form of 1 to 4 bytes). Only
// single-byte tags appear in the structures read here.
bool read_tlv(ByteReader& r, Tlv& out) {
  const uint8_t tag = r.u8();
  const uint8_t first = r.u8();
  // A tag whose low five bits are all set would need further tag bytes, so it is refused.
  if (!r.ok() || (tag & 0x1f) == 0x1f) return false;
  size_t len = first;
  if (first & 0x80) {
    const size_t n = first & 0x7f;
    if (n == 0 || n > 4) return false;  // indefinite, or longer than any certificate
    // For example, first = 0x82 followed by 0x01 0x2c gives n = 2 and len = 300.
    len = size_t(r.uint_be(n));
    if (!r.ok()) return false;
  }
  out.tag = tag;
  // A length running past the end makes the reader fail, which the ok() check below catches.
  out.value = r.bytes(len);
  return r.ok();
}

bool expect(ByteReader& r, uint8_t tag, Tlv& out) { return read_tlv(r, out) && out.tag == tag; }

bool at_end(const ByteReader& r) { return r.ok() && r.remaining() == 0; }

constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kInteger = 0x02;
constexpr uint8_t kBitString = 0x03;
constexpr uint8_t kVersionTag = 0xa0;

}  // namespace

std::optional<std::vector<uint8_t>> certificate_spki(std::span<const uint8_t> der) {
  ByteReader outer(der);
  Tlv cert;
  if (!expect(outer, kSequence, cert) || !at_end(outer)) return std::nullopt;
  ByteReader c(cert.value);
  Tlv tbs, sig_alg, sig;
  if (!expect(c, kSequence, tbs) || !expect(c, kSequence, sig_alg) || !expect(c, kBitString, sig) ||
      !at_end(c)) {
    return std::nullopt;
  }
  ByteReader t(tbs.value);
  Tlv field;
  if (!read_tlv(t, field)) return std::nullopt;
  // The [0] version is optional, so the serial is either the first or the second element.
  if (field.tag == kVersionTag && !read_tlv(t, field)) return std::nullopt;
  if (field.tag != kInteger) return std::nullopt;  // serial
  // signature, issuer, validity, subject
  for (int i = 0; i < 4; ++i) {
    if (!expect(t, kSequence, field)) return std::nullopt;
  }
  Tlv spki;
  if (!expect(t, kSequence, spki)) return std::nullopt;

  std::vector<uint8_t> out{kSequence};
  const size_t n = spki.value.size();
  if (n < 0x80) {
    out.push_back(uint8_t(n));
  } else {
    uint8_t len_bytes = 0;
    // Counts the significant bytes of n: n = 300 (0x012c) gives two, so the header becomes 0x30
    // 0x82 0x01 0x2c.
    for (size_t v = n; v != 0; v >>= 8) ++len_bytes;
    out.push_back(uint8_t(0x80 | len_bytes));
    for (int i = len_bytes - 1; i >= 0; --i) out.push_back(uint8_t(n >> (8 * i)));
  }
  out.insert(out.end(), spki.value.begin(), spki.value.end());
  return out;
}

}  // namespace zq::wire
