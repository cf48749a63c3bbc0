/*
 * Keeps what the connector's resolver remembers across lookups: per-network records keyed by the
 * hash of the latest network label, the directory snapshot, the answer cache, each host's latest
 * plausible system answer, cancel flags of lookups in flight, and follow slots that let lookups of
 * one host share a leader's result. A label event starts a new generation, wipes the system
 * answers and cancels every registered lookup. prepare() reads the snapshot and the current
 * network record to build a resolution's starting point, and note_answer() feeds outcomes back
 * into the record's distrusted hosts. Each mutex is taken on its own, so helpers that lock are
 * called before another lock is taken, never under it.
 */
#include "engine_host/resolver.h"

#include <algorithm>

#include "base/fnv1a64.h"
#include "engine_host/dns_lanes_shared.h"

namespace zq::engine_host {

ResolverState::ResolverState(std::shared_ptr<DnsLanes> lanes, std::function<int64_t()> now_ms)
    : lanes_(std::move(lanes)), now_ms_(std::move(now_ms)) {}

bool ResolverState::streams_blocked() const {
  std::lock_guard lock(net_mu_);
  return streams_blocked_;
}

void ResolverState::on_host_event(const engine::HostEvent& event) {
  if (event.kind == engine::HostEventKind::StreamsAllowed) {
    std::lock_guard lock(net_mu_);
    // Engine streams count as blocked only when the event's flag is 0; any other value allows
    // them.
    streams_blocked_ = event.flag == 0;
    return;
  }
  if (event.kind != engine::HostEventKind::Label) return;
  // The generation is bumped outside any lock; cache lookups and inserts pass it and follow slots
  // are keyed by it, so work started before the label change stops matching what starts after it.
  ++generation_;
  {
    std::lock_guard lock(net_mu_);
    label_present_ = true;
    label_hash_ = fnv1a64(event.text.value_or(""));
    label_flag_ = event.flag;
  }
  {
    std::lock_guard lock(system_mu_);
    system_answers_.clear();
  }
  // The flags are swapped out under the lock and set after it is released; a flag whose resolution
  // already ended has expired and is skipped by lock().
  std::vector<std::weak_ptr<std::atomic<bool>>> running;
  {
    std::lock_guard lock(inflight_mu_);
    running.swap(inflight_);
  }
  for (auto& weak : running)
    if (auto flag = weak.lock()) flag->store(true);
}

void ResolverState::set_snapshot(ResolverSnapshot snapshot) {
  std::unique_lock lock(snapshot_mu_);
  snapshot_ = std::move(snapshot);
}

ResolverSnapshot ResolverState::snapshot() const {
  std::shared_lock lock(snapshot_mu_);
  return snapshot_;
}

NetworkRecord* ResolverState::current_locked(int64_t now) {
  if (!label_present_) return nullptr;
  // A record unused for a full lifetime or more is dropped first, e.g. last_use 0 and now
  // 604,800,000 removes it, while 604,799,999 keeps it.
  std::erase_if(records_, [&](const NetworkRecord& r) {
    return now - r.last_use >= kNetworkRecordLifetimeMs;
  });
  auto it = std::find_if(records_.begin(), records_.end(),
                         [&](const NetworkRecord& r) { return r.label_hash == label_hash_; });
  if (it == records_.end()) {
    // Only when no record matches and the limit is already reached is the least recently used
    // record evicted, so the list never exceeds kNetworkRecords.
    if (records_.size() >= kNetworkRecords) {
      records_.erase(std::min_element(
          records_.begin(), records_.end(),
          [](const NetworkRecord& a, const NetworkRecord& b) { return a.last_use < b.last_use; }));
    }
    // A new network starts with no distrusted hosts, memo off and no remembered lane.
    records_.push_back(NetworkRecord{{}, label_hash_, now, false, std::nullopt});
    it = records_.end() - 1;
  }
  it->last_use = now;
  // The pointer points into records_, so it is only valid while net_mu_ is held and until the next
  // call erases or appends.
  return &*it;
}

std::optional<NetworkRecord> ResolverState::current_record() {
  const int64_t now = now_ms_();
  std::lock_guard lock(net_mu_);
  // A copy is returned because the record's pointer must not outlive the lock.
  if (NetworkRecord* r = current_locked(now)) return *r;
  return std::nullopt;
}

void ResolverState::remember_lane(const IpAddress& lane_address) {
  const int64_t now = now_ms_();
  std::lock_guard lock(net_mu_);
  if (NetworkRecord* r = current_locked(now)) {
    r->memo = true;
    r->lane_address = lane_address;
  }
}

void ResolverState::memo_off() {
  const int64_t now = now_ms_();
  std::lock_guard lock(net_mu_);
  if (NetworkRecord* r = current_locked(now)) r->memo = false;
}

bool ResolverState::host_distrusted(std::string_view host) {
  const std::string key = engine::normalize_host(host);
  const int64_t now = now_ms_();
  std::lock_guard lock(net_mu_);
  const NetworkRecord* r = current_locked(now);
  return r && std::find(r->distrusted.begin(), r->distrusted.end(), key) != r->distrusted.end();
}

void ResolverState::set_system_answer(std::string_view host, std::vector<IpAddress> plausible) {
  std::lock_guard lock(system_mu_);
  system_answers_[engine::normalize_host(host)] = std::move(plausible);
}

std::optional<std::vector<IpAddress>> ResolverState::system_answer_of(std::string_view host) const {
  std::lock_guard lock(system_mu_);
  auto it = system_answers_.find(engine::normalize_host(host));
  if (it == system_answers_.end()) return std::nullopt;
  return it->second;
}

void ResolverState::note_answer(std::string_view host, const SocketAddr& peer, bool worked) {
  const std::string key = engine::normalize_host(host);
  // The system answer is read before net_mu_ is taken, since system_mu_ and net_mu_ are never held
  // together.
  const auto system = system_answer_of(key);
  const bool from_system =
      system && std::find(system->begin(), system->end(), peer.ip()) != system->end();
  const int64_t now = now_ms_();
  std::lock_guard lock(net_mu_);
  NetworkRecord* r = current_locked(now);
  if (!r) return;
  // Success clears the host whatever address worked; a failure distrusts the host only when the
  // failed peer was one of the system resolver's plausible addresses, and it is added at most
  // once.
  if (worked) {
    std::erase(r->distrusted, key);
  } else if (from_system &&
             std::find(r->distrusted.begin(), r->distrusted.end(), key) == r->distrusted.end()) {
    r->distrusted.push_back(key);
  }
}

ResolverState::Prepared ResolverState::prepare(std::string_view host, int64_t now) {
  const std::string key = engine::normalize_host(host);
  const ResolverSnapshot snap = snapshot();
  Prepared out;
  for (const auto& [name, addresses] : snap.pinned) {
    if (name != key) continue;
    // Pinned addresses that do not parse as IP addresses are skipped silently.
    for (const std::string& text : addresses)
      if (const auto a = IpAddress::parse(text)) out.known.push_back(*a);
  }
  std::optional<IpAddress> preferred;
  bool memo = false;
  {
    const int64_t wall = now_ms_();
    std::lock_guard lock(net_mu_);
    // Single lane needs both the last label's flag to be 1 and streams to be blocked.
    out.flags.single_lane = label_flag_ == 1 && streams_blocked_;
    if (const NetworkRecord* r = current_locked(wall)) {
      preferred = r->lane_address;
      memo = r->memo;
      out.flags.strict =
          std::find(r->distrusted.begin(), r->distrusted.end(), key) != r->distrusted.end();
    }
  }
  // A host that does not use lanes gets no targets, which also keeps the memo flag off below.
  if (engine::host_uses_lanes(*lanes_->settings, key, snap.edge_hosts)) {
    std::vector<service::ResolverRow> rows;
    for (const SnapshotResolver& r : snap.resolvers) {
      service::ResolverRow row{r.host, {}, r.path, r.ip_san, r.markets};
      for (const IpAddress& a : r.addresses) row.ips.push_back(a.to_string());
      rows.push_back(std::move(row));
    }
    out.targets = engine::lane_targets(*lanes_->settings, rows, snap.market, preferred);
  }
  // Memo is set only when the remembered lane actually came out first; if lane_targets puts
  // another target first, the race is not treated as remembered.
  out.flags.memo =
      memo && preferred && !out.targets.empty() && out.targets.front().address == *preferred;
  // A cache miss yields an empty list rather than none.
  out.cached = cache_lookup(key, now).value_or(std::vector<IpAddress>{});
  return out;
}

std::shared_ptr<std::atomic<bool>> ResolverState::register_lookup() {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(inflight_mu_);
  // Finished resolutions have dropped their flag, so their weak entries are pruned here to keep
  // the list from growing.
  std::erase_if(inflight_, [](const auto& weak) { return weak.expired(); });
  inflight_.push_back(flag);
  return flag;
}

std::optional<std::vector<IpAddress>> ResolverState::cache_lookup(std::string_view host,
                                                                  int64_t now) {
  std::lock_guard lock(cache_mu_);
  return engine::cache_lookup(cache_, engine::normalize_host(host), generation(), now);
}

void ResolverState::cache_insert(std::string_view host,
                                 std::span<const engine::AnswerRecord> records, int64_t now) {
  std::lock_guard lock(cache_mu_);
  engine::cache_insert(cache_, host, records, generation(), now);
}

std::pair<std::shared_ptr<FollowSlot>, bool> ResolverState::follow_slot(std::string_view host,
                                                                        uint64_t generation) {
  std::lock_guard lock(follow_mu_);
  // The map holds only weak pointers, so a slot lives as long as its leader or a follower holds
  // it; once all let go, its entry is pruned and the next lookup leads again.
  std::erase_if(follow_, [](const auto& entry) { return entry.second.expired(); });
  auto& weak = follow_[{engine::normalize_host(host), generation}];
  if (auto slot = weak.lock()) return {slot, false};
  auto slot = std::make_shared<FollowSlot>();
  weak = slot;
  return {slot, true};
}

void ResolverState::publish(FollowSlot& slot, std::optional<std::vector<IpAddress>> addresses) {
  {
    std::lock_guard lock(slot.mu);
    // Only the first publish counts; later ones return without touching the result or waking
    // anyone.
    if (slot.done) return;
    slot.done = true;
    slot.addresses = std::move(addresses);
  }
  // Followers are woken after the lock is released, so they can take it at once.
  slot.cv.notify_all();
}

}  // namespace zq::engine_host
