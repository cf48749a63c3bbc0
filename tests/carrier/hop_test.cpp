// The hop document: what reads, what leaves a placeholder, the counts, the legacy form, the two
// row filters and the agent's small readers.
#include "carrier/hop.h"

#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"

namespace zq::carrier {
namespace {

namespace roads = device::roads;
using json::Json;

// The key is 32 bytes of value 7 in base64, so every parsed hop must decode back to a key filled
// with 7, which the table test checks for each case.
const std::string kKey = base64_encode(std::vector<uint8_t>(32, 7));

// Puts the given endpoints text after the key and appends any extra members after a comma. A parse
// failure is non-fatal: it is reported with the text and an empty Json comes back, so the calling
// test keeps running.
Json doc_with(const std::string& endpoints_json, const std::string& extra = "") {
  const std::string text = "{\"pubkey\":\"" + kKey + "\",\"endpoints\":" + endpoints_json +
                           (extra.empty() ? "" : "," + extra) + "}";
  auto j = json::parse(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : Json();
}

// A row in a short form for comparing whole lists: "udp 1.2.3.4:5 explicit", "tcp ...", "cdn",
// "meet", "transit ...", "placeholder <kind>".
std::string brief(const HopEndpoint& r) {
  // The wire alternatives are tried in a fixed order, and anything left over is read as
  // UnknownWire. A row whose kind was not text prints as "placeholder " with nothing after it, as
  // the rejection cases expect.
  if (const auto* u = std::get_if<roads::UdpWire>(&r.wire))
    return "udp " + u->address.to_string() +
           (u->source == roads::EndpointSource::Explicit ? " explicit" : " other");
  if (const auto* t = std::get_if<roads::TcpWire>(&r.wire)) return "tcp " + t->address.to_string();
  if (std::holds_alternative<roads::CdnWire>(r.wire)) return "cdn";
  if (std::holds_alternative<roads::MeetWire>(r.wire)) return "meet";
  if (const auto* t = std::get_if<roads::TransitWire>(&r.wire))
    return "transit " + t->address.to_string();
  return "placeholder " + std::get<roads::UnknownWire>(r.wire).kind;
}

// Maps each parsed row to its short form in order, so a whole hop compares as one string list.
std::vector<std::string> briefs(const QlinkHop& h) {
  std::vector<std::string> out;
  for (const auto& r : h.endpoints) out.push_back(brief(r));
  return out;
}

// The clock handed to parse_qlink_hop. A transit row whose expires_at equals this value is counted
// expired, while kNow + 1 is kept.
constexpr uint64_t kNow = 1'000'000;

// The counts default to zero and follow in the order rejected, truncated, expired. A case lists
// only as many as it needs, so {rows, 2} means two rejected.
struct HopCase {
  const char* name;
  std::string document;  // whole JSON text
  std::vector<std::string> rows;
  uint16_t rejected = 0, truncated = 0, expired = 0;
};

// Unlike doc_with, endpoints is not forced here. Cases can leave it out, give it a non-array
// shape, or add the legacy endpoint, tcp and carrier members.
std::string with_key(const std::string& rest) {
  return "{\"pubkey\":\"" + kKey + "\"" + (rest.empty() ? "" : "," + rest) + "}";
}

// A failed entry stays in place as a placeholder with its kind and adds one to rejected. An
// expired transit entry is removed and adds to expired. So the transit case turns four entries
// into three rows, with 2 rejected and 1 expired.
TEST(ParseQlinkHop, EndpointTable) {
  std::string eleven = "[";
  for (int i = 1; i <= 11; ++i)
    eleven += std::string(i > 1 ? "," : "") + "{\"kind\":\"udp\",\"addr\":\"192.0.2." +
              std::to_string(i) + ":1\"}";
  eleven += "]";
  // The ninth to eleventh are never looked at, even when only they would read.
  std::string nine_bad = "[";
  // Eight entries of the unknown kind x each become a placeholder and count as rejected. The valid
  // cdn entry after them is only counted as truncated, giving 8 rejected and 1 truncated.
  for (int i = 1; i <= 8; ++i) nine_bad += std::string(i > 1 ? "," : "") + "{\"kind\":\"x\"}";
  nine_bad += ",{\"kind\":\"cdn\",\"url\":\"https://a/\"}]";
  // The legacy members are read only when endpoints is absent, empty or not an array. They come
  // out in the order endpoint, tcp, carrier, whatever their order in the text.
  const std::vector<HopCase> cases = {
      {"legacy form with an empty endpoints",
       with_key("\"endpoints\":[],\"endpoint\":\"1.2.3.4:51820\""),
       {"udp 1.2.3.4:51820 explicit"}},
      {"legacy form: endpoint, tcp and carrier in that order",
       with_key("\"carrier\":{\"url\":\"https://c/\"},\"tcp\":{\"addr\":\"192.0.2.9:443\","
                "\"pin\":\"p\"},\"endpoint\":\"1.2.3.4:5\""),
       {"udp 1.2.3.4:5 explicit", "tcp 192.0.2.9:443", "cdn"}},
      {"legacy carrier without a url is a placeholder",
       with_key("\"carrier\":{}"),
       {"placeholder cdn"},
       1},
      {"endpoints not an array falls back to the legacy form",
       with_key("\"endpoints\":{},\"endpoint\":\"1.2.3.4:5\""),
       {"udp 1.2.3.4:5 explicit"}},
      {"eleven entries: eight read",
       with_key("\"endpoints\":" + eleven),
       {"udp 192.0.2.1:1 explicit", "udp 192.0.2.2:1 explicit", "udp 192.0.2.3:1 explicit",
        "udp 192.0.2.4:1 explicit", "udp 192.0.2.5:1 explicit", "udp 192.0.2.6:1 explicit",
        "udp 192.0.2.7:1 explicit", "udp 192.0.2.8:1 explicit"},
       0,
       3},
      {"entries past the eighth are never read", with_key("\"endpoints\":" + nine_bad),
       std::vector<std::string>(8, "placeholder x"), 8, 1},
      {"multicast and an unknown kind keep their positions",
       with_key("\"endpoints\":[{\"kind\":\"udp\",\"addr\":\"1.1.1.1:1\"},"
                "{\"kind\":\"udp\",\"addr\":\"[ff02::1]:1\"},{\"kind\":\"ftp\"},"
                "{\"kind\":\"udp\",\"addr\":\"2.2.2.2:2\"}]"),
       {"udp 1.1.1.1:1 explicit", "placeholder udp", "placeholder ftp", "udp 2.2.2.2:2 explicit"},
       2},
      {"link-local, unspecified, a zone and a kind that is not text are rejected",
       with_key(
           "\"endpoints\":[{\"kind\":\"udp\",\"addr\":\"[fe80::1]:1\"},"
           "{\"kind\":\"udp\",\"addr\":\"[::]:1\"},{\"kind\":\"udp\",\"addr\":\"[fe80::1%2]:1\"},"
           "{\"kind\":5},7]"),
       {"placeholder udp", "placeholder udp", "placeholder udp", "placeholder ", "placeholder "},
       5},
      {"an IPv4-mapped address becomes IPv4",
       with_key("\"endpoints\":[{\"kind\":\"udp\",\"addr\":\"[::ffff:10.0.0.1]:53\"},"
                "{\"kind\":\"udp\",\"addr\":\"[2001:db8::1]:53\"}]"),
       {"udp 10.0.0.1:53 explicit", "udp [2001:db8::1]:53 explicit"}},
      {"an upper-case source is rejected, a null one is explicit",
       with_key("\"endpoints\":[{\"kind\":\"udp\",\"addr\":\"1.1.1.1:1\",\"source\":\"STUN\"},"
                "{\"kind\":\"udp\",\"addr\":\"1.1.1.1:1\",\"source\":null},"
                "{\"kind\":\"udp\",\"addr\":\"1.1.1.1:1\",\"source\":\"relay\"}]"),
       {"placeholder udp", "udp 1.1.1.1:1 explicit", "udp 1.1.1.1:1 other"},
       1},
      {"ports of the wrong type or out of range reject",
       with_key("\"endpoints\":[{\"kind\":\"udp\",\"addr\":\"1.1.1.1:1\",\"ports\":[65536]},"
                "{\"kind\":\"udp\",\"addr\":\"1.1.1.1:1\",\"ports\":[-1]},"
                "{\"kind\":\"udp\",\"addr\":\"1.1.1.1:1\",\"ports\":null},"
                "{\"kind\":\"udp\",\"addr\":\"1.1.1.1:1\",\"ports\":[443,0]}]"),
       {"placeholder udp", "placeholder udp", "placeholder udp", "udp 1.1.1.1:1 explicit"},
       3},
      {"transit at now is dropped, a second later kept, without expiry rejected",
       with_key("\"endpoints\":[{\"kind\":\"transit\",\"addr\":\"1.1.1.1:1\",\"expires_at\":" +
                std::to_string(kNow) +
                "},{\"kind\":\"transit\",\"addr\":\"1.1.1.2:1\",\"expires_at\":" +
                std::to_string(kNow + 1) +
                "},{\"kind\":\"transit\",\"addr\":\"1.1.1.3:1\"},"
                "{\"kind\":\"transit\",\"addr\":\"1.1.1.4:1\",\"expires_at\":1e9}]"),
       {"transit 1.1.1.2:1", "placeholder transit", "placeholder transit"},
       2,
       0,
       1},
      {"meet needs server_box_pub, not a URL",
       with_key("\"endpoints\":[{\"kind\":\"meet\",\"direct_url\":\"https://m/\"},"
                "{\"kind\":\"meet\",\"server_box_pub\":\"k\"},"
                "{\"kind\":\"meet\",\"server_box_pub\":\"k\",\"tickets\":[\"t\",1]}]"),
       {"placeholder meet", "meet", "placeholder meet"},
       2},
      {"tcp needs its pin, cdn its url",
       with_key("\"endpoints\":[{\"kind\":\"tcp\",\"addr\":\"1.1.1.1:443\"},"
                "{\"kind\":\"tcp\",\"addr\":\"1.1.1.1:443\",\"pin\":\"\"},{\"kind\":\"cdn\"}]"),
       {"placeholder tcp", "tcp 1.1.1.1:443", "placeholder cdn"},
       2},
  };
  // SCOPED_TRACE names the failing case. Each ASSERT ends the whole test at the first case whose
  // parse fails.
  for (const HopCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = json::parse(c.document);
    ASSERT_TRUE(doc) << c.document;
    auto hop = parse_qlink_hop(*doc, kNow);
    ASSERT_TRUE(hop);
    EXPECT_EQ(briefs(*hop), c.rows);
    EXPECT_EQ(hop->rejected, c.rejected);
    EXPECT_EQ(hop->truncated, c.truncated);
    EXPECT_EQ(hop->expired, c.expired);
    // The key check runs for every case, including those whose rows all failed, so row rejection
    // never affects the pubkey.
    crypto::Key seven;
    seven.fill(7);
    EXPECT_EQ(hop->public_key, seven);
  }
}

TEST(ParseQlinkHop, DocumentErrors) {
  // Thirty-one bytes encode cleanly but have the wrong length, so the key is refused as Pubkey.
  const std::string short_key = base64_encode(std::vector<uint8_t>(31, 7));
  // The padding is required: the valid 32-byte key with its trailing '=' stripped is refused.
  std::string unpadded = kKey;
  while (unpadded.back() == '=') unpadded.pop_back();
  // A document that is not an object fails as NotAnObject before the key is looked at. A missing,
  // short, unpadded or non-text pubkey fails as Pubkey.
  const std::vector<std::pair<std::string, HopError>> cases = {
      {"[]", HopError::NotAnObject},
      {"\"x\"", HopError::NotAnObject},
      {"{}", HopError::Pubkey},
      {"{\"pubkey\":\"" + short_key + "\"}", HopError::Pubkey},
      {"{\"pubkey\":\"" + unpadded + "\"}", HopError::Pubkey},
      {"{\"pubkey\":12}", HopError::Pubkey},
  };
  for (const auto& [text, want] : cases) {
    // Every text here is valid JSON, so the parse result is dereferenced without a check.
    auto hop = parse_qlink_hop(*json::parse(text), kNow);
    ASSERT_FALSE(hop) << text;
    EXPECT_EQ(hop.error(), want) << text;
  }
  // hop_error_name returns the enumerator's own name.
  EXPECT_EQ(hop_error_name(HopError::NotAnObject), "NotAnObject");
  EXPECT_EQ(hop_error_name(HopError::Pubkey), "Pubkey");
}

TEST(ParseQlinkHop, RowsCarryWhatTheDocumentGives) {
  // Three entries that all pass, so each row's parsed fields can be read back directly.
  auto hop = parse_qlink_hop(
      doc_with("[{\"kind\":\"udp\",\"addr\":\"1.1.1.1:1\",\"ports\":[443,53],\"source\":\"stun\"},"
               "{\"kind\":\"meet\",\"server_box_pub\":\"box\",\"tickets\":[\"s3cret\"],"
               "\"cdn_url\":\"https://c/\"},"
               "{\"kind\":\"transit\",\"addr\":\"[2001:db8::2]:9\",\"ports\":[1],"
               "\"expires_at\":2000000}]"),
      kNow);
  ASSERT_TRUE(hop);
  ASSERT_EQ(hop->endpoints.size(), 3u);
  // std::get throws if the row holds another alternative, which fails the test rather than reading
  // the wrong fields.
  const auto& udp = std::get<roads::UdpWire>(hop->endpoints[0].wire);
  EXPECT_EQ(udp.ports, (std::vector<uint16_t>{443, 53}));
  EXPECT_EQ(udp.source, roads::EndpointSource::Stun);
  const auto& meet = std::get<roads::MeetWire>(hop->endpoints[1].wire);
  EXPECT_EQ(meet.server_box_pub, "box");
  ASSERT_EQ(meet.tickets.size(), 1u);
  EXPECT_EQ(meet.tickets[0].view(), "s3cret");
  // direct_url was not given, so it tests false, while cdn_url keeps the given text.
  EXPECT_FALSE(meet.direct_url);
  EXPECT_EQ(meet.cdn_url, "https://c/");
  const auto& transit = std::get<roads::TransitWire>(hop->endpoints[2].wire);
  // 2000000 is later than kNow, so this transit row is kept and its expiry is carried through
  // unchanged.
  EXPECT_EQ(transit.expires_at, 2000000u);
  EXPECT_EQ(transit.ports, (std::vector<uint16_t>{1}));
  // The tickets never reach a printed form.
  const std::string shown = roads::hop_endpoint_debug(hop->endpoints[1]);
  EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
  EXPECT_NE(shown.find("<redacted>"), std::string::npos) << shown;
}

std::vector<HopEndpoint> rows_of(const std::vector<std::string>& addrs) {
  std::vector<HopEndpoint> rows;
  for (const auto& a : addrs) {
    if (a == "tcp")
      rows.push_back({roads::TcpWire{*SocketAddr::parse("9.9.9.9:443"), "p"}});
    else
      rows.push_back({roads::UdpWire{*SocketAddr::parse(a)}});
  }
  return rows;
}

// The same mapping as the hop overload, for bare row lists returned by the filters.
std::vector<std::string> briefs(const std::vector<HopEndpoint>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(brief(r));
  return out;
}

// Tcp rows keep their positions, and the udp rows are refilled around them. The preferred family
// comes first, and each family keeps its own order.
TEST(HopFilters, OrderUdpRowsAndDropTcpRows) {
  auto rows = rows_of({"1.1.1.1:1", "tcp", "[2001:db8::1]:1", "2.2.2.2:2", "[2001:db8::2]:2"});
  auto v6_first = rows;
  order_udp_rows(v6_first, false);
  EXPECT_EQ(briefs(v6_first),
            (std::vector<std::string>{"udp [2001:db8::1]:1 explicit", "tcp 9.9.9.9:443",
                                      "udp [2001:db8::2]:2 explicit", "udp 1.1.1.1:1 explicit",
                                      "udp 2.2.2.2:2 explicit"}));
  auto v4_first = rows;
  order_udp_rows(v4_first, true);
  EXPECT_EQ(briefs(v4_first),
            (std::vector<std::string>{"udp 1.1.1.1:1 explicit", "tcp 9.9.9.9:443",
                                      "udp 2.2.2.2:2 explicit", "udp [2001:db8::1]:1 explicit",
                                      "udp [2001:db8::2]:2 explicit"}));
  // With only one udp family present, asking for IPv4 first changes nothing.
  auto one_family = rows_of({"[2001:db8::1]:1", "tcp"});
  order_udp_rows(one_family, true);
  EXPECT_EQ(briefs(one_family), briefs(rows_of({"[2001:db8::1]:1", "tcp"})));

  // With true, every tcp row is removed and the rest keep their order. With false, all five rows
  // come back.
  EXPECT_EQ(briefs(drop_tcp_rows(rows, true)),
            (std::vector<std::string>{"udp 1.1.1.1:1 explicit", "udp [2001:db8::1]:1 explicit",
                                      "udp 2.2.2.2:2 explicit", "udp [2001:db8::2]:2 explicit"}));
  EXPECT_EQ(drop_tcp_rows(rows, false).size(), 5u);
}

// Only an object whose role is "exit" counts as an exit hop. An array holding "exit" does not.
TEST(HopReaders, ExitHopStringsAndLines) {
  EXPECT_TRUE(is_exit_hop(*json::parse(R"({"role":"exit"})")));
  EXPECT_FALSE(is_exit_hop(*json::parse(R"({"role":"relay"})")));
  EXPECT_FALSE(is_exit_hop(*json::parse(R"(["exit"])")));

  const Json list = *json::parse(R"([1,"a",null,"b"])");
  // The shared iterator moves past each value returned, skipping the number and the null. The
  // third call starts at the end and finds nothing.
  auto it = list.begin();
  EXPECT_EQ(first_string_value(it, list.end()), "a");
  EXPECT_EQ(first_string_value(it, list.end()), "b");
  EXPECT_EQ(first_string_value(it, list.end()), std::nullopt);

  // Only the first line with the prefix is tried. Here "bad" fails to parse, so the valid line
  // after it is never reached.
  EXPECT_EQ(first_parsed_line("x=1\r\nendpoint=bad\nendpoint=1.2.3.4:5", "endpoint="),
            std::nullopt);
  // A trailing "\r" does not stop the address from parsing. Lines without the prefix, such as
  // "x=1" or "a", are skipped.
  EXPECT_EQ(first_parsed_line("x=1\r\nrelay_endpoint=[2001:db8::1]:7\r\n", "relay_endpoint="),
            SocketAddr::parse("[2001:db8::1]:7"));
  EXPECT_EQ(first_parsed_line("a\nendpoint=1.2.3.4:5", "endpoint="),
            SocketAddr::parse("1.2.3.4:5"));
  EXPECT_EQ(first_parsed_line("", "endpoint="), std::nullopt);
}

}  // namespace
}  // namespace zq::carrier
