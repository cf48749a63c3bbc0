// The answer of every tunnel operation. Buffers named here are always the caller's own buffer
// (or a part of it); the tunnel never allocates an output.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "tunnel/tunnel_error.h"

namespace zq::tunnel {

struct TunnelResult {
  enum class Kind : uint8_t {
    Done,           // nothing to send or deliver
    Error,          // `error`
    SendToNetwork,  // `data`: a message to send to the peer
    DeliverIpv4,    // `data`: a decrypted IPv4 packet, `source` its first 4 bytes
    DeliverIpv6,    // `data`: a decrypted IPv6 packet, `source` 16 bytes
    ChainForward,   // `data`: a multihop forwarding frame for chain `chain_id`
    PathChallenge,  // `flag_bit`, `token`, `data` the answer when `answered`
    PathAnswer,     // `token`
  };

  Kind kind = Kind::Done;
  TunnelError error = TunnelError::DestinationBufferTooSmall;
  std::span<uint8_t> data;
  std::array<uint8_t, 16> source{};
  uint32_t chain_id = 0;
  uint32_t token = 0;
  bool flag_bit = false;
  bool answered = false;

  static TunnelResult done() { return {}; }
  static TunnelResult err(TunnelError e) {
    TunnelResult r;
    r.kind = Kind::Error;
    r.error = e;
    return r;
  }
  static TunnelResult send(std::span<uint8_t> buffer, size_t len) {
    TunnelResult r;
    r.kind = Kind::SendToNetwork;
    r.data = buffer.first(len);
    return r;
  }
  static TunnelResult deliver_v4(std::span<uint8_t> packet) {
    TunnelResult r;
    r.kind = Kind::DeliverIpv4;
    r.data = packet;
    for (size_t i = 0; i < 4; ++i) r.source[i] = packet[12 + i];
    return r;
  }
  static TunnelResult deliver_v6(std::span<uint8_t> packet) {
    TunnelResult r;
    r.kind = Kind::DeliverIpv6;
    r.data = packet;
    for (size_t i = 0; i < 16; ++i) r.source[i] = packet[8 + i];
    return r;
  }
  static TunnelResult chain(uint32_t id, std::span<uint8_t> frame) {
    TunnelResult r;
    r.kind = Kind::ChainForward;
    r.chain_id = id;
    r.data = frame;
    return r;
  }

  bool is_done() const { return kind == Kind::Done; }
  bool is_error() const { return kind == Kind::Error; }
  bool is_send() const { return kind == Kind::SendToNetwork; }
};

}  // namespace zq::tunnel
