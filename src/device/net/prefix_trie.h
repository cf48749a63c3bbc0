// A path-compressed binary trie for longest-prefix matching over 32-bit (IPv4) or 128-bit
// (IPv6) keys. Nodes live in one array addressed by 32-bit indices, so a table is compact,
// copies cheaply and is walked with few cache misses. Inserted keys are masked to their prefix
// length. One writer changes a table that no reader sees; readers only look up a table once it
// is published. A large table's direct index on the first 16 bits is kept up to date by every
// insert and removal (only the slots under the changed part are walked again), so a change
// costs time in proportion to what it touches, not to the table.
#pragma once

#include <bit>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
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
    key = T::mask(key, len);
    const unsigned touched = insert_node(key, len, std::move(value));
    refresh_index(key, touched);
  }

  // Removes the exact prefix; false when it was not present.
  bool remove(K key, unsigned len) {
    key = T::mask(key, len);
    const std::optional<unsigned> touched = remove_node(key, len);
    if (!touched) return false;
    refresh_index(key, *touched);
    return true;
  }

  // The value stored for the exact prefix, for the writer to change in place (a value change
  // never moves the index).
  V* find_exact(K key, unsigned len) {
    return const_cast<V*>(std::as_const(*this).find_exact(key, len));
  }

  // For a large table: a direct index on the first 16 bits that skips the top of the trie (what
  // every walk would find there is stored per slot). Inserts and removals keep it up to date.
  void build_index() {
    index_.assign(size_t{1} << 16, IndexEntry{});
    for (uint32_t s = 0; s < (1u << 16); ++s) index_slot(s);
  }
  bool indexed() const { return !index_.empty(); }

 private:
  // The walk of one insertion; returns the length of the shortest node it changed or added, so
  // that the index slots below it are walked again.
  unsigned insert_node(K key, unsigned len, V value) {
    Link link;  // where the walk stands: the root, or a parent's child slot
    for (;;) {
      const uint32_t cur = get(link);
      if (cur == kNil) {
        const uint32_t fresh = new_node(key, len, alloc_value(std::move(value)));
        set(link, fresh);
        ++size_;
        return len;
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
        return len;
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
        return len;
      }
      // The two part below their common bits: a glue node without value holds both.
      const uint32_t leaf = new_node(key, len, alloc_value(std::move(value)));
      const uint32_t glue = new_node(T::mask(key, c), c, kNil);
      nodes_[glue].child[T::bit(key, c)] = leaf;
      nodes_[glue].child[T::bit(nodes_[cur].key, c)] = cur;
      set(link, glue);
      ++size_;
      return c;
    }
  }

  // The walk of one removal; none when the prefix is not there, else the length of the
  // shortest node it changed or dropped.
  std::optional<unsigned> remove_node(K key, unsigned len) {
    Link parent_link;
    bool has_parent = false;
    unsigned parent_len = 0;
    Link link;
    for (;;) {
      const uint32_t cur = get(link);
      if (cur == kNil) return std::nullopt;
      const Node& n = nodes_[cur];
      if (n.len > len || !T::prefix_matches(n.key, n.len, key)) return std::nullopt;
      if (n.len == len) break;
      parent_link = link;
      has_parent = true;
      parent_len = n.len;
      link = Link{cur, T::bit(key, n.len)};
    }
    const uint32_t idx = get(link);
    if (nodes_[idx].value == kNil) return std::nullopt;
    values_[nodes_[idx].value] = V{};
    free_values_.push_back(nodes_[idx].value);
    nodes_[idx].value = kNil;
    --size_;
    collapse(link);
    if (has_parent) collapse(parent_link);
    return has_parent ? parent_len : len;
  }

  // Walks the top of the trie again for every index slot under key/touched (one slot when the
  // change lies at 16 bits or deeper). A slot only ever resumes at a node under its own 16
  // bits, so a node that a change frees is never left behind in a slot the change skipped.
  void refresh_index(K key, unsigned touched) {
    if (index_.empty()) return;
    const unsigned bits = touched < 16 ? touched : 16;
    const uint32_t first = T::top16(T::mask(key, bits));
    const uint32_t count = 1u << (16 - bits);
    for (uint32_t s = first; s < first + count; ++s) index_slot(s);
  }

  void index_slot(uint32_t s) {
    const K key = T::from_top16(s);
    IndexEntry e;
    uint32_t idx = root_;
    while (idx != kNil) {
      const Node& n = nodes_[idx];
      if (!T::prefix_matches(n.key, n.len < 16 ? n.len : 16, key)) {
        idx = kNil;
        break;
      }
      if (n.len >= 16) break;  // its child choice reads bits past the slot's 16
      if (n.value != kNil) {
        e.value = n.value;
        e.len = n.len;
      }
      idx = n.child[T::bit(key, n.len)];
    }
    e.resume = idx;
    index_[s] = e;
  }

 public:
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
