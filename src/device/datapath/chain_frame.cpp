/*
 * Writes and reads the multihop forwarding frame and the chain ledger frame in caller-supplied
 * buffers, and finds a key's position in a chain's hop list. write_forwarding_frame uses
 * chain_position to pick the next hop from the sender's own place in the chain. drop_reason falls
 * back on debug_name for the two errors only the writer returns.
 */
#include "device/datapath/chain_frame.h"

#include <cstring>

#include "base/bytes.h"
#include "device/record/device.h"

namespace zq::device {

std::string_view debug_name(ChainIngressError e) {
  switch (e) {
    case ChainIngressError::IntermediateLocalTraffic:
      return "IntermediateLocalTraffic";
    case ChainIngressError::OurselvesNotInChain:
      return "OurselvesNotInChain";
    case ChainIngressError::UnexpectedSender:
      return "UnexpectedSender";
    case ChainIngressError::TruncatedFrame:
      return "TruncatedFrame";
    case ChainIngressError::ScratchTooSmall:
      return "ScratchTooSmall";
    case ChainIngressError::PeerSrcSpoofed:
      return "PeerSrcSpoofed";
    case ChainIngressError::UnparseableInnerSource:
      return "UnparseableInnerSource";
  }
  // Reached only for a value outside the enumerators.
  return "ChainIngressError";
}

std::string_view drop_reason(ChainIngressError e) {
  switch (e) {
    case ChainIngressError::OurselvesNotInChain:
      return "self not in chain";
    case ChainIngressError::UnexpectedSender:
      return "unexpected sender";
    case ChainIngressError::TruncatedFrame:
      return "truncated chain frame";
    case ChainIngressError::PeerSrcSpoofed:
      return "peer src spoofed";
    case ChainIngressError::UnparseableInnerSource:
      return "unparseable inner source";
    case ChainIngressError::IntermediateLocalTraffic:
    case ChainIngressError::ScratchTooSmall:
      break;
  }
  // IntermediateLocalTraffic and ScratchTooSmall are logged under their variant names.
  return debug_name(e);
}

std::optional<size_t> chain_position(const Chain& chain, const crypto::Key& key) {
  for (size_t i = 0; i < chain.hops.size(); ++i)
    if (chain.hops[i].public_key == key) return i;
  return std::nullopt;
}

tl::expected<ForwardingFrame, ChainIngressError> write_forwarding_frame(
    const Chain& chain, const crypto::Key& own_key, std::span<const uint8_t> payload,
    std::span<uint8_t> out) {
  const size_t n = chain.hops.size();
  if (n == 0) return tl::unexpected(ChainIngressError::IntermediateLocalTraffic);
  // A node that is not in the hop list is a client and sends to hop 0.
  size_t next = 0;
  if (auto w = chain_position(chain, own_key)) {
    // Only the exit of a chain of two or more has traffic of its own to send back.
    if (*w != n - 1 || *w == 0) return tl::unexpected(ChainIngressError::IntermediateLocalTraffic);
    next = n - 2;
  }
  // The first test keeps the subtraction from wrapping. With a 100-byte buffer, a 92-byte payload
  // fits exactly and a 93-byte one fails.
  if (out.size() < payload.size() || out.size() - payload.size() < kForwardingHeaderSize)
    return tl::unexpected(ChainIngressError::ScratchTooSmall);
  ByteWriter w(out);
  w.u8(0x7F).u8(0x01).u8(0x00).u8(0x00).u32be(chain.id);
  // The payload may already sit where it goes (a caller reusing the buffer): memmove.
  if (!payload.empty())
    std::memmove(out.data() + kForwardingHeaderSize, payload.data(), payload.size());
  ForwardingFrame f;
  f.next_hop = chain.hops[next].public_key;
  f.chain_id = chain.id;
  f.frame = out.first(payload.size() + kForwardingHeaderSize);
  return f;
}

std::optional<uint32_t> forwarding_chain_id(std::span<const uint8_t> frame) {
  if (frame.size() < kForwardingHeaderSize) return std::nullopt;
  return ByteReader(frame).at(4).u32be();
}

std::array<uint8_t, kChainLedgerFrameSize> encode_chain_ledger(const ChainLedger& l) {
  // Value-initialised, so the 12 bytes skipped after an IPv4 address stay zero.
  std::array<uint8_t, kChainLedgerFrameSize> out{};
  ByteWriter w(out);
  w.u8(0x01).u8(0x04).u16be(kChainLedgerBodySize);
  w.u8(l.client.v6 ? 6 : 4);
  if (l.client.v6) {
    w.bytes(l.client.bytes);
  } else {
    w.bytes(std::span<const uint8_t>(l.client.bytes.data(), 4)).skip(12);
  }
  // The ledger starts after 4 + 1 + 16 = 21 bytes and fills the remaining 40 of the 61.
  w.bytes(tunnel::encode_ledger(l.ledger));
  return out;
}

std::optional<ChainLedger> parse_chain_ledger_body(std::span<const uint8_t> body) {
  if (body.size() < kChainLedgerBodySize) return std::nullopt;
  ByteReader r(body);
  const uint8_t family = r.u8();
  if (family != 4 && family != 6) return std::nullopt;
  std::span<const uint8_t> address = r.bytes(16);
  auto ledger = tunnel::parse_ledger_body(r.bytes(tunnel::kLedgerSize));
  // ok() catches a short read by either bytes() call, so a partial body yields none.
  if (!r.ok() || !ledger) return std::nullopt;
  ChainLedger l;
  // An IPv4 client is read from the first 4 of the 16 address bytes.
  l.client = family == 6 ? IpAddress::v6_from_bytes(address.data())
                         : IpAddress::v4_from_bytes(address.data());
  l.ledger = *ledger;
  return l;
}

}  // namespace zq::device
