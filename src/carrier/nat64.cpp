/*
 * Maps an IPv4 socket address into a NAT64 prefix. It copies the prefix's whole bytes, writes the
 * four IPv4 bytes at the positions kLayouts gives for that length and keeps the port;
 * transit_endpoint_json wraps the resulting text.
 */
#include "carrier/nat64.h"

#include <array>

namespace zq::carrier {

namespace {

// Byte positions of a.b.c.d per prefix length; byte 8 (bits 64 to 71) always stays zero.
struct Layout {
  uint8_t length;
  std::array<uint8_t, 4> at;
};
constexpr std::array<Layout, 6> kLayouts{{
    {32, {4, 5, 6, 7}},
    {40, {5, 6, 7, 9}},
    {48, {6, 7, 9, 10}},
    {56, {7, 9, 10, 11}},
    {64, {9, 10, 11, 12}},
    {96, {12, 13, 14, 15}},
}};

}  // namespace

std::string nat64_map(const std::optional<Nat64Prefix>& prefix, const SocketAddr& address) {
  if (!prefix || !prefix->address.v6 || !address.valid() || address.is_v6())
    return address.to_string();
  // Only an exact length match maps. For /96, bytes 0 to 11 come from the prefix and the IPv4
  // bytes land in 12 to 15.
  for (const Layout& l : kLayouts) {
    if (l.length != prefix->length) continue;
    std::array<uint8_t, 16> b{};
    const size_t whole = l.length / 8;
    for (size_t i = 0; i < whole; ++i) b[i] = prefix->address.bytes[i];
    const IpAddress v4 = address.ip();
    for (size_t i = 0; i < 4; ++i) b[l.at[i]] = v4.bytes[i];
    return SocketAddr::v6(IpAddress::v6_from_bytes(b.data()), address.port()).to_string();
  }
  return address.to_string();
}

json::Json transit_endpoint_json(const std::optional<Nat64Prefix>& prefix, int64_t expires_at,
                                 const SocketAddr& address) {
  json::Json o = json::Json::object();
  o["kind"] = "transit";
  o["addr"] = nat64_map(prefix, address);
  o["expires_at"] = expires_at;
  return o;
}

}  // namespace zq::carrier
