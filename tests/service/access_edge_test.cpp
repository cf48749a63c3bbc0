/*
 * Checks the service-side validators through table-driven cases: which access-edge documents parse
 * and to what edges, the DNS name and host rules, the fronting-domain rule with front usability,
 * relay pin decoding and usability, and the exact liveness check. Each case streams its input into
 * the failure message, so a failing row names itself. Helpers build documents and relays so each
 * row varies one field.
 */
#include "service/access_edge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"

namespace zq::service {
namespace {

// 32 bytes as standard base64: 44 characters.
const std::string kPin = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
// 31 bytes: 44 characters as well, with two "=".
const std::string kPin31 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==";

// Wraps raw entry text in the top-level object, so cases only write the array contents.
std::string doc_of(const std::string& entries) { return R"({"edges":[)" + entries + "]}"; }

// Builds n string entries "e0.example", "e1.example", and so on; 16 are accepted and 17 refused,
// which fixes the limit at 16.
std::string many(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += (i ? ",\"e" : "\"e") + std::to_string(i) + ".example\"";
  return s;
}

// A plain string entry equals access_edge_for_host of that host; an object entry carries path,
// relay, relay_host and pin. The cases also set the upper bounds that are still accepted: a
// 64-character path ("/" plus 63) and a 64-character relay.
TEST(AccessEdges, DocumentsAcceptedWithTheirEdges) {
  AccessEdge relayed = access_edge_for_host("b.example", "relay-1");
  relayed.path = "/r/x";
  relayed.relay_host = "relay.example";
  relayed.pin = kPin;
  const struct {
    std::string body;
    std::vector<AccessEdge> want;
  } cases[] = {
      {R"({"edges":[]})", {}},
      {doc_of(R"("a.example")"), {access_edge_for_host("a.example")}},
      {doc_of(
           R"({"host":"b.example","path":"/r/x","relay":"relay-1","relay_host":"relay.example","pin":")" +
           kPin + R"("})"),
       {relayed}},
      // Other members are ignored, at the top and in entries.
      {R"({"v":2,"edges":[{"host":"a.example","weight":3}],"ttl":60})",
       {access_edge_for_host("a.example")}},
      // A repeated host keeps the first entry only.
      {doc_of(R"("a.example",{"host":"a.example","path":"/other"},"c.example")"),
       {access_edge_for_host("a.example"), access_edge_for_host("c.example")}},
      {doc_of(R"({"host":"a.example","relay":"R.1_x-y"})"),
       {access_edge_for_host("a.example", "R.1_x-y")}},
      {doc_of(R"({"host":"a.example","path":")" + std::string(63, 'p').insert(0, "/") + "\"}"),
       {[] {
         // Expected edge for the longest accepted path, 1 + 63 = 64 characters.
         AccessEdge e = access_edge_for_host("a.example");
         e.path = "/" + std::string(63, 'p');
         return e;
       }()}},
      {doc_of(R"({"host":"a.example","relay":")" + std::string(64, 'r') + "\"}"),
       {access_edge_for_host("a.example", std::string(64, 'r'))}},
  };
  for (const auto& c : cases) {
    auto edges = parse_access_edges(c.body);
    ASSERT_TRUE(edges) << c.body;
    EXPECT_EQ(*edges, c.want) << c.body;
  }
  // Entries keep document order: the last of 16 is e15.
  auto sixteen = parse_access_edges(doc_of(many(16)));
  ASSERT_TRUE(sixteen);
  EXPECT_EQ(sixteen->size(), 16u);
  EXPECT_EQ(sixteen->back().host, "e15.example");
}

// One bad entry after a good one is enough to fail the whole parse. The rows cover a bad top level
// (trailing text, not an object, no or mistyped "edges", a repeated key) and bad entries: an
// invalid or single-label host, a repeated "host", relay_host without pin or pin without
// relay_host, a pin not decoding to 32 bytes, a path not starting with "/", over 64 characters, or
// holding "?", a space, DEL or non-ASCII, and a relay that is empty, over 64 characters, holds "/"
// or is null.
TEST(AccessEdges, AnyBadEntryRefusesTheWholeDocument) {
  const std::string ok = R"("good.example",)";
  const std::string cases[] = {
      "",
      "not json",
      R"({"edges":[]} x)",
      "[]",
      R"({})",
      R"({"edges":{}})",
      R"({"edges":"a.example"})",
      R"({"edges":[],"edges":[]})",
      doc_of(many(17)),
      doc_of(ok + R"("localhost")"),
      doc_of(ok + R"("A.example")"),
      doc_of(ok + R"("a.example.")"),
      doc_of(ok + R"("-a.example")"),
      doc_of(ok + "7"),
      doc_of(ok + "null"),
      doc_of(ok + R"(["a.example"])"),
      doc_of(ok + "true"),
      doc_of(ok + R"({"path":"/r"})"),
      doc_of(ok + R"({"host":7})"),
      doc_of(ok + R"({"host":"single"})"),
      doc_of(ok + R"({"host":"a.example","host":"b.example"})"),
      doc_of(ok + R"({"host":"a.example","relay_host":"relay.example"})"),
      doc_of(ok + R"({"host":"a.example","pin":")" + kPin + "\"}"),
      doc_of(ok + R"({"host":"a.example","relay_host":"relay.example","pin":")" +
             kPin.substr(0, 43) + "\"}"),
      doc_of(ok + R"({"host":"a.example","relay_host":"relay.example","pin":")" + kPin31 + "\"}"),
      doc_of(ok + R"({"host":"a.example","relay_host":"relay.example","pin":")" +
             std::string(44, '!') + "\"}"),
      doc_of(ok + R"({"host":"a.example","relay_host":"relay","pin":")" + kPin + "\"}"),
      doc_of(ok + R"({"host":"a.example","relay_host":7,"pin":")" + kPin + "\"}"),
      doc_of(ok + R"({"host":"a.example","path":"/)" + std::string(64, 'p') + "\"}"),
      doc_of(ok + R"({"host":"a.example","path":"r"})"),
      doc_of(ok + R"({"host":"a.example","path":""})"),
      doc_of(ok + R"({"host":"a.example","path":"/r?x=1"})"),
      doc_of(ok + R"({"host":"a.example","path":"/r x"})"),
      doc_of(ok + R"({"host":"a.example","path":"/r\u007f"})"),
      doc_of(ok + R"({"host":"a.example","path":"/r\u00e9"})"),
      doc_of(ok + R"({"host":"a.example","path":7})"),
      doc_of(ok + R"({"host":"a.example","relay":""})"),
      doc_of(ok + R"({"host":"a.example","relay":")" + std::string(65, 'r') + "\"}"),
      doc_of(ok + R"({"host":"a.example","relay":"a/b"})"),
      doc_of(ok + R"({"host":"a.example","relay":null})"),
  };
  for (const auto& body : cases) EXPECT_FALSE(parse_access_edges(body)) << body;
}

// A name only has to be well-formed, while a host must also have more than one label, so
// "localhost" passes only the first check. Labels are 1 to 63 lowercase letters, digits or inner
// hyphens, all-digit labels included, and the whole name is at most 253 characters.
TEST(DnsNames, NameAndHostRules) {
  const std::string label63(63, 'a'), label64(64, 'a');
  // 253 characters: four labels of 63 and one of ... joined by dots.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  // name253 is 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 characters; one more "b" makes its last label
  // 62, still a valid label, so only the total-length limit refuses name254.
  const std::string name254 = name253 + "b";
  const struct {
    std::string name;
    bool name_ok;
    bool host_ok;
  } cases[] = {
      {"localhost", true, false},
      {"a.example", true, true},
      {"x-1.y2.example", true, true},
      {"0.9", true, true},
      {label63 + ".example", true, true},
      {label64 + ".example", false, false},
      {"-a.example", false, false},
      {"a-.example", false, false},
      {"a..example", false, false},
      {".a.example", false, false},
      {"a.example.", false, false},
      {"A.example", false, false},
      {"a_b.example", false, false},
      {"a b.example", false, false},
      {"", false, false},
      {name253, true, true},
      {name254, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_dns_name(c.name), c.name_ok) << c.name;
    EXPECT_EQ(valid_dns_host(c.name), c.host_ok) << c.name;
  }
}

const FrontingDomains kFronting{".workers.cdn.test", {"front.test", "cdn-b.net", "edge.org"}};

// A host is allowed when it ends with the worker suffix with something before it, or equals a
// plain domain, or ends with "." plus one; a suffix match without a label boundary, a trailing
// dot, or an unrelated name is refused.
TEST(Fronting, DomainRuleAndFrontHosts) {
  const struct {
    std::string host;
    bool allowed;
  } cases[] = {
      {"x.workers.cdn.test", true}, {"a.b.workers.cdn.test", true},
      {"xworkers.cdn.test", false},  // the worker suffix includes its leading "."
      {"workers.cdn.test", false},  {"front.test", true},
      {"api.front.test", true},     {"a.b.front.test", true},
      {"evilfront.test", false},    {"front.test.evil.net", false},
      {"cdn-b.net", true},          {"s.edge.org", true},
      {"edge.org.", false},         {"other.example", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(allowed_fronting_domain(c.host, kFronting), c.allowed) << c.host;

  // The front host comes back unchanged when allowed; it is refused when absent, uppercase,
  // outside the domains, or just the bare worker suffix.
  EXPECT_EQ(allowed_front_host(std::string("api.front.test"), kFronting), "api.front.test");
  EXPECT_EQ(allowed_front_host(std::string("front.test"), kFronting), "front.test");
  EXPECT_EQ(allowed_front_host(std::nullopt, kFronting), std::nullopt);
  EXPECT_EQ(allowed_front_host(std::string("API.front.test"), kFronting), std::nullopt);
  EXPECT_EQ(allowed_front_host(std::string("other.example"), kFronting), std::nullopt);
  EXPECT_EQ(allowed_front_host(std::string(".workers.cdn.test"), kFronting), std::nullopt);

  // The second and third strings are the api and sess hosts; each must be an allowed lowercase
  // host, and an empty one fails.
  const struct {
    Front front;
    bool usable;
  } fronts[] = {
      {Front{"f1", "a.front.test", "s.workers.cdn.test", {}, {}, {}}, true},
      {Front{"f2", "a.front.test", "s.other.example", {}, {}, {}}, false},
      {Front{"f3", "a.other.example", "s.front.test", {}, {}, {}}, false},
      {Front{"f4", "", "s.front.test", {}, {}, {}}, false},
      {Front{"f5", "A.front.test", "s.front.test", {}, {}, {}}, false},
      // Only api and sess decide; the optional roles are not looked at.
      {Front{"f6", "a.front.test", "s.front.test", "bad host", {}, {}}, true},
  };
  for (const auto& f : fronts)
    EXPECT_EQ(front_is_usable(f.front, kFronting), f.usable) << f.front.id;
}

// Whatever the built-in setting holds, its suffix starts with "." and the rest is a valid name;
// the one-argument overload is expected to apply these built-in domains.
TEST(Fronting, BuiltInDomainsComeFromTheSetting) {
  const FrontingDomains& d = built_in_fronting_domains();
  ASSERT_FALSE(d.worker_suffix.empty());
  EXPECT_EQ(d.worker_suffix.front(), '.');
  EXPECT_TRUE(valid_dns_name(d.worker_suffix.substr(1)));
  for (std::string_view plain : d.domains) {
    EXPECT_TRUE(valid_dns_name(plain)) << plain;
    EXPECT_TRUE(allowed_fronting_domain("api." + std::string(plain))) << plain;
  }
  EXPECT_TRUE(allowed_fronting_domain("x" + std::string(d.worker_suffix)));
  EXPECT_FALSE(allowed_fronting_domain("api.example"));
}

// Fixed id and hostname, so each row varies only status, protocol, port and pin.
Relay relay(std::string status, std::string protocol, uint16_t port,
            std::optional<std::string> pin) {
  Relay r;
  r.id = "r";
  r.hostname = "relay.example";
  r.status = std::move(status);
  r.protocol = std::move(protocol);
  r.port = port;
  r.tls_spki_pin = std::move(pin);
  return r;
}

// Usable needs status exactly "live", protocol "https-connect", a nonzero port, and a pin that is
// absent or valid. A pin that is present but not padded base64 of exactly 32 bytes makes relay_pin
// empty and the relay unusable, unlike no pin at all.
TEST(Relays, PinsAndUsability) {
  const struct {
    const char* name;
    Relay r;
    bool has_pin;
    bool usable;
  } cases[] = {
      {"live, pinned", relay("live", "https-connect", 443, kPin), true, true},
      {"live, no pin", relay("live", "https-connect", 443, std::nullopt), false, true},
      {"capital L", relay("Live", "https-connect", 443, kPin), true, false},
      {"not live", relay("draining", "https-connect", 443, kPin), true, false},
      {"plain https", relay("live", "https", 443, kPin), true, false},
      {"port 0", relay("live", "https-connect", 0, kPin), true, false},
      {"31-byte pin", relay("live", "https-connect", 443, kPin31), false, false},
      {"33-byte pin", relay("live", "https-connect", 443, kPin.substr(0, 43) + "AAAA"), false,
       false},
      {"pin not base64", relay("live", "https-connect", 443, std::string(44, '*')), false, false},
      {"unpadded pin", relay("live", "https-connect", 443, kPin.substr(0, 43)), false, false},
      {"empty pin", relay("live", "https-connect", 443, std::string()), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relay_pin(c.r).has_value(), c.has_pin) << c.name;
    EXPECT_EQ(relay_is_usable(c.r), c.usable) << c.name;
  }
  const auto pin = relay_pin(relay("live", "https-connect", 443, kPin));
  ASSERT_TRUE(pin);
  // The decoded pin must be exactly 32 bytes with byte i equal to i.
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ((*pin)[i], i);
}

// Reading a catalog record and judging it are separate: missing protocol and status still give a
// record, but it cannot pass the usability rule.
TEST(Relays, CatalogRelayWithoutProtocolAndStatusIsKeptButNotUsable) {
  auto v = json::parse(R"({"id":"r1","hostname":"relay.example","port":443})");
  ASSERT_TRUE(v);
  auto r = read_relay(*v);
  ASSERT_TRUE(r) << "the catalog keeps the record";
  EXPECT_FALSE(relay_is_usable(*r));
}

// Only the exact lowercase string counts: no case folding, trimming or prefix match.
TEST(Liveness, OnlyExactLive) {
  EXPECT_TRUE(is_live("live"));
  for (const char* s : {"Live", "LIVE", "live ", "", "offline", "lived"}) EXPECT_FALSE(is_live(s));
}

}  // namespace
}  // namespace zq::service
