// The simulated-time harness of the control-plane engine: it plays the engine driver. A virtual
// clock jumps from one engine deadline (or scripted host answer) to the next; a scripted host
// answers each OpenStream by the plan's kind, the request's host and path, after a latency, with
// a response, a failure or nothing at all (a blackholed road); the host clock can be stepped
// back. It logs every action with its time and checks the engine's invariants after every step;
// a broken invariant goes to the failure sink (a test failure under GoogleTest).
//
// Scenarios are short JSON-lines traces (run_trace): inputs at virtual times, and the actions
// they must produce, in order.
#pragma once

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "engine/engine.h"
#include "engine/engine_internal.h"
#include "engine/engine_new.h"
#include "engine/report_records.h"
#include "engine/road_knowledge.h"
#include "service/access_edge.h"
#include "service/api_route.h"
#include "service/signed_doc.h"

namespace zq::engine::testing {

// How the scripted host answers one stream.
struct HostAnswer {
  enum class Kind : uint8_t { Respond, Fail, Blackhole } kind = Kind::Respond;
  int64_t latency_ms = 0;
  uint16_t status = 200;
  std::string body;
  FailureCode failure = FailureCode::Reset;
};
// Which streams a rule answers; an absent field matches anything.
struct HostRule {
  std::optional<size_t> plan;       // ConnectPlan index: 0 direct, 1 front, 2 relay, 3 edge
  std::optional<std::string> host;  // the request's host
  std::optional<std::string> path;  // the request's path
  HostAnswer answer;
};

struct LoggedAction {
  int64_t at = 0;  // virtual ms since the harness started
  EngineAction action;
};

// The flag each slot is always written with.
inline const std::map<uint8_t, uint8_t>& slot_flags() {
  static const std::map<uint8_t, uint8_t> flags = {{kSlotReach, 0},   {kSlotReportOutbox, 1},
                                                   {kSlotEchGate, 0}, {kSlotNetCc, 1},
                                                   {kSlotEdges, 0},   {kSlotRouteOutbox, 1}};
  return flags;
}

// What an engine restored from one slot writes back, for the slots whose writer exists.
inline std::optional<std::string> written_back(const EngineState& restored, uint8_t slot) {
  if (slot == kSlotReach) return write_reach(restored);
  if (slot == kSlotEdges) return edges_document(restored.access_edges);
  if (slot == kSlotRouteOutbox) {
    const Bytes doc = route_outbox_document(restored.report);
    return std::string(doc.begin(), doc.end());
  }
  return std::nullopt;
}

// A reach document as the reader takes it in at host time `now_ms`: a block reaching further
// than a week ahead is cut to a week (the longest repeated block is a little over a week).
inline std::string blocks_cut_to_a_week(const std::string& reach, int64_t now_ms) {
  auto doc = json::parse(reach);
  if (!doc || !doc->is_object() || !doc->contains("k")) return reach;
  const int64_t cap = (now_ms + 604'800'000) / 1000;
  for (auto it = (*doc)["k"].begin(); it != (*doc)["k"].end(); ++it) {
    if (!it.value().contains("b")) continue;
    for (auto& b : it.value()["b"])
      if (b[1].get<int64_t>() > cap) b[1] = cap;
  }
  return json::dump_line(*doc);
}

inline service::Relay test_relay(const std::string& id) {
  service::Relay r;
  r.id = id;
  r.hostname = id + ".relay.test";
  r.port = 8443;
  r.ip4 = "192.0.2.7";
  r.protocol = "https-connect";
  r.tls_spki_pin = base64_encode(std::vector<uint8_t>(32, 7));
  r.status = "live";
  return r;
}

inline service::Front test_front(const std::string& id) {
  const std::string suffix(service::built_in_fronting_domains().worker_suffix);
  return service::Front{id,           id + "a" + suffix, id + "s" + suffix,
                        std::nullopt, std::nullopt,      std::nullopt};
}

class EngineHarness {
 public:
  using Sink = std::function<void(const std::string&)>;

  EngineHarness(uint64_t seed, int64_t start_host_ms, Sink fail, std::vector<StoredSlot> slots = {},
                service::TrustedKeys catalog_keys = service::built_in_catalog_keys())
      : seed_(seed), start_(start_host_ms), fail_(std::move(fail)) {
    engine_ = engine_new(true, seed, slots, start_host_ms,
                         EngineDeps{&ring_, [](std::span<uint8_t>) { return true; }}, catalog_keys);
    last_time_ = engine_.clock.last;
  }

  EngineState& engine() { return engine_; }
  int64_t elapsed() const { return elapsed_; }
  int64_t host_now() const { return start_ + elapsed_ + skew_; }
  const std::vector<LoggedAction>& log() const { return log_; }
  // Newer rules win over older ones.
  void rule(HostRule r) { rules_.insert(rules_.begin(), std::move(r)); }
  // The host's wall clock jumps by `ms` (negative: back); the virtual clock goes on.
  void step_host_clock(int64_t ms) { skew_ += ms; }
  // A catalog with these fronts and relays, as if a signed one had been accepted.
  void install_catalog(const std::vector<std::string>& fronts,
                       const std::vector<std::string>& relays, uint8_t road_bits = 0) {
    service::Catalog c;
    for (const auto& f : fronts) c.fronts.push_back(test_front(f));
    for (const auto& r : relays) c.relays.push_back(test_relay(r));
    engine_.catalog = std::move(c);
    engine_.route_hints.road_bits = road_bits;
  }

  // One input at the current time; then its actions are carried out.
  void input(EngineInput in) {
    if (auto* cancel = std::get_if<input::Cancel>(&in))
      if (auto it = requests_.find(static_cast<uint64_t>(cancel->id)); it != requests_.end())
        it->second.cancelled = true;
    const auto* req = std::get_if<input::Request>(&in);
    const std::optional<std::pair<uint64_t, int64_t>> tracked =
        req ? std::optional(std::pair{req->id, req->deadline}) : std::nullopt;
    if (tracked) {
      if (requests_.count(tracked->first) && !requests_[tracked->first].done())
        return fail("request id " + std::to_string(tracked->first) + " reused while pending");
      requests_[tracked->first] = Tracked{};
    }
    engine_handle(engine_, std::move(in), host_now());
    if (tracked)
      requests_[tracked->first].deadline = sat_add(tracked->second, engine_.clock.offset);
    after_step();
  }
  void request(uint64_t id, service::ApiRequest r, int64_t within_ms) {
    input(input::Request{std::move(r), id, host_now() + within_ms});
  }

  // Moves the virtual clock on by `ms`, stepping the engine at each of its deadlines and
  // delivering the host's answers when they are due.
  void run_for(int64_t ms) {
    const int64_t end = elapsed_ + ms;
    int same = 0;
    int64_t last = elapsed_;
    while (true) {
      int64_t next = end;
      if (!events_.empty()) next = std::min(next, events_.begin()->first.first);
      if (const auto d = engine_next_deadline(engine_)) {
        const int64_t v = *d - start_ - skew_;
        next = std::min(next, std::max(v, elapsed_));
      }
      same = next == last ? same + 1 : 0;
      last = next;
      if (same > 200) return fail("the engine asks to be stepped again at once without end");
      elapsed_ = std::max(elapsed_, next);
      if (!events_.empty() && events_.begin()->first.first <= elapsed_) {
        auto node = events_.extract(events_.begin());
        deliver(node.mapped());
        continue;
      }
      if (elapsed_ >= end && !(engine_next_deadline(engine_) &&
                               *engine_next_deadline(engine_) - start_ - skew_ <= elapsed_))
        return;
      input(input::Tick{});
      if (elapsed_ >= end) return;
    }
  }

  // Requests answered so far, by id.
  bool answered(uint64_t id) const {
    auto it = requests_.find(id);
    return it != requests_.end() && it->second.answered;
  }

 private:
  struct Tracked {
    int64_t deadline = std::numeric_limits<int64_t>::max();  // engine time
    bool answered = false;
    bool cancelled = false;
    bool done() const { return answered || cancelled; }
  };
  struct Delivery {
    uint64_t stream_id = 0;
    StreamEventBody event;
  };

  void fail(const std::string& what) {
    if (fail_) fail_("at " + std::to_string(elapsed_) + " ms: " + what);
  }

  const HostAnswer* answer_for(const command::OpenStream& open) const {
    for (const auto& r : rules_) {
      if (r.plan && *r.plan != open.plan.index()) continue;
      if (r.host && *r.host != open.request.host) continue;
      if (r.path && *r.path != open.request.path) continue;
      return &r.answer;
    }
    return nullptr;
  }

  void schedule(int64_t at, uint64_t stream_id, StreamEventBody ev) {
    events_.emplace(std::pair{at, seq_++}, Delivery{stream_id, std::move(ev)});
  }

  void drop_scheduled(uint64_t stream_id) {
    std::erase_if(events_, [&](const auto& e) { return e.second.stream_id == stream_id; });
  }

  void deliver(Delivery& d) {
    if (std::holds_alternative<stream::Closed>(d.event)) open_.erase(d.stream_id);
    input(input::StreamEvent{d.stream_id, std::move(d.event)});
  }

  void on_open(const command::OpenStream& open) {
    if (open_.count(open.stream_id))
      fail("stream " + std::to_string(open.stream_id) + " opened twice while open");
    if (open.reuse) {
      if (!open_.count(*open.reuse))
        fail("reused stream " + std::to_string(*open.reuse) + " is not open");
      open_.erase(*open.reuse);
      drop_scheduled(*open.reuse);
    }
    open_.insert(open.stream_id);
    const HostAnswer* a = answer_for(open);
    const HostAnswer fallback{HostAnswer::Kind::Fail, 0, 0, {}, FailureCode::ResolveFailed};
    if (!a) a = &fallback;
    const int64_t at = elapsed_ + a->latency_ms;
    switch (a->kind) {
      case HostAnswer::Kind::Respond:
        schedule(at, open.stream_id, stream::Written{});
        schedule(at, open.stream_id,
                 stream::Response{service::ApiResponse{a->status, {}, a->body}});
        break;
      case HostAnswer::Kind::Fail:
        schedule(at, open.stream_id, stream::Closed{a->failure});
        break;
      case HostAnswer::Kind::Blackhole:
        break;
    }
  }

  void on_close(uint64_t stream_id) {
    if (!open_.count(stream_id)) return;
    drop_scheduled(stream_id);
    schedule(elapsed_, stream_id, stream::Closed{FailureCode::ClosedByEngine});
  }

  void on_store(const command::StoreWrite& w) {
    const auto flag = slot_flags().find(w.slot);
    if (flag == slot_flags().end() || flag->second != w.flag)
      fail("slot " + std::to_string(w.slot) + " written with flag " + std::to_string(w.flag));
    if (!w.bytes) return;
    const std::string text(w.bytes->begin(), w.bytes->end());
    const std::vector<StoredSlot> slots = {StoredSlot{*w.bytes, w.slot}};
    RecordRing ring;
    const EngineState restored = engine_new(
        true, seed_, slots, host_now(), EngineDeps{&ring, [](std::span<uint8_t>) { return true; }});
    const std::string want = w.slot == kSlotReach ? blocks_cut_to_a_week(text, host_now()) : text;
    if (const auto back = written_back(restored, w.slot); back && *back != want)
      fail("slot " + std::to_string(w.slot) + " does not come back identically:\n" + text + "\n" +
           *back);
  }

  void after_step() {
    EngineState& s = engine_;
    if (s.clock.last < last_time_) fail("engine time went back");
    last_time_ = s.clock.last;
    while (!s.actions.empty()) {
      EngineAction a = std::move(s.actions.front());
      s.actions.pop_front();
      if (const auto* c = std::get_if<HostCommand>(&a)) {
        if (const auto* o = std::get_if<command::OpenStream>(c)) on_open(*o);
        if (const auto* cl = std::get_if<command::CloseStream>(c)) on_close(cl->stream_id);
        if (const auto* w = std::get_if<command::StoreWrite>(c)) on_store(*w);
      } else if (const auto* r = std::get_if<event::Response>(&std::get<EngineEvent>(a))) {
        auto it = requests_.find(r->id);
        if (it == requests_.end()) {
          fail("a response for request " + std::to_string(r->id) + " nobody sent");
        } else if (it->second.done()) {
          fail("request " + std::to_string(r->id) + " answered after it was answered or cancelled");
        } else {
          it->second.answered = true;
        }
      }
      log_.push_back(LoggedAction{elapsed_, std::move(a)});
    }
    for (const auto& [id, t] : requests_)
      if (!t.done() && s.clock.last >= t.deadline)
        fail("request " + std::to_string(id) + " not answered by its deadline");
    const auto unfinished = std::count_if(s.fetch_jobs.begin(), s.fetch_jobs.end(),
                                          [](const FetchJob& j) { return !j.finished; });
    if (s.pending.size() > 16 || s.idle_pool.size() > 4 || s.deferred_plans.size() > 16 ||
        s.deferred_countries.size() > 16 || unfinished > 4 || s.report.ring.size() > 256 ||
        s.race_records.size() > 16 || s.road_knowledge.networks.size() > 8)
      fail("a bounded list grew past its bound");
  }

  uint64_t seed_;
  int64_t start_;
  Sink fail_;
  RecordRing ring_;
  EngineState engine_;
  int64_t elapsed_ = 0;
  int64_t skew_ = 0;
  EngineTime last_time_ = 0;
  uint64_t seq_ = 0;
  std::vector<HostRule> rules_;
  std::map<std::pair<int64_t, uint64_t>, Delivery> events_;  // by due time, then order
  std::set<uint64_t> open_;
  std::map<uint64_t, Tracked> requests_;
  std::vector<LoggedAction> log_;
};

// ---- Traces ----
//
// One JSON object per line; blank lines and lines starting with "#" are skipped.
// Inputs, each at "at" ms after the start (the clock runs forward to it first):
//   {"label": "wifi.x" | null, "flag": 0}   {"link": true}   {"streams": true}
//   {"request": id, "role": "api", "method": "GET", "path": "/x", "within": ms}
//   {"cancel": id}  {"plans": id}  {"country": id, "default": "--"}
//   {"fetch": id, "kind": 0}   {"clock_back": ms}
//   {"host": {"plan": "direct", "role": "api", "path": "/x", "status": 200, "body": "ok",
//             "after": ms, "fail": "reset" | "never" | ...}}
//   {"catalog": {"fronts": ["f1"], "relays": ["r1"], "bits": 0}}
//   {"until": ms}   runs the clock to that time
// Checks, against the actions logged so far, in order after the last one matched:
//   {"expect": kind, ...fields}   {"never": kind, ...fields} (nothing matching after it)
// Kinds and fields: "open" {plan, role, path, at}, "close", "status" {state, detail},
//   "response" {id, status, reason}, "store" {slot}, "edges_due", "plans" {id, first},
//   "country" {id, label, known}, "fetch_reply" {id, ok}; "at" (exact) and "by" (at or
//   before) compare the action's time.

inline std::string role_host(const std::string& role) {
  static const std::map<std::string, service::HostRole> roles = {
      {"api", service::HostRole::Api},         {"sess", service::HostRole::Sess},
      {"catalog", service::HostRole::Catalog}, {"report", service::HostRole::Report},
      {"sync", service::HostRole::Sync},       {"route", service::HostRole::Route},
      {"storage", service::HostRole::Storage}};
  return std::string(service::service_host(roles.at(role)).host);
}

inline size_t plan_index(const std::string& name) {
  static const std::map<std::string, size_t> plans = {
      {"direct", 0}, {"front", 1}, {"relay", 2}, {"edge", 3}};
  return plans.at(name);
}

inline FailureCode failure_named(const std::string& name) {
  static const std::map<std::string, FailureCode> codes = {
      {"resolve", FailureCode::ResolveFailed}, {"timeout", FailureCode::DeadlinePassed},
      {"reset", FailureCode::Reset},           {"tls", FailureCode::TlsFailed},
      {"proxy", FailureCode::ProxyRefused},    {"inactive", FailureCode::Inactive}};
  return codes.at(name);
}

inline bool action_matches(const LoggedAction& la, const std::string& kind, const json::Json& f) {
  if (auto at = json::get_int(f, "at"); at && la.at != *at) return false;
  if (auto by = json::get_int(f, "by"); by && la.at > *by) return false;
  auto str = [&](const char* k) { return json::get_string(f, k); };
  auto num = [&](const char* k) { return json::get_int(f, k); };
  if (const auto* c = std::get_if<HostCommand>(&la.action)) {
    if (kind == "open") {
      const auto* o = std::get_if<command::OpenStream>(c);
      if (!o) return false;
      if (str("plan") && o->plan.index() != plan_index(*str("plan"))) return false;
      if (str("role") && o->request.host != role_host(*str("role"))) return false;
      if (str("path") && o->request.path != *str("path")) return false;
      return true;
    }
    if (kind == "close") return std::holds_alternative<command::CloseStream>(*c);
    if (kind == "store") {
      const auto* w = std::get_if<command::StoreWrite>(c);
      return w && (!num("slot") || w->slot == *num("slot"));
    }
    return false;
  }
  const auto& ev = std::get<EngineEvent>(la.action);
  if (kind == "status") {
    const auto* s = std::get_if<event::Status>(&ev);
    return s && (!num("state") || s->state == *num("state")) &&
           (!num("detail") || s->detail == *num("detail"));
  }
  if (kind == "response") {
    const auto* r = std::get_if<event::Response>(&ev);
    if (!r || (num("id") && r->id != static_cast<uint64_t>(*num("id")))) return false;
    if (num("status") && (!r->outcome || r->outcome->status != *num("status"))) return false;
    if (num("reason") && (r->outcome || static_cast<int64_t>(r->outcome.error()) != *num("reason")))
      return false;
    return true;
  }
  if (kind == "edges_due") return std::holds_alternative<event::EdgesDue>(ev);
  if (kind == "plans") {
    const auto* p = std::get_if<event::RoadPlans>(&ev);
    if (!p || (num("id") && p->id != static_cast<uint64_t>(*num("id")))) return false;
    return !str("first") || (!p->plans.empty() && p->plans[0].index() == plan_index(*str("first")));
  }
  if (kind == "country") {
    const auto* c = std::get_if<event::CountryLabel>(&ev);
    if (!c || (num("id") && c->id != static_cast<uint64_t>(*num("id")))) return false;
    if (str("label") && c->label != *str("label")) return false;
    const auto known = json::first_member(f, "known");
    return !known || c->known == known->get<bool>();
  }
  if (kind == "fetch_reply") {
    const auto* r = std::get_if<event::FetchReply>(&ev);
    if (!r || (num("id") && r->id != *num("id"))) return false;
    const auto ok = json::first_member(f, "ok");
    return !ok || r->outcome.has_value() == ok->get<bool>();
  }
  return false;
}

inline std::string describe(const LoggedAction& la) {
  std::string kinds[] = {"store", "open", "send", "close"};
  std::string events[] = {"plans",        "country",       "fetch_reply", "status",
                          "data",         "closed",        "queued",      "edges_due",
                          "token_needed", "token_request", "progress",    "response"};
  if (const auto* c = std::get_if<HostCommand>(&la.action)) {
    std::string out = std::to_string(la.at) + " " + kinds[c->index()];
    if (const auto* o = std::get_if<command::OpenStream>(c))
      out += " plan " + std::to_string(o->plan.index()) + " " + o->request.host + o->request.path;
    if (const auto* w = std::get_if<command::StoreWrite>(c))
      out += " slot " + std::to_string(w->slot);
    return out;
  }
  const auto& ev = std::get<EngineEvent>(la.action);
  std::string out = std::to_string(la.at) + " " + events[ev.index()];
  if (const auto* s = std::get_if<event::Status>(&ev))
    out += " " + std::to_string(s->state) + "/" + std::to_string(s->detail);
  if (const auto* r = std::get_if<event::Response>(&ev))
    out += " " + std::to_string(r->id) + " " +
           (r->outcome ? std::to_string(r->outcome->status)
                       : "reason " + std::to_string(static_cast<int>(r->outcome.error())));
  return out;
}

// Runs a trace on the harness; every check that fails goes to `fail`.
inline void run_trace(EngineHarness& h, std::string_view trace,
                      const std::function<void(const std::string&)>& fail) {
  size_t cursor = 0;
  size_t line_no = 0;
  auto log_text = [&] {
    std::string out;
    for (const auto& la : h.log()) out += "  " + describe(la) + "\n";
    return out;
  };
  size_t pos = 0;
  while (pos <= trace.size()) {
    size_t end = trace.find('\n', pos);
    if (end == std::string_view::npos) end = trace.size();
    std::string_view line = trace.substr(pos, end - pos);
    pos = end + 1;
    ++line_no;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    const auto parsed = json::parse(line);
    if (!parsed || !parsed->is_object()) {
      fail("line " + std::to_string(line_no) + " is not a JSON object");
      return;
    }
    const json::Json& l = *parsed;
    const std::string where = "line " + std::to_string(line_no) + " " + std::string(line);
    if (auto at = json::get_int(l, "at"); at && *at > h.elapsed()) h.run_for(*at - h.elapsed());
    if (auto until = json::get_int(l, "until"); until && *until > h.elapsed())
      h.run_for(*until - h.elapsed());
    if (const auto* k = json::first_member(l, "expect")) {
      const std::string kind = k->get<std::string>();
      size_t i = cursor;
      while (i < h.log().size() && !action_matches(h.log()[i], kind, l)) ++i;
      if (i == h.log().size()) {
        fail(where + ": no such action after the last one matched; the log:\n" + log_text());
        return;
      }
      cursor = i + 1;
      continue;
    }
    if (const auto* k = json::first_member(l, "never")) {
      const std::string kind = k->get<std::string>();
      for (size_t i = cursor; i < h.log().size(); ++i)
        if (action_matches(h.log()[i], kind, l)) fail(where + ": found " + describe(h.log()[i]));
      continue;
    }
    if (const auto* v = json::first_member(l, "label")) {
      HostEvent ev{
          HostEventKind::Label, static_cast<uint8_t>(json::get_int(l, "flag").value_or(0)), 0, {}};
      if (v->is_string()) ev.text = v->get<std::string>();
      h.input(ev);
    } else if (const auto* v = json::first_member(l, "link")) {
      h.input(HostEvent{HostEventKind::Link, uint8_t(v->get<bool>()), 0, {}});
    } else if (const auto* v = json::first_member(l, "streams")) {
      h.input(HostEvent{HostEventKind::StreamsAllowed, uint8_t(v->get<bool>()), 0, {}});
    } else if (auto id = json::get_int(l, "request")) {
      service::ApiRequest r{json::get_string(l, "method").value_or("GET"),
                            role_host(json::get_string(l, "role").value_or("api")),
                            json::get_string(l, "path").value_or("/"),
                            {},
                            {}};
      h.request(static_cast<uint64_t>(*id), std::move(r),
                json::get_int(l, "within").value_or(30'000));
    } else if (auto id = json::get_int(l, "cancel")) {
      h.input(input::Cancel{*id});
    } else if (auto id = json::get_int(l, "plans")) {
      h.input(input::PlanRequest{static_cast<uint64_t>(*id)});
    } else if (auto id = json::get_int(l, "country")) {
      h.input(input::CountryQuery{json::get_string(l, "default").value_or(""),
                                  static_cast<uint64_t>(*id)});
    } else if (auto id = json::get_int(l, "fetch")) {
      input::Fetch f;
      f.id = *id;
      f.kind = static_cast<uint8_t>(json::get_int(l, "kind").value_or(0));
      h.input(std::move(f));
    } else if (auto back = json::get_int(l, "clock_back")) {
      h.step_host_clock(-*back);
    } else if (const auto* host = json::first_member(l, "host")) {
      HostRule r;
      if (auto p = json::get_string(*host, "plan")) r.plan = plan_index(*p);
      if (auto role = json::get_string(*host, "role")) r.host = role_host(*role);
      r.path = json::get_string(*host, "path");
      r.answer.latency_ms = json::get_int(*host, "after").value_or(0);
      if (auto f = json::get_string(*host, "fail")) {
        if (*f == "never") {
          r.answer.kind = HostAnswer::Kind::Blackhole;
        } else {
          r.answer.kind = HostAnswer::Kind::Fail;
          r.answer.failure = failure_named(*f);
        }
      } else {
        r.answer.status = static_cast<uint16_t>(json::get_int(*host, "status").value_or(200));
        r.answer.body = json::get_string(*host, "body").value_or("");
      }
      h.rule(std::move(r));
    } else if (const auto* cat = json::first_member(l, "catalog")) {
      std::vector<std::string> fronts, relays;
      if (const auto* f = json::first_member(*cat, "fronts"))
        for (const auto& x : *f) fronts.push_back(x.get<std::string>());
      if (const auto* r = json::first_member(*cat, "relays"))
        for (const auto& x : *r) relays.push_back(x.get<std::string>());
      h.install_catalog(fronts, relays,
                        static_cast<uint8_t>(json::get_int(*cat, "bits").value_or(0)));
    }
  }
}

}  // namespace zq::engine::testing
