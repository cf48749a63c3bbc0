// The hop document: the JSON object naming the exit server's public key and up to eight road
// endpoints, read into the rows the device's road list takes (device/roads/road_list.h), and
// the two filters the runtime applies to those rows.
//
// The document comes from outside (the connect answer, a file given to `zq run`): every
// endpoint is read on its own, and one that does not read leaves a placeholder at its position
// so that the road ids (an endpoint's index in the list) of the others do not move.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "base/json.h"
#include "base/socket_address.h"
#include "crypto/crypto.h"
#include "device/roads/road_list.h"

namespace zq::carrier {

using device::roads::HopEndpoint;

// Only the first this many "endpoints" entries are read.
inline constexpr size_t kMaxHopEndpoints = 8;

struct QlinkHop {
  // At most 8 (the legacy form gives at most 3); a road's id is its row's index here.
  std::vector<HopEndpoint> endpoints;
  crypto::Key public_key{};
  uint16_t rejected = 0;   // endpoints that did not read; each left a placeholder
  uint16_t truncated = 0;  // "endpoints" entries past the eighth, saturating
  uint16_t expired = 0;    // transit endpoints dropped because their time had come
};

enum class HopError : uint8_t {
  NotAnObject,  // the document is not a JSON object
  Pubkey,       // "pubkey" missing, not a string, not canonical padded base64, or not 32 bytes
};
std::string_view hop_error_name(HopError e);  // "NotAnObject", "Pubkey"

// `now` is the wall clock in seconds since 1970: a transit endpoint whose "expires_at" is at or
// before it is dropped and counted.
tl::expected<QlinkHop, HopError> parse_qlink_hop(const json::Json& document, uint64_t now);

// Without the tcp rows when `enabled`; the others keep their order.
std::vector<HopEndpoint> drop_tcp_rows(std::vector<HopEndpoint> rows, bool enabled);

// When the udp rows hold both families, they are sorted stably by family (IPv6 first, or IPv4
// first when `ipv6_last`) within the positions udp rows hold; other rows never move.
void order_udp_rows(std::vector<HopEndpoint>& rows, bool ipv6_last);

// An object whose "role" is the string "exit".
bool is_exit_hop(const json::Json& value);

// Advances `it` past values that are not strings and returns the next string (leaving `it`
// after it); none when the range ends.
std::optional<std::string> first_string_value(json::Json::const_iterator& it,
                                              json::Json::const_iterator end);

// The first line of `text` that begins with `prefix` decides: the rest of it as a socket
// address, or none. Lines split at "\n", a "\r" before it dropped.
std::optional<SocketAddr> first_parsed_line(std::string_view text, std::string_view prefix);

}  // namespace zq::carrier
