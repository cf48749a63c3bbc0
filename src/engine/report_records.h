// Route-report records and the pieces of the report state that the route_outbox slot carries:
// the bounded ring of records per network, the country labels, and the shape of a wallet token.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "engine/engine_state.h"

namespace zq::engine {

// ReachRoad names by road value, and ReachOutcome names by outcome value.
inline constexpr std::array<std::string_view, 10> kReachRoadNames = {
    "direct", "front", "relay", "cdn_relay", "udp", "tcp", "transit", "carrier", "meet", "peer"};
inline constexpr std::array<std::string_view, 7> kReachOutcomeNames = {
    "works", "blocked_handshake", "blocked_after_handshake", "stalled", "reset", "timeout", "slow"};

// Adds a record of a network to the ring: an equal record of the same network is dropped, and
// the oldest goes when 256 are held. Marks route_outbox changed when added.
void add_report_record(ReportState& r, uint64_t network_key, const Record& record, EngineTime now);

// Two capital letters A-Z other than "XX".
bool is_country_code(std::string_view cc);
// A country code and a non-zero AS number.
bool country_label_ok(std::string_view cc, uint32_t asn);

// A token of the wallet as the slot may hold it: under 500 bytes, and with trailing white space
// removed "PrivateToken token=" and unpadded base64url of exactly 354 bytes. Answers the token
// without its trailing white space.
std::optional<std::string_view> wallet_token_ok(std::string_view text);

// The ReachRoad value of a report's road name ("direct" .. "peer").
std::optional<uint8_t> reach_road_named(std::string_view name);

// 1 to 16 characters, each a lowercase ASCII letter, a digit or "-": a front or relay id that a
// report may name.
bool report_label_ok(std::string_view text);

// The record as a batch body carries it: one compact object with the members in the order
// "d", "road", "id" (only when present), "fam", "ech", "out", "bsb", "dir", appended to `out`.
void append_batch_record(std::string& out, const Record& record);

// The route_outbox document of the report state, members sorted at every level; "wal" is the
// wallet as its own compact text. It holds the wallet's tokens: the bytes go to a flagged slot
// and nowhere else.
Bytes route_outbox_document(const ReportState& r);

// A record object with exactly the report's member names and enumeration words.
std::optional<Record> read_report_record(const json::Json& v);

// The report state a route_outbox document holds, read at creation time `now`; none when the
// document is refused.
std::optional<ReportState> restore_route_outbox(std::string_view document, EngineTime now);

}  // namespace zq::engine
