/*
 * Builds a fresh engine and then fills it from the documents the host kept in numbered slots:
 * reach knowledge, a good-road hint, access edges, ECH gates, network countries, a pending support
 * report and the route-report state. Each restore step finds its slot with slot_bytes, parses it
 * and checks it. An absent or invalid slot leaves the fresh value in place, so creation never
 * fails. Reach knowledge is moved in before the hint is restored, because the hint step checks
 * that knowledge.
 */
#include "engine/engine_new.h"

#include <algorithm>
#include <string>

#include "base/encoding.h"
#include "base/fnv1a64.h"
#include "engine/engine_internal.h"
#include "engine/report_records.h"
#include "engine/road_knowledge.h"
#include "service/access_edge.h"

namespace zq::engine {
namespace {

// Caps a restored item's expiry relative to `now`, whatever expiry the stored document claims.
constexpr EngineTime kMaxRestoredOutboxLifeMs = 259'200'000;  // three days
constexpr size_t kMaxRestoredReportBody = 262'144;

std::string_view text_of(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::optional<json::Json> object_in(std::span<const StoredSlot> slots, uint8_t slot) {
  const auto bytes = slot_bytes(slots, slot);
  if (!bytes) return std::nullopt;
  auto doc = json::parse(text_of(*bytes), kSlotJsonOptions);
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

// A road that worked on a network, as the host last saw it.
void restore_hint(EngineState& s, std::span<const StoredSlot> slots, EngineTime now) {
  const auto doc = object_in(slots, kSlotHint);
  if (!doc) return;
  const auto net = json::get_string(*doc, "net");
  const auto rung = json::get_string(*doc, "rung");
  const auto at = json::get_uint(*doc, "at");
  const auto road = rung ? parse_road_text(*rung) : std::nullopt;
  if (!net || !road || !at) return;
  // Networks whose label does not parse all share the key of "other".
  const uint64_t key = fnv1a64(parse_net_label(*net) ? std::string_view(*net) : "other");
  // A stored time later than `now` is clamped to `now`, with a negative `now` compared as 0. For
  // example, at=5000 and now=3000 gives t=3000.
  const EngineTime t = *at > static_cast<uint64_t>(std::max<EngineTime>(now, 0))
                           ? now
                           : static_cast<EngineTime>(*at);
  const NetworkKnowledge* n = find_network_knowledge(s, key);
  // A road this network currently rates as Blocked is not restored as its good road.
  if (classify_key(n, *road, now).rating == RoadRating::Blocked) return;
  // A good road already known at the same or a later time is kept.
  if (n && n->good && n->good->time >= t) return;
  touch_network(s, key, now).good = TimedRoad{*road, t};
}

void restore_edges(EngineState& s, std::span<const StoredSlot> slots) {
  const auto bytes = slot_bytes(slots, kSlotEdges);
  if (!bytes) return;
  auto edges = service::parse_access_edges(text_of(*bytes));
  // An empty or unreadable list leaves the fresh engine's edges in place.
  if (edges && !edges->empty()) s.access_edges = std::move(*edges);
}

void restore_ech_gate(EngineState& s, std::span<const StoredSlot> slots) {
  const auto doc = object_in(slots, kSlotEchGate);
  if (!doc) return;
  for (const auto& [name, value] : doc->items()) {
    const auto key = is_network_key_text(name);
    // Each member maps a network key text to an array that starts with [failure count, gate
    // until]. Any further elements are ignored.
    if (!key || !value.is_array() || value.size() < 2) continue;
    const auto count = json::as_uint64(value[0]);
    const auto until = json::as_int64(value[1]);
    // The count must fit in uint8_t and `until` must not be negative; otherwise that entry is
    // skipped.
    if (!count || *count >= 256 || !until || *until < 0) continue;
    NetCapability& cap = net_capability(s, name);
    cap.ech_failures = static_cast<uint8_t>(*count);
    cap.ech_until = *until;
  }
}

void restore_net_cc(EngineState& s, std::span<const StoredSlot> slots) {
  const auto doc = object_in(slots, kSlotNetCc);
  if (!doc) return;
  for (const auto& [name, value] : doc->items()) {
    const auto key = is_network_key_text(name);
    if (!key || !value.is_string() || !is_country_code(value.get_ref<const std::string&>()))
      continue;
    const auto& cc = value.get_ref<const std::string&>();
    NetCapability& cap = net_capability(s, name);
    cap.country_known = 1;
    cap.country = {cc[0], cc[1]};
  }
}

std::optional<std::vector<std::pair<std::string, std::string>>> outbox_headers(
    const json::Json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : v) {
    if (!h.is_array() || h.size() < 2 || !h[0].is_string() || !h[1].is_string())
      return std::nullopt;
    const auto& name = h[0].get_ref<const std::string&>();
    // One header with any other name rejects the whole item, not just that header.
    if (name != "content-type" && name != "content-encoding" && name != "x-zq-report")
      return std::nullopt;
    out.emplace_back(name, h[1].get<std::string>());
  }
  return out;
}

std::optional<OutboxItem> read_outbox(const json::Json& doc, EngineTime now) {
  // The document must have exactly seven members with v equal to 1, so an extra or missing member
  // rejects it.
  if (doc.size() != 7 || json::get_uint(doc, "v") != std::optional<uint64_t>(1))
    return std::nullopt;
  const auto code = json::get_string(doc, "code");
  const auto expires = json::get_uint(doc, "expires_at");
  const auto path = json::get_string(doc, "path");
  const auto body_text = json::get_string(doc, "body");
  const auto attempts = json::get_uint(doc, "attempts");
  const json::Json* headers_json = json::first_member(doc, "headers");
  if (!code || !expires || !path || !body_text || !attempts || *attempts > UINT32_MAX ||
      !headers_json)
    return std::nullopt;
  auto body = base64_decode(*body_text);
  auto headers = outbox_headers(*headers_json);
  if (!body || !headers) return std::nullopt;
  const EngineTime expiry =
      *expires > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<EngineTime>(*expires);
  // The path is compared only up to the first '?', so a query string is allowed. Without a '?',
  // find returns npos and the whole path is compared.
  if (std::string_view(*path).substr(0, path->find('?')) != "/v1/support/report" ||
      body->size() > kMaxRestoredReportBody || now >= expiry || code->empty() ||
      !has_report_header(*headers, *code))
    return std::nullopt;
  OutboxItem item;
  item.report_code = *code;
  item.path = *path;
  item.headers = std::move(*headers);
  item.body.assign(body->begin(), body->end());
  // With now=1000 and a far-future expiry, the expiry becomes 1000 + 259,200,000.
  item.expiry = std::min(sat_add(now, kMaxRestoredOutboxLifeMs), expiry);
  item.attempts = static_cast<uint32_t>(*attempts);
  // The item is due at once, and the stored attempt count carries over.
  item.next_attempt = now;
  return item;
}

void restore_report_outbox(EngineState& s, std::span<const StoredSlot> slots, EngineTime now) {
  const auto doc = object_in(slots, kSlotReportOutbox);
  // Assigns whatever read_outbox returns, so an invalid document leaves the outbox empty.
  if (doc) s.report_outbox = read_outbox(*doc, now);
}

void restore_report_state(EngineState& s, std::span<const StoredSlot> slots, EngineTime now) {
  const auto bytes = slot_bytes(slots, kSlotRouteOutbox);
  if (!bytes) return;
  auto restored = restore_route_outbox(text_of(*bytes), now);
  // Reporting and the policy stay as they start: the Reporting input and the next catalog set
  // them.
  if (restored) s.report = std::move(*restored);
}

}  // namespace

std::optional<std::span<const uint8_t>> slot_bytes(std::span<const StoredSlot> slots,
                                                   uint8_t slot) {
  // The first entry with a matching slot number wins, and any later duplicates are ignored.
  for (const auto& s : slots)
    if (s.slot == slot) return std::span<const uint8_t>(s.bytes);
  return std::nullopt;
}

EngineState engine_new(bool link_up, uint64_t seed, std::span<const StoredSlot> slots, int64_t now,
                       EngineDeps deps, service::TrustedKeys trusted_keys) {
  std::optional<RoadKnowledge> reach;
  // The reach slot is parsed at `now` before the engine exists. It replaces the fresh knowledge
  // only if it restores.
  if (const auto bytes = slot_bytes(slots, kSlotReach)) reach = restore_reach(text_of(*bytes), now);
  EngineState s = engine_fresh(link_up, seed, now, std::move(deps), trusted_keys);
  if (reach) s.road_knowledge = std::move(*reach);
  restore_hint(s, slots, now);
  restore_edges(s, slots);
  restore_ech_gate(s, slots);
  restore_net_cc(s, slots);
  restore_report_outbox(s, slots, now);
  restore_report_state(s, slots, now);
  // What was just read back needs no writing.
  s.road_knowledge.changed = false;
  return s;
}

}  // namespace zq::engine
