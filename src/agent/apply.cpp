/*
 * Turns a connect answer, or the session already saved in the state directory, into a running
 * session. apply_session picks the path by the request's source. apply_answer writes session.conf
 * and session.hop.json, parses the written text back, starts the carrier runtime, hands the
 * observation store to the new session and brings up the interface; only after all of that does it
 * record the session in the world, State, the persisted state and the status record.
 * apply_from_disk writes nothing, leaves the evidence alone and restores the world's facts from
 * State. Both stop at the first failing step with its ReasonCode.
 */
#include "agent/apply.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/connect.h"
#include "agent/push.h"
#include "agent/qlink.h"
#include "agent/qlink_hop.h"
#include "agent/session_files.h"
#include "agent/sessobs.h"
#include "agent/startup.h"
#include "agent/state.h"
#include "agent/state_files.h"
#include "agent/teardown.h"
#include "base/fnv1a64.h"
#include "base/ip_address.h"
#include "base/log.h"
#include "device/rotation/dial_memory.h"
#include "service/catalog_lookup.h"
#include "service/label.h"
#include "uapi/client.h"

namespace zq::agent {

using service::ReasonCode;

namespace {

// The MTU written into session.conf when `up` sets none.
constexpr uint32_t kDefaultUpMtu = 1416;

std::string in_state_dir(const ExecContext& ctx, std::string_view name) {
  return ctx.io.state_dir + "/" + std::string(name);
}

uint64_t now_secs(const ExecContext& ctx) {
  // Milliseconds truncated to whole seconds, with a negative reading clamped to 0: now_ms 1999
  // gives 1, and any negative value gives 0.
  return static_cast<uint64_t>(std::max<int64_t>(ctx.now_ms / 1000, 0));
}

tl::unexpected<ReasonCode> fail(ReasonCode code) { return tl::unexpected(code); }

// A session file that did not go in takes the other one with it: a restart must not reapply a
// session.conf of an older session (old key, old exit) believing it live until the new expiry.
void drop_session_files(const ExecContext& ctx, const std::string& error) {
  ::unlink(in_state_dir(ctx, kSessionConfFile).c_str());
  ::unlink(in_state_dir(ctx, kSessionHopFile).c_str());
  ZQ_LOG(Warn, kSessionWorldTarget, std::string(kSessionConfWriteWarning), {"error", error});
}

// The `up` MTU, or the day's limit the ladder left in the dial memory when smaller.
uint32_t answer_mtu(const ExecContext& ctx, uint64_t now) {
  const uint32_t up = ctx.up.mtu.value_or(kDefaultUpMtu);
  const auto dump = uapi::uapi_get(ctx.socket_dir, ctx.up.iface);
  // A device that does not answer over UAPI, or one with no dial memory yet, leaves the `up` MTU
  // unchanged.
  if (!dump || !dump->dial_memory) return up;
  return session_mtu(up, *dump->dial_memory, device::dial_day(static_cast<int64_t>(now)));
}

// session.conf and session.hop.json, each written or both gone.
void write_session_files(const ExecContext& ctx, const SecretText& conf,
                         const std::optional<json::Json>& hop) {
  const auto conf_written = write_file_atomic(in_state_dir(ctx, kSessionConfFile), conf.view());
  // A failed conf write removes both files and returns, so no hop file is written for it.
  if (!conf_written) return drop_session_files(ctx, conf_written.error());
  const std::string hop_path = in_state_dir(ctx, kSessionHopFile);
  // An answer without a carrier hop removes any hop file left from an earlier session, because
  // apply_from_disk would otherwise pair it with this conf after a restart.
  if (!hop) {
    ::unlink(hop_path.c_str());
    return;
  }
  const auto hop_written = write_file_atomic(hop_path, hop_json_without_tickets(*hop));
  // A failed hop write also removes the conf that was just written.
  if (!hop_written) drop_session_files(ctx, hop_written.error());
}

// The hops setting of the attempt: unset is single with the fallback switch, else automatic.
bool multi_hop_requested(const AnsweredConnect& u) { return u.hops.requested != 0; }

// What the carrier runtime starts with.
QlinkStartOptions answer_start_options(ExecContext& ctx, const ApplyRequest& request,
                                       AnsweredConnect& u, std::optional<json::Json> hop,
                                       uint64_t now) {
  QlinkStartOptions o;
  o.tcp = tcp_road_credentials(u.voucher);
  // Roads are the addresses of the non-exit hops in the answer body's "hops" member; a body that
  // is not a JSON object, or that has no such member, leaves them unset.
  if (auto doc = json::parse(u.body); doc && doc->is_object()) {
    const auto it = doc->find("hops");
    if (it != doc->end()) o.roads = non_exit_hop_addrs(*it);
  }
  // Unset roads become an empty list, so the runtime is always handed a value.
  if (!o.roads) o.roads = std::vector<SocketAddr>{};
  o.place = request.location;
  const service::Location* location =
      ctx.catalog ? service::find_location(ctx.catalog->locations, request.location) : nullptr;
  // flag_a is 1 only when the catalog knows the location, that location allows more than one hop,
  // and the attempt asked for hops; without a catalog it is 0.
  o.flag_a = location && location->max_hops > 1 && multi_hop_requested(u) ? 1 : 0;
  o.flag_b = u.closed_budget ? 1 : 0;
  // Without a memory file a null pointer is passed, and the budget line is built from that.
  const MemoryFile* memory = ctx.world.memory ? ctx.world.memory->file.get() : nullptr;
  o.line =
      arm_budget_line(load_memory_line(memory, now), now, ctx.driver_status(), u.closed_budget);
  o.hop = std::move(hop);
  o.now = now;
  o.memory = ctx.world.memory;
  o.mark = ctx.up.mark;
  // The meet secret goes out once: clearing meet_unused means a later start for the same answer
  // goes without it.
  if (u.meet_unused) {
    o.meet_secret = SecretBytes(u.meet_secret.span());
    u.meet_unused = false;
  }
  o.apply.socket_dir = ctx.socket_dir;
  return o;
}

// A fresh evidence store for the new session: its hops as the endpoints whose roads give
// evidence under the catalog's policy, and the network's country label for this ticket.
engine::EvidenceStore new_evidence_store(const ExecContext& ctx,
                                         const service::ConnectResponse& answer,
                                         const std::optional<std::string>& label_text) {
  engine::EvidenceStore store;
  uint8_t mask = 0;
  if (ctx.catalog && ctx.catalog->evidence_policy) {
    // Each road the evidence policy lists sets one bit by its place here (udp bit 0, tcp 1,
    // transit 2, carrier 3); roads {"tcp","carrier"} give mask 0b1010, which is 10. Any other word
    // sets no bit.
    static constexpr std::string_view kRoads[] = {"udp", "tcp", "transit", "carrier"};
    for (uint8_t i = 0; i < 4; ++i) {
      const auto& roads = ctx.catalog->evidence_policy->roads;
      if (std::find(roads.begin(), roads.end(), kRoads[i]) != roads.end()) mask |= 1u << i;
    }
  }
  // One policy entry per answer hop, in answer order: own marks the exit hop, on is set when any
  // road counts, and the endpoint takes at most the first 16 bytes of the decoded public key. A
  // key that does not decode leaves the endpoint untouched.
  for (const auto& hop : answer.hops) {
    engine::EvidencePolicyEntry entry;
    entry.own = hop.role == "exit" ? 1 : 0;
    entry.on = mask != 0 ? 1 : 0;
    entry.road_mask = mask;
    const auto key = base64_decode(hop.pubkey);
    if (key) std::copy_n(key->begin(), std::min<size_t>(key->size(), 16), entry.endpoint.begin());
    store.policy.push_back(entry);
  }
  // The FNV-1a hash of the session id is stored little-endian, so byte 0 holds its lowest 8 bits.
  const auto session = fnv1a64(answer.session);
  for (size_t i = 0; i < 8; ++i) store.session[i] = static_cast<uint8_t>(session >> (8 * i));
  engine::LabelRecord record;
  // The network key text is the network label's hash as 16 lowercase hex digits, padded with
  // zeros.
  record.network_key_text = fmt::format("{:016x}", fnv1a64(network_label()));
  // A label text that is absent or does not read sets no label, count or eligibility.
  if (label_text) {
    if (auto label = service::read_label(*label_text)) {
      record.label = std::move(*label);
      record.label_count = 1;
      record.eligible = true;
    }
  }
  store.record = std::move(record);
  return store;
}

// The previous session's evidence finished and queued, the new one's set up, the
// baseline moved; then whatever is queued is posted.
void hand_over_observations(ExecContext& ctx, const AnsweredConnect& u, uint64_t total,
                            uint64_t now) {
  const auto label = find_cc_label(u.voucher, network_label(), static_cast<int64_t>(now));
  {
    ObsShared& shared = obs_shared();
    std::lock_guard<std::mutex> lock(shared.mu);
    ObsState& state = shared.state;
    // With no active observation state nothing is finished, replaced or drained.
    if (!state.active) return;
    // The order matters. The old store is finished with the byte total taken before the new start,
    // then replaced, and then the baseline is set to that same total so the new session counts
    // from it.
    finish_and_queue_evidence(state, total, static_cast<int64_t>(now));
    state.evidence = new_evidence_store(ctx, u.response, label);
    state.byte_baseline = total;
  }
  // Queued observations are posted only after the lock is released; without service calls they
  // stay queued.
  if (ctx.calls) drain_session_obs(ctx.calls->transport(), ctx.now_ms);
}

// The record the route improvement works from.
std::optional<SessionHopRecord> session_hop_record(const ApplyRequest& request,
                                                   const AnsweredConnect& u) {
  const auto doc = parse_hops_json(u.body);
  // A body whose hops do not parse gives no record at all.
  if (!doc) return std::nullopt;
  SessionHopRecord r;
  r.voucher = u.voucher;
  r.location = request.location;
  const auto pubkey = doc->exit.find("pubkey");
  if (pubkey != doc->exit.end() && pubkey->is_string()) r.exit_pubkey = pubkey->get<std::string>();
  r.overlay_v4 = u.response.overlay.v4;
  r.settings = u.settings;
  r.transit_cc = u.transit_cc;
  const auto replan = doc->document.find("replan");
  // echo is true only when the document's "replan" is the boolean true; a missing or non-boolean
  // value gives false.
  r.echo = replan != doc->document.end() && replan->is_boolean() && replan->get<bool>();
  r.carrier_allowance = u.carrier_allowance;
  // automatic holds only for a requested value of exactly 1.
  r.automatic = u.hops.requested == 1;
  r.hops_effective = u.hops.effective;
  r.hops_forced = u.hops.forced;
  r.hop_count = u.hops.hop_count;
  r.multi_hop = u.hops.multi_hop;
  r.fwd = u.fwd;
  r.market_relay = u.market && u.market->use_relay;
  return r;
}

// Whether the carrier hop has a road of kind "transit".
bool hop_has_transit_road(const std::optional<json::Json>& hop) {
  // Any endpoint object whose "kind" is the string "transit" counts. A missing hop, a hop that is
  // not an object, or a missing or non-array "endpoints" gives false.
  if (!hop || !hop->is_object()) return false;
  const auto it = hop->find("endpoints");
  if (it == hop->end() || !it->is_array()) return false;
  return std::any_of(it->begin(), it->end(), [](const json::Json& e) {
    if (!e.is_object()) return false;
    const auto kind = e.find("kind");
    return kind != e.end() && kind->is_string() && kind->get<std::string>() == "transit";
  });
}

// Clears the last error and the blocked facts, then records the location and expiry. smart is set
// when no desired location is pinned in the state directory. Does nothing without a status record.
void record_status(ExecContext& ctx, const std::string& location, int64_t expires) {
  if (!ctx.status) return;
  const bool pinned = read_desired_location(std::nullopt, ctx.io.state_dir);
  std::lock_guard<std::mutex> lock(ctx.status->mu);
  StatusFacts& f = ctx.status->facts;
  f.last_error.reset();
  f.blocked.reset();
  f.blocked_reason.reset();
  f.location = location;
  f.session_expires = expires;
  f.smart = !pinned;
}

// Reapplies the saved session.conf; a missing or unreadable conf is NeConfigStale. The hop file is
// optional: when it is absent, or its text yields no hop, the session starts without a carrier
// hop.
tl::expected<AppliedSession, ReasonCode> apply_from_disk(ExecContext& ctx,
                                                         const ApplyRequest& request) {
  const uint64_t now = now_secs(ctx);
  const auto text = read_state_text(ctx.io.state_dir, kSessionConfFile);
  if (!text) return fail(ReasonCode::NeConfigStale);
  auto config = cli::parse_config(*text);
  if (!config) return fail(ReasonCode::NeConfigStale);
  auto hop_text = read_state_text(ctx.io.state_dir, kSessionHopFile);
  std::optional<json::Json> hop = hop_text ? parse_hop(*hop_text) : std::nullopt;
  QlinkStartOptions o;
  // The saved path carries the world's own budget line rather than one armed from the dial memory.
  // It sets no roads, TCP credentials or meet secret.
  o.line = ctx.world.own_line;
  o.hop = std::move(hop);
  o.now = now;
  o.memory = ctx.world.memory;
  o.mark = ctx.up.mark;
  o.apply.socket_dir = ctx.socket_dir;
  if (auto started = start_qlink(ctx.io, ctx.world.qlink, ctx.up.iface, *config, std::move(o));
      !started) {
    ZQ_LOG(Warn, kSessionWorldTarget, "the saved session did not apply",
           {"error", started.error()});
    return fail(ReasonCode::NeQuantumStart);
  }
  if (const ReasonCode code = bring_up_interface(ctx.world, ctx.up.iface, *config);
      code != ReasonCode::None) {
    drop_session_peer(ctx, false);
    return fail(code);
  }
  // The expiry and location come from State as loaded, not from the conf file.
  ctx.world.session_expires = ctx.state.session_expires;
  ctx.world.location = ctx.state.location;
  ctx.world.installed_header = read_installed_header(*text);
  ctx.world.installed = std::move(*config);
  ctx.world.hop_text = std::move(hop_text);
  AppliedSession applied;
  // The result echoes the request's carrier_hop and pq_wanted; multi_hop and the budget fields are
  // not set on this path.
  applied.carrier_hop = request.carrier_hop;
  applied.pq_wanted = request.pq_wanted;
  return applied;
}

// Every write and start happens before the world, State or status change, so a failed step leaves
// the previous facts in place, apart from the session files and, once the start succeeded, the
// observation handover.
tl::expected<AppliedSession, ReasonCode> apply_answer(ExecContext& ctx,
                                                      const ApplyRequest& request) {
  AnsweredConnect& u = *request.answer;
  const service::ConnectResponse& a = u.response;
  const uint64_t now = now_secs(ctx);
  const uint32_t choice = u.hops.effective;
  const bool rotation_allowed = !u.settings.rotation_off;

  const SecretText text = write_session_conf(
      a, u.voucher.sk_priv, ctx.up.mark, answer_mtu(ctx, now), u.market, choice, rotation_allowed);
  auto config = cli::parse_config(text.view());
  // The hop is built from the body for the effective hop choice; a forced hop setting marks it
  // with kHopRelaySource, and otherwise the mark is 0.
  std::optional<json::Json> hop =
      qlink_hop_from_connect(u.body, choice, u.hops.forced ? kHopRelaySource : 0);
  if (!config) {
    // What cannot be read back must not be reapplied after a restart either.
    drop_session_files(ctx,
                       "the written configuration does not read: " + config.error().to_string());
    return fail(ReasonCode::NeConfigStale);
  }
  write_session_files(ctx, text, hop);
  // Both hop facts are read here, before the hop is moved into the start options.
  const bool carrier_hop = hop.has_value();
  const bool transit_road = hop_has_transit_road(hop);

  // The byte total is taken before the new session starts, and it becomes both the old evidence's
  // final count and the new baseline.
  const uint64_t total = session_bytes_total(ctx.socket_dir, ctx.up.iface);
  QlinkStartOptions options = answer_start_options(ctx, request, u, std::move(hop), now);
  if (auto started =
          start_qlink(ctx.io, ctx.world.qlink, ctx.up.iface, *config, std::move(options));
      !started) {
    ZQ_LOG(Warn, kSessionWorldTarget, "the connect answer did not apply",
           {"error", started.error()});
    return fail(ReasonCode::NeQuantumStart);
  }
  // Observations move to the new session as soon as the carrier runtime runs, even when the
  // interface step below then fails.
  hand_over_observations(ctx, u, total, now);
  if (const ReasonCode code = bring_up_interface(ctx.world, ctx.up.iface, *config);
      code != ReasonCode::None) {
    drop_session_peer(ctx, false);
    return fail(code);
  }

  SessionWorld& w = ctx.world;
  w.hop_record = session_hop_record(request, u);
  std::optional<service::HopPlan> plan;
  // A plan that cannot be made leaves plan unset; the rotation record is passed only when the
  // answer has market data.
  if (auto planned = service::plan_hop_endpoints(
          a.hops, choice,
          u.market ? std::optional(service::RotationRecord::of(*u.market)) : std::nullopt,
          rotation_allowed))
    plan = std::move(*planned);
  w.installed_header = read_installed_header(text.view());
  const service::Hop* exit = service::exit_hop(a.hops);
  const service::Location* location =
      ctx.catalog ? service::find_location(ctx.catalog->locations, request.location) : nullptr;
  std::optional<std::string> route;
  // A route line appears only when there is an exit hop and the carrier hop has a transit road or
  // the plan goes via the entry. The name shown is the catalog's city, or the location id when the
  // catalog lacks the location.
  if (exit && (transit_road || (plan && plan->via_entry)))
    route = session_route_line(*exit, true, location ? location->city : request.location);
  w.plan = std::move(plan);
  w.session_expires = a.expires_at;
  w.pq_display.reset();
  w.pq_held = false;
  w.push_code = ReasonCode::None;
  // The push channel is reopened for this answer's session after the push code has been reset.
  session_push_channel(ctx, &a);
  w.location = request.location;
  w.route_line = std::move(route);
  w.dns = a.dns;
  w.liveness_probe = liveness_pair(a);
  w.installed = std::move(*config);
  // hop_text is reread from disk, so it holds the text as written, without tickets. It stays empty
  // when there is no carrier hop or when the write failed and removed the file.
  w.hop_text.reset();
  if (carrier_hop) w.hop_text = read_state_text(ctx.io.state_dir, kSessionHopFile);

  ctx.state.location = request.location;
  ctx.state.session_expires = a.expires_at;
  // The world's wallet is copied into State before State is persisted.
  ctx.state.vouchers = w.wallet;
  persist_state(ctx.state, ctx.io.state_dir);
  record_status(ctx, request.location, a.expires_at);
  ZQ_LOG(Info, kSessionWorldTarget, "connected", {"bind", a.bind}, {"install", a.install});

  AppliedSession applied;
  applied.carrier_hop = carrier_hop;
  // pq_wanted is set only when the conf gives the post-quantum option explicitly as Require.
  applied.pq_wanted = w.installed->post_quantum.given() &&
                      w.installed->post_quantum.value == tunnel::PqMode::Require;
  applied.multi_hop = u.hops.multi_hop;
  applied.mtu_ladder = u.market && u.market->mtu_ladder;
  // A missing byte budget is reported as 0.
  applied.byte_budget = a.budget_bytes.value_or(0);
  applied.budget_tag = u.voucher.tag;
  return applied;
}

}  // namespace

void session_push_channel(ExecContext& ctx, const service::ConnectResponse* answer) {
  PushChannel* channel = ctx.world.push_channel.get();
  if (channel == nullptr) return;
  // The socket is always closed first, so both a teardown and a new session drop the old target
  // before any reopen.
  close_session_socket(channel->socket, channel->submitter);
  if (answer == nullptr) return;
  set_session_socket_target(channel->socket, *answer);
  open_session_socket(ctx.io, channel->socket, channel->submitter);
}

std::optional<std::string> session_route_line(const service::Hop& exit, bool transit,
                                              const std::string& location_name) {
  if (!transit) return std::nullopt;
  std::string line = "route: ";
  // For example, an exit via Frankfurt, location Paris and reason "reach" give "route: Frankfurt →
  // Paris\n  reason: reach".
  if (exit.via) line += exit.via->city + " → ";
  line += location_name;
  if (exit.route_reason && *exit.route_reason == "reach") line += "\n  reason: reach";
  return line;
}

std::optional<ProbePair> liveness_pair(const service::ConnectResponse& answer) {
  const std::string_view v4 = answer.overlay.v4;
  const auto src = IpAddress::parse(v4.substr(0, v4.find('/')));
  if (!src || src->v6) return std::nullopt;
  // The first DNS entry that parses as IPv4 becomes the target; IPv6 and unparsable entries are
  // skipped.
  for (const auto& server : answer.dns) {
    const auto dst = IpAddress::parse(server);
    if (dst && !dst->v6) return ProbePair{src->to_string(), dst->to_string()};
  }
  return std::nullopt;
}

tl::expected<AppliedSession, ReasonCode> apply_session(ExecContext& ctx,
                                                       const ApplyRequest& request) {
  if (request.source == ApplyRequest::Source::Answer) {
    // An answer request that carries no answer is treated as a stale configuration.
    if (!request.answer) return fail(ReasonCode::NeConfigStale);
    return apply_answer(ctx, request);
  }
  return apply_from_disk(ctx, request);
}

}  // namespace zq::agent
