// The fixed table of every request the program sends to its service, and the seven service
// host roles. The agent, the field tools and the control-plane engine name an operation by its
// index; the engine maps a request it is handed (host, method, path) back to that index with
// route_for_request. Neither table changes at run time and nothing here does I/O.
//
// The host names are build-time settings (CMake cache entry ZQ_SERVICE_HOSTS, seven names in
// role order); their defaults sit under the reserved domain "invalid" and reach nobody.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zq::service {

// The seven host roles, in row order.
enum class HostRole : uint8_t {
  Api = 0,      // account and device API
  Sess = 1,     // session service: connect, session channel
  Catalog = 2,  // catalog and ticket epochs
  Report = 3,   // support reports
  Sync = 4,     // the sync socket
  Route = 5,    // route-report batches
  Storage = 6,  // object-storage mirror of the catalog
};
inline constexpr size_t kHostRoleCount = 7;

// "api", "sess", ...
std::string_view host_role_name(HostRole role);

// A front_slot of a role that is never fronted.
inline constexpr uint8_t kNoFrontSlot = 255;

struct ServiceHost {
  // The host name and ":443"; none for storage.
  std::optional<std::string_view> host_port;
  // The bare DNS host name.
  std::string_view host;
  // The row number, 0 to 6 (the role's number).
  uint8_t index = 0;
  // Which host field of a catalog Front record names the fronted host for this role
  // (0 api, 1 sess, 2 report, 3 sync, 4 route); kNoFrontSlot when never fronted.
  uint8_t front_slot = kNoFrontSlot;

  HostRole role() const { return static_cast<HostRole>(index); }
};

// The seven rows in role order.
std::span<const ServiceHost> service_hosts();
const ServiceHost& service_host(HostRole role);

// How the engine dispatches an operation and whether it may try it again.
enum class RetryClass : uint8_t {
  Probe = 0,       // the "/healthz" probe: sent without headers or body
  Repeatable = 1,  // safe to send again, and closed and sent again when the network changes
  Connect = 2,     // POST "/v1/connect": a road it stalled on is not tried blindly again
  Account = 3,     // other account operations, the session and sync sockets, the host rows: sent
                   // only over a road confirmed lately, never repeated after a stall
};

// One operation of the route table, its fields in the table's order. Other parts of the design
// name two of them differently: `bounded` is attempt_capped and `account` is api_operation;
// they are these fields.
struct ApiRoute {
  // One attempt lasts at most timeout_ms; when false an attempt may use all the time the
  // request has left (only the report and route-batch operations).
  bool bounded = true;
  uint16_t timeout_ms = 6000;
  // The host name of the operation's role.
  std::string_view host;
  // Upper case; "*" in the seven host rows.
  std::string_view method;
  // "*" in the seven host rows; ":sid" in route 40 stands for the session identifier.
  std::string_view path;
  // The largest body in bytes sent or accepted for the operation.
  uint32_t body_cap = 65'536;
  // The operation belongs to the account and device API.
  bool account = false;
  RetryClass retry_class = RetryClass::Probe;
};

// The index route_for_request gives for a host that is not a service host.
inline constexpr uint8_t kNoRoute = 255;
// Indices 0 to 47; 18, 19 and 30 to 37 are holes.
inline constexpr uint8_t kRouteCount = 48;

// Well-known indices that callers name.
namespace route {
inline constexpr uint8_t kHealth = 7;
inline constexpr uint8_t kDeviceRegister = 8;
inline constexpr uint8_t kDeviceMintKey = 9;
inline constexpr uint8_t kTokensIssue = 10;
inline constexpr uint8_t kMe = 11;
inline constexpr uint8_t kAccessEdges = 38;
inline constexpr uint8_t kConnect = 39;
inline constexpr uint8_t kSessionSocket = 40;
inline constexpr uint8_t kSyncSocket = 41;
inline constexpr uint8_t kSupportReport = 42;
inline constexpr uint8_t kRouteBatch = 43;
inline constexpr uint8_t kCatalog = 44;
inline constexpr uint8_t kCatalogSig = 45;
inline constexpr uint8_t kEpochs = 46;
inline constexpr uint8_t kEpochsSig = 47;
}  // namespace route

// The route of an index; 0 to 6 give the host rows. An index without a row (18, 19, 30 to 37,
// 48 and above) gives none rather than an empty row.
std::optional<ApiRoute> api_route(uint8_t index);

// The row whose host is byte-for-byte `name`. The bare name only: with ":443" appended, or in
// other letter case, it finds nothing.
std::optional<ServiceHost> find_service_host(std::string_view name);

// The host_port of the host's row; none when `name` is not a service host or is storage.
std::optional<std::string_view> service_host_port(std::string_view name);

// The index of the operation a request is, or kNoRoute when the host is not a service host.
// A request of a known host that matches none of its operations maps to the host's own row
// (0 to 6). The query is cut at the first "?"; nothing else is normalised (no trailing "/"
// removed, no "#" part cut, the method compared exactly).
uint8_t route_for_request(std::string_view host, std::string_view method, std::string_view path);

// The route (44 to 47) of a catalog object request, or none: GET only, exact paths; on the
// storage host the path must begin with the "/quor-catalog" prefix, which is removed first; on
// the catalog host the path is used as it is.
std::optional<uint8_t> catalog_route(std::string_view method, std::string_view path,
                                     bool on_storage_host);

// The prefix under which the storage host mirrors the catalog files.
inline constexpr std::string_view kStorageCatalogPrefix = "/quor-catalog";

}  // namespace zq::service
