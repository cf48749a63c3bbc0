// The errors a tunnel operation can answer, in their fixed order, each with the reason word that
// logs carry.
#pragma once

#include <cstdint>
#include <string_view>

namespace zq::tunnel {

enum class TunnelError : uint8_t {
  DestinationBufferTooSmall,
  IncorrectPacketLength,
  UnexpectedPacket,
  WrongPacketType,
  WrongIndex,
  WrongKey,
  InvalidTai64nTimestamp,
  WrongTai64nTimestamp,
  InvalidMac,
  InvalidAeadTag,
  InvalidCounter,
  DuplicateCounter,
  InvalidPacket,
  NoCurrentSession,
  LockFailed,
  ConnectionExpired,
  UnderLoad,
  PqUnsupported,
};

// "destination_buffer_too_small", ..., "pq_unsupported".
std::string_view reason_word(TunnelError e);
// The debug form for log fields: the variant name ("InvalidAeadTag").
std::string_view debug_name(TunnelError e);

}  // namespace zq::tunnel
