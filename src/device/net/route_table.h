// The device's routing table and its writer. The table maps every prefix that some peer claims
// to that peer's route; readers load a published table without a lock and keep it while they
// work with it. The writer keeps what each peer claims, settles conflicts (of several peers
// claiming the same prefix, the one sorting last by (identity, public key) owns it; with the
// mesh default route on, session peers own nothing) and turns a change of peers into the few
// edits it makes to the table: a prefix now owned by another route, a prefix gone. Lookups find
// a route id in the prefix part; the route of each id sits in a small array beside it, so a peer
// that is created again under the same key changes one array entry, not all of its prefixes.
//
// A change is published in two steps when its holder must not keep traffic waiting: the routes
// alone (update_routes: in proportion to the peers, so the peers a change creates again receive
// their traffic at once and the ones it removes route nothing), then the prefixes (update: in
// proportion to the prefixes that changed). In between, lookups use the prefixes as they were
// with the new routes.
//
// Two copies of the prefix part take turns: the edits go to the copy nobody reads, which is
// then published; the copy it replaces takes the same edits once its last reader has let it go.
// A change thus costs time in proportion to the edits (twice), never to the table. When the
// old copy is still read when the next change comes, the writer copies the published one
// instead (a plain copy of flat arrays) rather than wait.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/ip_address.h"
#include "device/net/allowed_ips.h"

namespace zq::device {

template <typename R>
class RouteTable {
 public:
  using Match = typename IpPrefixTable<R>::Match;

  Match lookup(const IpAddress& a) const {
    const auto m = ids_->lookup(a);
    if (m.value == nullptr) return {};
    return {&routes_[*m.value], m.len};
  }
  const R* find_exact(const IpPrefix& p) const {
    const uint32_t* id = ids_->find_exact(p);
    return id ? &routes_[*id] : nullptr;
  }
  // Every prefix with its route: all IPv4 ones first, then all IPv6 ones, in address order.
  std::vector<std::pair<IpPrefix, const R*>> list() const {
    std::vector<std::pair<IpPrefix, const R*>> out;
    for (const auto& [p, id] : ids_->list()) out.push_back({p, &routes_[*id]});
    return out;
  }
  size_t size() const { return ids_->size(); }
  bool empty() const { return ids_->empty(); }
  bool indexed() const { return ids_->indexed(); }

 private:
  template <typename>
  friend class RouteTableWriter;
  using Ids = IpPrefixTable<uint32_t>;
  // Every id the prefix part holds is below routes_.size().
  std::shared_ptr<const Ids> ids_ = std::make_shared<const Ids>();
  std::vector<R> routes_;  // by route id; a default route for an id whose peer is gone
};

// What one peer brings to the routing table.
template <typename R>
struct RoutePeer {
  uint8_t identity = kIdentitySession;
  std::array<uint8_t, 32> public_key{};
  R route;             // what lookups of this peer's prefixes return
  uint64_t stamp = 0;  // AllowedIps::stamp() of its prefixes
  // The prefixes, masked, in IpPrefix order; only needed when `wants_prefixes` says so (else
  // they are the ones the writer holds under the same stamp).
  std::optional<std::vector<IpPrefix>> prefixes;
};

template <typename R>
class RouteTableWriter {
 public:
  using Table = RouteTable<R>;

  // Whether update() needs the prefixes of this peer: it is new to the writer or its stamp moved.
  bool wants_prefixes(uint8_t identity, const std::array<uint8_t, 32>& key, uint64_t stamp) const {
    auto it = ids_.find(Key{identity, key});
    return it == ids_.end() || entries_[it->second].stamp != stamp;
  }

  // The first step of a change: every given peer's route (every peer of the device; stamps and
  // prefixes are not read) goes to the id of its key, a peer new to the writer gets an id with
  // no prefixes yet, and a peer missing here routes nowhere; the prefixes stay as they are
  // until update(), which must follow. Returns the table to publish, or null when no route
  // changed.
  std::shared_ptr<const Table> update_routes(const std::vector<RoutePeer<R>>& peers) {
    std::vector<bool> seen(entries_.size(), false);
    for (const auto& p : peers) {
      const uint32_t id = id_of(p.identity, p.public_key);
      if (id >= seen.size()) seen.resize(id + 1, false);
      seen[id] = true;
      set_route(id, p.route);
    }
    for (uint32_t id = 0; id < entries_.size(); ++id)
      if (entries_[id].live && !(id < seen.size() && seen[id])) set_route(id, R{});
    return routes_changed_ ? publish(published_ids_) : nullptr;
  }

  // Brings the table to the given peers (every peer of the device; a peer missing here is
  // gone). Returns the table to publish, or null when nothing changed. After publishing it,
  // call settle().
  std::shared_ptr<const Table> update(std::vector<RoutePeer<R>> peers, bool mesh_default_route) {
    edits_.clear();
    const bool whole = !current_ || mesh_default_route != mesh_default_route_;
    mesh_default_route_ = mesh_default_route;
    std::vector<bool> seen(entries_.size(), false);
    for (auto& p : peers) {
      const uint32_t id = id_of(p.identity, p.public_key);
      if (id >= seen.size()) seen.resize(id + 1, false);
      seen[id] = true;
      set_route(id, p.route);
      Entry& e = entries_[id];
      if (p.prefixes && p.stamp != e.stamp) change_prefixes(id, std::move(*p.prefixes));
      e.stamp = p.stamp;
    }
    std::vector<uint32_t> gone;
    for (uint32_t id = 0; id < entries_.size(); ++id)
      if (entries_[id].live && !(id < seen.size() && seen[id])) gone.push_back(id);
    for (uint32_t id : gone) drop(id);
    if (whole) return publish(lease(rebuilt()));
    if (edits_.empty()) return routes_changed_ ? publish(published_ids_) : nullptr;
    std::shared_ptr<Buffer> next = take_spare();
    apply(next->ids, edits_);
    behind_ = std::move(edits_);
    edits_.clear();
    spare_ = std::exchange(current_, nullptr);
    return publish(lease(std::move(next)));
  }

  // After the table update() returned is published: the copy it replaced takes the same edits
  // once its readers have let go (they hold it for one pass over a batch of packets); when they
  // do not within `wait`, the next update copies the published table instead. After a whole
  // build (already in proportion to the table) the spare copy is made here, so that the next
  // small change does not pay for it.
  void settle(std::chrono::microseconds wait = std::chrono::milliseconds(5)) {
    if (current_ && !spare_) {
      spare_ = std::make_shared<Buffer>();
      spare_->ids = current_->ids;
      behind_.clear();
      return;
    }
    if (!spare_ || behind_.empty()) return;
    const auto until = std::chrono::steady_clock::now() + wait;
    while (spare_->leased.load(std::memory_order_acquire)) {
      if (std::chrono::steady_clock::now() >= until) return;
      std::this_thread::yield();
    }
    apply(spare_->ids, behind_);
    behind_.clear();
  }

  // The table the writer last returned (null before the first one).
  std::shared_ptr<const Table> current() const { return published_; }

 private:
  using Ids = IpPrefixTable<uint32_t>;
  struct Key {
    uint8_t identity = 0;
    std::array<uint8_t, 32> public_key{};
    auto operator<=>(const Key&) const = default;
  };
  struct Entry {
    Key key;
    R route{};
    uint64_t stamp = 0;
    std::vector<IpPrefix> prefixes;  // masked, in IpPrefix order
    bool live = false;
  };
  struct Edit {
    enum Kind : uint8_t { Put, Erase } kind = Put;
    IpPrefix prefix;
    uint32_t id = 0;
  };
  // One copy of the prefix part, marked while a published handle to it is alive.
  struct Buffer {
    Ids ids;
    std::atomic<bool> leased{false};
  };
  struct Lease {
    explicit Lease(std::shared_ptr<Buffer> b) : buffer(std::move(b)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { buffer->leased.store(false, std::memory_order_release); }
    std::shared_ptr<Buffer> buffer;
  };

  uint32_t id_of(uint8_t identity, const std::array<uint8_t, 32>& key) {
    const Key k{identity, key};
    if (auto it = ids_.find(k); it != ids_.end()) return it->second;
    uint32_t id;
    if (!free_ids_.empty()) {
      id = free_ids_.back();
      free_ids_.pop_back();
    } else {
      id = static_cast<uint32_t>(entries_.size());
      entries_.emplace_back();
    }
    entries_[id] = Entry{k, R{}, 0, {}, true};
    ids_.emplace(k, id);
    return id;
  }

  void set_route(uint32_t id, const R& route) {
    if (entries_[id].route == route) return;
    entries_[id].route = route;
    routes_changed_ = true;
  }

  // Whether route a beats route b for the same prefix (it sorts later).
  bool beats(uint32_t a, uint32_t b) const { return entries_[b].key < entries_[a].key; }
  bool eligible(uint32_t id) const {
    return !(mesh_default_route_ && entries_[id].key.identity == kIdentitySession);
  }
  // The routes claiming one prefix: almost always one, kept inline.
  struct Claims {
    static constexpr uint32_t kNone = 0xFFFFFFFFu;
    uint32_t first = kNone;
    std::vector<uint32_t> more;
    bool empty() const { return first == kNone; }
  };
  std::optional<uint32_t> owner(const Claims& c) const {
    std::optional<uint32_t> best;
    auto consider = [&](uint32_t id) {
      if (eligible(id) && (!best || beats(id, *best))) best = id;
    };
    if (c.first != Claims::kNone) consider(c.first);
    for (uint32_t id : c.more) consider(id);
    return best;
  }
  void owner_moved(const IpPrefix& p, std::optional<uint32_t> before,
                   std::optional<uint32_t> after) {
    if (before == after) return;
    if (after)
      edits_.push_back(Edit{Edit::Put, p, *after});
    else
      edits_.push_back(Edit{Edit::Erase, p, 0});
  }
  void claim(const IpPrefix& p, uint32_t id) {
    Claims* c = claims_.find_exact(p);
    if (!c) {
      claims_.insert(p, Claims{id, {}});
      owner_moved(p, std::nullopt, eligible(id) ? std::optional<uint32_t>(id) : std::nullopt);
      return;
    }
    const auto before = owner(*c);
    if (c->empty())
      c->first = id;
    else
      c->more.push_back(id);
    owner_moved(p, before, owner(*c));
  }
  void unclaim(const IpPrefix& p, uint32_t id) {
    Claims* c = claims_.find_exact(p);
    if (!c) return;
    const auto before = owner(*c);
    if (c->first == id) {
      c->first = Claims::kNone;
      if (!c->more.empty()) {
        c->first = c->more.back();
        c->more.pop_back();
      }
    } else {
      c->more.erase(std::remove(c->more.begin(), c->more.end(), id), c->more.end());
    }
    owner_moved(p, before, owner(*c));
    if (c->empty()) claims_.remove(p);
  }

  void change_prefixes(uint32_t id, std::vector<IpPrefix> next) {
    if (!std::is_sorted(next.begin(), next.end())) std::sort(next.begin(), next.end());
    next.erase(std::unique(next.begin(), next.end()), next.end());
    const std::vector<IpPrefix>& old = entries_[id].prefixes;
    size_t i = 0;
    size_t j = 0;
    while (i < old.size() || j < next.size()) {
      if (j == next.size() || (i < old.size() && old[i] < next[j])) {
        unclaim(old[i++], id);
      } else if (i == old.size() || next[j] < old[i]) {
        claim(next[j++], id);
      } else {
        ++i;
        ++j;
      }
    }
    entries_[id].prefixes = std::move(next);
  }

  // The id is free for another key once the table about to be published (which no longer holds
  // its prefixes) is out: nothing published later reaches it through an old prefix.
  void drop(uint32_t id) {
    for (const auto& p : entries_[id].prefixes) unclaim(p, id);
    set_route(id, R{});
    ids_.erase(entries_[id].key);
    entries_[id] = Entry{};
    free_ids_.push_back(id);
  }

  static void apply(Ids& t, const std::vector<Edit>& edits) {
    for (const auto& e : edits) {
      if (e.kind == Edit::Put)
        t.insert(e.prefix, e.id);
      else
        t.remove(e.prefix);
    }
    t.seal();
  }

  // The whole prefix part from the claims (the first build, and after the mesh default route
  // switched, which changes the owner of every contested prefix).
  std::shared_ptr<Buffer> rebuilt() {
    auto b = std::make_shared<Buffer>();
    for (const auto& [p, claimants] : claims_.list())
      if (auto o = owner(*claimants)) b->ids.insert(p, *o);
    b->ids.seal();
    edits_.clear();
    behind_.clear();
    spare_ = nullptr;
    return b;
  }

  // The copy to edit: the spare one once its readers are gone and it caught up, else a copy
  // of the published one.
  std::shared_ptr<Buffer> take_spare() {
    if (spare_ && !spare_->leased.load(std::memory_order_acquire)) {
      apply(spare_->ids, behind_);
      behind_.clear();
      return std::exchange(spare_, nullptr);
    }
    auto b = std::make_shared<Buffer>();
    b->ids = current_->ids;
    behind_.clear();
    spare_ = nullptr;
    return b;
  }

  // Makes the buffer the current prefix part and hands out the handle that readers share; the
  // buffer counts as read until the last table holding that handle is gone.
  std::shared_ptr<const Ids> lease(std::shared_ptr<Buffer> b) {
    current_ = std::move(b);
    current_->leased.store(true, std::memory_order_relaxed);
    auto l = std::make_shared<Lease>(current_);
    return std::shared_ptr<const Ids>(l, &current_->ids);
  }

  // A table of the given prefix part with the routes as they are now.
  std::shared_ptr<const Table> publish(std::shared_ptr<const Ids> ids) {
    auto t = std::make_shared<Table>();
    t->ids_ = ids;
    t->routes_.reserve(entries_.size());
    for (const auto& e : entries_) t->routes_.push_back(e.route);
    published_ids_ = std::move(ids);
    routes_changed_ = false;
    published_ = std::move(t);
    return published_;
  }

  std::map<Key, uint32_t> ids_;
  std::vector<Entry> entries_;  // by route id
  std::vector<uint32_t> free_ids_;
  IpPrefixTable<Claims> claims_;  // every claimed prefix: the ids claiming it
  bool mesh_default_route_ = false;
  bool routes_changed_ = false;      // since the last table returned
  std::shared_ptr<Buffer> current_;  // the prefix part of the last table returned
  std::shared_ptr<Buffer> spare_;    // the copy before it, `behind_` edits late
  std::vector<Edit> behind_;
  std::vector<Edit> edits_;
  std::shared_ptr<const Ids> published_ids_ = std::make_shared<const Ids>();
  std::shared_ptr<const Table> published_;
};

// A table in one go (tests, and callers without a writer of their own).
template <typename V>
struct RouteSource {
  uint8_t identity = kIdentitySession;
  std::array<uint8_t, 32> public_key{};
  V route;
  std::vector<IpPrefix> prefixes;
};

template <typename V>
RouteTable<V> build_routing_table(std::vector<RouteSource<V>> sources, bool mesh_default_route) {
  RouteTableWriter<V> w;
  std::vector<RoutePeer<V>> peers;
  for (auto& s : sources) {
    std::vector<IpPrefix> masked;
    for (const auto& p : s.prefixes)
      if (p.valid()) masked.push_back(IpPrefix{p.addr.masked(p.len), p.len});
    peers.push_back(
        RoutePeer<V>{s.identity, s.public_key, std::move(s.route), 1, std::move(masked)});
  }
  return *w.update(std::move(peers), mesh_default_route);
}

}  // namespace zq::device
