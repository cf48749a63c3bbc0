/*
 * Checks the mesh packet filter from several sides: the verdicts of the ingress filter, how
 * replies are translated back to the LAN host of their flow, how egress rewrites sources, the
 * read-path routing predicates, the size bound of the flow table, and the inner-source check with
 * its cache. Helpers build IPv4 UDP packets with correct header and UDP checksums and a bare IPv6
 * header, and a fixed owner lookup gives each address its owning peer. In the reply test, one flow
 * table is filled by egress rewrites before the ingress filter reads it, so those calls must run
 * in that order.
 */
#include "device/record/mesh_filter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "device/net/ip_packet.h"
#include "device/record/device.h"
#include "support/log_capture.h"

namespace zq::device {
namespace {

using Bytes = std::vector<uint8_t>;

// Captures the log at "trace", where the filter's drop lines are written.
struct TraceCapture : zq::testing::LogCapture {
  TraceCapture() : LogCapture(*log::Filter::parse("trace")) {}
};

// Dereferences the parse result, so the text must be a valid IPv4 address.
uint32_t host_v4(const char* text) { return IpAddress::parse(text)->v4_host(); }

// Internet one's-complement sum over big-endian 16-bit words, with an odd last byte padded by a
// zero byte; for {0x01,0x02,0x03} the sum is 0x0102 + 0x0300 = 0x0402, which gives 0xFBFD.
uint16_t mesh_checksum(const Bytes& d) {
  uint32_t s = 0;
  for (size_t i = 0; i < d.size(); i += 2)
    s += (uint32_t{d[i]} << 8) | (i + 1 < d.size() ? d[i + 1] : 0);
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  // Summing data that already holds its correct checksum gives 0xFFFF, and its complement is 0;
  // checksums_valid relies on this.
  return static_cast<uint16_t>(~s);
}

// An IPv4 UDP packet with valid checksums.
Bytes udp4(const char* src, uint16_t sport, const char* dst, uint16_t dport) {
  // 20-byte IPv4 header, 8-byte UDP header and 6 bytes of payload, 34 bytes in all.
  Bytes p(20 + 8 + 6, 0);
  // Version 4 with a header length of 5 words, so the UDP header starts at byte 20.
  p[0] = 0x45;
  // Only the low byte of the total length is written; 34 fits, so byte 2 stays zero.
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  auto put32 = [&](size_t o, uint32_t v) {
    // Writes v big-endian, most significant byte first.
    for (int i = 0; i < 4; ++i) p[o + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  put32(12, host_v4(src));
  put32(16, host_v4(dst));
  p[20] = static_cast<uint8_t>(sport >> 8);
  p[21] = static_cast<uint8_t>(sport);
  p[22] = static_cast<uint8_t>(dport >> 8);
  p[23] = static_cast<uint8_t>(dport);
  // UDP length 14 = 8 header bytes + 6 payload bytes, again low byte only.
  p[25] = 14;
  for (size_t i = 28; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i);
  // Computed while bytes 10-11 are still zero, as the checksum rule requires.
  const uint16_t hc = mesh_checksum(Bytes(p.begin(), p.begin() + 20));
  p[10] = static_cast<uint8_t>(hc >> 8);
  p[11] = static_cast<uint8_t>(hc);
  // Pseudo-header: the source and destination addresses, a zero byte, protocol 17 and UDP length
  // 14, followed by the UDP header (checksum still zero) and the payload.
  Bytes ph(p.begin() + 12, p.begin() + 20);
  ph.insert(ph.end(), {0, 17, 0, 14});
  ph.insert(ph.end(), p.begin() + 20, p.end());
  const uint16_t uc = mesh_checksum(ph);
  p[26] = static_cast<uint8_t>(uc >> 8);
  p[27] = static_cast<uint8_t>(uc);
  return p;
}

bool checksums_valid(const Bytes& p) {
  // The header checksum is checked by summing the 20 header bytes with the stored checksum in
  // place.
  if (mesh_checksum(Bytes(p.begin(), p.begin() + 20)) != 0) return false;
  Bytes ph(p.begin() + 12, p.begin() + 20);
  // The UDP length is taken as the packet size minus 20, which assumes a 20-byte header and a
  // length that fits in one byte, as holds for the 34-byte packets built here.
  ph.insert(ph.end(), {0, 17, 0, static_cast<uint8_t>(p.size() - 20)});
  ph.insert(ph.end(), p.begin() + 20, p.end());
  return mesh_checksum(ph) == 0;
}

Bytes v6_to(const IpAddress& src, const IpAddress& dst) {
  // A 40-byte IPv6 header plus 8 zero bytes; version 6, payload length 8, next header 17, source
  // at bytes 8-23 and destination at 24-39. No UDP checksum is set.
  Bytes p(48, 0);
  p[0] = 0x60;
  p[5] = 8;
  p[6] = 17;
  std::copy(src.bytes.begin(), src.bytes.end(), p.begin() + 8);
  std::copy(dst.bytes.begin(), dst.bytes.end(), p.begin() + 24);
  return p;
}

std::string dst_of(const Bytes& p) { return ip_destination(p)->to_string(); }

// All three are zero, but they are distinct objects, so only their addresses tell the peers apart.
const int kSessionPeer = 0, kMeshPeer = 0, kOtherPeer = 0;  // addresses serve as identities

// The routing owners of the tests: a session peer with 10.0.0.0/8 and, in the mesh case,
// 0.0.0.0/0; a mesh peer with 100.80.5.0/24 and fd32:8e7a:a6e0:5::/64; another peer 10.9.0.0/16.
std::optional<InnerOwner> owners(const IpAddress& a) {
  if (a.v6) {
    // Only mesh addresses whose bytes 6-7 are 0 and 5, the :5:: /64, belong to the mesh peer; any
    // other IPv6 address has no owner.
    if (in_mesh_v6(a) && a.bytes[6] == 0 && a.bytes[7] == 5)
      return InnerOwner{&kMeshPeer, true, 64};
    return std::nullopt;
  }
  const uint32_t h = a.v4_host();
  if ((h & 0xFFFF0000u) == host_v4("10.9.0.0")) return InnerOwner{&kOtherPeer, false, 16};
  if ((h & 0xFF000000u) == host_v4("10.0.0.0")) return InnerOwner{&kSessionPeer, false, 8};
  if ((h & 0xFFFFFF00u) == host_v4("100.80.5.0")) return InnerOwner{&kMeshPeer, true, 24};
  return InnerOwner{&kSessionPeer, false, 0};  // the session peer's 0.0.0.0/0
}

MeshIngressInputs inputs(const void* peer, bool mesh, MeshFlowTable* flows) {
  MeshIngressInputs in;
  in.peer = peer;
  in.peer_is_mesh = mesh;
  in.mesh_identity = true;
  in.own_address = host_v4("100.80.0.9");
  in.table = &kSessionPeer;
  in.lookup = owners;
  in.flows = flows;
  return in;
}

TEST(MeshFilterTest, IngressRules) {
  MeshFlowTable flows;
  auto exit_peer = inputs(&kMeshPeer, true, &flows);
  exit_peer.exit_serve = true;
  auto no_mesh_identity = inputs(&kSessionPeer, false, &flows);
  no_mesh_identity.mesh_identity = false;
  // Derived from an IPv4 host, then byte 7 is set to 5 so that owners() assigns it to the mesh
  // peer's /64.
  IpAddress mesh_src6 = own_mesh_v6(host_v4("100.80.5.5"));
  mesh_src6.bytes[7] = 5;
  struct Case {
    const char* name;
    MeshIngressInputs in;
    Bytes packet;
    MeshVerdict verdict;
    const char* log;
  };
  const std::vector<Case> cases = {
      {"session peer, own source", inputs(&kSessionPeer, false, &flows),
       udp4("10.1.2.3", 1, "192.168.1.5", 2), MeshVerdict::Deliver, nullptr},
      {"source under another peer's IPs", inputs(&kSessionPeer, false, &flows),
       udp4("10.9.0.1", 1, "192.168.1.5", 2), MeshVerdict::DropSpoofedSource,
       "drop: inner source not published by the sending peer"},
      {"session 0.0.0.0/0 cannot send from the mesh range", inputs(&kSessionPeer, false, &flows),
       udp4("100.81.0.1", 1, "192.168.1.5", 2), MeshVerdict::DropSpoofedSource,
       "src_addr=100.81.0.1"},
      {"without a mesh identity 0.0.0.0/0 covers it", no_mesh_identity,
       udp4("100.81.0.1", 1, "192.168.1.5", 2), MeshVerdict::Deliver, nullptr},
      {"mesh peer, own /24", inputs(&kMeshPeer, true, &flows),
       udp4("100.80.5.1", 1, "100.80.0.9", 2), MeshVerdict::Deliver, nullptr},
      {"mesh peer to the local service", inputs(&kMeshPeer, true, &flows),
       udp4("100.80.5.1", 1, "100.80.0.53", 53), MeshVerdict::DropLocalService,
       "mesh: local-service packet not for the hook, dropping"},
      {"mesh peer to the v6 local service", inputs(&kMeshPeer, true, &flows),
       v6_to(mesh_src6, mesh_service_v6()), MeshVerdict::DropLocalService, "local-service"},
      {"exit-serve into the mesh prefix", exit_peer, udp4("100.80.5.1", 1, "100.80.1.1", 2),
       MeshVerdict::DropExitMeshPrefix,
       "mesh: exit-serve destination inside the mesh prefix, dropping"},
      {"exit-serve to the internet", exit_peer, udp4("100.80.5.1", 1, "8.8.8.8", 53),
       MeshVerdict::DropExitNoEgress,
       "mesh: exit_serve peer with no ExitEgressHook installed, dropping"},
      {"exit-serve to this router", exit_peer, udp4("100.80.5.1", 1, "100.80.0.9", 2),
       MeshVerdict::Deliver, nullptr},
      {"exit-serve to this router over v6", exit_peer,
       v6_to(mesh_src6, own_mesh_v6(host_v4("100.80.0.9"))), MeshVerdict::Deliver, nullptr},
  };
  // A fresh capture and a fresh cache for each case, so no log line or cached owner carries over
  // into the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TraceCapture log;
    InnerSourceCache cache;
    // Copied because the filter takes a packet it may rewrite.
    Bytes p = c.packet;
    const auto src = *ip_source(p);
    // The IP version passed is chosen from the parsed source address.
    EXPECT_EQ(mesh_ingress_filter(p, src.v6 ? 6 : 4, src, c.in, cache), c.verdict);
    const std::string text = log.text();
    // A drop must log its reason under the "quor::net::packet" target, while a delivered packet
    // must leave the trace log empty.
    if (c.log) {
      EXPECT_NE(text.find(c.log), std::string::npos) << text;
      EXPECT_NE(text.find("quor::net::packet"), std::string::npos) << text;
    } else {
      EXPECT_TRUE(text.empty()) << text;
    }
  }
}

TEST(MeshFilterTest, RepliesReachTheHostOfTheirFlow) {
  MeshFlowTable flows;
  const uint32_t own = host_v4("100.80.0.9");
  // Two LAN hosts use the mesh default route; B sends last.
  Bytes a_out = udp4("100.64.1.2", 40000, "8.8.8.8", 53);
  Bytes b_out = udp4("100.64.1.3", 41000, "1.1.1.1", 53);
  EXPECT_EQ(mesh_egress_rewrite(a_out, own, true, flows), MeshEgress::DefaultRoute);
  EXPECT_EQ(mesh_egress_rewrite(b_out, own, true, flows), MeshEgress::DefaultRoute);
  EXPECT_EQ(ip_source(a_out)->to_string(), "100.80.0.9");
  // The rewrite must leave both the header and UDP checksums valid.
  EXPECT_TRUE(checksums_valid(a_out));
  // Into the mesh.
  Bytes c_out = udp4("100.64.1.4", 42000, "100.85.0.7", 53);
  // The default route is off here, but a destination in the mesh is still rewritten and recorded.
  EXPECT_EQ(mesh_egress_rewrite(c_out, own, false, flows), MeshEgress::IntoMesh);

  struct Case {
    const char* name;
    Bytes reply;
    bool default_route;
    const char* lan_host;
  };
  const std::vector<Case> cases = {
      {"reply to A's flow goes to A", udp4("8.8.8.8", 53, "100.80.0.9", 40000), true, "100.64.1.2"},
      {"reply to B's flow goes to B", udp4("1.1.1.1", 53, "100.80.0.9", 41000), true, "100.64.1.3"},
      {"no flow: stays with the router", udp4("9.9.9.9", 53, "100.80.0.9", 40000), true,
       "100.80.0.9"},
      {"default route off: not translated", udp4("8.8.8.8", 53, "100.80.0.9", 40000), false,
       "100.80.0.9"},
      {"mesh reply", udp4("100.85.0.7", 53, "100.80.0.9", 42000), false, "100.64.1.4"},
      {"mesh reply on other ports", udp4("100.85.0.7", 54, "100.80.0.9", 42000), false,
       "100.80.0.9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MeshIngressInputs in;
    in.peer = &kMeshPeer;
    in.peer_is_mesh = true;
    in.own_address = own;
    in.mesh_default_route = c.default_route;
    // Every source is given to the mesh peer with length 0, so the source check passes and only
    // the destination translation differs between cases.
    in.lookup = [](const IpAddress&) {
      return std::optional<InnerOwner>(InnerOwner{&kMeshPeer, true, 0});
    };
    in.flows = &flows;
    InnerSourceCache cache;
    Bytes p = c.reply;
    // ASSERT stops the case here, because a packet that was not delivered has no translated
    // destination to check.
    ASSERT_EQ(mesh_ingress_filter(p, 4, *ip_source(p), in, cache), MeshVerdict::Deliver);
    EXPECT_EQ(dst_of(p), c.lan_host);
    EXPECT_TRUE(checksums_valid(p));
  }
}

TEST(MeshFilterTest, EgressRewriteRules) {
  const uint32_t own = host_v4("100.80.0.9");
  struct Case {
    const char* name;
    Bytes packet;
    uint32_t own;
    bool default_route;
    MeshEgress result;
    size_t flows_after;
  };
  Bytes later_fragment = udp4("100.64.1.2", 40000, "100.85.0.7", 53);
  // Sets byte 7 of the fragment field to 0x10, an offset of 16 eight-byte units (128 bytes), which
  // marks a later fragment.
  later_fragment[7] = 0x10;  // fragment offset: no transport header, no record
  // The checksum is zeroed first so the recomputation in the block below covers the changed
  // header.
  later_fragment[10] = later_fragment[11] = 0;
  {
    const uint16_t hc = mesh_checksum(Bytes(later_fragment.begin(), later_fragment.begin() + 20));
    later_fragment[10] = static_cast<uint8_t>(hc >> 8);
    later_fragment[11] = static_cast<uint8_t>(hc);
  }
  const std::vector<Case> cases = {
      {"into the mesh: recorded", udp4("100.64.1.2", 40000, "100.85.0.7", 53), own, false,
       MeshEgress::IntoMesh, 1},
      {"to the local service: no record", udp4("100.64.1.2", 40000, "100.80.0.53", 53), own, false,
       MeshEgress::IntoMesh, 0},
      {"to the own address: no record", udp4("100.64.1.2", 40000, "100.80.0.9", 53), own, false,
       MeshEgress::IntoMesh, 0},
      {"later fragment: no record", later_fragment, own, false, MeshEgress::IntoMesh, 0},
      {"internet without the default route", udp4("100.64.1.2", 40000, "8.8.8.8", 53), own, false,
       MeshEgress::Unchanged, 0},
      {"no mesh address", udp4("100.64.1.2", 40000, "100.85.0.7", 53), 0, false,
       MeshEgress::Unchanged, 0},
      {"source inside the mesh range", udp4("100.80.3.3", 40000, "100.85.0.7", 53), own, false,
       MeshEgress::Unchanged, 0},
      {"source outside 100.64.0.0/10", udp4("192.168.1.2", 40000, "100.85.0.7", 53), own, true,
       MeshEgress::Unchanged, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh table for each case, so flows_after counts only the record made by this case.
    MeshFlowTable flows;
    Bytes p = c.packet;
    EXPECT_EQ(mesh_egress_rewrite(p, c.own, c.default_route, flows), c.result);
    EXPECT_EQ(flows.size(), c.flows_after);
    // A rewritten packet must carry the own source and a header that sums to zero; an unchanged
    // one must be byte-for-byte equal to the input.
    if (c.result != MeshEgress::Unchanged) {
      EXPECT_EQ(ip_source(p)->to_string(), "100.80.0.9");
      EXPECT_EQ(mesh_checksum(Bytes(p.begin(), p.begin() + 20)), 0);
    } else {
      EXPECT_EQ(p, c.packet);
    }
  }
}

TEST(MeshFilterTest, ReadPathRoutingRules) {
  const auto ip = [](const char* t) { return *IpAddress::parse(t); };
  EXPECT_TRUE(drop_local_service_query(ip("100.80.0.53"), true));
  EXPECT_TRUE(drop_local_service_query(ip("fd32:8e7a:a6e0::53"), true));
  EXPECT_FALSE(drop_local_service_query(ip("100.80.0.53"), false));  // routed like any packet
  EXPECT_FALSE(drop_local_service_query(ip("100.80.0.54"), true));

  struct Route {
    const char* name;
    const char* dst;
    bool mesh_identity, route_is_mesh;
    unsigned len;
    bool allowed;
  };
  // For mesh destinations a mesh route passes at /12 (IPv4) and /64 (IPv6) but not at /11 or /47;
  // a session route does not pass at all, and without a mesh identity or for internet destinations
  // the route is allowed.
  for (const auto& c : {
           Route{"mesh dst via session 0.0.0.0/0", "100.81.2.3", true, false, 0, false},
           Route{"mesh dst via mesh /11", "100.81.2.3", true, true, 11, false},
           Route{"mesh dst via mesh /12", "100.81.2.3", true, true, 12, true},
           Route{"v6 mesh dst via mesh /47", "fd32:8e7a:a6e0:1::1", true, true, 47, false},
           Route{"v6 mesh dst via mesh /64", "fd32:8e7a:a6e0:1::1", true, true, 64, true},
           Route{"without mesh identity", "100.81.2.3", false, false, 0, true},
           Route{"internet dst", "8.8.8.8", true, false, 0, true},
       }) {
    EXPECT_EQ(mesh_route_allowed(ip(c.dst), c.mesh_identity, c.route_is_mesh, c.len), c.allowed)
        << c.name;
  }
  // Designated initializers set only the named flags; every other field keeps its default.
  EXPECT_TRUE(packet_takes_chain({.has_local_chain = true}, ip("8.8.8.8")));
  EXPECT_FALSE(packet_takes_chain({.has_local_chain = true, .mesh_default_route = true},
                                  ip("8.8.8.8")));  // default route on
  EXPECT_FALSE(
      packet_takes_chain({.has_local_chain = true, .mesh_identity = true}, ip("100.81.0.1")));
  EXPECT_FALSE(packet_takes_chain(
      {.has_local_chain = true, .mesh_identity = true, .route_is_mesh = true}, ip("8.8.8.8")));
  EXPECT_TRUE(packet_takes_chain({.has_local_chain = true}, ip("100.81.0.1")));
  EXPECT_FALSE(packet_takes_chain({}, ip("8.8.8.8")));
}

TEST(MeshFilterTest, FlowTableForgetsTheOldestBeyond1024) {
  MeshFlowTable flows;
  // 1025 distinct keys, each with its loop index as value, go into a table bounded at 1024
  // entries.
  for (uint32_t i = 0; i < 1025; ++i) flows.record({host_v4("100.85.0.0") + i, 53, 1000, 17}, i);
  EXPECT_EQ(flows.size(), 1024u);
  // The first key recorded is the one evicted.
  EXPECT_FALSE(flows.lookup({host_v4("100.85.0.0"), 53, 1000, 17}));
  EXPECT_EQ(flows.lookup({host_v4("100.85.0.0") + 1024, 53, 1000, 17}), 1024u);
  // Overwriting keeps the count.
  flows.record({host_v4("100.85.0.0") + 5, 53, 1000, 17}, 77);
  EXPECT_EQ(flows.size(), 1024u);
  EXPECT_EQ(flows.lookup({host_v4("100.85.0.0") + 5, 53, 1000, 17}), 77u);
}

TEST(MeshFilterTest, InnerSourceCheckOverRoutingTableAndCache) {
  auto session = std::make_shared<Peer>(Identity::Session, Key{1}, 1, nullptr);
  auto mesh = std::make_shared<Peer>(Identity::Mesh, Key{2}, 2, nullptr);
  std::vector<RouteSource<Route>> sources;
  sources.push_back({kIdentitySession,
                     session->public_key(),
                     Route{session, kIdentitySession},
                     {*IpPrefix::parse("0.0.0.0/0")}});
  sources.push_back({kIdentityMesh,
                     mesh->public_key(),
                     Route{mesh, kIdentityMesh},
                     {*IpPrefix::parse("100.80.5.0/24"), *IpPrefix::parse("100.64.0.0/10")}});
  const RoutingTable table = build_routing_table(sources, false);
  int lookups = 0;
  // Counts its calls so the cache test below can see how many routing-table lookups actually ran.
  InnerSourceLookup lookup = [&](const IpAddress& a) {
    ++lookups;
    return routing_owner(table, a);
  };
  struct Case {
    const char* name;
    const Peer* peer;
    const char* source;
    bool mesh_identity;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"session peer, internet source", session.get(), "8.8.8.8", true, true},
      {"session peer, mesh range", session.get(), "100.81.0.1", true, false},
      {"session peer, internet source without mesh identity", session.get(), "1.2.3.4", false,
       true},
      {"mesh peer, its /24", mesh.get(), "100.80.5.7", true, true},
      // 100.64.0.0/10 holds 100.80.0.0/12 but is shorter than the mesh prefix.
      {"mesh peer, mesh source only under a /10", mesh.get(), "100.81.0.1", true, false},
      {"mesh peer, the same source without mesh identity", mesh.get(), "100.81.0.1", false, true},
      {"mesh peer, someone else's source", mesh.get(), "8.8.8.8", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh cache for each case, so every verdict comes from a real lookup.
    InnerSourceCache cache;
    EXPECT_EQ(inner_source_allowed(lookup, &table, c.peer, *IpAddress::parse(c.source),
                                   c.mesh_identity, cache),
              c.allowed);
  }
  // A run from one peer and one source looks up once; another peer looks up again.
  InnerSourceCache cache;
  // Only the counter is reset; the shared cache is what lets four of the five calls skip the
  // lookup.
  lookups = 0;
  const auto src = *IpAddress::parse("100.80.5.7");
  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(inner_source_allowed(lookup, &table, mesh.get(), src, true, cache));
  EXPECT_EQ(lookups, 1);
  // A different peer with the same source misses the cache and triggers a second lookup.
  EXPECT_FALSE(inner_source_allowed(lookup, &table, session.get(), src, true, cache));
  EXPECT_EQ(lookups, 2);
}

}  // namespace
}  // namespace zq::device
