/*
 * Runs the edges of a session on the main loop. drop_session_peer reads the device's byte
 * counters, finishes and queues the session's evidence under the observation lock, and then takes
 * the tunnel back to no session. Road outcomes reported during a session pass through
 * note_evidence_outcome: each one either becomes a document at once or an item in the store's
 * record, until finish_session_evidence uses that record up. Bringing the interface up refreshes
 * the status page's refusal first, then assigns addresses, then installs routes.
 */
#include "agent/teardown.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>

#include "agent/apply.h"
#include "agent/iface_refusal.h"
#include "agent/state.h"
#include "base/clock.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/saturating.h"
#include "cli/iface_setup.h"
#include "session/capture_file.h"
#include "uapi/client.h"

namespace zq::agent {

namespace {

// Count is not compared, so the same outcome seen again with another count is still a duplicate.
bool same_item(const engine::EvidenceItem& a, const engine::EvidenceItem& b) {
  return a.road_id == b.road_id && a.road == b.road && a.out == b.out;
}

// The policy entry a road outcome without an index belongs to: the first entry whose roads
// include its kind for a transit road (the entry hop comes first), the last one otherwise (the
// exit comes last).
std::optional<uint8_t> road_index_of(const engine::EvidenceStore& store, uint8_t road) {
  // Capped at 255 so every index fits the uint8_t answer; entries past that are never chosen.
  const size_t n = std::min<size_t>(store.policy.size(), 255);
  auto has = [&](size_t i) { return (store.policy[i].road_mask >> road) & 1u; };
  // Kind 2 searches from the front and every other kind from the back; with no entry holding the
  // kind's bit there is no index, and the caller drops the outcome.
  if (road == 2) {
    for (size_t i = 0; i < n; ++i)
      if (has(i)) return static_cast<uint8_t>(i);
  } else {
    // `i-- > 0` visits n-1 down to 0 and does not underflow when n is 0.
    for (size_t i = n; i-- > 0;)
      if (has(i)) return static_cast<uint8_t>(i);
  }
  return std::nullopt;
}

}  // namespace

uint64_t carried_bytes(uint64_t total, uint64_t baseline) {
  // Example: total 900 with baseline 800 gives 100; total 500 with baseline 800 gives 500.
  return total < baseline ? total : total - baseline;
}

uint64_t session_bytes_total(const std::string& socket_dir, const std::string& iface) {
  if (!obs_active()) return 0;
  const auto dump = uapi::uapi_get(socket_dir, iface);
  if (!dump) return 0;
  uint64_t total = 0;
  for (const auto& peer : dump->peers)
    total = sat_add(total, sat_add(peer.rx_bytes.value_or(0), peer.tx_bytes.value_or(0)));
  return total;
}

std::optional<engine::EvidenceRequest> note_evidence_outcome(engine::EvidenceStore& store,
                                                             RoadOutcome outcome) {
  if (!store.record || store.record->network_key_text.empty()) return std::nullopt;
  if (!outcome.road_index) outcome.road_index = road_index_of(store, outcome.item.road);
  // A reported index past the policy list drops the outcome just as a missing one does.
  if (!outcome.road_index || *outcome.road_index >= store.policy.size()) return std::nullopt;
  const engine::EvidencePolicyEntry& entry = store.policy[*outcome.road_index];
  if (!engine::evidence_road_allowed(outcome.item.road, entry)) return std::nullopt;
  if (outcome.item.out < 1 || outcome.item.out > 5) return std::nullopt;
  engine::EvidenceItem item = outcome.item;
  // The item takes the entry's endpoint as its id, so duplicates are judged per endpoint.
  item.road_id = entry.endpoint;
  item.count = std::min(item.count, kMaxEvidenceCount);
  if (outcome.immediate) {
    // An immediate outcome never enters the record, so it does not count toward the 8 items.
    const engine::EvidenceItem one[] = {item};
    return engine::build_evidence(store, *store.record, one);
  }
  auto& items = store.record->items;
  // A full record and a duplicate are both dropped silently, with no document.
  if (items.size() >= kMaxEvidenceItems) return std::nullopt;
  if (std::any_of(items.begin(), items.end(), [&](const auto& i) { return same_item(i, item); }))
    return std::nullopt;
  items.push_back(item);
  return std::nullopt;
}

std::vector<engine::EvidenceRequest> finish_session_evidence(engine::EvidenceStore& store,
                                                             const std::string& network_key,
                                                             uint64_t bytes) {
  std::vector<engine::EvidenceRequest> docs;
  if (auto doc = engine::evidence_for(store, network_key, bytes)) docs.push_back(std::move(*doc));
  // Whatever happened, the record is used up: the next session starts its own.
  if (store.record && store.record->network_key_text == network_key) store.record.reset();
  return docs;
}

void finish_and_queue_evidence(ObsState& state, uint64_t total, int64_t now_s) {
  if (!state.active || !state.evidence || !state.evidence->record) return;
  // Copied, because finish_session_evidence resets the record this text lives in.
  const std::string key = state.evidence->record->network_key_text;
  if (key.empty()) return;
  const auto docs =
      finish_session_evidence(*state.evidence, key, carried_bytes(total, state.byte_baseline));
  // An observation goes out only under the day's token; without one it is dropped, never sent
  // under any other identity.
  if (!state.held || state.held->day != now_s / kDaySeconds) return;
  for (const auto& doc : docs)
    state.queue.push_back(
        QueuedObs{SecretText(hex_encode(doc.session)), state.held->header, doc.document});
}

void drop_session_peer(ExecContext& ctx, bool take_link_down) {
  const std::string& iface = ctx.up.iface;
  // Read before replace_peers below removes the peers whose counters make up the total.
  const uint64_t bytes = session_bytes_total(ctx.socket_dir, iface);
  {
    ObsShared& shared = obs_shared();
    std::lock_guard<std::mutex> lock(shared.mu);
    // Milliseconds are turned into whole seconds for the day comparison.
    finish_and_queue_evidence(shared.state, bytes, ctx.now_ms / 1000);
  }
  ctx.world.qlink.stop();
  if (auto out = uapi::uapi_set(ctx.socket_dir, iface, {"replace_peers=true"}); !out)
    ZQ_LOG(Warn, kSessionWorldTarget,
           fmt::format("could not take the session's peer out: {}", out.error().to_string()));
  if (take_link_down) {
    if (auto down = cli::run_ip({"link", "set", iface, "down"}); !down)
      ZQ_LOG(Warn, kSessionWorldTarget,
             fmt::format("could not take {} down: {}", iface, down.error()));
  }
  session_push_channel(ctx, nullptr);
  SessionWorld& w = ctx.world;
  w.hop_record.reset();
  w.session_expires = 0;
  w.not_getting_through.reset();
  w.installed_header.reset();
  w.road_label.reset();
  // Cleared in State as well as in the world and persisted, so the next start reads no session
  // expiry.
  ctx.state.session_expires = 0;
  persist_state(ctx.state, ctx.io.state_dir);
}

tl::expected<void, std::string> interface_up(SessionWorld& world, const std::string& iface,
                                             const cli::TunnelConfig& config) {
  // When the refresh fails, no address is touched.
  if (world.page_refusal)
    if (auto refreshed = world.page_refusal->refresh(); !refreshed) return refreshed;
  return cli::assign_addresses(iface, config);
}

service::ReasonCode bring_up_interface(SessionWorld& world, const std::string& iface,
                                       const cli::TunnelConfig& config) {
  if (auto up = interface_up(world, iface, config); !up) {
    ZQ_LOG(Warn, kSessionWorldTarget, "the interface did not come up", {"error", up.error()});
    // Both failures give the same reason code; only the log line tells them apart.
    return service::ReasonCode::NeSettingsRejected;
  }
  if (auto routes = cli::install_routes(iface, config.peers); !routes) {
    ZQ_LOG(Warn, kSessionWorldTarget, "the peer routes did not install", {"error", routes.error()});
    return service::ReasonCode::NeSettingsRejected;
  }
  return service::ReasonCode::None;
}

bool write_session_capture(const std::string& run_dir, SessionExecutor& ex) {
  const auto& capture = ex.capture();
  // Without a capture ring the answer is false and the file is left untouched.
  return capture && session::write_session_capture(run_dir, *capture);
}

}  // namespace zq::agent
