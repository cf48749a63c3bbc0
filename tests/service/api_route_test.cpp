/*
 * Pins the service host table and the route table, which maps an operation index to its method,
 * host, path, timeout, body cap and flags. It also pins the reverse lookup from a request's host,
 * method and path back to that index. Indexes 0 to 6 are per-host rows with "*" as method and
 * path. A request that matches no operation on a known host falls back to its host's row, and an
 * unknown host gives kNoRoute. catalog_route matches the four catalog files, either directly or
 * under the storage prefix.
 */
#include "service/api_route.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zq::service {
namespace {

// Host names are always read from the table and never written out, so the tests follow whatever
// hosts it holds.
std::string host_of(HostRole role) { return std::string(service_host(role).host); }

// Rows come in role order, with index equal to position. Every host is non-empty and differs from
// the others. Every host but storage has a host:port form ending in :443. front_slot is 255 for
// catalog and storage, and 0 to 4 for the rest.
TEST(ServiceHosts, SevenRowsInRoleOrderWithTheirPortsAndFrontSlots) {
  struct Want {
    const char* role;
    bool has_port;
    int front_slot;
  };
  const std::vector<Want> want = {{"api", true, 0},       {"sess", true, 1}, {"catalog", true, 255},
                                  {"report", true, 2},    {"sync", true, 3}, {"route", true, 4},
                                  {"storage", false, 255}};
  const auto rows = service_hosts();
  ASSERT_EQ(rows.size(), want.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(want[i].role);
    EXPECT_EQ(rows[i].index, i);
    EXPECT_EQ(host_role_name(rows[i].role()), want[i].role);
    EXPECT_EQ(rows[i].front_slot, want[i].front_slot);
    EXPECT_FALSE(rows[i].host.empty());
    if (want[i].has_port) {
      ASSERT_TRUE(rows[i].host_port);
      EXPECT_EQ(*rows[i].host_port, std::string(rows[i].host) + ":443");
    } else {
      EXPECT_FALSE(rows[i].host_port);
    }
    // Each row is compared with all earlier rows, so a duplicated host fails on the later of the
    // two.
    for (size_t j = 0; j < i; ++j) EXPECT_NE(rows[i].host, rows[j].host);
  }
}

// One expected route row. road_class is compared with the route's retry_class as an int.
struct RouteWant {
  int index;
  const char* method;
  HostRole role;
  const char* path;
  int timeout_ms;
  uint32_t body_cap;
  bool bounded;
  bool account;
  int road_class;
};

// A stands for HostRole::Api, to keep the table rows short.
constexpr HostRole A = HostRole::Api;
// The whole table as published, host rows included; every index not listed is a hole.
const std::vector<RouteWant> kTable = {
    {0, "*", HostRole::Api, "*", 6000, 65536, true, false, 3},
    {1, "*", HostRole::Sess, "*", 6000, 65536, true, false, 3},
    {2, "*", HostRole::Catalog, "*", 6000, 65536, true, false, 3},
    {3, "*", HostRole::Report, "*", 6000, 65536, true, false, 3},
    {4, "*", HostRole::Sync, "*", 6000, 65536, true, false, 3},
    {5, "*", HostRole::Route, "*", 6000, 65536, true, false, 3},
    {6, "*", HostRole::Storage, "*", 6000, 65536, true, false, 3},
    {7, "GET", A, "/healthz", 6000, 64, true, false, 0},
    {8, "POST", A, "/v1/device/register", 6000, 65536, true, true, 1},
    {9, "POST", A, "/v1/device/mint-key", 6000, 65536, true, true, 1},
    {10, "POST", A, "/v1/tokens/issue", 8000, 65536, true, true, 3},
    {11, "POST", A, "/v1/me", 6000, 65536, true, true, 1},
    {12, "POST", A, "/v1/account/create", 6000, 65536, true, true, 3},
    {13, "POST", A, "/v1/account/delete", 6000, 65536, true, true, 3},
    {14, "POST", A, "/v1/account/link", 6000, 65536, true, true, 3},
    {15, "POST", A, "/v1/account/merge", 6000, 65536, true, true, 3},
    {16, "POST", A, "/v1/account/number/prepare", 6000, 65536, true, true, 1},
    {17, "POST", A, "/v1/account/number/commit", 6000, 65536, true, true, 1},
    {20, "POST", A, "/v1/account/signout", 6000, 65536, true, true, 3},
    {21, "POST", A, "/v1/account/devices", 6000, 65536, true, true, 1},
    {22, "POST", A, "/v1/account/devices/rename", 6000, 65536, true, true, 3},
    {23, "POST", A, "/v1/account/devices/exit", 6000, 65536, true, true, 3},
    {24, "POST", A, "/v1/account/devices/remove", 6000, 65536, true, true, 3},
    {25, "POST", A, "/v1/device/pair", 6000, 65536, true, true, 3},
    {26, "POST", A, "/v1/device/pair/claim", 6000, 65536, true, true, 3},
    {27, "POST", A, "/v1/support/ticket", 6000, 65536, true, true, 1},
    {28, "POST", A, "/v1/ask/turn", 30000, 131072, true, true, 1},
    {29, "POST", A, "/v1/ask/confirm", 6000, 65536, true, true, 3},
    {38, "GET", A, "/v1/access/edges", 6000, 65536, true, true, 1},
    {39, "POST", HostRole::Sess, "/v1/connect", 8000, 65536, true, false, 2},
    {40, "GET", HostRole::Sess, "/v1/session/:sid/ws", 6000, 4096, true, false, 3},
    {41, "GET", HostRole::Sync, "/v1/socket", 6000, 65536, true, false, 3},
    {42, "POST", HostRole::Report, "/v1/support/report", 6000, 4096, false, false, 1},
    {43, "POST", HostRole::Route, "/v1/route/batch", 6000, 4096, false, false, 1},
    {44, "GET", HostRole::Catalog, "/v3/catalog.json", 6000, 1048576, true, false, 1},
    {45, "GET", HostRole::Catalog, "/v3/catalog.json.sig", 6000, 4096, true, false, 1},
    {46, "GET", HostRole::Catalog, "/v1/tokens/epochs", 6000, 1048576, true, false, 1},
    {47, "GET", HostRole::Catalog, "/v1/tokens/epochs.sig", 6000, 4096, true, false, 1},
};

// Walks all 256 indexes with a cursor into kTable, which must therefore be sorted by index. A
// listed index must match every field, and any other index must give none. The final check that
// the cursor reached the end proves that no listed row was passed over.
TEST(ApiRoute, EveryIndexMatchesThePublishedTableAndHolesGiveNone) {
  size_t next = 0;
  for (int i = 0; i <= 255; ++i) {
    SCOPED_TRACE(i);
    const auto r = api_route(static_cast<uint8_t>(i));
    if (next < kTable.size() && kTable[next].index == i) {
      const RouteWant& w = kTable[next++];
      ASSERT_TRUE(r);
      EXPECT_EQ(r->method, w.method);
      EXPECT_EQ(r->host, host_of(w.role));
      EXPECT_EQ(r->path, w.path);
      EXPECT_EQ(r->timeout_ms, w.timeout_ms);
      EXPECT_EQ(r->body_cap, w.body_cap);
      EXPECT_EQ(r->bounded, w.bounded);
      EXPECT_EQ(r->account, w.account);
      EXPECT_EQ(static_cast<int>(r->retry_class), w.road_class);
    } else {
      EXPECT_FALSE(r);
    }
  }
  EXPECT_EQ(next, kTable.size());
}

// Every operation row must map back to its own index from its host, method and path. Host rows 0
// to 6 are skipped, since "*" is not a real method or path.
TEST(ApiRoute, EveryOperationMapsBackToItsIndexOnItsHost) {
  for (const RouteWant& w : kTable) {
    if (w.index < 7) continue;
    SCOPED_TRACE(w.index);
    std::string path = w.path;
    if (w.index == 40) path = "/v1/session/s-42/ws";  // ":sid" stands for a real identifier
    EXPECT_EQ(route_for_request(host_of(w.role), w.method, path), w.index);
    // The storage mirror serves the four catalog files under its prefix.
    if (w.index >= 44) {
      EXPECT_EQ(route_for_request(host_of(HostRole::Storage), w.method, "/quor-catalog" + path),
                w.index);
    }
  }
}

struct RequestCase {
  const char* name;
  HostRole role;
  const char* method;
  const char* path;
  int want;
};

// Matching is exact after cutting the query at the first ?. Method case, a trailing slash or a
// fragment all miss. A miss on a known host gives its host row, 0 for api and 1 for sess, as does
// a path that belongs to another host, such as /v1/me on sess. The socket id must be one non-empty
// segment with nothing after ws. /healthz gives 7 on api and sess, but elsewhere falls back to the
// host row.
TEST(RouteForRequest, EdgeCases) {
  // Catalog files match on the catalog host only without the prefix, and on storage only with it.
  // An unprefixed path on storage, the bare prefix or a prefixed path on catalog falls back to the
  // host row, as does any method but GET.
  const std::vector<RequestCase> cases = {
      {"query cut", A, "POST", "/v1/me?x=1", 11},
      {"wrong method on api", A, "GET", "/v1/me", 0},
      {"lower-case method", A, "post", "/v1/me", 0},
      {"api health", A, "GET", "/healthz", 7},
      {"trailing slash kept", A, "POST", "/v1/me/", 0},
      {"fragment kept", A, "POST", "/v1/me#x", 0},
      {"query at start", A, "POST", "?/v1/me", 0},
      {"socket", HostRole::Sess, "GET", "/v1/session/abc123/ws", 40},
      {"socket with query", HostRole::Sess, "GET", "/v1/session/abc123/ws?x=1", 40},
      {"socket nested id", HostRole::Sess, "GET", "/v1/session/a/b/ws", 1},
      {"socket empty id", HostRole::Sess, "GET", "/v1/session//ws", 1},
      {"socket trailing slash", HostRole::Sess, "GET", "/v1/session/abc/ws/", 1},
      {"socket wsx", HostRole::Sess, "GET", "/v1/session/abc/wsx", 1},
      {"socket by POST", HostRole::Sess, "POST", "/v1/session/abc/ws", 1},
      {"socket without id", HostRole::Sess, "GET", "/v1/session/ws", 1},
      {"sess health", HostRole::Sess, "GET", "/healthz", 7},
      {"connect", HostRole::Sess, "POST", "/v1/connect", 39},
      {"connect by GET", HostRole::Sess, "GET", "/v1/connect", 1},
      {"api path on sess", HostRole::Sess, "POST", "/v1/me", 1},
      {"session obs is no row", HostRole::Sess, "POST", "/v1/session/obs", 1},
      {"catalog health", HostRole::Catalog, "GET", "/healthz", 2},
      {"report health", HostRole::Report, "GET", "/healthz", 3},
      {"sync health", HostRole::Sync, "GET", "/healthz", 4},
      {"route health", HostRole::Route, "GET", "/healthz", 5},
      {"storage health", HostRole::Storage, "GET", "/healthz", 6},
      {"route hint is no row", HostRole::Route, "GET", "/v1/route/hint", 5},
      {"storage prefixed catalog", HostRole::Storage, "GET", "/quor-catalog/v3/catalog.json", 44},
      {"storage prefixed with query", HostRole::Storage, "GET",
       "/quor-catalog/v1/tokens/epochs.sig?v=2", 47},
      {"storage unprefixed", HostRole::Storage, "GET", "/v3/catalog.json", 6},
      {"storage bare prefix", HostRole::Storage, "GET", "/quor-catalog", 6},
      {"catalog prefixed", HostRole::Catalog, "GET", "/quor-catalog/v3/catalog.json", 2},
      {"catalog by POST", HostRole::Catalog, "POST", "/v3/catalog.json", 2},
      {"catalog trailing slash", HostRole::Catalog, "GET", "/v3/catalog.json/", 2},
      {"report", HostRole::Report, "POST", "/v1/support/report", 42},
      {"report by GET", HostRole::Report, "GET", "/v1/support/report", 3},
      {"sync", HostRole::Sync, "GET", "/v1/socket", 41},
      {"batch", HostRole::Route, "POST", "/v1/route/batch", 43},
      {"batch on api", A, "POST", "/v1/route/batch", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(route_for_request(host_of(c.role), c.method, c.path), c.want);
  }
}

// Host matching is an exact, case-sensitive string compare. A port suffix, upper case, a trailing
// dot, an empty string or a leading space all miss, and both lookup helpers return nothing for the
// same inputs.
TEST(RouteForRequest, HostsThatAreNotServiceHostsGiveNone) {
  const std::string api = host_of(HostRole::Api);
  std::string upper = api;
  // The cast to unsigned char keeps std::toupper defined for bytes above 127.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (const std::string& h :
       {std::string("example.com"), api + ":443", upper, api + ".", std::string(""), " " + api}) {
    SCOPED_TRACE(h);
    EXPECT_EQ(route_for_request(h, "POST", "/v1/me"), kNoRoute);
    EXPECT_FALSE(find_service_host(h));
    EXPECT_FALSE(service_host_port(h));
  }
}

// service_host_port gives the host plus :443 only for hosts that have a port form, and storage has
// none. find_service_host returns the row whose role() names the host it was given.
TEST(ServiceHostPort, StorageHasNoneApiHasItsPort) {
  EXPECT_FALSE(service_host_port(host_of(HostRole::Storage)));
  EXPECT_EQ(service_host_port(host_of(HostRole::Api)), host_of(HostRole::Api) + ":443");
  const auto row = find_service_host(host_of(HostRole::Report));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->role(), HostRole::Report);
}

// With the storage flag set, the path must be /quor-catalog followed directly by one of the four
// file paths. Without it, the path must be a bare file path. The method must be exactly GET. A
// trailing slash, a doubled slash, a missing separator after the prefix or a ? suffix all miss
// here.
TEST(CatalogRoute, EdgeCases) {
  struct Case {
    const char* method;
    const char* path;
    bool storage;
    std::optional<uint8_t> want;
  };
  const std::vector<Case> cases = {
      {"GET", "/v3/catalog.json", false, 44},
      {"GET", "/v3/catalog.json.sig", false, 45},
      {"GET", "/v1/tokens/epochs", false, 46},
      {"GET", "/v1/tokens/epochs.sig", false, 47},
      {"GET", "/quor-catalog/v3/catalog.json", true, 44},
      {"GET", "/quor-catalog/v1/tokens/epochs.sig", true, 47},
      {"GET", "/v3/catalog.json", true, std::nullopt},
      {"GET", "/quor-catalog/v3/catalog.json", false, std::nullopt},
      {"POST", "/v3/catalog.json", false, std::nullopt},
      {"POST", "/quor-catalog/v3/catalog.json", true, std::nullopt},
      {"get", "/v3/catalog.json", false, std::nullopt},
      {"GET", "/v3/catalog.json/", false, std::nullopt},
      {"GET", "/quor-catalog/v3/catalog.json/", true, std::nullopt},
      {"GET", "/quor-catalog", true, std::nullopt},
      {"GET", "/quor-catalogv3/catalog.json", true, std::nullopt},
      {"GET", "/quor-catalog//v3/catalog.json", true, std::nullopt},
      {"GET", "/v3/catalog.json?x=1", false, std::nullopt},  // the caller cuts queries
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + (c.storage ? " storage" : " catalog"));
    EXPECT_EQ(catalog_route(c.method, c.path, c.storage), c.want);
  }
}

}  // namespace
}  // namespace zq::service
