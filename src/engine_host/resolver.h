// The resolver side of the engine host's connector: the network it is on (with what it learnt
// there: hosts whose system answers are not trusted, the DNS-over-HTTPS lane that last decided
// a race), the directory snapshot the driver hands over, the answer cache, the latest plausible
// system answers, the lookups in flight and the follow slots that let lookups of one host share
// one set of lanes.
//
// Locks: the snapshot's read-write lock, the network-state mutex, the in-flight mutex, the
// answer-cache mutex, the system-answers mutex and the follow-slots mutex. None is held while
// another is taken.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/dns_lanes.h"
#include "engine_host/dns_lanes_shared.h"
#include "engine_host/wired_connector.h"

namespace zq::engine_host {

inline constexpr size_t kNetworkRecords = 8;
inline constexpr int64_t kNetworkRecordLifetimeMs = 604'800'000;  // 7 days

// What the resolver remembers of one network.
struct NetworkRecord {
  std::vector<std::string> distrusted;  // host keys
  uint64_t label_hash = 0;
  int64_t last_use = 0;
  bool memo = false;
  std::optional<IpAddress> lane_address;
  bool operator==(const NetworkRecord&) const = default;
};

// The meeting point of the resolution that leads the lookups of one host on one network and the
// ones that follow it: the first result published wins.
struct FollowSlot {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<std::vector<IpAddress>> addresses;  // none: the leader failed
};

class ResolverState {
 public:
  // `now_ms`: the wall clock in ms (network records age by it).
  ResolverState(std::shared_ptr<DnsLanes> lanes, std::function<int64_t()> now_ms);

  const std::shared_ptr<DnsLanes>& lanes() const { return lanes_; }
  uint32_t mark() const { return lanes_->mark.load(); }
  uint64_t generation() const { return generation_.load(); }
  bool streams_blocked() const;

  // Network label (kind 2): a new generation, the label's hash and flag kept, the system answers
  // forgotten, every lookup in flight cancelled. Streams allowed (kind 3). Others: nothing.
  void on_host_event(const engine::HostEvent& event);
  void set_snapshot(ResolverSnapshot snapshot);
  ResolverSnapshot snapshot() const;
  // A connection to `peer` for `host` worked (the host is trusted again on this network) or
  // failed (distrusted when the address was the system resolver's plausible answer).
  void note_answer(std::string_view host, const SocketAddr& peer, bool worked);

  // The current network's record (none without a label), after the expiry and the at-most-8
  // rule, its last use set to now.
  std::optional<NetworkRecord> current_record();
  // A lane decided a remembered race: memo on and this lane's address.
  void remember_lane(const IpAddress& lane_address);
  // A vouched system answer for a service host: the memo goes off (the lane stays first).
  void memo_off();
  bool host_distrusted(std::string_view host);

  // The host's latest plausible system answer (possibly empty) replaces the last one.
  void set_system_answer(std::string_view host, std::vector<IpAddress> plausible);
  std::optional<std::vector<IpAddress>> system_answer_of(std::string_view host) const;

  // A fresh network cancel flag for one resolution (the flags of finished resolutions are
  // dropped first).
  std::shared_ptr<std::atomic<bool>> register_lookup();

  std::optional<std::vector<IpAddress>> cache_lookup(std::string_view host, int64_t now);
  void cache_insert(std::string_view host, std::span<const engine::AnswerRecord> records,
                    int64_t now);

  // What a resolution of `host` starts from: the known addresses the directory pins for it, the
  // lane targets when the host uses lanes (the current network's remembered lane first), the
  // cached addresses, and the flags: memo when that lane is remembered and first, strict when
  // the host is distrusted here, single lane when the last label event's flag is 1 and engine
  // streams are blocked.
  struct Prepared {
    std::vector<IpAddress> known;
    std::vector<IpAddress> cached;
    std::vector<engine::LaneTarget> targets;
    engine::RaceFlags flags;
  };
  Prepared prepare(std::string_view host, int64_t now);

  // The slot of {host, generation}: the second value is true when the caller leads.
  std::pair<std::shared_ptr<FollowSlot>, bool> follow_slot(std::string_view host,
                                                           uint64_t generation);
  // Publishes a leader's result once and wakes the followers.
  static void publish(FollowSlot& slot, std::optional<std::vector<IpAddress>> addresses);

 private:
  // Under net_mu_.
  NetworkRecord* current_locked(int64_t now);

  std::shared_ptr<DnsLanes> lanes_;
  std::function<int64_t()> now_ms_;
  std::atomic<uint64_t> generation_{0};

  mutable std::shared_mutex snapshot_mu_;
  ResolverSnapshot snapshot_;

  mutable std::mutex net_mu_;
  bool label_present_ = false;
  uint64_t label_hash_ = 0;
  uint8_t label_flag_ = 0;
  bool streams_blocked_ = false;
  std::vector<NetworkRecord> records_;

  std::mutex inflight_mu_;
  std::vector<std::weak_ptr<std::atomic<bool>>> inflight_;

  std::mutex cache_mu_;
  engine::AnswerCache cache_;

  mutable std::mutex system_mu_;
  std::map<std::string, std::vector<IpAddress>> system_answers_;

  std::mutex follow_mu_;
  std::map<std::pair<std::string, uint64_t>, std::weak_ptr<FollowSlot>> follow_;
};

}  // namespace zq::engine_host
