/*
 * Builds DNS queries and checks replies as pure functions over bytes. write_query lays out the
 * 12-byte header with only RD set and one question: the name's labels, then QTYPE and class IN.
 * parse_reply reads the header, every question and every answer once with a ByteReader. It follows
 * compression pointers through read_name and keeps only A or AAAA records whose owner lies on the
 * CNAME chain that starts at the asked name. parse_udp_reply and check_doh_reply then apply their
 * own rules to that one Parsed result.
 */
#include "engine_host/dns_message.h"

#include <algorithm>

#include "base/bytes.h"

namespace zq::engine_host {

namespace {

// The fixed header: ID, flags, and the four 16-bit counts QDCOUNT, ANCOUNT, NSCOUNT and ARCOUNT.
constexpr size_t kHeaderBytes = 12;
// Bounds two things: the encoded name in write_query, counted with its length bytes and the root's
// zero byte, and the dot-joined text in read_name.
constexpr size_t kMaxNameBytes = 255;
constexpr uint16_t kFlagRd = 0x0100;
constexpr uint16_t kFlagQr = 0x8000;
constexpr uint16_t kFlagTc = 0x0200;
// check_doh_reply refuses an ANCOUNT of this value plus one or more, so a reply may announce at
// most 64 answers.
constexpr uint16_t kMaxDohAnswers = 64;

enum class NameFault { None, BadLabel, TooLong };

// Lower-cases ASCII only; other bytes, non-ASCII ones included, stay as they are. The question
// check and the CNAME chain rely on this to match names without regard to case.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Strips every trailing dot, so "example.com.." and "example.com" encode alike. A name made only
// of dots becomes empty and then fails as an empty label.
std::string_view without_trailing_dots(std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

// Header, the name's labels, QTYPE and class IN.
NameFault write_query(uint16_t id, std::string_view name, uint16_t type,
                      std::vector<uint8_t>& out) {
  // ID in big-endian order, flags with only RD set, QDCOUNT 1, and zero for the answer, authority
  // and additional counts.
  out = {static_cast<uint8_t>(id >> 8),
         static_cast<uint8_t>(id),
         kFlagRd >> 8,
         0,
         0,
         1,
         0,
         0,
         0,
         0,
         0,
         0};
  size_t start = 0;
  while (true) {
    // Each label runs to the next dot, or to the end for the last one. An empty name, a leading
    // dot or "a..b" therefore yields an empty label and is refused.
    const size_t dot = name.find('.', start);
    const std::string_view label =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 ||
        std::any_of(label.begin(), label.end(), [](char c) { return (c & 0x80) != 0; }))
      return NameFault::BadLabel;
    out.push_back(static_cast<uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  out.push_back(0);
  // The check runs after the root byte, so it counts the full encoding. For example, four 63-byte
  // labels encode as 4×64+1 = 257 bytes and give TooLong.
  if (out.size() - kHeaderBytes > kMaxNameBytes) return NameFault::TooLong;
  out.insert(out.end(), {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0,
                         static_cast<uint8_t>(kDnsClassIn)});
  return NameFault::None;
}

// Reads a possibly compressed name at the reader's cursor, lower-cased and dot-joined, and
// leaves the cursor after it. None when the name runs past the message, loops or is too long.
std::optional<std::string> read_name(std::span<const uint8_t> msg, ByteReader& r) {
  std::string name;
  // `at` does the reading, while `r` is moved only once: to just after the first pointer, or to
  // just after the terminating zero when no pointer was met.
  ByteReader at = r;
  bool jumped = false;
  // Every length byte and every pointer counts as one hop, so a pointer loop ends with none after
  // 64 steps.
  for (int hops = 0; hops < 64; ++hops) {
    const uint8_t len = at.u8();
    if (!at.ok()) return std::nullopt;
    // A compression pointer holds a 14-bit offset from the start of the message. For example, the
    // bytes C0 0C jump to offset 12, where the first question's name starts.
    if ((len & 0xc0) == 0xc0) {
      const uint8_t low = at.u8();
      if (!at.ok()) return std::nullopt;
      if (!jumped) r = at;
      jumped = true;
      at = ByteReader(msg).at((size_t{len & 0x3fu} << 8) | low);
      continue;
    }
    // A length byte with only one of its two top bits set is neither a label nor a pointer, so it
    // is refused.
    if ((len & 0xc0) != 0) return std::nullopt;
    if (len == 0) {
      if (!jumped) r = at;
      return name;
    }
    const auto bytes = at.bytes(len);
    if (!at.ok()) return std::nullopt;
    if (!name.empty()) name += '.';
    name.append(bytes.begin(), bytes.end());
    if (name.size() > kMaxNameBytes) return std::nullopt;
  }
  return std::nullopt;
}

// Fields past the point where reading stopped keep their zero or empty values, so callers check
// truncated and the RCODE before they trust later fields.
struct Parsed {
  uint16_t id = 0;
  uint16_t flags = 0;
  uint16_t qdcount = 0;
  uint16_t ancount = 0;
  bool truncated = false;  // a field the reply announces is missing
  bool question_echoed = false;
  std::vector<engine::AnswerRecord> records;
};

// Reads the header, the one question and the answers of the asked type along the CNAME chain.
Parsed parse_reply(std::string_view asked, uint16_t type, std::span<const uint8_t> msg) {
  Parsed p;
  ByteReader r(msg);
  p.id = r.u16be();
  p.flags = r.u16be();
  p.qdcount = r.u16be();
  p.ancount = r.u16be();
  r.skip(4);  // NSCOUNT, ARCOUNT
  if (!r.ok()) {
    p.truncated = true;
    return p;
  }
  // With an error RCODE the body is left unread, so records stays empty and question_echoed stays
  // false.
  if ((p.flags & 0x000f) != 0) return p;  // RCODE: nothing more is read
  const std::string want = lower(without_trailing_dots(asked));
  // Every announced question is read so that the cursor reaches the answers, but only the first
  // question is compared with the asked name, type and class.
  for (uint16_t q = 0; q < p.qdcount; ++q) {
    const auto name = read_name(msg, r);
    const uint16_t qtype = r.u16be();
    const uint16_t qclass = r.u16be();
    if (!name || !r.ok()) {
      p.truncated = true;
      return p;
    }
    if (q == 0) p.question_echoed = lower(*name) == want && qtype == type && qclass == kDnsClassIn;
  }
  // The chain starts at the asked name, and a CNAME whose owner is on it adds its target, so an
  // answer counts only if it comes after the CNAME that leads to it. For example, asking for
  // a.example with [a.example CNAME b.example, b.example A …] gives the address; the same two
  // answers in the other order give none.
  std::vector<std::string> chain{want};
  for (uint16_t a = 0; a < p.ancount; ++a) {
    const auto owner = read_name(msg, r);
    const uint16_t rtype = r.u16be();
    const uint16_t rclass = r.u16be();
    const uint32_t ttl = r.u32be();
    const uint16_t rdlength = r.u16be();
    // The offset is kept so that a CNAME target can be read again from the whole message, where
    // its compression pointers point.
    const size_t rdata_at = r.position();
    const auto rdata = r.bytes(rdlength);
    if (!owner || !r.ok()) {
      p.truncated = true;
      return p;
    }
    const bool on_chain = std::find(chain.begin(), chain.end(), lower(*owner)) != chain.end();
    if (rclass != kDnsClassIn || !on_chain) continue;
    if (rtype == kDnsTypeCname) {
      ByteReader target_reader = ByteReader(msg).at(rdata_at);
      const auto target = read_name(msg, target_reader);
      if (!target) {
        p.truncated = true;
        return p;
      }
      chain.push_back(lower(*target));
    } else if (rtype == type && type == kDnsTypeA && rdlength == 4) {
      p.records.push_back({IpAddress::v4_from_bytes(rdata.data()), ttl});
    } else if (rtype == type && type == kDnsTypeAaaa && rdlength == 16) {
      p.records.push_back({IpAddress::v6_from_bytes(rdata.data()), ttl});
    }
  }
  return p;
}

}  // namespace

tl::expected<std::vector<uint8_t>, IoError> udp_query(uint16_t id, std::string_view name,
                                                      uint16_t type) {
  std::vector<uint8_t> out;
  if (write_query(id, without_trailing_dots(name), type, out) == NameFault::BadLabel)
    return tl::unexpected(IoError{IoErrorKind::InvalidInput, "invalid dns label"});
  return out;
}

// ID 0 here matches the check for ID 0 in check_doh_reply. Either name fault refuses the query.
tl::expected<std::vector<uint8_t>, IoError> doh_query(std::string_view name, uint16_t type) {
  std::vector<uint8_t> out;
  if (write_query(0, without_trailing_dots(name), type, out) != NameFault::None)
    return tl::unexpected(IoError{IoErrorKind::InvalidData, "name does not encode"});
  return out;
}

tl::expected<std::vector<IpAddress>, IoError> parse_udp_reply(uint16_t id, std::string_view name,
                                                              uint16_t type,
                                                              std::span<const uint8_t> reply) {
  const Parsed p = parse_reply(name, type, reply);
  const auto fail = [](IoErrorKind kind, const char* text) {
    return tl::unexpected(IoError{kind, text});
  };
  // A reply shorter than the header fails as truncated before the ID check. A longer reply that is
  // cut short has its ID and QR checked first, so a foreign datagram is reported as a mismatch
  // rather than as truncated.
  if (p.truncated && reply.size() < kHeaderBytes)
    return fail(IoErrorKind::InvalidData, "dns response truncated");
  if (p.id != id) return fail(IoErrorKind::InvalidData, "dns response id mismatch");
  // A stray or forged datagram must not plant addresses: only the reply to this question counts.
  if ((p.flags & kFlagQr) == 0)
    return fail(IoErrorKind::InvalidData, "dns response does not answer the query");
  // An error RCODE gives an empty success. It is checked before truncated, because parse_reply
  // stops right after the header in that case.
  if ((p.flags & 0x000f) != 0) return std::vector<IpAddress>{};
  if (p.truncated) return fail(IoErrorKind::InvalidData, "dns response truncated");
  if (p.qdcount != 1 || !p.question_echoed)
    return fail(IoErrorKind::InvalidData, "dns response does not answer the query");
  std::vector<IpAddress> out;
  for (const auto& rec : p.records) out.push_back(rec.address);
  return out;
}

tl::expected<std::vector<engine::AnswerRecord>, DohReplyFault> check_doh_reply(
    std::string_view name, uint16_t type, std::span<const uint8_t> reply) {
  if (reply.size() < kHeaderBytes) return tl::unexpected(DohReplyFault{});
  const Parsed p = parse_reply(name, type, reply);
  if (p.id != 0 || (p.flags & kFlagQr) == 0 || (p.flags & kFlagTc) != 0)
    return tl::unexpected(DohReplyFault{});
  // For example, flags 0x8183 give RCODE 3. It is carried in the fault, while every other refusal
  // here leaves rcode empty.
  if (const uint8_t rcode = p.flags & 0x000f; rcode != 0)
    return tl::unexpected(DohReplyFault{rcode});
  if (p.qdcount != 1 || p.ancount >= kMaxDohAnswers + 1 || p.truncated || !p.question_echoed)
    return tl::unexpected(DohReplyFault{});
  return p.records;
}

}  // namespace zq::engine_host
