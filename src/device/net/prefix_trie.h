// A path-compressed binary trie for longest-prefix matching over 32-bit (IPv4) or 128-bit
// (IPv6) keys. Nodes live in one array addressed by 32-bit indices, so a table is compact,
// copies cheaply and is walked with few cache misses. Inserted keys are masked to their prefix
// length. A table is built by one writer and then published whole; readers only look up.
#pragma once

#include <bit>
#include <cstdint>
#include <functional>
#include <vector>

namespace zq::device {

struct U128 {
  uint64_t hi = 0;
  uint64_t lo = 0;
  bool operator==(const U128&) const = default;
};

template <typename K>
struct KeyTraits;

template <>
struct KeyTraits<uint32_t> {
  static constexpr unsigned kBits = 32;
  static uint32_t mask(uint32_t k, unsigned len) {
    return len == 0 ? 0 : (len >= 32 ? k : k & (~uint32_t{0} << (32 - len)));
  }
  static unsigned bit(uint32_t k, unsigned i) { return (k >> (31 - i)) & 1u; }
  // Number of leading bits the two keys share.
  static unsigned common(uint32_t a, uint32_t b) {
    return static_cast<unsigned>(std::countl_zero(a ^ b));
  }
  static bool prefix_matches(uint32_t node_key, unsigned len, uint32_t k) {
    return len == 0 || ((node_key ^ k) >> (32 - len)) == 0;
  }
  static uint32_t top16(uint32_t k) { return k >> 16; }
  static uint32_t from_top16(uint32_t s) { return s << 16; }
};

template <>
struct KeyTraits<U128> {
  static constexpr unsigned kBits = 128;
  static uint64_t mask64(uint64_t v, unsigned len) {
    return len == 0 ? 0 : (len >= 64 ? v : v & (~uint64_t{0} << (64 - len)));
  }
  static U128 mask(U128 k, unsigned len) {
    if (len <= 64) return U128{mask64(k.hi, len), 0};
    return U128{k.hi, mask64(k.lo, len - 64)};
  }
  static unsigned bit(U128 k, unsigned i) {
    return i < 64 ? static_cast<unsigned>((k.hi >> (63 - i)) & 1u)
                  : static_cast<unsigned>((k.lo >> (127 - i)) & 1u);
  }
  static unsigned common(U128 a, U128 b) {
    if (a.hi != b.hi) return static_cast<unsigned>(std::countl_zero(a.hi ^ b.hi));
    return 64 + static_cast<unsigned>(std::countl_zero(a.lo ^ b.lo));
  }
  static bool prefix_matches(U128 node_key, unsigned len, U128 k) {
    if (len == 0) return true;
    if (len <= 64) return ((node_key.hi ^ k.hi) >> (64 - len)) == 0;
    return node_key.hi == k.hi && ((node_key.lo ^ k.lo) >> (128 - len)) == 0;
  }
  static uint32_t top16(U128 k) { return static_cast<uint32_t>(k.hi >> 48); }
  static U128 from_top16(uint32_t s) { return U128{uint64_t{s} << 48, 0}; }
};

template <typename K, typename V>
class PrefixTrie {
  using T = KeyTraits<K>;
  static constexpr uint32_t kNil = 0xFFFFFFFFu;

 public:
  struct Match {
    const V* value = nullptr;
    unsigned len = 0;
  };

  // Inserts (or replaces the value of) the prefix key/len; the key is masked first.
  void insert(K key, unsigned len, V value) {
    index_.clear();
    key = T::mask(key, len);
    Link link;  // where the walk stands: the root, or a parent's child slot
    for (;;) {
      const uint32_t cur = get(link);
      if (cur == kNil) {
        const uint32_t fresh = new_node(key, len, alloc_value(std::move(value)));
        set(link, fresh);
        ++size_;
        return;
      }
      const unsigned nlen = nodes_[cur].len;
      unsigned c = T::common(nodes_[cur].key, key);
      if (c > nlen) c = nlen;
      if (c > len) c = len;
      if (c == nlen && c == len) {
        if (nodes_[cur].value == kNil) {
          const uint32_t v = alloc_value(std::move(value));
          nodes_[cur].value = v;
          ++size_;
        } else {
          values_[nodes_[cur].value] = std::move(value);
        }
        return;
      }
      if (c == nlen) {
        link = Link{cur, T::bit(key, nlen)};
        continue;
      }
      if (c == len) {
        // The new prefix sits above the node.
        const unsigned side = T::bit(nodes_[cur].key, len);
        const uint32_t fresh = new_node(key, len, alloc_value(std::move(value)));
        nodes_[fresh].child[side] = cur;
        set(link, fresh);
        ++size_;
        return;
      }
      // The two part below their common bits: a glue node without value holds both.
      const uint32_t leaf = new_node(key, len, alloc_value(std::move(value)));
      const uint32_t glue = new_node(T::mask(key, c), c, kNil);
      nodes_[glue].child[T::bit(key, c)] = leaf;
      nodes_[glue].child[T::bit(nodes_[cur].key, c)] = cur;
      set(link, glue);
      ++size_;
      return;
    }
  }

  // Removes the exact prefix; false when it was not present.
  bool remove(K key, unsigned len) {
    index_.clear();
    key = T::mask(key, len);
    Link parent_link;
    bool has_parent = false;
    Link link;
    for (;;) {
      const uint32_t cur = get(link);
      if (cur == kNil) return false;
      const Node& n = nodes_[cur];
      if (n.len > len || !T::prefix_matches(n.key, n.len, key)) return false;
      if (n.len == len) break;
      parent_link = link;
      has_parent = true;
      link = Link{cur, T::bit(key, n.len)};
    }
    const uint32_t idx = get(link);
    if (nodes_[idx].value == kNil) return false;
    values_[nodes_[idx].value] = V{};
    free_values_.push_back(nodes_[idx].value);
    nodes_[idx].value = kNil;
    --size_;
    collapse(link);
    if (has_parent) collapse(parent_link);
    return true;
  }

  // For a large table that will only be read from now on: a direct index on the first 16 bits
  // that skips the top of the trie (what every walk would find there is stored per slot). Any
  // later insert or removal drops it again.
  void build_index() {
    index_.assign(size_t{1} << 16, IndexEntry{});
    for (uint32_t s = 0; s < (1u << 16); ++s) {
      const K key = T::from_top16(s);
      IndexEntry& e = index_[s];
      uint32_t idx = root_;
      while (idx != kNil) {
        const Node& n = nodes_[idx];
        if (n.len >= 16) break;  // its child choice reads bits past the slot's 16
        if (!T::prefix_matches(n.key, n.len, key)) {
          idx = kNil;
          break;
        }
        if (n.value != kNil) {
          e.value = n.value;
          e.len = n.len;
        }
        idx = n.child[T::bit(key, n.len)];
      }
      e.resume = idx;
    }
  }
  bool indexed() const { return !index_.empty(); }

  Match lookup(K key) const {
    Match best;
    uint32_t idx = root_;
    if (!index_.empty()) {
      const IndexEntry& e = index_[T::top16(key)];
      if (e.value != kNil) {
        best.value = &values_[e.value];
        best.len = e.len;
      }
      idx = e.resume;
    }
    while (idx != kNil) {
      const Node& n = nodes_[idx];
      if (!T::prefix_matches(n.key, n.len, key)) break;
      if (n.value != kNil) {
        best.value = &values_[n.value];
        best.len = n.len;
      }
      if (n.len >= T::kBits) break;
      idx = n.child[T::bit(key, n.len)];
    }
    return best;
  }

  const V* find_exact(K key, unsigned len) const {
    key = T::mask(key, len);
    uint32_t idx = root_;
    while (idx != kNil) {
      const Node& n = nodes_[idx];
      if (n.len > len || !T::prefix_matches(n.key, n.len, key)) return nullptr;
      if (n.len == len) return n.value == kNil ? nullptr : &values_[n.value];
      idx = n.child[T::bit(key, n.len)];
    }
    return nullptr;
  }

  // Every prefix in address order, a shorter prefix before the longer ones inside it.
  void for_each(const std::function<void(K, unsigned, const V&)>& fn) const {
    std::vector<uint32_t> stack;
    if (root_ != kNil) stack.push_back(root_);
    while (!stack.empty()) {
      const Node& n = nodes_[stack.back()];
      stack.pop_back();
      if (n.value != kNil) fn(n.key, n.len, values_[n.value]);
      if (n.child[1] != kNil) stack.push_back(n.child[1]);
      if (n.child[0] != kNil) stack.push_back(n.child[0]);
    }
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() { *this = PrefixTrie(); }

 private:
  struct Node {
    K key{};
    uint32_t child[2] = {kNil, kNil};
    uint32_t value = kNil;
    uint8_t len = 0;
  };

  uint32_t new_node(K key, unsigned len, uint32_t value) {
    Node n;
    n.key = key;
    n.len = static_cast<uint8_t>(len);
    n.value = value;
    if (!free_nodes_.empty()) {
      uint32_t idx = free_nodes_.back();
      free_nodes_.pop_back();
      nodes_[idx] = n;
      return idx;
    }
    nodes_.push_back(n);
    return static_cast<uint32_t>(nodes_.size() - 1);
  }

  uint32_t alloc_value(V v) {
    if (!free_values_.empty()) {
      uint32_t idx = free_values_.back();
      free_values_.pop_back();
      values_[idx] = std::move(v);
      return idx;
    }
    values_.push_back(std::move(v));
    return static_cast<uint32_t>(values_.size() - 1);
  }

  struct Link {
    uint32_t parent = kNil;  // kNil: the root
    unsigned side = 0;
  };
  uint32_t get(Link l) const { return l.parent == kNil ? root_ : nodes_[l.parent].child[l.side]; }
  void set(Link l, uint32_t idx) {
    if (l.parent == kNil)
      root_ = idx;
    else
      nodes_[l.parent].child[l.side] = idx;
  }

  // A node without value and with fewer than two children is not needed.
  void collapse(Link link) {
    const uint32_t idx = get(link);
    if (idx == kNil) return;
    Node& n = nodes_[idx];
    if (n.value != kNil) return;
    if (n.child[0] != kNil && n.child[1] != kNil) return;
    set(link, n.child[0] != kNil ? n.child[0] : n.child[1]);
    nodes_[idx] = Node{};
    free_nodes_.push_back(idx);
  }

  struct IndexEntry {
    uint32_t resume = kNil;
    uint32_t value = kNil;
    uint32_t len = 0;
  };

  std::vector<Node> nodes_;
  std::vector<V> values_;
  std::vector<IndexEntry> index_;
  std::vector<uint32_t> free_nodes_;
  std::vector<uint32_t> free_values_;
  uint32_t root_ = kNil;
  size_t size_ = 0;
};

}  // namespace zq::device
