// The control-plane engine's second reading of the catalog's bytes: what it needs before any
// name can be resolved (the DnsKeys view), and two members of one market object that only the
// engine reads. Neither reading ever rejects the catalog: a fault leaves the view empty or the
// members absent. Same bytes, same JSON rules as parse_catalog; nothing here logs.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zq::service {

// Host name to its address texts, ordered by name bytewise; a name given twice keeps its later
// value, and an entry stays only when every element of its list is a string.
using AddrMap = std::map<std::string, std::vector<std::string>>;

// The view of one "fronts" element: only its own addrs.
struct FrontAddrs {
  AddrMap addrs;
  bool operator==(const FrontAddrs&) const = default;
};

// One DNS-over-HTTPS resolver.
struct ResolverRow {
  std::string host;
  std::vector<std::string> ips;
  std::string path = "/dns-query";
  bool ip_san = false;
  std::vector<std::string> markets;
  bool operator==(const ResolverRow&) const = default;
};

struct DnsKeys {
  AddrMap addrs;
  std::vector<FrontAddrs> fronts;  // need not line up with the catalog's fronts
  std::vector<ResolverRow> resolvers;
  bool operator==(const DnsKeys&) const = default;
};

// The view of a catalog document; empty as a whole when any of its three members is of the
// wrong kind or given twice, or the text does not read as a JSON object.
DnsKeys read_dns_keys(std::string_view document);

// Road kinds in t0.
inline constexpr uint8_t kRoadKindFront = 1;
inline constexpr uint8_t kRoadKindRelay = 2;
inline constexpr uint8_t kRoadKindCdn = 4;

struct MarketEngineMembers {
  uint8_t t0 = 0;  // kRoadKind* bits
  bool ech_first = false;
  bool operator==(const MarketEngineMembers&) const = default;
};

// t0 and ech_first of the market named by the upper-cased market key, else of "default" (the
// first of the two that exists and is an object; neither gives both absent). A member given
// twice reads as absent.
MarketEngineMembers read_market_engine_members(std::string_view document,
                                               std::string_view market_key);

}  // namespace zq::service
