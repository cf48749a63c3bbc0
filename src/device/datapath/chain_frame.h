// The multihop forwarding frame and the chain ledger frame: pure byte layouts, no device state.
//
// Forwarding frame (the whole plaintext of one data message between two neighbours of a chain):
// 0x7F 0x01 0x00 0x00 | chain id u32 big-endian | payload. Bytes 2 and 3 are written 0 and never
// read. The payload is an IP packet, or in the reverse direction a chain ledger inner frame.
//
// Chain ledger frame (61 bytes): 0x01 0x04 0x00 0x39 | family u8 (4 or 6) | client address, 16
// bytes (IPv4 in the first 4) | four counters u64 big-endian | u32 | u16 | reserved u8 | flags u8.
// The counters and the last four fields are those of a `Ledger`, in its order, so that the entry
// copies them into the ledger it gives the client without knowing what they mean.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <tl/expected.hpp>

#include "base/ip_address.h"
#include "crypto/crypto.h"
#include "tunnel/ledger.h"

namespace zq::device {

struct Chain;

inline constexpr size_t kForwardingHeaderSize = 8;
inline constexpr size_t kChainLedgerFrameSize = 61;
inline constexpr size_t kChainLedgerBodySize = 57;

enum class ChainIngressError : uint8_t {
  IntermediateLocalTraffic,
  OurselvesNotInChain,
  UnexpectedSender,
  TruncatedFrame,
  ScratchTooSmall,
  PeerSrcSpoofed,
  UnparseableInnerSource,
};

// The variant's name ("IntermediateLocalTraffic", ...).
std::string_view debug_name(ChainIngressError e);
// The reason the ingress log gives for a drop ("self not in chain", ...); the writer's two
// errors have only their debug names.
std::string_view drop_reason(ChainIngressError e);

struct ForwardingFrame {
  crypto::Key next_hop{};
  uint32_t chain_id = 0;
  std::span<uint8_t> frame;  // the first payload + 8 bytes of the output buffer
};

// Writes `payload` into a forwarding frame for `chain` as the node with `own_key` sends it: a
// node outside the chain (a client) sends to hop 0; the exit of a chain of two or more sends to
// hop n-2 (toward the clients). Any other node has no own traffic to put in the chain.
tl::expected<ForwardingFrame, ChainIngressError> write_forwarding_frame(
    const Chain& chain, const crypto::Key& own_key, std::span<const uint8_t> payload,
    std::span<uint8_t> out);

// The chain id of a received frame (bytes 4..8), or none when shorter than 8 bytes.
std::optional<uint32_t> forwarding_chain_id(std::span<const uint8_t> frame);

// The position of the first hop whose key is `key`, if any.
std::optional<size_t> chain_position(const Chain& chain, const crypto::Key& key);

// What a chain ledger carries: the client's address and the ledger for it.
struct ChainLedger {
  IpAddress client;
  tunnel::Ledger ledger;
  bool operator==(const ChainLedger&) const = default;
};

std::array<uint8_t, kChainLedgerFrameSize> encode_chain_ledger(const ChainLedger& l);

// Reads a chain ledger body (the bytes after the 4-byte envelope): none when shorter than 57
// bytes or with a family byte other than 4 and 6.
std::optional<ChainLedger> parse_chain_ledger_body(std::span<const uint8_t> body);

}  // namespace zq::device
