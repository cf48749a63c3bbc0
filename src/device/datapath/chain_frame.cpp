#include "device/datapath/chain_frame.h"

#include <cstring>

#include "base/bytes.h"
#include "device/device.h"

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
  size_t next = 0;
  if (auto w = chain_position(chain, own_key)) {
    // Only the exit of a chain of two or more has traffic of its own to send back.
    if (*w != n - 1 || *w == 0) return tl::unexpected(ChainIngressError::IntermediateLocalTraffic);
    next = n - 2;
  }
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
  std::array<uint8_t, kChainLedgerFrameSize> out{};
  ByteWriter w(out);
  w.u8(0x01).u8(0x04).u16be(kChainLedgerBodySize);
  w.u8(l.client.v6 ? 6 : 4);
  if (l.client.v6) {
    w.bytes(l.client.bytes);
  } else {
    w.bytes(std::span<const uint8_t>(l.client.bytes.data(), 4)).skip(12);
  }
  const tunnel::Ledger& g = l.ledger;
  w.u64be(g.packets_sent_to_us).u64be(g.bytes_sent_to_us);
  w.u64be(g.packets_received_from_us).u64be(g.bytes_received_from_us);
  w.u32be(g.handshake_inits_received).u16be(g.source_port_as_seen).u8(g.reserved).u8(g.flags);
  return out;
}

std::optional<ChainLedger> parse_chain_ledger_body(std::span<const uint8_t> body) {
  if (body.size() < kChainLedgerBodySize) return std::nullopt;
  ByteReader r(body);
  const uint8_t family = r.u8();
  if (family != 4 && family != 6) return std::nullopt;
  std::span<const uint8_t> address = r.bytes(16);
  ChainLedger l;
  l.client = family == 6 ? IpAddress::v6_from_bytes(address.data())
                         : IpAddress::v4_from_bytes(address.data());
  tunnel::Ledger& g = l.ledger;
  g.packets_sent_to_us = r.u64be();
  g.bytes_sent_to_us = r.u64be();
  g.packets_received_from_us = r.u64be();
  g.bytes_received_from_us = r.u64be();
  g.handshake_inits_received = r.u32be();
  g.source_port_as_seen = r.u16be();
  g.reserved = r.u8();
  g.flags = r.u8();
  if (!r.ok()) return std::nullopt;
  return l;
}

std::optional<IpAddress> inner_source(std::span<const uint8_t> p) {
  if (p.empty()) return std::nullopt;
  const uint8_t version = p[0] >> 4;
  if (version == 4 && p.size() >= 20) return IpAddress::v4_from_bytes(p.data() + 12);
  if (version == 6 && p.size() >= 40) return IpAddress::v6_from_bytes(p.data() + 8);
  return std::nullopt;
}

std::optional<IpAddress> inner_destination(std::span<const uint8_t> p) {
  if (p.empty()) return std::nullopt;
  const uint8_t version = p[0] >> 4;
  if (version == 4 && p.size() >= 20) return IpAddress::v4_from_bytes(p.data() + 16);
  if (version == 6 && p.size() >= 40) return IpAddress::v6_from_bytes(p.data() + 24);
  return std::nullopt;
}

}  // namespace zq::device
