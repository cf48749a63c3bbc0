/*
 * Table-driven tests check the pure steps of connecting by calling them directly on literal
 * inputs: the capability words, the hop choice, the exit-hop search, the non-exit addresses and
 * the TCP credentials. post_connect and connect_session run against StubTransport, which records
 * every request and deadline and returns whatever answer the test stored in it. The stub never
 * waits, so deadlines are read back from its record instead of being timed. The connect_session
 * tests look at both the JSON body that was sent and the session that came back, and check that a
 * failing random source stops the call before any request.
 */
#include "agent/connect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "service/api_route.h"
#include "state_util.h"

namespace zq::agent {
namespace {

using Caps = std::vector<std::string>;

// Each row gives the five flags in call order and the full expected list, and order is compared as
// well as content. The three base words appear in every row, obs adds obs_v1 and region_v1, race
// and fwd append after chain_v1, and transit_pairs_v1 leads the list only when both transit
// arguments are true.
TEST(ClientCaps, WordsInTheirOrder) {
  struct Case {
    bool race, fwd, transit_a, transit_b, obs;
    Caps want;
  };
  const Case cases[] = {
      {false, false, false, true, false, {"obf_trailer_v2", "header_mask_v1", "chain_v1"}},
      {false,
       false,
       false,
       true,
       true,
       {"obf_trailer_v2", "header_mask_v1", "chain_v1", "obs_v1", "region_v1"}},
      {true,
       true,
       true,
       true,
       false,
       {"transit_pairs_v1", "obf_trailer_v2", "header_mask_v1", "chain_v1", "carrier_race_v1",
        "fwd_v1"}},
      // One transit-pair argument alone does not announce transit pairs.
      {false, true, true, false, false, {"obf_trailer_v2", "header_mask_v1", "chain_v1", "fwd_v1"}},
  };
  // The rows have no names, so the streamed flags label a failing row; the first row prints as
  // 00010.
  for (const Case& c : cases)
    EXPECT_EQ(client_caps(c.race, c.fwd, c.transit_a, c.transit_b, c.obs), c.want)
        << c.race << c.fwd << c.transit_a << c.transit_b << c.obs;
}

// Traced from the table: setting 3 keeps effective 3 while hop_count follows the limit, so limit 3
// gives 3, limit 1 gives 1 and limit 0 still gives 1. Setting 0 under limit 3 stays single hop
// with hop_count 1, and setting 2 under limit 5 keeps hop_count 2. Without a limit a multi-hop
// choice counts 2, and the unset fallback row counts 1.
TEST(ChooseHops, EveryRule) {
  // A market with hops 2 lifts an unset setting from effective 1 to 2 and sets multi_hop. A market
  // with hops 1 leaves the automatic result unchanged.
  service::Market forcing;
  forcing.hops = 2;
  service::Market plain;
  plain.hops = 1;
  struct Case {
    const char* name;
    std::optional<uint32_t> setting;
    bool fallback, demand;
    const service::Market* market;
    std::optional<uint8_t> limit;
    HopsChoice want;  // requested, effective, multi_hop, forced, hop_count
  };
  // With demand, setting 1 becomes requested 2 and sets forced, but forced stays false when a
  // forcing market is given. Setting 0 with demand also reaches 2 without forced.
  const Case cases[] = {
      {"unset automatic",
       std::nullopt,
       false,
       false,
       nullptr,
       std::nullopt,
       {1, 1, false, false, 2}},
      {"forcing market",
       std::nullopt,
       false,
       false,
       &forcing,
       std::nullopt,
       {1, 2, true, false, 2}},
      {"market of one hop",
       std::nullopt,
       false,
       false,
       &plain,
       std::nullopt,
       {1, 1, false, false, 2}},
      {"three with demand", 3, false, true, nullptr, std::nullopt, {3, 3, true, false, 2}},
      {"three limit 3", 3, false, true, nullptr, 3, {3, 3, true, false, 3}},
      {"three limit 1", 3, false, false, nullptr, 1, {3, 3, true, false, 1}},
      {"three limit 0", 3, false, false, nullptr, 0, {3, 3, true, false, 1}},
      {"unset fallback", std::nullopt, true, false, nullptr, std::nullopt, {0, 0, false, false, 1}},
      {"automatic demanded", 1, false, true, nullptr, std::nullopt, {2, 2, true, true, 2}},
      {"demand with forcing market",
       1,
       false,
       true,
       &forcing,
       std::nullopt,
       {2, 2, true, false, 2}},
      {"single demanded", 0, false, true, nullptr, std::nullopt, {2, 2, true, false, 2}},
      // The limit caps, it never raises.
      {"single limit 3", 0, false, false, nullptr, 3, {0, 0, false, false, 1}},
      {"always limit 5", 2, false, false, nullptr, 5, {2, 2, true, false, 2}},
  };
  for (const Case& c : cases) {
    const HopsChoice got = choose_hops(c.setting, c.fallback, c.demand, c.market, c.limit);
    EXPECT_EQ(got.requested, c.want.requested) << c.name;
    EXPECT_EQ(got.effective, c.want.effective) << c.name;
    EXPECT_EQ(got.multi_hop, c.want.multi_hop) << c.name;
    EXPECT_EQ(got.forced, c.want.forced) << c.name;
    EXPECT_EQ(got.hop_count, c.want.hop_count) << c.name;
  }
}

// The first role exit wins over a later one. With no exit among entry a and relay z, the relay z
// is returned. An empty hops array, hops that is not an array, a missing hops key, a top-level
// array and text that is not JSON all give nothing.
TEST(ParseHops, ExitHopOfAnAnswer) {
  struct Case {
    const char* text;
    std::optional<const char*> want;  // the endpoint of the hop found
  };
  const Case cases[] = {
      {R"({"hops":[{"role":"entry","endpoint":"a"},{"role":"exit","endpoint":"b"},)"
       R"({"role":"exit","endpoint":"c"}]})",
       "b"},
      {R"({"hops":[{"role":"entry","endpoint":"a"},{"role":"relay","endpoint":"z"}]})", "z"},
      {R"({"hops":[]})", std::nullopt},
      {R"({"hops":{"role":"exit","endpoint":"b"}})", std::nullopt},
      {R"({"session":"s"})", std::nullopt},
      {R"([{"role":"exit"}])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto hop = parse_hops(c.text);
    // ASSERT returns from the whole test on a mismatch, so *c.want below is never read from an
    // empty optional.
    ASSERT_EQ(hop.has_value(), c.want.has_value()) << c.text;
    if (hop) {
      EXPECT_EQ(json::get_string(*hop, "endpoint"), *c.want) << c.text;
    }
  }
}

// Only three of the eleven entries survive: an entry hop, a bracketed IPv6 relay and an object
// with no role, each a literal IP with a port. A host name, unbracketed IPv6, bracketed IPv4, an
// address without a port, a numeric endpoint, a missing endpoint and a bare number are all
// dropped, as is the exit hop.
TEST(NonExitHopAddrs, OnlyLiteralSocketAddressesOfOtherHops) {
  const json::Json hops = json::Json::parse(R"([
    {"role":"entry","endpoint":"198.51.100.1:51820"},
    {"role":"exit","endpoint":"203.0.113.9:51821"},
    {"role":"relay","endpoint":"relay.example.net:443"},
    {"role":"relay","endpoint":"[2001:db8::7]:8443"},
    {"role":"relay","endpoint":"2001:db8::8:443"},
    {"role":"relay","endpoint":"[198.51.100.2]:1"},
    {"role":"relay","endpoint":"198.51.100.3"},
    {"role":"relay","endpoint":7},
    {"role":"relay"},
    5,
    {"endpoint":"192.0.2.4:9"}
  ])");
  std::vector<std::string> got;
  for (const SocketAddr& a : non_exit_hop_addrs(hops)) got.push_back(a.to_string());
  EXPECT_EQ(got,
            (std::vector<std::string>{"198.51.100.1:51820", "[2001:db8::7]:8443", "192.0.2.4:9"}));
  // An object in place of the array yields no addresses.
  EXPECT_TRUE(non_exit_hop_addrs(json::Json::object()).empty());
}

// The ticket must be the voucher's epoch_id, nonce and signature joined in that order, and the key
// must equal sk_pub. Both are rebuilt from the same voucher so they can be compared byte for byte.
TEST(TcpRoadCredentials, EpochNonceSignatureAndSessionKey) {
  const service::Voucher v = test::sample_voucher(7, service::Presented::never());
  const TcpRoadCredentials c = tcp_road_credentials(v);
  std::vector<uint8_t> want(v.epoch_id.begin(), v.epoch_id.end());
  want.insert(want.end(), v.nonce.begin(), v.nonce.end());
  want.insert(want.end(), v.sig.span().begin(), v.sig.span().end());
  EXPECT_EQ(std::vector<uint8_t>(c.ticket.span().begin(), c.ticket.span().end()), want);
  EXPECT_EQ(c.key.array(), v.sk_pub);
}

}  // namespace
}  // namespace zq::agent

namespace zq::agent {
namespace {

// A transport that answers what the test set and keeps what it was asked.
struct StubTransport : service::ServiceTransport {
  // Returned unchanged from every exchange, so each test sets one answer before calling.
  tl::expected<service::ApiResponse, service::ReasonCode> answer;
  std::vector<service::ApiRequest> requests;
  std::vector<int64_t> deadlines;
  // Records the request and its absolute deadline before answering, so a test can check what was
  // sent even when the answer is a failure.
  tl::expected<service::ApiResponse, service::ReasonCode> exchange(const service::ApiRequest& r,
                                                                   int64_t deadline) override {
    requests.push_back(r);
    deadlines.push_back(deadline);
    return answer;
  }
};

// The 0xff byte in the answer is expected back as EF BF BD, the UTF-8 replacement character, so
// post_connect replaces invalid UTF-8 instead of failing.
TEST(PostConnect, SessionHostHeadersAndDeadline) {
  StubTransport t;
  t.answer = service::ApiResponse{200, {}, std::string("{\"ok\":\"\xff\"}")};
  const int64_t now = static_cast<int64_t>(unix_now_ms());
  auto reply = post_connect(system_agent_io(), t, SecretText("Ticket abc"), R"({"a":1})", now);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "{\"ok\":\"\xEF\xBF\xBD\"}");
  ASSERT_EQ(t.requests.size(), 1u);
  const service::ApiRequest& r = t.requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.host, service::service_host(service::HostRole::Sess).host);
  EXPECT_EQ(r.path, "/v1/connect");
  ASSERT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(r.headers[0].first, "Authorization");
  EXPECT_EQ(r.headers[0].second, "Ticket abc");
  EXPECT_EQ(r.headers[1],
            (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
  EXPECT_EQ(r.body, R"({"a":1})");
  // A fresh turn waits 20 s; a turn begun 40 s ago has only 5 s left of its 45.
  EXPECT_GE(t.deadlines[0], now + kConnectWaitMs);
  EXPECT_LT(t.deadlines[0], now + kConnectTurnMs);
  // A turn that began in the past must still succeed; only its deadline shrinks.
  ASSERT_TRUE(post_connect(system_agent_io(), t, SecretText("Ticket abc"), "{}", now - 40'000));
  EXPECT_LE(t.deadlines[1], now + 5'000);
}

// The reason code is printed in its dotted text form after the method and path.
TEST(PostConnect, TransportFailureNamesTheReason) {
  StubTransport t;
  t.answer = tl::make_unexpected(service::ReasonCode::CpUnreachable);
  auto reply = post_connect(system_agent_io(), t, SecretText("Ticket abc"), "{}",
                            static_cast<int64_t>(unix_now_ms()));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "POST /v1/connect: cp.unreachable");
}

// Traced from the table: a first dash-separated part made of letters then digits gives only the
// letters, so ab12-cd and de1-x-2 give ab and de. ab-cd, fra3 and ab12 come back whole, and 12-cd
// gives an empty location.
TEST(ConnectSession, LocationFromTheNodeId) {
  const struct {
    const char* node;
    const char* location;
  } cases[] = {{"ab12-cd", "ab"}, {"ab-cd", "ab-cd"}, {"12-cd", ""},
               {"fra3", "fra3"},  {"ab12", "ab12"},   {"de1-x-2", "de"}};
  for (const auto& c : cases) EXPECT_EQ(node_location(c.node), c.location) << c.node;
}

// One exit answered; its texts the test varies.
std::string probe_answer(std::string_view hops) {
  // Only the hops value varies; every other field stays fixed, so a failure can come only from the
  // hop search.
  return std::string(R"({"session":"s-1","session_secret":"c2VjcmV0","expires_at":1900000000,)"
                     R"("overlay":{"v4":"100.64.0.7/32"},"dns":["100.64.0.53"],)"
                     R"("push":{"ws":"wss://x/p"},"hops":)") +
         std::string(hops) + R"(,"bind":"udp","install":"full"})";
}

// A single exit hop whose node equals the probe's node, so the session's hop can be checked
// against the request.
constexpr char kExitHop[] =
    R"([{"role":"exit","endpoint":"198.18.2.20:51820",)"
    R"("pubkey":"AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=","allowed_ips":["0.0.0.0/0"],)"
    R"("transport":"wg","psk_mode":"none","keepalive":25,"node":"ab12-cd"}])";

// Node ab12-cd is expected to give location ab and hops 1 in the body, with qlink_v1 added after
// the three base words. The session must carry the command's fwmark, the probe MTU, this exit hop,
// a voucher, TCP credentials and a nonzero meet_eph.
TEST(ConnectSession, PinnedBodyAndTheSessionItGives) {
  StubTransport t;
  t.answer = service::ApiResponse{200, {}, probe_answer(kExitHop)};
  cli::ProbeCommand o;
  o.node = "ab12-cd";
  o.fwmark = 777;
  const service::Voucher v = test::sample_voucher(3, service::Presented::never());
  auto s = connect_session(system_agent_io(), t, o, v);
  ASSERT_TRUE(s) << s.error();
  ASSERT_EQ(t.requests.size(), 1u);
  const std::string& body = t.requests[0].body;
  auto doc = json::parse(body);
  ASSERT_TRUE(doc);
  // Compact and in byte order, as every body the program builds.
  EXPECT_EQ(body, json::dump_sorted_line(*doc));
  EXPECT_EQ((*doc)["node"], "ab12-cd");
  EXPECT_EQ((*doc)["location"], "ab");
  EXPECT_EQ((*doc)["hops"], 1);
  // transit_cc is left out of the body entirely rather than sent empty.
  EXPECT_FALSE(doc->contains("transit_cc"));
  EXPECT_EQ((*doc)["caps"],
            json::Json::array({"obf_trailer_v2", "header_mask_v1", "chain_v1", "qlink_v1"}));
  EXPECT_TRUE(s->config.fwmark.on());
  EXPECT_EQ(s->config.fwmark.value, 777u);
  EXPECT_EQ(s->config.mtu, kProbeSessionMtu);
  EXPECT_EQ(s->hop["node"], "ab12-cd");
  // Checked before the dereferences below, so a missing part fails the test instead of crashing
  // it.
  ASSERT_TRUE(s->voucher && s->tcp && s->meet_eph);
  EXPECT_EQ(s->tcp->key.array(), v.sk_pub);
  EXPECT_FALSE(s->meet_eph->is_zero());
}

// A refused status reads the error word from the body and prefixes it with cp.; a 200 body that
// does not parse reports cp.bad_request with its status. An answer with an empty hops array fails
// with its own message.
TEST(ConnectSession, ErrorsAsTheyAreNamed) {
  const struct {
    const char* name;
    tl::expected<service::ApiResponse, service::ReasonCode> answer;
    std::string error;
  } cases[] = {
      {"transport", tl::make_unexpected(service::ReasonCode::CpUnreachable),
       "POST /v1/connect: cp.unreachable"},
      {"refused", service::ApiResponse{409, {}, R"({"error":"ticket_in_use"})"},
       "/v1/connect 409: cp.ticket_in_use"},
      {"unreadable", service::ApiResponse{200, {}, "{"}, "/v1/connect 200: cp.bad_request"},
      {"no hops", service::ApiResponse{200, {}, probe_answer("[]")},
       "the connect answer has no exit hop"},
  };
  const service::Voucher v = test::sample_voucher(3, service::Presented::never());
  cli::ProbeCommand o;
  o.node = "n1";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StubTransport t;
    t.answer = c.answer;
    auto s = connect_session(system_agent_io(), t, o, v);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), c.error);
  }
  // A failed random source ends it before anything is sent.
  StubTransport t;
  // The extra argument replaces the random source, and returning false makes the fill of meet_eph
  // fail.
  auto s = connect_session(system_agent_io(), t, o, v, [](std::span<uint8_t>) { return false; });
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().starts_with("meet_eph: ")) << s.error();
  EXPECT_TRUE(t.requests.empty());
}

}  // namespace
}  // namespace zq::agent
