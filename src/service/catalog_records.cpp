/*
 * Turns one JSON value of each catalog list into its record. Each reader asks Fields::of for its
 * names in table order, so (*f)[i] is the i-th name and reordering a list changes which field an
 * index reads. Strict fields are read first and any failure drops the whole record; the rest are
 * filled leniently, each with its own default. The helpers below add tier parsing, float load and
 * int32 reading to the shared readers.
 */
#include "service/catalog_records.h"

#include <limits>

#include "service/catalog_read.h"

namespace zq::service {

using namespace catalog_read;  // NOLINT: the readers are this file's vocabulary

namespace {

// A non-string gives none; a string gives whatever parse_tier makes of it.
std::optional<Tier> strict_tier(const Json* v) {
  auto text = strict_text(v);
  if (!text) return std::nullopt;
  return parse_tier(*text);
}

// Absent, non-numeric or beyond float range gives 0, e.g. 1e39 gives 0; unlike LoadDetail there is
// no 0 to 1 check here.
float load_or_zero(const Json* v) {
  if (v == nullptr) return 0;
  auto d = json::as_double(*v);
  if (!d) return 0;
  return narrow_to_float(*d).value_or(0);
}

// Out-of-range integers give 0 rather than a clamp: 3,000,000,000 gives 0, not 2,147,483,647.
int32_t i32_or_zero(const Json* v) {
  auto i = v ? json::as_int64(*v) : std::nullopt;
  if (!i || *i < std::numeric_limits<int32_t>::min() || *i > std::numeric_limits<int32_t>::max())
    return 0;
  return static_cast<int32_t>(*i);
}

std::optional<double> optional_number(const Json* v) {
  if (v == nullptr) return std::nullopt;
  return json::as_double(*v);
}

}  // namespace

// Fields::of alone would accept a short array, hence the length check; in object form a missing
// member leaves nullptr, which fails below, so all three values are required either way.
std::optional<LoadDetail> read_load_detail(const json::Json& v) {
  // The array form must hold all three values.
  if (v.is_array() && v.size() != 3) return std::nullopt;
  auto f = Fields::of(v, {"cpu", "net", "fill"});
  if (!f) return std::nullopt;
  float out[3];
  for (size_t i = 0; i < 3; ++i) {
    const Json* x = (*f)[i];
    auto d = x ? json::as_double(*x) : std::nullopt;
    auto n = d ? narrow_to_float(*d) : std::nullopt;
    // One value outside 0 to 1 rejects the whole detail, e.g. cpu 0.5, net 1.2, fill 0 gives none;
    // non-finite values are already none from narrow_to_float.
    if (!n || !(*n >= 0.0f && *n <= 1.0f)) return std::nullopt;
    out[i] = *n;
  }
  return LoadDetail{out[0], out[1], out[2]};
}

std::optional<Location> read_location(const json::Json& v) {
  auto f = Fields::of(v, {"id", "city", "city_code", "country", "country_name", "continent",
                          "continent_name", "min_tier", "status", "max_hops", "load", "load_detail",
                          "priority", "tags", "transports", "lat", "lon", "unreach_cc"});
  if (!f) return std::nullopt;
  // Only id, min_tier and status are strict; every other location field falls back on its default.
  auto id = strict_text((*f)[0]);
  auto min_tier = strict_tier((*f)[7]);
  auto status = strict_text((*f)[8]);
  if (!id || !min_tier || !status) return std::nullopt;
  Location l;
  l.id = std::move(*id);
  l.city = text_or_empty((*f)[1]);
  l.city_code = text_or_empty((*f)[2]);
  l.country = text_or_empty((*f)[3]);
  l.country_name = text_or_empty((*f)[4]);
  l.continent = text_or_empty((*f)[5]);
  l.continent_name = text_or_empty((*f)[6]);
  l.min_tier = *min_tier;
  l.status = std::move(*status);
  // Absent, or not an integer in 0 to 255, gives 1 hop.
  l.max_hops = u8_or((*f)[9], 1);
  l.load = load_or_zero((*f)[10]);
  // An unreadable detail leaves load_detail empty but still keeps the location.
  if ((*f)[11] != nullptr) l.load_detail = read_load_detail(*(*f)[11]);
  l.priority = i32_or_zero((*f)[12]);
  l.tags = string_elements((*f)[13]);
  l.transports = string_elements((*f)[14]);
  l.lat = optional_number((*f)[15]);
  l.lon = optional_number((*f)[16]);
  l.unreach_cc = country_codes((*f)[17]);
  return l;
}

std::optional<Epoch> read_epoch(const json::Json& v) {
  auto f = Fields::of(v, {"id", "tier", "spki", "started_at", "expires_at"});
  if (!f) return std::nullopt;
  auto id = strict_text((*f)[0]);
  auto tier = strict_tier((*f)[1]);
  auto spki = strict_text((*f)[2]);
  auto started = strict_i64((*f)[3]);
  auto expires = strict_i64((*f)[4]);
  if (!id || !tier || !spki || !started || !expires) return std::nullopt;
  return Epoch{std::move(*id), *tier, std::move(*spki), *started, *expires};
}

std::optional<ReportKey> read_report_key(const json::Json& v) {
  auto f = Fields::of(v, {"id", "spki", "started_at", "expires_at"});
  if (!f) return std::nullopt;
  auto id = strict_text((*f)[0]);
  auto spki = strict_text((*f)[1]);
  auto started = strict_i64((*f)[2]);
  auto expires = strict_i64((*f)[3]);
  if (!id || !spki || !started || !expires) return std::nullopt;
  return ReportKey{std::move(*id), std::move(*spki), *started, *expires};
}

std::optional<Relay> read_relay(const json::Json& v) {
  auto f = Fields::of(v, {"id", "hostname", "port", "ip4", "ip6", "protocol", "tls_spki_pin",
                          "status", "label", "country"});
  if (!f) return std::nullopt;
  auto id = strict_text((*f)[0]);
  auto hostname = strict_text((*f)[1]);
  auto port = strict_i64((*f)[2]);
  // The range check keeps the uint16_t cast below from wrapping; port 0 is accepted.
  if (!id || !hostname || !port || *port < 0 || *port > 65535) return std::nullopt;
  // protocol and status are strict but optional: absent gives the empty text.
  auto text_if_present = [](const Json* x) -> std::optional<std::string> {
    if (x == nullptr) return std::string();
    return strict_text(x);
  };
  // Absent protocol or status reads as empty text, but null is not a string and drops the relay,
  // unlike ip4 and the other optional texts, where null reads as absent.
  auto protocol = text_if_present((*f)[5]);
  auto status = text_if_present((*f)[7]);
  auto ip4 = strict_optional_text((*f)[3]);
  auto ip6 = strict_optional_text((*f)[4]);
  auto pin = strict_optional_text((*f)[6]);
  auto label = strict_optional_text((*f)[8]);
  auto country = strict_optional_text((*f)[9]);
  if (!protocol || !status || !ip4 || !ip6 || !pin || !label || !country) return std::nullopt;
  return Relay{std::move(*id),     std::move(*hostname), static_cast<uint16_t>(*port),
               std::move(*ip4),    std::move(*ip6),      std::move(*protocol),
               std::move(*pin),    std::move(*status),   std::move(*label),
               std::move(*country)};
}

std::optional<Front> read_front(const json::Json& v) {
  // id, api and sess must be strings; report, sync and route may be absent or null, and any other
  // type drops the entry.
  auto f = Fields::of(v, {"id", "api", "sess", "report", "sync", "route"});
  if (!f) return std::nullopt;
  auto id = strict_text((*f)[0]);
  auto api = strict_text((*f)[1]);
  auto sess = strict_text((*f)[2]);
  auto report = strict_optional_text((*f)[3]);
  auto sync = strict_optional_text((*f)[4]);
  auto route = strict_optional_text((*f)[5]);
  if (!id || !api || !sess || !report || !sync || !route) return std::nullopt;
  return Front{std::move(*id),     std::move(*api),  std::move(*sess),
               std::move(*report), std::move(*sync), std::move(*route)};
}

}  // namespace zq::service
