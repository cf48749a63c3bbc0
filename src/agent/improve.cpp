#include "agent/improve.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "agent/agent_io.h"
#include "agent/connect.h"
#include "agent/qlink.h"
#include "agent/qlink_hooks.h"
#include "agent/qlink_hop.h"
#include "agent/session_files.h"
#include "agent/sessobs.h"
#include "agent/startup.h"
#include "agent/state_files.h"
#include "agent/util.h"
#include "base/json.h"
#include "base/log.h"
#include "base/random.h"
#include "device/roads/road_set.h"
#include "service/api_answers.h"
#include "service/device_key.h"
#include "strategy/decider.h"

namespace zq::agent {

namespace {

constexpr std::string_view kReplanCap = "replan_v1";

void log_switch(std::string_view result) {
  ZQ_LOG(Info, kImproveTarget,
         fmt::format("route.switch level=chain trigger=t1 result={}", result));
}

void log_refused(std::string_view why) { log_switch(fmt::format("refused why={}", why)); }

// The world's carrier runtime as qlink_snapshot reads it.
class RuntimeSnapshot final : public QlinkSnapshotSource {
 public:
  explicit RuntimeSnapshot(const carrier::QlinkRuntime &runtime) : runtime_(runtime) {}
  std::optional<device::roads::RoadStatus> road_snapshot() override {
    return runtime_.road_status();
  }

 private:
  const carrier::QlinkRuntime &runtime_;
};

std::optional<device::roads::RoadStatus> world_snapshot(SessionWorld &w) {
  if (!w.qlink.running()) return std::nullopt;
  RuntimeSnapshot source(*w.qlink.runtime);
  return qlink_snapshot(&source);
}

std::optional<uint64_t> world_update_hops(SessionWorld &w, const json::Json &hop) {
  if (!w.qlink.running()) return std::nullopt;
  auto kept = carrier::update_hops(*w.qlink.runtime, hop);
  return kept ? *kept : 0;
}

bool wants_replan(const json::Json &answer) {
  const auto actions = answer.find("actions");
  if (actions == answer.end() || !actions->is_array()) return false;
  return std::any_of(actions->begin(), actions->end(), [](const json::Json &a) {
    if (!a.is_object()) return false;
    const auto k = a.find("k");
    return k != a.end() && k->is_string() && k->get<std::string>() == "replan";
  });
}

// The body with the exit's key and the extra capabilities; members stay in byte order and the
// text compact, as build_connect_request writes it, since the service reads no other form.
std::string echo_body(const std::string &body, const std::string &exit_pubkey,
                      const json::Json &answer) {
  auto doc = json::parse(body);
  if (!doc || !doc->is_object()) return body;
  (*doc)["exit_pubkey"] = exit_pubkey;
  json::Json &caps = (*doc)["caps"];
  if (!caps.is_array()) caps = json::Json::array();
  const auto add = [&caps](const std::string &cap) {
    if (std::find(caps.begin(), caps.end(), json::Json(cap)) == caps.end()) caps.push_back(cap);
  };
  if (const auto extra = answer.find("caps_add"); extra != answer.end() && extra->is_array()) {
    for (const json::Json &c : *extra)
      if (c.is_string()) add(c.get<std::string>());
  }
  add(std::string(kReplanCap));
  return json::dump_sorted_line(*doc);
}

std::optional<std::string> text_at(const json::Json &obj, const char *key) {
  if (!obj.is_object()) return std::nullopt;
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Why an answer is no echo of the running session; none when it is one.
std::optional<std::string_view> echo_refusal(const HopsDocument &doc,
                                             const SessionHopRecord &record) {
  const auto replan = doc.document.find("replan");
  if (replan == doc.document.end() || !replan->is_boolean() || !replan->get<bool>())
    return "no_echo";
  std::optional<std::string> v4;
  if (const auto overlay = doc.document.find("overlay"); overlay != doc.document.end())
    v4 = text_at(*overlay, "v4");
  if (text_at(doc.exit, "pubkey") != record.exit_pubkey || v4 != record.overlay_v4)
    return "other_exit";
  return std::nullopt;
}

// The echo connect and the hop swap; the why word of a refusal.
std::optional<std::string_view> replan_route(ExecContext &ctx, const ImproveEnv &env,
                                             const SessionHopRecord &record,
                                             const RouterSettings &settings,
                                             const json::Json &answer, int64_t now) {
  SessionWorld &w = ctx.world;
  auto meet = service::random_secret32();
  if (!meet) return "internal";
  const bool paid = fresh_within_week(ctx.state, now) != service::Tier::Free;
  const bool allowance = service::quota_allows(paid, w.tick.quota_word);
  HopsChoice hops;
  hops.effective = record.hops_effective;
  hops.forced = record.hops_forced;
  hops.hop_count = record.hop_count;
  hops.multi_hop = record.multi_hop;
  service::ConnectRequest request =
      replan(ReplanFacts{record.voucher, record.location, hops, record.transit_cc, allowance,
                         record.fwd, settings.manual, settings.auto_switch_off, *meet, now});
  const std::string body = echo_body(request.body, record.exit_pubkey, answer);

  if (!ctx.calls) return "transport";
  auto reply =
      post_connect(ctx.io, ctx.calls->transport(), request.authorization, body, ctx.now_ms);
  if (!reply) {
    ZQ_LOG(Debug, kImproveTarget, "the replan request failed", {"error", reply.error()});
    return "transport";
  }
  if (reply->status != 200) return "status";
  const std::optional<HopsDocument> doc = parse_hops_json(reply->body);
  if (!doc) return "no_roads";
  if (auto why = echo_refusal(*doc, record)) return why;
  std::optional<json::Json> hop = qlink_hop_from_connect(reply->body, record.hops_effective,
                                                         record.hops_forced ? kHopRelaySource : 0);
  if (!hop) return "no_roads";
  const std::optional<uint64_t> kept =
      env.update_hops ? env.update_hops(*hop) : world_update_hops(w, *hop);
  if (!kept) return "no_session";
  if (*kept == 0) return "no_roads";

  // Written only now that the runtime runs on it, so that a restart reapplies what carries.
  const std::string text = hop_json_without_tickets(*hop);
  if (auto written = write_file_atomic(ctx.io.state_dir + "/" + std::string(kSessionHopFile), text);
      !written) {
    ZQ_LOG(Warn, kImproveTarget, "could not write the session hop", {"error", written.error()});
  } else {
    w.hop_text = text;
  }
  log_switch(fmt::format("done roads={}", *kept));
  return std::nullopt;
}

}  // namespace

service::ConnectRequest replan(const ReplanFacts &f) {
  const bool observations = obs_active();
  const bool transit_pair = f.transit_cc.has_value() && f.hops.multi_hop;
  std::vector<std::string> caps =
      client_caps(f.carrier_allowance, f.fwd, transit_pair, transit_pair, observations);
  if (!f.manual && !f.no_auto_switch) caps.emplace_back("replan_v1");
  service::ConnectRequest request = service::build_connect_request(
      f.voucher, f.location, f.hops.hop_count, f.transit_cc, caps, f.meet_secret);

  std::optional<json::Json> label;
  if (observations) {
    if (auto text = find_cc_label(f.voucher, network_label(), f.now)) {
      auto parsed = json::parse(*text);
      if (parsed) label = std::move(*parsed);
    }
  }
  if (!f.manual && !label) return request;
  // The service refuses any other form: the added members go in through the
  // sorted writer, as build_connect_request wrote the rest.
  auto body = json::parse(request.body);
  if (!body || !body->is_object()) return request;
  if (f.manual) (*body)["route"] = "manual";
  if (label) (*body)["cc_label"] = std::move(*label);
  request.body = json::dump_sorted_line(*body);
  return request;
}

}  // namespace zq::agent

namespace zq::agent {

uint32_t improve_seed(const AgentIo &io) {
  static const uint32_t seed = static_cast<uint32_t>(io.random() >> 32);
  return seed;
}

bool roads_quiet(const device::roads::RoadStatus &status) {
  if (status.repairing || status.exhausted || status.exhausted_shown) return false;
  return std::none_of(status.rows.begin(), status.rows.end(), [](const auto &row) {
    return row.state == "opening" || row.state == "candidate";
  });
}

std::string improve_request(const SessionHopRecord &record, const RouterSettings &settings,
                            const device::roads::RoadStatus &roads, const json::Json &state,
                            const std::string &memory, bool mark, int64_t now, uint32_t seed) {
  json::Json guard = json::Json::object();
  guard["setting_on"] = !settings.manual && !settings.auto_switch_off;
  guard["quiet"] = roads_quiet(roads);
  guard["echo"] = record.echo;
  json::Json road = json::Json::object();
  road["carrying"] =
      roads.current_kind
          ? json::Json(std::string(device::roads::road_kind_name(*roads.current_kind)))
          : json::Json(nullptr);
  road["fwd_sent"] = record.fwd;
  road["market_relay"] = record.market_relay;
  road["hops"] = record.hop_count;
  road["forced_always"] = true;
  road["user_automatic"] = record.automatic;
  road["forced_carried_s"] = 0;
  json::Json in = json::Json::object();
  in["call"] = "tick";
  in["event"] = mark ? "mark" : "tick";
  in["now"] = static_cast<uint64_t>(std::max<int64_t>(now, 0));
  in["seed"] = seed;
  in["memory"] = memory;
  in["state"] = state;
  in["guard"] = std::move(guard);
  in["road"] = std::move(road);
  return json::dump_line(in);
}

namespace {
std::atomic<session::DeciderFn> g_test_decider{nullptr};
}  // namespace

void set_test_decider(session::DeciderFn decider) { g_test_decider.store(decider); }

void improve_route(ExecContext &ctx, const ImproveEnv &env) {
  SessionWorld &w = ctx.world;
  const int64_t now = env.now_secs ? env.now_secs() : ctx.now_ms / 1000;
  if (now >= w.session_expires || !w.hop_record) return;
  const std::optional<device::roads::RoadStatus> roads =
      env.snapshot ? env.snapshot() : world_snapshot(w);
  if (!roads) return;

  const RouterSettings settings =
      read_settings(ctx.io.state_dir, ctx.up.manual, ctx.up.no_auto_switch);
  const uint64_t now_u = static_cast<uint64_t>(std::max<int64_t>(now, 0));
  const std::string memory =
      strategy::book_line_text(load_memory_line(ctx.memory_file.get(), now_u));
  const bool mark = take_udp_mark_flag();
  if (!w.hop_record->echo || w.decider_second == now) return;
  w.decider_second = now;

  const std::string request = improve_request(*w.hop_record, settings, *roads, w.decider_state,
                                              memory, mark, now, improve_seed(ctx.io));
  const session::DeciderFn decider = env.decider ? env.decider : g_test_decider.load();
  const std::optional<std::string> text =
      decider ? decider(request) : strategy::strategy_call(request);
  if (!text) return;
  const auto answer = json::parse(*text);
  if (!answer || !answer->is_object()) return;
  if (const auto state = answer->find("state"); state != answer->end() && state->is_object())
    w.decider_state = *state;
  if (!wants_replan(*answer)) return;

  log_switch("asked");
  // The record is copied: nothing below may leave the world half-changed.
  const SessionHopRecord record = *w.hop_record;
  if (auto why = replan_route(ctx, env, record, settings, *answer, now)) log_refused(*why);
}

}  // namespace zq::agent
