// DNS messages as the host resolver writes and reads them (RFC 1035): the query of one name and
// type, and the checks of a reply before its addresses are used. Pure functions over bytes, so
// they are tested as tables and fuzzed.
//
// Both readers accept only a reply to the question asked: QR set, one question that repeats the
// asked name (without regard to ASCII case), type and class IN, and only answers of class IN
// whose owner is the asked name or a name its CNAME records lead to (in reply order) give
// addresses. Anything else in the answer section is skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "base/io_error.h"
#include "engine/dns_lanes.h"

namespace zq::engine_host {

inline constexpr uint16_t kDnsTypeA = 1;
inline constexpr uint16_t kDnsTypeCname = 5;
inline constexpr uint16_t kDnsTypeAaaa = 28;
inline constexpr uint16_t kDnsClassIn = 1;
inline constexpr size_t kDnsUdpReplyBytes = 512;

// The query {id, RD, one question of `type`, class IN} for the own UDP resolver. A label that is
// empty, longer than 63 bytes or not ASCII: "invalid dns label" (InvalidInput).
tl::expected<std::vector<uint8_t>, IoError> udp_query(uint16_t id, std::string_view name,
                                                      uint16_t type);
// The query with id 0 for DNS-over-HTTPS. The name (without trailing dot) must be non-empty
// ASCII with labels of 1 to 63 bytes and at most 255 bytes encoded: else "name does not
// encode" (InvalidData).
tl::expected<std::vector<uint8_t>, IoError> doh_query(std::string_view name, uint16_t type);

// The addresses of a UDP reply, in reply order. Errors: "dns response id mismatch" (another
// id), "dns response truncated" (a field the reply announces is missing), "dns response does
// not answer the query" (QR clear, or another question). A non-zero RCODE gives no address.
tl::expected<std::vector<IpAddress>, IoError> parse_udp_reply(uint16_t id, std::string_view name,
                                                              uint16_t type,
                                                              std::span<const uint8_t> reply);

// Why a DNS-over-HTTPS reply was refused.
struct DohReplyFault {
  std::optional<uint8_t> rcode;  // set when the server answered with a non-zero RCODE
  bool operator==(const DohReplyFault&) const = default;
};
// The records of a DNS-over-HTTPS reply with their TTLs: at least 12 bytes, id 0, QR set, TC
// clear, RCODE 0, QDCOUNT 1, ANCOUNT below 65, the question echoed, nothing cut short.
tl::expected<std::vector<engine::AnswerRecord>, DohReplyFault> check_doh_reply(
    std::string_view name, uint16_t type, std::span<const uint8_t> reply);

}  // namespace zq::engine_host
