// The other ways in when the service's hosts cannot be reached directly: access edges (the
// service's GET "/v1/access/edges" document), fronted host names on the fronting domains of this
// build (ZQ_FRONTING_DOMAINS), and the catalog's HTTPS CONNECT relays; and the checks that
// decide whether any of them may be used at all. No I/O; pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip_address.h"
#include "service/catalog_records.h"

namespace zq::service {

// One alternative entry to the service.
struct AccessEdge {
  std::string host;
  std::string path = "/r";  // path prefix on the edge
  std::optional<std::string> relay;
  // A relay in front of the edge: its DNS name and its TLS key pin (standard base64 of 32 bytes,
  // the 44-character text). Both present or both absent.
  std::optional<std::string> relay_host;
  std::optional<std::string> pin;
  bool operator==(const AccessEdge&) const = default;
};

inline constexpr size_t kMaxAccessEdges = 16;

// The edges of an answer body in document order, or none when the document is refused. The
// document is taken all or nothing: a body that is not one JSON value, an `edges` member that is
// missing, not an array or longer than 16, or any entry that breaks a rule refuses it whole, so
// no partial list reaches the engine. An entry is a string (a DNS host; every other field
// defaulted) or an object: `host` (a DNS host) required; `path` "/" and printable ASCII but "?",
// at most 64 characters; `relay` 1 to 64 of letters, digits, "-", "." and "_"; `relay_host` (a
// DNS host) and `pin` (44 characters of standard base64 that decode to exactly 32 bytes)
// together or not at all. Other members are ignored; one of the members read here given twice
// refuses the document, since which copy was meant cannot be known. An edge whose host repeats
// an earlier one is dropped.
std::optional<std::vector<AccessEdge>> parse_access_edges(std::string_view body);

// The edge with that host and relay, path "/r", no relay host and no pin.
AccessEdge access_edge_for_host(std::string_view host,
                                std::optional<std::string_view> relay = std::nullopt);

// At most 253 characters; dot-separated labels of 1 to 63 lower-case ASCII letters, digits and
// "-", none beginning or ending with "-". Empty names, a trailing "." and capitals fail.
bool valid_dns_name(std::string_view name);
// A DNS name of at least two labels.
bool valid_dns_host(std::string_view name);

// The fronting domains a fronted host may sit on.
struct FrontingDomains {
  std::string_view worker_suffix;  // begins with "."; matched as a plain suffix
  std::array<std::string_view, 3> domains;
};
// This build's (ZQ_FRONTING_DOMAINS).
const FrontingDomains& built_in_fronting_domains();

// What the DNS lanes of this build judge answers by: the domain of the service's own hosts
// (ZQ_SERVICE_DOMAIN), the names the three built-in DNS-over-HTTPS resolvers reached by name
// present (ZQ_RESOLVER_NAMES, for 1.0.0.1, 8.8.4.4 and 149.112.112.112 in this order), and the
// CDN's address ranges (ZQ_CDN_RANGES; none in a build that names none).
struct DnsSettings {
  std::string_view service_domain;
  std::array<std::string_view, 3> resolver_names;
  std::vector<IpPrefix> cdn_prefixes;
};
const DnsSettings& built_in_dns_settings();

// The host ends with the worker suffix, or equals one of the plain domains, or ends with "."
// and one of them.
bool allowed_fronting_domain(std::string_view host,
                             const FrontingDomains& fronting = built_in_fronting_domains());
// The host when it is a valid DNS name on an allowed fronting domain; otherwise none.
std::optional<std::string> allowed_front_host(
    const std::optional<std::string>& host,
    const FrontingDomains& fronting = built_in_fronting_domains());
// Both the `api` and the `sess` host of the front are allowed front hosts.
bool front_is_usable(const Front& front,
                     const FrontingDomains& fronting = built_in_fronting_domains());

// The relay's `tls_spki_pin` decoded from standard base64 when that gives exactly 32 bytes;
// none when the pin is absent, does not decode, or has another length.
std::optional<std::array<uint8_t, 32>> relay_pin(const Relay& relay);
// Status exactly "live", protocol exactly "https-connect", a port other than 0, and either no
// pin or one that relay_pin reads.
bool relay_is_usable(const Relay& relay);

// The status text is exactly "live".
bool is_live(std::string_view status);

}  // namespace zq::service
