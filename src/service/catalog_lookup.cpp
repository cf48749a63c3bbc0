/*
 * Read-only lookups over catalog data. Each one searches what it is handed and returns a pointer
 * into it or a freshly built value, keeping no state between calls. live_epoch builds on
 * epoch_usable, which also requires the epoch's key to decode through decode_epoch_spki.
 */
#include "service/catalog_lookup.h"

#include <tuple>

#include "base/text.h"
#include "service/ticket.h"

namespace zq::service {

namespace {

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

}  // namespace

const Market* market_for(const std::map<std::string, Market>& markets, std::string_view key) {
  // Only ASCII a to z is raised, so "de" finds "DE"; the fallback key "default" is looked up as
  // written, in lower case.
  std::string upper(key);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (auto it = markets.find(upper); it != markets.end()) return &it->second;
  if (auto it = markets.find("default"); it != markets.end()) return &it->second;
  return nullptr;
}

const Location* find_location(std::span<const Location> locations, std::string_view id) {
  for (const Location& l : locations)
    if (l.id == id) return &l;
  return nullptr;
}

std::optional<std::string> parse_ok_cc(std::string_view body) {
  constexpr std::string_view kPrefix = "ok cc=";
  // The body must be exactly eight bytes: "ok cc=DE" gives "DE", while "ok cc=de", "ok cc=XX" or
  // "ok cc=DE" with a trailing line feed give none.
  if (body.size() != kPrefix.size() + 2 || body.substr(0, kPrefix.size()) != kPrefix)
    return std::nullopt;
  const std::string_view cc = body.substr(kPrefix.size());
  if (!is_upper(cc[0]) || !is_upper(cc[1]) || cc == "XX") return std::nullopt;
  return std::string(cc);
}

std::vector<IpAddress> parse_ip_list(std::span<const std::string> texts) {
  std::vector<IpAddress> out;
  for (const std::string& t : texts)
    if (auto a = IpAddress::parse(trim(t))) out.push_back(*a);
  return out;
}

bool epoch_usable(Tier tier, int64_t now, const Epoch& epoch) {
  return epoch.tier == tier && epoch.started_at <= now && now < epoch.expires_at &&
         decode_epoch_spki(epoch.spki).has_value();
}

const Epoch* live_epoch(std::span<const Epoch> epochs, Tier tier, int64_t now) {
  // best stays null until a usable epoch appears. With usable epochs (started 100, expires 200)
  // and (started 100, expires 300), the second wins on expires_at.
  const Epoch* best = nullptr;
  for (const Epoch& e : epochs) {
    if (!epoch_usable(tier, now, e)) continue;
    // std::string's ordering is byte-wise, a text before any longer text it begins; ">=" lets
    // the later of equal epochs win.
    if (!best || std::tie(e.started_at, e.expires_at, e.id) >=
                     std::tie(best->started_at, best->expires_at, best->id))
      best = &e;
  }
  return best;
}

}  // namespace zq::service
