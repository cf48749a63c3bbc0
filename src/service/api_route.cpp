/*
 * Maps the service's host roles and API operations to route indices and their settings. The host
 * table is built once from service_profile() in role order, so a row's index equals its role
 * value. kRoutes uses those same values for its first kHostRoleCount entries, the wildcard rows of
 * each host, followed by operation rows and holes at fixed indices. route_for_request resolves a
 * request to an index by host, then method and path. api_route turns an index back into an
 * ApiRoute that carries the host name of the row's role. An unmatched request on a known host
 * falls back to that host's wildcard row.
 */
#include "service/api_route.h"

#include <array>
#include <string>

#include "base/service_profile.h"

namespace zq::service {

namespace {

// The order must follow the HostRole values, because both arrays are indexed by the role cast to
// size_t.
constexpr std::array<std::string_view, kHostRoleCount> kRoleNames{
    "api", "sess", "catalog", "report", "sync", "route", "storage"};
// Catalog and Storage get no front slot; the other five take slots 0 to 4 in role order.
constexpr std::array<uint8_t, kHostRoleCount> kFrontSlots{0, 1, kNoFrontSlot, 2,
                                                          3, 4, kNoFrontSlot};

struct HostTable {
  // These strings own the "host:443" text that host_port views; the table is a function-local
  // static, so the views stay valid for the program's run.
  std::array<std::string, kHostRoleCount> host_ports;
  std::array<ServiceHost, kHostRoleCount> rows;

  HostTable() {
    for (size_t i = 0; i < kHostRoleCount; ++i) {
      ServiceHost& r = rows[i];
      r.host = service_profile().hosts[i];
      r.index = static_cast<uint8_t>(i);
      r.front_slot = kFrontSlots[i];
      // Storage is given no host_port, so service_host_port returns whatever that field held by
      // default.
      if (static_cast<HostRole>(i) != HostRole::Storage) {
        host_ports[i] = std::string(r.host) + ":443";
        r.host_port = host_ports[i];
      }
    }
  }
};

const HostTable& host_table() {
  static const HostTable table;
  return table;
}

constexpr RetryClass kProbe = RetryClass::Probe;
constexpr RetryClass kRepeatable = RetryClass::Repeatable;
constexpr RetryClass kConnect = RetryClass::Connect;
constexpr RetryClass kAccount = RetryClass::Account;

// One operation row as written in the table; the host comes from the role at lookup.
struct Row {
  // false marks a hole, which api_route refuses.
  bool present;
  HostRole role;
  std::string_view method;
  std::string_view path;
  uint16_t timeout_ms;
  uint32_t body_cap;
  bool bounded;
  // true only for rows made by api().
  bool account;
  RetryClass retry_class;
};

constexpr Row kHole{false, HostRole::Api, "", "", 0, 0, false, false, RetryClass::Probe};
constexpr Row host_row(HostRole role) {
  // match_api starts scanning past these rows, so "*" is never compared there as a method or path.
  return Row{true, role, "*", "*", 6000, 65'536, true, false, RetryClass::Account};
}
constexpr Row api(std::string_view method, std::string_view path, RetryClass retry_class,
                  uint16_t timeout_ms = 6000, uint32_t body_cap = 65'536) {
  // Every api() row is on the Api host, bounded, and account-bound.
  return Row{true, HostRole::Api, method, path, timeout_ms, body_cap, true, true, retry_class};
}
constexpr Row on(HostRole role, std::string_view method, std::string_view path, uint32_t body_cap,
                 bool bounded, RetryClass retry_class, uint16_t timeout_ms = 6000) {
  return Row{true, role, method, path, timeout_ms, body_cap, bounded, false, retry_class};
}

// clang-format off
constexpr std::array<Row, kRouteCount> kRoutes{{
    host_row(HostRole::Api),
    host_row(HostRole::Sess),
    host_row(HostRole::Catalog),
    host_row(HostRole::Report),
    host_row(HostRole::Sync),
    host_row(HostRole::Route),
    host_row(HostRole::Storage),
    /* 7 */ on(HostRole::Api, "GET", "/healthz", 64, true, kProbe),
    /* 8 */ api("POST", "/v1/device/register", kRepeatable),
    /* 9 */ api("POST", "/v1/device/mint-key", kRepeatable),
    /* 10 */ api("POST", "/v1/tokens/issue", kAccount, 8000),
    /* 11 */ api("POST", "/v1/me", kRepeatable),
    /* 12 */ api("POST", "/v1/account/create", kAccount),
    /* 13 */ api("POST", "/v1/account/delete", kAccount),
    /* 14 */ api("POST", "/v1/account/link", kAccount),
    /* 15 */ api("POST", "/v1/account/merge", kAccount),
    /* 16 */ api("POST", "/v1/account/number/prepare", kRepeatable),
    /* 17 */ api("POST", "/v1/account/number/commit", kRepeatable),
    /* 18 */ kHole,
    /* 19 */ kHole,
    /* 20 */ api("POST", "/v1/account/signout", kAccount),
    /* 21 */ api("POST", "/v1/account/devices", kRepeatable),
    /* 22 */ api("POST", "/v1/account/devices/rename", kAccount),
    /* 23 */ api("POST", "/v1/account/devices/exit", kAccount),
    /* 24 */ api("POST", "/v1/account/devices/remove", kAccount),
    /* 25 */ api("POST", "/v1/device/pair", kAccount),
    /* 26 */ api("POST", "/v1/device/pair/claim", kAccount),
    /* 27 */ api("POST", "/v1/support/ticket", kRepeatable),
    /* 28 */ api("POST", "/v1/ask/turn", kRepeatable, 30000, 131'072),
    /* 29 */ api("POST", "/v1/ask/confirm", kAccount),
    /* 30-37 */ kHole, kHole, kHole, kHole, kHole, kHole, kHole, kHole,
    /* 38 */ api("GET", "/v1/access/edges", kRepeatable),
    /* 39 */ on(HostRole::Sess, "POST", "/v1/connect", 65'536, true, kConnect, 8000),
    /* 40 */ on(HostRole::Sess, "GET", "/v1/session/:sid/ws", 4'096, true, kAccount),
    /* 41 */ on(HostRole::Sync, "GET", "/v1/socket", 65'536, true, kAccount),
    /* 42 */ on(HostRole::Report, "POST", "/v1/support/report", 4'096, false, kRepeatable),
    /* 43 */ on(HostRole::Route, "POST", "/v1/route/batch", 4'096, false, kRepeatable),
    /* 44 */ on(HostRole::Catalog, "GET", "/v3/catalog.json", 1'048'576, true, kRepeatable),
    /* 45 */ on(HostRole::Catalog, "GET", "/v3/catalog.json.sig", 4'096, true, kRepeatable),
    /* 46 */ on(HostRole::Catalog, "GET", "/v1/tokens/epochs", 1'048'576, true, kRepeatable),
    /* 47 */ on(HostRole::Catalog, "GET", "/v1/tokens/epochs.sig", 4'096, true, kRepeatable),
}};
// clang-format on

// The session channel: "/v1/session/" + a non-empty identifier without "/" + "/ws".
bool is_session_socket_path(std::string_view path) {
  constexpr std::string_view kHead = "/v1/session/";
  constexpr std::string_view kTail = "/ws";
  // The identifier must be at least one character, so "/v1/session//ws" (15 characters) fails, and
  // "/v1/session/a/b/ws" fails on its inner "/".
  if (path.size() <= kHead.size() + kTail.size()) return false;
  if (!path.starts_with(kHead) || !path.ends_with(kTail)) return false;
  const std::string_view id = path.substr(kHead.size(), path.size() - kHead.size() - kTail.size());
  return !id.empty() && id.find('/') == std::string_view::npos;
}

uint8_t match_api(std::string_view method, std::string_view path) {
  for (size_t i = kHostRoleCount; i < kRoutes.size(); ++i) {
    const Row& r = kRoutes[i];
    // The match is exact and case-sensitive and covers Api rows only, so POST "/v1/connect" sent
    // to the api host is not found.
    if (r.present && r.role == HostRole::Api && r.method == method && r.path == path)
      return static_cast<uint8_t>(i);
  }
  // Falls back to the Api host's own wildcard row, whose index equals the role value.
  return static_cast<uint8_t>(HostRole::Api);
}

}  // namespace

std::string_view host_role_name(HostRole role) {
  const auto i = static_cast<size_t>(role);
  // A role outside the table gives an empty name.
  return i < kRoleNames.size() ? kRoleNames[i] : std::string_view{};
}

std::span<const ServiceHost> service_hosts() { return host_table().rows; }

const ServiceHost& service_host(HostRole role) {
  // at() throws std::out_of_range for a role value beyond the table.
  return host_table().rows.at(static_cast<size_t>(role));
}

std::optional<ApiRoute> api_route(uint8_t index) {
  // Index 18 (a hole) or one past the table gives none; index 38 gives GET "/v1/access/edges" on
  // the api host.
  if (index >= kRoutes.size() || !kRoutes[index].present) return std::nullopt;
  const Row& r = kRoutes[index];
  return ApiRoute{r.bounded, r.timeout_ms, service_host(r.role).host, r.method, r.path, r.body_cap,
                  r.account, r.retry_class};
}

std::optional<ServiceHost> find_service_host(std::string_view name) {
  for (const ServiceHost& h : host_table().rows)
    if (h.host == name) return h;
  return std::nullopt;
}

std::optional<std::string_view> service_host_port(std::string_view name) {
  auto h = find_service_host(name);
  if (!h) return std::nullopt;
  return h->host_port;
}

std::optional<uint8_t> catalog_route(std::string_view method, std::string_view path,
                                     bool on_storage_host) {
  if (method != "GET") return std::nullopt;
  if (on_storage_host) {
    // On the storage host the prefix must be present and is removed, so the prefix followed by
    // "/v3/catalog.json" matches as "/v3/catalog.json".
    if (!path.starts_with(kStorageCatalogPrefix)) return std::nullopt;
    path.remove_prefix(kStorageCatalogPrefix.size());
  }
  // Only the path is compared here, since the method was already required to be GET.
  for (uint8_t i = route::kCatalog; i <= route::kEpochsSig; ++i)
    if (kRoutes[i].path == path) return i;
  return std::nullopt;
}

uint8_t route_for_request(std::string_view host, std::string_view method, std::string_view path) {
  const auto row = find_service_host(host);
  // An unknown host gives kNoRoute even for a known path.
  if (!row) return kNoRoute;
  // The query is cut off first, so "/v1/access/edges?x=1" matches row 38.
  if (const size_t q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  const uint8_t own = row->index;
  const auto is = [&](std::string_view m, std::string_view p) { return method == m && path == p; };
  switch (row->role()) {
    case HostRole::Api:
      return match_api(method, path);
    case HostRole::Sess:
      if (is("GET", "/healthz")) return route::kHealth;
      if (is("POST", "/v1/connect")) return route::kConnect;
      // Any non-empty identifier without "/" maps to the one session-socket row.
      if (method == "GET" && is_session_socket_path(path)) return route::kSessionSocket;
      return own;
    case HostRole::Catalog:
      return catalog_route(method, path, false).value_or(own);
    case HostRole::Report:
      return is("POST", "/v1/support/report") ? route::kSupportReport : own;
    case HostRole::Sync:
      return is("GET", "/v1/socket") ? route::kSyncSocket : own;
    case HostRole::Route:
      return is("POST", "/v1/route/batch") ? route::kRouteBatch : own;
    case HostRole::Storage:
      return catalog_route(method, path, true).value_or(own);
  }
  // Reached only for a role value outside the listed enumerators.
  return own;
}

}  // namespace zq::service
