/*
 * Turns each TunnelError into its log reason word and its debug name by indexing one table with
 * the enum's underlying value. The table rows must therefore keep the exact order of the
 * enumerators, and only declared enumerators may be passed.
 */
#include "tunnel/tunnel_error.h"

namespace zq::tunnel {
namespace {
struct Names {
  std::string_view word;
  std::string_view debug;
};
// Row n belongs to the enumerator whose value is n: IncorrectPacketLength has value 1, so its row
// is the second.
constexpr Names kNames[] = {
    {"destination_buffer_too_small", "DestinationBufferTooSmall"},
    {"incorrect_packet_length", "IncorrectPacketLength"},
    {"unexpected_packet", "UnexpectedPacket"},
    {"wrong_packet_type", "WrongPacketType"},
    {"wrong_index", "WrongIndex"},
    {"wrong_key", "WrongKey"},
    {"invalid_tai64n_timestamp", "InvalidTai64nTimestamp"},
    {"wrong_tai64n_timestamp", "WrongTai64nTimestamp"},
    {"invalid_mac", "InvalidMac"},
    {"invalid_aead_tag", "InvalidAeadTag"},
    {"invalid_counter", "InvalidCounter"},
    {"duplicate_counter", "DuplicateCounter"},
    {"invalid_packet", "InvalidPacket"},
    {"no_current_session", "NoCurrentSession"},
    {"lock_failed", "LockFailed"},
    {"connection_expired", "ConnectionExpired"},
    {"under_load", "UnderLoad"},
    {"pq_unsupported", "PqUnsupported"},
};
}  // namespace

std::string_view reason_word(TunnelError e) { return kNames[static_cast<size_t>(e)].word; }
std::string_view debug_name(TunnelError e) { return kNames[static_cast<size_t>(e)].debug; }

}  // namespace zq::tunnel
