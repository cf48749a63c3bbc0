/*
 * Reads a hop document into QlinkHop rows. parse_qlink_hop checks the base64 "pubkey", then
 * endpoint_values picks the entries: the "endpoints" array, or the legacy members rewritten into
 * the same shape. One reader per "kind" turns each entry into a row, and a reader answers none to
 * reject. A rejected entry becomes an UnknownWire placeholder holding its kind text, while an
 * expired transit entry is dropped. The other functions are independent helpers: a tcp filter, a
 * family sort for udp rows, an exit-role check, and two scanners over JSON arrays and text lines.
 */
#include "carrier/hop.h"

#include <algorithm>
#include <array>
#include <limits>

#include "base/encoding.h"

namespace zq::carrier {

namespace {

namespace roads = device::roads;
using json::Json;

// Saturating counter: at 65535, further rejections or expiries leave it unchanged instead of
// wrapping to 0.
void bump(uint16_t& n) {
  if (n < std::numeric_limits<uint16_t>::max()) ++n;
}

// A member's value, or none when the value is not an object or has no such member.
const Json* member(const Json& v, const char* name) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(name);
  return it == v.end() ? nullptr : &*it;
}

// Each reader answers none when the endpoint must be rejected.

std::optional<SocketAddr> read_addr(const Json& v) {
  const Json* a = member(v, "addr");
  if (!a || !a->is_string()) return std::nullopt;
  return SocketAddr::parse(a->get_ref<const std::string&>(), SocketAddr::Zone::Refused);
}

// An absent "ports" reads as an empty list, not a rejection. A non-array, a non-integer element or
// one above 65535 rejects the whole endpoint, so [443, 70000] gives none.
std::optional<std::vector<uint16_t>> read_ports(const Json& v) {
  const Json* p = member(v, "ports");
  if (!p) return std::vector<uint16_t>{};
  if (!p->is_array()) return std::nullopt;
  std::vector<uint16_t> ports;
  ports.reserve(p->size());
  for (const Json& e : *p) {
    const auto n = json::as_uint64(e);
    if (!n || *n > 65535) return std::nullopt;
    ports.push_back(static_cast<uint16_t>(*n));
  }
  return ports;
}

std::optional<std::string> read_string(const Json& v, const char* name) {
  const Json* s = member(v, name);
  if (!s || !s->is_string()) return std::nullopt;
  return s->get<std::string>();
}

// A member that may be absent or null (none), or a string. The outer none rejects.
std::optional<std::optional<std::string>> read_optional_string(const Json& v, const char* name) {
  const Json* s = member(v, name);
  if (!s || s->is_null()) return std::optional<std::string>{};
  if (!s->is_string()) return std::nullopt;
  return std::optional<std::string>(s->get<std::string>());
}

std::optional<roads::EndpointSource> read_source(const Json& v) {
  const Json* s = member(v, "source");
  // A missing or null "source" defaults to Explicit. A name outside the five listed, or a
  // non-string, rejects the endpoint instead of falling back.
  if (!s || s->is_null()) return roads::EndpointSource::Explicit;
  if (!s->is_string()) return std::nullopt;
  const std::string& t = s->get_ref<const std::string&>();
  constexpr std::array<std::pair<std::string_view, roads::EndpointSource>, 5> kNames{{
      {"explicit", roads::EndpointSource::Explicit},
      {"local", roads::EndpointSource::Local},
      {"stun", roads::EndpointSource::Stun},
      {"port_mapped", roads::EndpointSource::PortMapped},
      {"relay", roads::EndpointSource::Relay},
  }};
  for (const auto& [name, source] : kNames)
    if (t == name) return source;
  return std::nullopt;
}

// A udp address as the device will use it: an IPv4-mapped address is IPv4; an IPv6 address
// no host can be reached at (multicast, link-local, unspecified) rejects the endpoint.
std::optional<SocketAddr> canonical_udp_address(const SocketAddr& a) {
  if (!a.is_v6()) return a;
  const IpAddress ip = a.ip();
  const auto& b = ip.bytes;
  const bool mapped = std::all_of(b.begin(), b.begin() + 10, [](uint8_t x) { return x == 0; }) &&
                      b[10] == 0xff && b[11] == 0xff;
  if (mapped) return SocketAddr::v4(IpAddress::v4_from_bytes(b.data() + 12), a.port());
  const bool multicast = b[0] == 0xff;
  // This tests for fe80::/10: the first byte is 0xfe and the top two bits of the second byte are
  // 10, so fe80 through febf match.
  const bool link_local = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
  const bool unspecified = std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
  if (multicast || link_local || unspecified) return std::nullopt;
  return SocketAddr::v6(ip, a.port());
}

std::optional<HopEndpoint> read_udp(const Json& v) {
  // The address is canonicalised only after all three members have read, and a mapped IPv4 address
  // is stored in its IPv4 form.
  auto addr = read_addr(v);
  auto ports = read_ports(v);
  auto source = read_source(v);
  if (!addr || !ports || !source) return std::nullopt;
  auto canonical = canonical_udp_address(*addr);
  if (!canonical) return std::nullopt;
  return HopEndpoint{roads::UdpWire{*canonical, *source, std::move(*ports)}};
}

std::optional<HopEndpoint> read_tcp(const Json& v) {
  auto addr = read_addr(v);
  // "pin" is required and must be a string; an empty string passes here.
  auto pin = read_string(v, "pin");
  if (!addr || !pin) return std::nullopt;
  return HopEndpoint{roads::TcpWire{*addr, std::move(*pin)}};
}

std::optional<HopEndpoint> read_cdn(const Json& v) {
  auto url = read_string(v, "url");
  if (!url) return std::nullopt;
  return HopEndpoint{roads::CdnWire{std::move(*url)}};
}

std::optional<HopEndpoint> read_meet(const Json& v) {
  auto direct = read_optional_string(v, "direct_url");
  auto cdn = read_optional_string(v, "cdn_url");
  // Both URLs may be absent or null, but "server_box_pub" must be a string. "tickets" may be
  // absent; if present, every element must be a string or the whole entry rejects.
  auto box = read_string(v, "server_box_pub");
  if (!direct || !cdn || !box) return std::nullopt;
  std::vector<SecretText> tickets;
  if (const Json* t = member(v, "tickets")) {
    if (!t->is_array()) return std::nullopt;
    tickets.reserve(t->size());
    for (const Json& e : *t) {
      if (!e.is_string()) return std::nullopt;
      tickets.emplace_back(e.get_ref<const std::string&>());
    }
  }
  roads::MeetWire w;
  w.direct_url = std::move(*direct);
  w.cdn_url = std::move(*cdn);
  w.server_box_pub = std::move(*box);
  w.tickets = std::move(tickets);
  return HopEndpoint{std::move(w)};
}

std::optional<HopEndpoint> read_transit(const Json& v) {
  auto addr = read_addr(v);
  auto ports = read_ports(v);
  const Json* e = member(v, "expires_at");
  // "expires_at" must be present and read as an unsigned integer. The expiry itself is compared
  // against `now` later, by parse_qlink_hop.
  const auto expires = e ? json::as_uint64(*e) : std::nullopt;
  if (!addr || !ports || !expires) return std::nullopt;
  return HopEndpoint{roads::TransitWire{*addr, std::move(*ports), *expires}};
}

// The endpoint values to read: the first eight of a non-empty "endpoints" array, else the
// legacy single-endpoint members.
std::vector<Json> endpoint_values(const Json& doc, uint16_t& truncated) {
  std::vector<Json> values;
  const Json* list = member(doc, "endpoints");
  // An empty "endpoints" array, or a non-array, falls through to the legacy members. So
  // {"endpoints": [], "endpoint": "..."} still yields one udp entry.
  if (list && list->is_array() && !list->empty()) {
    const size_t n = std::min(list->size(), kMaxHopEndpoints);
    values.assign(list->begin(), list->begin() + static_cast<std::ptrdiff_t>(n));
    // Counts the entries past the cut: 11 entries keep 8 and set truncated to 3, clamped at 65535.
    truncated = static_cast<uint16_t>(
        std::min<size_t>(list->size() - n, std::numeric_limits<uint16_t>::max()));
    return values;
  }
  if (const Json* e = member(doc, "endpoint"); e && !e->is_null()) {
    Json v = Json::object();
    v["kind"] = "udp";
    // The legacy "endpoint" value becomes the udp entry's "addr" as it is. If it is not a string,
    // read_addr later rejects it and a placeholder takes its place.
    v["addr"] = *e;
    values.push_back(std::move(v));
  }
  if (const Json* t = member(doc, "tcp"); t && t->is_object()) {
    // The legacy "tcp" object is copied whole with "kind" overwritten, so read_tcp reads its own
    // "addr" and "pin" members.
    Json v = *t;
    v["kind"] = "tcp";
    values.push_back(std::move(v));
  }
  if (const Json* c = member(doc, "carrier"); c && c->is_object()) {
    Json v = Json::object();
    v["kind"] = "cdn";
    const Json* url = member(*c, "url");
    // A missing url is stored as null, which read_cdn rejects, so a "carrier" object without "url"
    // still yields a placeholder row.
    v["url"] = url ? *url : Json(nullptr);
    values.push_back(std::move(v));
  }
  return values;
}

}  // namespace

std::string_view hop_error_name(HopError e) {
  return e == HopError::NotAnObject ? "NotAnObject" : "Pubkey";
}

tl::expected<QlinkHop, HopError> parse_qlink_hop(const json::Json& document, uint64_t now) {
  if (!document.is_object()) return tl::unexpected(HopError::NotAnObject);
  const Json* key = member(document, "pubkey");
  if (!key || !key->is_string()) return tl::unexpected(HopError::Pubkey);
  const auto decoded = base64_decode(key->get_ref<const std::string&>());
  // The decoded key must be exactly 32 bytes. 31 or 33 bytes give Pubkey, just as a missing or
  // non-string member does.
  if (!decoded || decoded->size() != 32) return tl::unexpected(HopError::Pubkey);

  QlinkHop hop;
  std::copy(decoded->begin(), decoded->end(), hop.public_key.begin());
  for (const Json& v : endpoint_values(document, hop.truncated)) {
    const Json* kind = member(v, "kind");
    // The kind text is kept even for unknown kinds, so the placeholder records what was seen. A
    // missing or non-string kind records an empty string.
    const std::string kind_text = kind && kind->is_string() ? kind->get<std::string>() : "";
    std::optional<HopEndpoint> row;
    bool transit = false;
    if (kind && kind->is_string()) {
      if (kind_text == "udp") {
        row = read_udp(v);
      } else if (kind_text == "tcp") {
        row = read_tcp(v);
      } else if (kind_text == "cdn") {
        row = read_cdn(v);
      } else if (kind_text == "meet") {
        row = read_meet(v);
      } else if (kind_text == "transit") {
        row = read_transit(v);
        transit = true;
      }
    }
    // A rejected entry keeps its position through the placeholder, so later roads keep their index
    // as id. For example, [good, bad, good] gives rows [row0, Unknown, row2].
    if (!row) {
      bump(hop.rejected);
      hop.endpoints.push_back(HopEndpoint{roads::UnknownWire{kind_text}});
      continue;
    }
    // Expired transit entries are skipped with no placeholder, so entries after one move down an
    // index. At now == expires_at the entry already counts as expired.
    if (transit && now >= std::get<roads::TransitWire>(row->wire).expires_at) {
      bump(hop.expired);
      continue;
    }
    hop.endpoints.push_back(std::move(*row));
  }
  return hop;
}

std::vector<HopEndpoint> drop_tcp_rows(std::vector<HopEndpoint> rows, bool enabled) {
  // Tcp rows are removed only when `enabled` is true; erase_if keeps the relative order of the
  // remaining rows.
  if (enabled) {
    std::erase_if(
        rows, [](const HopEndpoint& r) { return std::holds_alternative<roads::TcpWire>(r.wire); });
  }
  return rows;
}

void order_udp_rows(std::vector<HopEndpoint>& rows, bool ipv6_last) {
  std::vector<size_t> at;
  bool v4 = false, v6 = false;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto* u = std::get_if<roads::UdpWire>(&rows[i].wire);
    if (!u) continue;
    at.push_back(i);
    (u->address.is_v6() ? v6 : v4) = true;
  }
  // Nothing moves unless both families appear among the udp rows.
  if (!v4 || !v6) return;
  std::vector<HopEndpoint> udp;
  udp.reserve(at.size());
  for (size_t i : at) udp.push_back(std::move(rows[i]));
  // Example: [udp v4 A, tcp T, udp v6 B] with ipv6_last false takes slots 0 and 2, sorts them to
  // [B, A] and writes them back, giving [B, T, A]. stable_sort keeps rows of the same family in
  // their prior order.
  std::stable_sort(udp.begin(), udp.end(), [ipv6_last](const HopEndpoint& a, const HopEndpoint& b) {
    const bool a6 = std::get<roads::UdpWire>(a.wire).address.is_v6();
    const bool b6 = std::get<roads::UdpWire>(b.wire).address.is_v6();
    return ipv6_last ? (!a6 && b6) : (a6 && !b6);
  });
  for (size_t k = 0; k < at.size(); ++k) rows[at[k]] = std::move(udp[k]);
}

bool is_exit_hop(const json::Json& value) {
  const Json* role = member(value, "role");
  return role && role->is_string() && role->get_ref<const std::string&>() == "exit";
}

std::optional<std::string> first_string_value(json::Json::const_iterator& it,
                                              json::Json::const_iterator end) {
  // On success `it` is left one past the returned string, so a repeated call continues the scan;
  // on none it equals `end`.
  for (; it != end; ++it) {
    if (it->is_string()) {
      std::string s = it->get<std::string>();
      ++it;
      return s;
    }
  }
  return std::nullopt;
}

std::optional<SocketAddr> first_parsed_line(std::string_view text, std::string_view prefix) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Text with no newline is treated as one line. Each split consumes the text, so the loop ends
    // after the last line.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The first line with the prefix decides even when its remainder does not parse, so a later
    // line is never consulted.
    if (line.substr(0, prefix.size()) == prefix)
      return SocketAddr::parse(line.substr(prefix.size()), SocketAddr::Zone::Refused);
  }
  return std::nullopt;
}

}  // namespace zq::carrier
