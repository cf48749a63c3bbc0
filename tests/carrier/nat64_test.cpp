// NAT64 embedding against RFC 6052 section 2.4's table, and the transit endpoint object.
#include "carrier/nat64.h"

#include <gtest/gtest.h>

namespace zq::carrier {
namespace {

// Builds a prefix from address text, dereferencing the parse result, so the text must be valid.
Nat64Prefix prefix(const char* text, uint8_t length) { return {*IpAddress::parse(text), length}; }

TEST(Nat64Map, Rfc6052Table) {
  const SocketAddr v4 = *SocketAddr::parse("192.0.2.33:443");
  const std::vector<std::pair<Nat64Prefix, std::string>> cases = {
      {prefix("2001:db8::", 32), "[2001:db8:c000:221::]:443"},
      {prefix("2001:db8:100::", 40), "[2001:db8:1c0:2:21::]:443"},
      {prefix("2001:db8:122::", 48), "[2001:db8:122:c000:2:2100::]:443"},
      {prefix("2001:db8:122:300::", 56), "[2001:db8:122:3c0:0:221::]:443"},
      {prefix("2001:db8:122:344::", 64), "[2001:db8:122:344:c0:2:2100:0]:443"},
      {prefix("2001:db8:122:344::", 96), "[2001:db8:122:344::c000:221]:443"},
      {prefix("64:ff9b::", 96), "[64:ff9b::c000:221]:443"},
      {prefix("64:ff9b::", 60), "192.0.2.33:443"},
  };
  // /60 is not a length RFC 6052 allows, so that case expects the plain IPv4 text back.
  for (const auto& [p, want] : cases)
    EXPECT_EQ(nat64_map(p, v4), want) << p.address.to_string() << "/" << int(p.length);
  // With no prefix, and for an IPv6 destination, the address comes back unchanged.
  EXPECT_EQ(nat64_map(std::nullopt, v4), "192.0.2.33:443");
  const SocketAddr v6 = *SocketAddr::parse("[2001:db8::1]:443");
  EXPECT_EQ(nat64_map(prefix("64:ff9b::", 96), v6), "[2001:db8::1]:443");
}

TEST(Nat64Map, TransitEndpointObject) {
  // expires_at is passed through into the JSON as given, and the address is the mapped /96 form.
  const auto o = transit_endpoint_json(prefix("64:ff9b::", 96), 1700000000,
                                       *SocketAddr::parse("192.0.2.33:443"));
  EXPECT_EQ(json::dump_line(o),
            R"({"kind":"transit","addr":"[64:ff9b::c000:221]:443","expires_at":1700000000})");
}

}  // namespace
}  // namespace zq::carrier
