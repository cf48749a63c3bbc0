/*
 * Runs one step of the session world for the engine. world_tick reads the settings, tier, pushes
 * and desired choice, then tell_world turns what changed into engine events. tick_installed
 * gathers the installed tunnel's facts from a UAPI dump, sysfs counters and the runtime's road
 * events into one TickEvent, and the remaining steps serve wakes, plan spare tickets and run the
 * outputs. WorldTickState keeps the last value told for each event, so events go only when
 * something changes. Within tunnel_facts the diagnosis runs before the edge watch and the byte
 * budget, because both read what it set.
 */
#include "agent/world_tick.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "agent/issue.h"
#include "agent/session_record.h"
#include "agent/state_files.h"
#include "agent/util.h"
#include "base/file_read.h"
#include "base/log.h"
#include "base/saturating.h"
#include "cli/iface_setup.h"
#include "cli/netdiag.h"
#include "cli/netdiag_input.h"
#include "service/api_answers.h"
#include "service/catalog_lookup.h"
#include "uapi/client.h"

namespace zq::agent {

using service::ReasonCode;

namespace {

// A handshake at most 180 s old counts as recent for the edge sample; an older handshake, or none,
// makes the sample down.
constexpr int64_t kRecentHandshakeMs = 180'000;
// Spare issuance gets a deadline 20 s after now.
constexpr int64_t kSpareDeadlineMs = 20'000;
// The push code fed to the engine when the budget runs out on the plain path.
constexpr uint8_t kQuotaExceeded = 42;

std::optional<std::string> read_optional_text(const std::string& path) {
  return read_whole_file(path);
}

// Trims only spaces, tabs, CR and LF.
std::string_view trim(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// The whole string must parse: "12x", "", " 12" and, for unsigned types, "-1" all give none. That
// is why callers trim first.
template <typename T>
std::optional<T> parse_number(std::string_view s) {
  T v{};
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The settings, with the re-applies their changes call for.
void step_settings(ExecContext& ctx, WorldTickState& st, const WorldTickEnv& env, int64_t now) {
  RouterSettings now_settings =
      read_settings(ctx.io.state_dir, ctx.up.manual, ctx.up.no_auto_switch);
  SessionWorld& w = ctx.world;
  // The header is loaded once and only while the session is unexpired; if session.conf cannot be
  // read, the next step tries again.
  if (!w.installed_header && now < w.session_expires) {
    if (auto text = read_optional_text(ctx.io.state_dir + "/session.conf")) {
      w.installed_header = read_installed_header(*text);
    }
  }
  // The first step only records the settings. The re-applies below need a previous value, so the
  // first step never triggers them.
  const std::optional<RouterSettings> prev = std::exchange(st.settings, now_settings);
  if (!prev) return;
  if (prev->manual != now_settings.manual || prev->routing_auto != now_settings.routing_auto) {
    // Route hints are re-applied when manual or routing_auto changes; the callback ignores its
    // result.
    route_hints_off(ctx.io.state_dir, now_settings.manual, now_settings.routing_auto, [](bool) {});
  }
  // Port rotation is re-applied only when rotation_off changed, a header is known and the session
  // is unexpired.
  if (w.installed_header && prev->rotation_off != now_settings.rotation_off &&
      now < w.session_expires) {
    reapply_port_rotation(ctx.io.state_dir, env.socket_dir, env.iface, *w.installed_header,
                          !now_settings.rotation_off);
  }
}

// --location, else the desired-location file; "smart" is the automatic choice.
session::Choice desired_choice(const ExecContext& ctx, const WorldTickEnv& env) {
  std::string pick;
  if (env.location) {
    pick = *env.location;
  } else if (auto text = read_optional_text(ctx.io.state_dir + "/desired-location")) {
    pick = std::string(trim(*text));
  }
  session::Choice out;
  // An empty pick or "smart" leaves chosen unset, which means the automatic choice. A --location
  // that is present, even an empty one, wins, and the file is then not read.
  if (!pick.empty() && pick != "smart") out.chosen = std::move(pick);
  return out;
}

// The settings as the session engine reads them.
session::Settings settings_facts(const RouterSettings& s, bool fail_closed) {
  session::Settings out;
  out.hops = s.hops ? std::string(hops_mode_word(*s.hops))
                    : std::string(s.manual ? "single" : "automatic");
  out.kill_switch = fail_closed;
  out.auto_switch_off = s.auto_switch_off || s.manual;
  return out;
}

// Vouchers past their use are dropped from the wallet and the stored ring.
void wallet_upkeep(ExecContext& ctx, int64_t now) {
  std::vector<std::string> dropped;
  auto& wallet = ctx.world.wallet;
  std::erase_if(wallet,
                [&](const service::Voucher& v) { return !voucher_live_at(now, dropped, v); });
  if (!dropped.empty()) persist_voucher_ring(ctx);
}

// The engine's first start: a smart session that was running resumes; vouchers that do not
// survive a restart go first.
void first_start(SessionExecutor& ex, ExecContext& ctx, const session::SetChoiceEvent& choice) {
  std::vector<std::string> dropped;
  std::erase_if(ctx.world.wallet,
                [&](const service::Voucher& v) { return !voucher_keeps_over_restart(dropped, v); });
  if (!dropped.empty()) persist_voucher_ring(ctx);
  StartRecord saved = load_session_record(ctx);
  session::StartEvent start;
  // Resume needs a saved record with a chain marked smart; anything else starts with the System
  // intent.
  const bool resume = saved.record && saved.record->chain && saved.record->chain->smart;
  start.intent = resume ? session::StartIntent::Resume : session::StartIntent::System;
  start.choice = choice.choice;
  start.settings = choice.settings;
  // Moved in last, after the record's flags have been read, because saved is left moved-from.
  std::move(saved).move_into(start);
  exec_turn(ex, ctx, std::move(start));
}

bool outstanding_ask(const SessionExecutor& ex) { return !ex.asks.empty(); }

// The road kinds as the engine's route class numbers.
uint8_t road_class(std::string_view kind) {
  if (kind == "udp") return 0;
  if (kind == "transit") return 1;
  if (kind == "tcp") return 2;
  if (kind == "cdn") return 3;
  if (kind == "meet") return 4;
  return 255;
}

// "qlink_road=<kind>:current" of the session peer.
std::optional<std::string> current_road(const uapi::UapiPeer& peer) {
  for (const auto& [key, value] : peer.qlink) {
    if (key != "qlink_road") continue;
    const size_t colon = value.rfind(':');
    if (colon != std::string::npos && value.substr(colon + 1) == "current") {
      return value.substr(0, colon);
    }
  }
  return std::nullopt;
}

// The device reports when the last handshake was (Unix time, as `wg` does); the tick wants how
// long ago. A time ahead of the clock counts as just now.
std::optional<uint64_t> handshake_age_ms(const uapi::UapiPeer& peer, int64_t now_ms) {
  if (!peer.last_handshake || (peer.last_handshake->sec == 0 && peer.last_handshake->nsec == 0)) {
    return std::nullopt;
  }
  const uint64_t s = peer.last_handshake->sec;
  if (s > UINT64_MAX / 1000) return 0;
  const uint64_t ms = s * 1000;
  const uint64_t extra = peer.last_handshake->nsec / 1'000'000;
  const uint64_t at = sat_add(ms, extra);
  const uint64_t now = now_ms > 0 ? static_cast<uint64_t>(now_ms) : 0;
  return now > at ? now - at : 0;
}

// The diagnosis of one step: the hysteresis, the log line and the probe gates.
void step_diagnosis(SessionExecutor& ex, WorldTickState& st, const WorldTickEnv& env,
                    const uapi::UapiPeer& peer, bool underlay, int64_t now, int64_t now_ms,
                    std::optional<uint64_t> mtu, TunnelFacts& f) {
  const cli::NetdiagReport report =
      cli::diagnose(cli::netdiag_input_from_peer(peer, underlay, now));
  // Verdict states 2 and above count as trouble.
  const bool trouble = static_cast<uint8_t>(report.state) >= 2;
  st.reasons.clear();
  size_t pos = 0;
  while (auto row = cli::reason_index(report.because, pos)) st.reasons.push_back(*row);
  const ReasonCode reason = service::diagnosis_reason(
      static_cast<uint8_t>(report.state), report.layer == cli::NetdiagLayer::Unknown,
      report.confidence == cli::NetdiagConfidence::Confirmed);
  // The gate is closed unless the engine's facts exist and want post-quantum.
  const bool gate_closed = !(ex.facts && ex.facts->pq_wanted);
  const DiagnosisStep d = diagnosis_step(st.trouble, trouble, reason, f.pq_code, gate_closed);
  f.raw_reason = d.raw;
  f.held_reason = d.held;
  log_verdict_change(st.logged_verdict, d.raw);
  // The liveness gate is consulted only when a probe is warranted, so its last time moves only
  // then.
  if (report.liveness_probe_warranted) {
    f.liveness_probe = liveness_probe_allowed(st.liveness, now_ms, env.liveness_gap_ms);
  }
  // An MTU blackhole verdict also warrants a probe unless its confidence is only Local.
  const bool mtu_warranted =
      report.mtu_probe_warranted || (report.state == cli::NetdiagVerdict::MtuBlackhole &&
                                     report.confidence != cli::NetdiagConfidence::Local);
  if (ex.facts && ex.facts->mtu_ladder && mtu_warranted) {
    // The size is the device MTU, or 1420 when unknown, capped at 65,536. mtu_probe_allowed only
    // allows sizes below 65,536, so the narrowing cast fits.
    const uint32_t size = static_cast<uint32_t>(std::min<uint64_t>(mtu.value_or(1420), 65'536));
    if (mtu_probe_allowed(st.mtu, now_ms, size)) f.mtu_probe_size = static_cast<uint16_t>(size);
  }
}

// Drains the runtime's road events into the look, which starts afresh with every runtime.
void read_road_events(WorldTickState& st, const carrier::QlinkRuntime& runtime) {
  const std::shared_ptr<carrier::RoadEventQueue> queue = runtime.road_events();
  // When neither pointer owns before the other, both share an owner, which means the same runtime.
  // A new runtime, or an expired weak_ptr, resets the look.
  if (st.road_queue.owner_before(queue) || queue.owner_before(st.road_queue)) {
    st.road_queue = queue;
    st.roads = RoadLook{};
  }
  const std::vector<uint16_t> codes = queue->drain();
  fold_road_codes(st.roads, codes);
}

void step_budget(SessionExecutor& ex, ExecContext& ctx, WorldTickState& st,
                 const uapi::UapiDevice& dev, TunnelFacts& f) {
  // Nothing happens without engine facts or with a zero byte budget.
  if (!ex.facts || ex.facts->byte_budget == 0) return;
  // A new watch starts when the install number changes or the watch has no budget. budget_pushed
  // is reset with it, so each watch can push its exhaustion once.
  if (st.budget_install != ex.facts->install || st.budget.budget == 0) {
    st.budget =
        budget_for_session(st.budget, st.budget_tag, ex.facts->byte_budget, ex.facts->budget_tag);
    st.budget_install = ex.facts->install;
    st.budget_tag = ex.facts->budget_tag;
    st.budget_pushed = false;
  }
  std::vector<PeerBytes> peers;
  // Every peer in the dump is counted, mesh peers included; a missing counter counts as 0.
  for (const auto& p : dev.peers) {
    peers.push_back(PeerBytes{p.rx_data_wire_bytes.value_or(0), p.tx_bytes.value_or(0),
                              p.tx_keepalives.value_or(0), p.tx_ledgers.value_or(0),
                              p.tx_probes.value_or(0)});
  }
  const BudgetStep b = budget_step(st.budget, device_bytes(peers));
  if (b.low) {
    note_budget_low(ctx.status, *b.low);
    // A threshold of 10 maps to Tenth and any other (25) to Quarter.
    f.budget_pressure = *b.low == 10 ? session::Pressure::Tenth : session::Pressure::Quarter;
  }
  f.budget_exhausted = b.exhausted;
}

}  // namespace

// The UAPI set runs first, and session.conf is rewritten even when that set failed. Without a
// readable session.conf nothing is rewritten.
void reapply_port_rotation(const std::string& state_dir, const std::string& socket_dir,
                           const std::string& iface, const InstalledHeader& header, bool allowed) {
  const service::RotationSetting s =
      hop_flags(header.rotation, allowed, header.wide_dial, header.transit_veto);
  // The empty line after the set lines ends the UAPI request.
  const std::string request = "set=1\n" + rotation_set_text(s, allowed) + "\n";
  auto reply = uapi::uapi_transact(socket_dir, iface, request);
  std::optional<std::string> error;
  if (!reply) {
    error = reply.error().to_string();
  } else if (auto ok = uapi::parse_errno(*reply); !ok) {
    error = ok.error().to_string();
  }
  if (error) {
    ZQ_LOG(Warn, kSessionWorldTarget, fmt::format(fmt::runtime(kRotationApplyWarning), *error));
  }
  const std::string path = state_dir + "/session.conf";
  const std::optional<std::string> conf = read_optional_text(path);
  if (!conf) return;
  if (auto wrote = write_file_atomic(path, rewrite_rotation_lines(*conf, s)); !wrote) {
    ZQ_LOG(Warn, kSessionWorldTarget, std::string(kRotationWriteWarning), {"error", wrote.error()});
  }
}

void doc_placement(session::CatalogEvent& doc, const service::Catalog& catalog,
                   std::optional<std::string> cc) {
  // An empty country code counts as none, and the market lookup then uses "". Without a market the
  // ladder is off.
  if (cc && cc->empty()) cc.reset();
  const service::Market* m = service::market_for(catalog.markets, cc.value_or(""));
  doc.mtu_ladder = m && m->mtu_ladder;
  doc.placement_cc = std::move(cc);
}

TunnelFacts tunnel_facts(SessionExecutor& ex, ExecContext& ctx, WorldTickState& st,
                         const WorldTickEnv& env, int64_t now) {
  TunnelFacts f;
  const int64_t now_ms = now * 1000;
  SessionWorld& w = ctx.world;
  const auto dev = uapi::uapi_get(env.socket_dir, env.iface);
  const uapi::UapiPeer* peer = nullptr;
  if (dev) {
    for (const auto& p : dev->peers) {
      if (!p.mesh) {
        peer = &p;
        break;
      }
    }
  }
  // A counter that cannot be read or parsed keeps the last one, so the comparison below then sees
  // no rise.
  const std::optional<uint64_t> before = st.tx_packets;
  if (auto text = read_optional_text(
          fmt::format("{}/class/net/{}/statistics/tx_packets", env.sys_root, env.iface))) {
    if (auto n = parse_number<uint64_t>(trim(*text))) st.tx_packets = *n;
  }
  // Without a dump, traffic counts as sent only when the counter rose since the last step, which
  // needs two readings. With a peer, it counts when the peer sent within the last second. With a
  // dump but no peer it stays false.
  if (!dev) {
    f.traffic_sent = before && st.tx_packets && *st.tx_packets > *before;
  } else if (peer) {
    f.traffic_sent = peer->tx_idle_ms && *peer->tx_idle_ms < 1000;
  }
  // Carrier facts exist only while a runtime runs, which is what decides the carrier path in
  // tick_look.
  if (w.qlink.running()) {
    read_road_events(st, *w.qlink.runtime);
    f.carrier = TunnelFacts::Carrier{};
    f.carrier->carrying = st.roads.carrying;
    f.carrier->exhausted = st.roads.exhausted;
    f.carrier->idle = st.roads.idle;
  }
  // Without a session peer there is no road, pq code, diagnosis, edge sample or budget step this
  // tick.
  if (!peer) return f;
  if (auto kind = current_road(*peer)) {
    f.road = session::RouteSample{peer->estimated_rtt_ms.value_or(0), road_class(*kind)};
  }
  f.pq_code = pq_state_code(peer->pq_state ? std::optional<std::string_view>(*peer->pq_state)
                                           : std::nullopt);
  if (peer->mtu_ladder && peer->mtu_ladder->starts_with("limited:")) {
    // "limited:1280" gives 1280; a tail that is not a number gives none.
    f.ladder_limit = parse_number<uint16_t>(std::string_view(*peer->mtu_ladder).substr(8));
  }
  f.handshake_age_ms = handshake_age_ms(*peer, now_ms);
  // Here a missing underlay probe counts as up, while world_tick falls back to checking for a
  // default route.
  const bool underlay = env.underlay_up ? env.underlay_up() : true;
  // dev is non-empty here, because a peer was found in it.
  step_diagnosis(ex, st, env, *peer, underlay, now, now_ms, dev->mtu, f);
  if (f.carrier) {
    const bool recent = f.handshake_age_ms && *f.handshake_age_ms <= kRecentHandshakeMs;
    strategy::EdgeSample sample;
    sample.now_ms = static_cast<uint64_t>(now_ms);
    sample.kind = recent ? strategy::kEdgeClear : strategy::kEdgeDown;
    sample.counting = f.traffic_sent;
    sample.hold_a = !underlay;
    sample.at_handshake = !f.handshake_age_ms;
    // recovered: the watch had fired before this step and is no longer fired after it.
    const bool had = st.edge.fired;
    const strategy::EdgeResult r = strategy::edge_watch_step(st.edge, false, true, false, sample);
    // dead_at_handshake is set only when an edge was observed: true for an Early edge, false for
    // any other.
    if (r.observed && r.edge != strategy::Edge::None) {
      f.carrier->dead_at_handshake = r.edge == strategy::Edge::Early;
    }
    f.carrier->recovered = had && !r.fired;
  }
  step_budget(ex, ctx, st, *dev, f);
  return f;
}

namespace {

// What the session engine hears about the world this tick: a changed catalog, account, underlay
// or choice, a push code and a recheck. The first tick starts the engine instead of changing the
// choice; a changed choice waits while an ask is out.
void tell_world(SessionExecutor& ex, ExecContext& ctx, WorldTickState& st, const WorldTickEnv& env,
                const session::MeEvent& me, const session::SetChoiceEvent& choice, bool underlay,
                const PushTake& push) {
  SessionWorld& w = ctx.world;
  // The recheck flag is consumed every step; if an ask is out, it is cleared without being sent.
  const bool recheck = std::exchange(w.recheck, false);
  // The catalog is told once per generation and only with non-empty text. w.catalog is known to
  // exist because world_tick checked it.
  if (st.told_doc != st.doc_generation && !st.doc_text.empty()) {
    st.told_doc = st.doc_generation;
    session::CatalogEvent doc;
    doc.ok = true;
    doc.doc = st.doc_text;
    doc_placement(doc, *w.catalog, env.current_cc ? env.current_cc() : std::nullopt);
    exec_turn(ex, ctx, std::move(doc));
  }
  // The told values start as none, so the first step always tells the account and the underlay.
  if (st.told_me != me) {
    st.told_me = me;
    exec_turn(ex, ctx, me);
  }
  if (st.told_underlay != underlay) {
    st.told_underlay = underlay;
    exec_turn(ex, ctx, session::UnderlayEvent{underlay});
  }
  // The first step starts the engine instead of sending the choice. told_choice is recorded so
  // that the next step does not send the same choice again.
  if (!st.started) {
    st.started = true;
    st.told_choice = choice;
    first_start(ex, ctx, choice);
  } else if (!outstanding_ask(ex) && st.told_choice != choice) {
    st.told_choice = choice;
    exec_turn(ex, ctx, choice);
  }
  if (push.code) exec_turn(ex, ctx, session::PushEvent{false, *push.code});
  if (recheck && !outstanding_ask(ex)) exec_turn(ex, ctx, session::RecheckEvent{});
}

// The installed tunnel's facts as the engine's tick; a spent budget on a plain tunnel is pushed
// to the engine once.
void tick_installed(SessionExecutor& ex, ExecContext& ctx, WorldTickState& st,
                    const WorldTickEnv& env, int64_t now, bool cp_failed) {
  // Without an installed session no facts are read, so the transmit counter, road look and budget
  // watch do not move.
  if (!ex.installed) return;
  TunnelFacts facts = tunnel_facts(ex, ctx, st, env, now);
  const bool exhausted = facts.budget_exhausted;
  exec_turn(ex, ctx, session::TickEvent{tick_look(facts), cp_failed});
  // Only without a carrier runtime, and once per budget watch; a runtime receives the exhaustion
  // through its carrier facts.
  if (exhausted && !facts.carrier && !st.budget_pushed) {
    st.budget_pushed = true;
    exec_turn(ex, ctx, session::PushEvent{false, ReasonCode(kQuotaExceeded)});
  }
}

// Spare tickets at a planned random time, so that a wallet running low fills before it is needed.
void spare_issue(ExecContext& ctx, const WorldTickEnv& env, int64_t now) {
  SessionWorld& w = ctx.world;
  // The plan is chosen once and kept until an issue succeeds.
  if (!w.issue.spare_plan) {
    w.issue.spare_plan = spare_plan_time(spare_plan_base(w.wallet, now), ctx.io.random());
  }
  if (!spare_issue_due(*w.issue.spare_plan, now, w.wallet, w.last_connect_at)) return;
  issuance_clock(w, now);
  // Either not-before time still in the future holds the issue back.
  if (w.issue.needed_not_before > now || w.issue.spare_not_before > now) return;
  ctx.now_ms = now * 1000;
  const TicketIssue got = env.issue_spare
                              ? env.issue_spare(ctx, ctx.now_ms + kSpareDeadlineMs)
                              : issue_tickets(ctx, ctx.now_ms + kSpareDeadlineMs, false);
  // A failed issue keeps the plan, so a later step tries again while the issue is still due.
  if (got.issued) w.issue.spare_plan.reset();
}

// Each hook is optional and runs in this order after the engine's turns.
void after_turns(SessionExecutor& ex, ExecContext& ctx, const WorldTickEnv& env) {
  if (env.improve_route) env.improve_route(ex, ctx);
  if (env.write_capture) env.write_capture(ex);
  if (env.note_qlink_status) env.note_qlink_status(ex);
  if (env.outputs) env.outputs(ex, ctx);
}

}  // namespace

bool world_tick(SessionExecutor* ex, ExecContext& ctx, WorldTickState& st, const WorldTickEnv& env,
                bool cp_failed) {
  SessionWorld& w = ctx.world;
  // Without a catalog or an executor the step does nothing and returns false.
  if (!w.catalog || !ex) return false;
  const int64_t now = ctx.io.wall_secs();
  issuance_clock(w, now);
  step_settings(ctx, st, env, now);
  // step_settings has just stored the settings, so this dereference always has a value.
  const RouterSettings& settings = *st.settings;

  const service::Tier tier = fresh_within_week(ctx.state, now);
  const bool allowance = service::quota_allows(tier != service::Tier::Free, st.quota_word);
  const PushTake push = take_push(st.push, now);
  // Setting last_me to 0 makes the next turn ask /v1/me.
  if (push.hasten_me && env.last_me) *env.last_me = 0;
  const session::SetChoiceEvent choice{desired_choice(ctx, env),
                                       settings_facts(settings, env.fail_closed)};
  const bool underlay =
      env.underlay_up ? env.underlay_up() : cli::underlay_has_default_route(env.iface);

  // Runs before tell_world, so first_start sees the pruned wallet.
  wallet_upkeep(ctx, now);
  tell_world(*ex, ctx, st, env, session::MeEvent{tier, allowance}, choice, underlay, push);
  tick_installed(*ex, ctx, st, env, now, cp_failed);
  // Last, so that a wake that one of the inputs above already served is not stepped again.
  wake_when_due(*ex, ctx);
  // Runs after the engine's turns, so its check of a connect body built within the last 60 s sees
  // any connect made this step.
  spare_issue(ctx, env, now);
  after_turns(*ex, ctx, env);
  return true;
}

}  // namespace zq::agent
