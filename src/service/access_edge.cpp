/*
 * Reads and checks the access-edge document, and judges fronted hosts and catalog relays against
 * this build's settings. parse_access_edges parses the body literally, so repeated members survive
 * parsing and member() can count them. Each entry then passes through valid_dns_host or
 * read_edge_object. Both start from access_edge_for_host defaults and overwrite only the fields
 * that pass their rule. DNS names are checked label by label through valid_label.
 * built_in_fronting_domains and built_in_dns_settings build their values once, on first call, from
 * service_profile().
 */
#include "service/access_edge.h"

#include <cstring>

#include "base/encoding.h"
#include "base/json.h"
#include "base/service_profile.h"

namespace zq::service {

namespace {

constexpr size_t kMaxPath = 64;
constexpr size_t kMaxRelay = 64;
constexpr size_t kPinText = 44;
// The parser keeps duplicates so that member() can count the copies and refuse only when a member
// this file reads is repeated; other members may repeat freely.
constexpr json::ParseOptions kLiteral{.refuse_duplicates = false, .max_depth = 64, .literal = true};

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool valid_label(std::string_view l) {
  // One to 63 characters, lower case only, so "A", "-x" and "x-" all fail.
  if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
  for (char c : l)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

bool valid_path(std::string_view p) {
  if (p.empty() || p.size() > kMaxPath || p.front() != '/') return false;
  for (char c : p)
    if (c < 0x21 || c > 0x7E || c == '?') return false;
  return true;
}

bool valid_relay_name(std::string_view r) {
  if (r.empty() || r.size() > kMaxRelay) return false;
  for (char c : r)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '.' || c == '_'))
      return false;
  return true;
}

std::optional<std::array<uint8_t, 32>> decode_pin(std::string_view text) {
  auto bytes = base64_decode(text);
  // A pin that decodes to any length but 32 bytes counts as undecodable.
  if (!bytes || bytes->size() != 32) return std::nullopt;
  std::array<uint8_t, 32> pin{};
  std::memcpy(pin.data(), bytes->data(), 32);
  return pin;
}

// A member read here: absent (nullptr) or present once; a repeat refuses the document.
struct Member {
  bool ok = true;
  const json::Json* value = nullptr;
};
// {"host":"a.b","host":"c.d"} counts 2 and gives ok false; an absent member is ok with a null
// value.
Member member(const json::Json& o, std::string_view name) {
  const size_t n = json::member_count(o, name);
  if (n > 1) return {false, nullptr};
  return {true, n == 0 ? nullptr : json::first_member(o, name)};
}

// A present member that must be a string meeting `rule`.
template <typename Rule>
std::optional<std::string> checked_text(const json::Json* v, Rule rule) {
  // Precondition: v is not null; every caller tests the member's value first.
  if (!v->is_string()) return std::nullopt;
  std::string s = v->get<std::string>();
  if (!rule(s)) return std::nullopt;
  return s;
}

std::optional<AccessEdge> read_edge_object(const json::Json& o) {
  const Member host = member(o, "host"), path = member(o, "path"), relay = member(o, "relay"),
               relay_host = member(o, "relay_host"), pin = member(o, "pin");
  // Repeats are refused before any field is read, even for members the entry does not need.
  if (!host.ok || !path.ok || !relay.ok || !relay_host.ok || !pin.ok) return std::nullopt;
  if (host.value == nullptr) return std::nullopt;
  auto h = checked_text(host.value, valid_dns_host);
  if (!h) return std::nullopt;
  // Path "/r", no relay, no relay host and no pin until a member below replaces them.
  AccessEdge e = access_edge_for_host(*h);
  if (path.value != nullptr) {
    auto p = checked_text(path.value, valid_path);
    if (!p) return std::nullopt;
    e.path = *std::move(p);
  }
  if (relay.value != nullptr) {
    auto r = checked_text(relay.value, valid_relay_name);
    if (!r) return std::nullopt;
    e.relay = *std::move(r);
  }
  // Exactly one of the pair present refuses the entry; both absent skips the block, so inside it
  // pin.value is never null.
  if ((relay_host.value == nullptr) != (pin.value == nullptr)) return std::nullopt;
  if (relay_host.value != nullptr) {
    auto rh = checked_text(relay_host.value, valid_dns_host);
    auto p = checked_text(pin.value, [](std::string_view t) {
      // Forty-four characters is the padded standard base64 length of 32 bytes; the length test
      // runs before decoding.
      return t.size() == kPinText && decode_pin(t).has_value();
    });
    if (!rh || !p) return std::nullopt;
    e.relay_host = *std::move(rh);
    e.pin = *std::move(p);
  }
  return e;
}

}  // namespace

std::optional<std::vector<AccessEdge>> parse_access_edges(std::string_view body) {
  auto doc = json::parse(body, kLiteral);
  if (!doc || !doc->is_object()) return std::nullopt;
  const Member edges = member(*doc, "edges");
  if (!edges.ok || edges.value == nullptr || !edges.value->is_array() ||
      edges.value->size() > kMaxAccessEdges)
    return std::nullopt;
  std::vector<AccessEdge> out;
  for (const json::Json& entry : *edges.value) {
    std::optional<AccessEdge> e;
    if (entry.is_string()) {
      const std::string host = entry.get<std::string>();
      // A string that fails valid_dns_host, or an entry of any other JSON type, leaves e empty and
      // refuses the whole document below.
      if (valid_dns_host(host)) e = access_edge_for_host(host);
    } else if (entry.is_object()) {
      e = read_edge_object(entry);
    }
    if (!e) return std::nullopt;
    bool repeated = false;
    // The first occurrence wins: a later entry with the same host but another path is dropped, yet
    // it was fully checked first, so a malformed repeat still refuses. With at most 16 entries the
    // scan makes at most 120 comparisons.
    for (const AccessEdge& earlier : out) repeated = repeated || earlier.host == e->host;
    if (!repeated) out.push_back(*std::move(e));
  }
  return out;
}

AccessEdge access_edge_for_host(std::string_view host, std::optional<std::string_view> relay) {
  AccessEdge e;
  e.host = std::string(host);
  if (relay) e.relay = std::string(*relay);
  return e;
}

bool valid_dns_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  size_t start = 0;
  for (;;) {
    const size_t dot = name.find('.', start);
    // A length of npos runs to the end. An empty piece, as in "a..b" or with a leading or trailing
    // dot, fails valid_label; "a.b" checks "a", then "b", then returns true.
    if (!valid_label(name.substr(start, dot == std::string_view::npos ? dot : dot - start)))
      return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool valid_dns_host(std::string_view name) {
  // "localhost" passes valid_dns_name but fails here for lack of a dot.
  return valid_dns_name(name) && name.find('.') != std::string_view::npos;
}

const FrontingDomains& built_in_fronting_domains() {
  // A function-local static, built on the first call and shared by every later one.
  static const FrontingDomains domains{service_profile().fronting_worker_suffix,
                                       service_profile().fronting_domains};
  return domains;
}

const DnsSettings& built_in_dns_settings() {
  static const DnsSettings settings = [] {
    const ServiceProfile& p = service_profile();
    DnsSettings out{p.service_domain, p.resolver_names, {}};
    // The ranges were checked when the build was configured.
    for (const auto& list : {p.cdn_ipv4_ranges, p.cdn_ipv6_ranges})
      for (std::string_view text : list)
        if (auto prefix = IpPrefix::parse(text, IpPrefix::Length::Required))
          out.cdn_prefixes.push_back(*prefix);
    return out;
  }();
  return settings;
}

bool allowed_fronting_domain(std::string_view host, const FrontingDomains& fronting) {
  if (!fronting.worker_suffix.empty() && ends_with(host, fronting.worker_suffix)) return true;
  for (std::string_view d : fronting.domains) {
    // An empty slot is skipped because an empty suffix would match every host.
    if (d.empty()) continue;
    if (host == d) return true;
    // For domain "cdn.test", "a.cdn.test" passes because a "." comes before the suffix, while
    // "xcdn.test" fails.
    if (host.size() > d.size() && ends_with(host, d) && host[host.size() - d.size() - 1] == '.')
      return true;
  }
  return false;
}

std::optional<std::string> allowed_front_host(const std::optional<std::string>& host,
                                              const FrontingDomains& fronting) {
  // Only valid_dns_name is required here, so a single-label host passes when it equals an allowed
  // domain or ends with the worker suffix.
  if (!host || !valid_dns_name(*host) || !allowed_fronting_domain(*host, fronting))
    return std::nullopt;
  return host;
}

bool front_is_usable(const Front& front, const FrontingDomains& fronting) {
  return allowed_front_host(front.api, fronting) && allowed_front_host(front.sess, fronting);
}

std::optional<std::array<uint8_t, 32>> relay_pin(const Relay& relay) {
  if (!relay.tls_spki_pin) return std::nullopt;
  return decode_pin(*relay.tls_spki_pin);
}

bool relay_is_usable(const Relay& relay) {
  return is_live(relay.status) && relay.protocol == "https-connect" && relay.port != 0 &&
         (!relay.tls_spki_pin || relay_pin(relay));
}

bool is_live(std::string_view status) { return status == "live"; }

}  // namespace zq::service
