// Allowed IPs: longest-prefix-match tables for IPv4 and IPv6 over the path-compressed trie. A
// peer's own allowed IPs are a set of prefixes. The device's routing table, built from every
// peer's set, is in device/net/route_table.h.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/ip_address.h"
#include "device/net/prefix_trie.h"

namespace zq::device {

inline U128 v6_key(const uint8_t* b) {
  U128 k;
  for (int i = 0; i < 8; ++i) k.hi = (k.hi << 8) | b[i];
  for (int i = 8; i < 16; ++i) k.lo = (k.lo << 8) | b[i];
  return k;
}

inline IpAddress v6_address(U128 k) {
  IpAddress a;
  a.v6 = true;
  for (int i = 0; i < 8; ++i) a.bytes[i] = static_cast<uint8_t>(k.hi >> (56 - 8 * i));
  for (int i = 0; i < 8; ++i) a.bytes[8 + i] = static_cast<uint8_t>(k.lo >> (56 - 8 * i));
  return a;
}

// One IPv4 and one IPv6 table from prefix to V.
template <typename V>
class IpPrefixTable {
 public:
  struct Match {
    const V* value = nullptr;
    unsigned len = 0;  // length of the matching prefix
  };

  // Stores the masked prefix (10.1.2.3/8 as 10.0.0.0/8); an existing one gets the new value.
  // False for a length past the family's width.
  bool insert(const IpPrefix& p, V value) {
    if (!p.valid()) return false;
    if (p.addr.v6)
      v6_.insert(v6_key(p.addr.bytes.data()), p.len, std::move(value));
    else
      v4_.insert(p.addr.v4_host(), p.len, std::move(value));
    return true;
  }

  bool remove(const IpPrefix& p) {
    if (!p.valid()) return false;
    return p.addr.v6 ? v6_.remove(v6_key(p.addr.bytes.data()), p.len)
                     : v4_.remove(p.addr.v4_host(), p.len);
  }

  Match lookup(const IpAddress& a) const {
    return a.v6 ? lookup_v6(a.bytes.data()) : lookup_v4(a.v4_host());
  }
  Match lookup_v4(uint32_t host_order) const {
    auto m = v4_.lookup(host_order);
    return {m.value, m.len};
  }
  Match lookup_v6(const uint8_t* bytes16) const {
    auto m = v6_.lookup(v6_key(bytes16));
    return {m.value, m.len};
  }

  const V* find_exact(const IpPrefix& p) const {
    if (!p.valid()) return nullptr;
    return p.addr.v6 ? v6_.find_exact(v6_key(p.addr.bytes.data()), p.len)
                     : v4_.find_exact(p.addr.v4_host(), p.len);
  }
  V* find_exact(const IpPrefix& p) { return const_cast<V*>(std::as_const(*this).find_exact(p)); }

  // Every prefix: all IPv4 ones first, then all IPv6 ones, each family in address order.
  std::vector<std::pair<IpPrefix, const V*>> list() const {
    std::vector<std::pair<IpPrefix, const V*>> out;
    out.reserve(size());
    v4_.for_each([&](uint32_t k, unsigned len, const V& v) {
      out.push_back({IpPrefix{IpAddress::v4_from_host(k), static_cast<uint8_t>(len)}, &v});
    });
    v6_.for_each([&](U128 k, unsigned len, const V& v) {
      out.push_back({IpPrefix{v6_address(k), static_cast<uint8_t>(len)}, &v});
    });
    return out;
  }

  // Before publishing: a large table gets a direct index on its first 16 bits per family
  // (about 768 KiB each), which shortens every walk; later changes keep it up to date.
  void seal(size_t index_from = 512) {
    if (v4_.size() >= index_from && !v4_.indexed()) v4_.build_index();
    if (v6_.size() >= index_from && !v6_.indexed()) v6_.build_index();
  }
  bool indexed() const { return v4_.indexed() || v6_.indexed(); }

  size_t size() const { return v4_.size() + v6_.size(); }
  bool empty() const { return size() == 0; }

 private:
  PrefixTrie<uint32_t, V> v4_;
  PrefixTrie<U128, V> v6_;
};

// A peer's allowed IPs: a set of prefixes (inserting one already present changes nothing).
// Every content carries a stamp that no other content of any set has had, so the routing
// writer can tell an unchanged set from a changed one without listing it.
class AllowedIps {
 public:
  // Clears the host bits and adds the prefix; false for a length past the family's width.
  bool insert(const IpAddress& addr, uint8_t len) { return insert(IpPrefix{addr, len}); }
  bool insert(const IpPrefix& p) {
    stamp_ = next_stamp();
    return table_.insert(p, {});
  }
  bool remove(const IpPrefix& p) {
    stamp_ = next_stamp();
    return table_.remove(p);
  }
  bool contains(const IpAddress& a) const { return table_.lookup(a).value != nullptr; }
  bool contains_exact(const IpPrefix& p) const { return table_.find_exact(p) != nullptr; }

  // A fresh set from a list (what replacing a peer's allowed IPs builds); invalid entries are
  // left out.
  static AllowedIps from_list(std::span<const IpPrefix> list) {
    AllowedIps s;
    for (const auto& p : list) s.insert(p);
    return s;
  }

  // All IPv4 prefixes first, then all IPv6 prefixes, each in address order (so in IpPrefix
  // order, the prefixes being masked).
  std::vector<IpPrefix> list() const {
    std::vector<IpPrefix> out;
    for (auto& [p, v] : table_.list()) out.push_back(p);
    return out;
  }
  size_t size() const { return table_.size(); }
  bool empty() const { return table_.empty(); }
  uint64_t stamp() const { return stamp_; }

 private:
  static uint64_t next_stamp() {
    static std::atomic<uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  struct Member {};
  IpPrefixTable<Member> table_;
  uint64_t stamp_ = next_stamp();
};

// Identity byte of a route: 0 session, 1 mesh.
enum : uint8_t { kIdentitySession = 0, kIdentityMesh = 1 };

}  // namespace zq::device
