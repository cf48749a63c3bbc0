// A session paid for through the plain-HTTP stand-in and the fake control plane, in a network
// namespace of the test's own: a voucher minted from the fake issuer, the request that
// build_connect_request made, POST /v1/connect to the session host, and the answer read and
// planned; the service's refusals of a spent, altered or out-of-date ticket, each with its code;
// and the answer variants the service may send.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/encoding.h"
#include "service/api_route.h"
#include "service/connect.h"
#include "service/device_key.h"
#include "service/reason_code.h"
#include "service/signed_doc.h"
#include "service/ticket.h"
#include "support/fake_control_plane.h"
#include "support/fake_plane_test.h"
#include "support/plain_http_transport.h"

namespace zq::service {
namespace {

using testing::FakeControlPlane;
using testing::in_ms;
using testing::PlainHttpTransport;

// Two epochs are published. Only the tests that list the old one in dropped_epochs have the
// session service drop it, while the issuer can still mint for it.
constexpr char kEpoch[] = "ep-2026-12";
constexpr char kOldEpoch[] = "ep-2026-11";
// The single tag the fake issuer lists, alongside the per-ticket budget of 5000000 bytes that the
// answers carry.
constexpr char kTag[] = "00112233445566778899aabbccddeeff";

// One row of the published epochs document; the key name after "@rsa:" is the same one the issuer
// uses for that epoch in start.
json::Json epoch_row(const char* id, const char* key) {
  return json::Json{{"id", id},
                    {"tier", "pro"},
                    {"spki", std::string("@rsa:") + key},
                    {"started_at", 1800000000},
                    {"expires_at", 1900000000}};
}

class ConnectNetns : public testing::DevicePlaneTest {
 protected:
  // Configures and starts the fake for one test. The device's public key is the only registered
  // device, the fake's clock is the test's wall time, the epochs document is signed with
  // catalog_2, and connect selects the session behaviour. Tests call it before minting any
  // voucher.
  void start(json::Json connect) {
    fake_ = std::make_unique<FakeControlPlane>();
    json::Json epochs{
        {"generated_at", 1800000100},
        {"expires_at", 1900000000},
        {"epochs", json::Json::array({epoch_row(kEpoch, "ep1"), epoch_row(kOldEpoch, "ep0")})}};
    json::Json issuer{{"epochs",
                       {{kEpoch, {{"key", "ep1"}, {"tier", "pro"}}},
                        {kOldEpoch, {{"key", "ep0"}, {"tier", "pro"}}}}},
                      {"ticket_ttl", 3600},
                      {"tags", json::Json::array({kTag})},
                      {"ticket_budget_bytes", 5000000}};
    json::Json scenario{{"devices", json::Json::array({hex_encode(device_->public_key())})},
                        {"clock_unix", WallTime::now().sec},
                        {"epochs", {{"json", epochs}, {"sign_with", "catalog_2"}}},
                        {"issuer", issuer},
                        {"connect", connect}};
    ASSERT_EQ(fake_->start(std::move(scenario)), "");
  }

  // The answer starts as an error, so a failed exchange leaves a refusal rather than an empty
  // response.
  struct Sent {
    ConnectRequest request;
    tl::expected<ConnectResponse, ReasonCode> answer = tl::unexpected(ReasonCode::None);
  };

  // Each call draws a fresh 32-byte meet secret, builds the request, and posts its body with its
  // authorization to the session host. EXPECT_TRUE is used because the function returns a value.
  Sent connect(const Voucher& v) {
    auto meet = random_secret32();
    EXPECT_TRUE(meet);
    Sent s{build_connect_request(v, "nl-ams", 2, std::nullopt, {"mesh"}, *meet)};
    auto res = transport_.exchange(
        ApiRequest{"POST",
                   std::string(service_host(HostRole::Sess).host),
                   "/v1/connect",
                   {{"Authorization", std::string(s.request.authorization.view())},
                    {"Content-Type", "application/json"}},
                   s.request.body},
        in_ms(8000));
    EXPECT_TRUE(res);
    // The body is parsed only when the transport delivered an answer.
    if (res) s.answer = parse_connect_answer(res->status, res->body);
    return s;
  }
};

TEST_F(ConnectNetns, PaidSessionAnswersItsChainAndSpendsTheTicket) {
  start({{"shape", "two_hops"}, {"dropped_epochs", json::Json::array({kOldEpoch})}});
  auto v = mint(kEpoch);
  ASSERT_TRUE(v);

  Sent first = connect(*v);
  ASSERT_TRUE(first.answer) << reason_code_str(first.answer.error());
  const ConnectResponse& r = *first.answer;
  // The session name is s- followed by the first 12 hex characters, that is 6 bytes, of the ticket
  // nonce.
  EXPECT_EQ(r.session, "s-" + hex_encode(v->nonce).substr(0, 12));
  EXPECT_FALSE(r.session_secret.empty());
  EXPECT_EQ(r.budget_bytes, 5000000u);  // the tag's budget, carried by the body
  EXPECT_EQ(r.install, "full");
  ASSERT_EQ(r.hops.size(), 2u);
  const Hop* exit = exit_hop(r.hops);
  const Hop* entry = entry_hop(r.hops);
  ASSERT_TRUE(exit && entry);
  // In the two_hops shape, the exit is the second hop.
  EXPECT_EQ(exit, &r.hops[1]);
  EXPECT_EQ(exit->endpoint, "203.0.113.9:51821");
  EXPECT_TRUE(exit->wide_dial);
  EXPECT_EQ(entry->endpoint, "198.51.100.1:51820");
  EXPECT_EQ(entry->alt_ports, (std::vector<uint16_t>{443, 8443}));

  // Through the entry, the ports list is the entry's own port 51820 followed by its alt_ports 443
  // and 8443, and the rotation record's 600 carries into the setting.
  auto plan = plan_hop_endpoints(r.hops, 3, RotationRecord{600}, true);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->endpoint, entry->endpoint);
  EXPECT_TRUE(plan->via_entry);
  EXPECT_EQ(plan->ports, "51820,443,8443");
  EXPECT_EQ(plan->rotation, (RotationSetting{true, 600, false}));
  // With 0 and no rotation record, the plan goes straight to the exit instead.
  auto direct = plan_hop_endpoints(r.hops, 0, std::nullopt, true);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->endpoint, exit->endpoint);
  EXPECT_FALSE(direct->via_entry);

  // The service took exactly the body that was built, and read from the authorization value
  // the voucher's epoch id, nonce and signature.
  const auto log = fake_->requests();
  ASSERT_FALSE(log.empty());
  // The last logged request is the first connect's POST.
  const json::Json& post = log.back();
  EXPECT_EQ(post["path"], "/v1/connect");
  EXPECT_EQ(post["body"], first.request.body);
  EXPECT_EQ(post["status"], 200);
  EXPECT_EQ(post["ticket"]["epoch_id"], kEpoch);
  EXPECT_EQ(post["ticket"]["nonce"], hex_encode(v->nonce));
  EXPECT_EQ(post["ticket"]["sig"], hex_encode(v->sig.span()));

  // The same ticket again is spent.
  Sent again = connect(*v);
  ASSERT_FALSE(again.answer);
  EXPECT_EQ(again.answer.error(), ReasonCode::CpTicketInUse);

  // A fresh ticket whose signature was altered is not the issuer's.
  auto altered = mint(kEpoch);
  ASSERT_TRUE(altered);
  // Flips one bit in the middle byte of the signature.
  altered->sig.data()[altered->sig.size() / 2] ^= 0x01;
  Sent forged = connect(*altered);
  ASSERT_FALSE(forged.answer);
  EXPECT_EQ(forged.answer.error(), ReasonCode::CpTicketInvalid);

  // A ticket of an epoch the session service dropped.
  auto old = mint(kOldEpoch);
  ASSERT_TRUE(old);
  Sent stale = connect(*old);
  ASSERT_FALSE(stale.answer);
  EXPECT_EQ(stale.answer.error(), ReasonCode::CpEpochUnknown);

  // Neither refused ticket was spent: the altered one's nonce with its real signature still pays.
  auto repaired = *altered;
  // Flipping the same bit again restores the issuer's signature exactly.
  repaired.sig.data()[repaired.sig.size() / 2] ^= 0x01;
  EXPECT_TRUE(connect(repaired).answer);
}

TEST_F(ConnectNetns, AnswerVariants) {
  // Each case mints a fresh voucher and connects once, in the same order as the variant list given
  // to the fake.
  start({{"shape", "carrier_via"},
         {"variant",
          json::Json::array({"none", "no_install", "extra_member", "budget_null", "html_502"})}});
  struct Case {
    const char* variant;
    std::optional<ReasonCode> refused;
  };
  const std::vector<Case> cases = {
      {"none", std::nullopt},
      {"no_install", ReasonCode::CpBadRequest},
      {"extra_member", std::nullopt},
      {"budget_null", std::nullopt},
      {"html_502", ReasonCode::CpUnreachable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    auto v = mint(kEpoch);
    ASSERT_TRUE(v);
    Sent s = connect(*v);
    if (c.refused) {
      ASSERT_FALSE(s.answer);
      // Codes are compared as strings so a mismatch prints their names.
      EXPECT_EQ(reason_code_str(s.answer.error()), reason_code_str(*c.refused));
      continue;
    }
    ASSERT_TRUE(s.answer) << reason_code_str(s.answer.error());
    const ConnectResponse& r = *s.answer;
    ASSERT_EQ(r.hops.size(), 1u);
    const Hop* exit = exit_hop(r.hops);
    ASSERT_EQ(exit, &r.hops[0]);
    EXPECT_EQ(entry_hop(r.hops), nullptr);
    EXPECT_EQ(exit->carrier, (Carrier{"https://carrier.example.invalid/r/7"}));
    EXPECT_EQ(exit->via, (Via{"NL", "Amsterdam"}));
    EXPECT_EQ(exit->route_reason, "closest");
    EXPECT_TRUE(exit->trailer_v2 && exit->header_mask && exit->fwd);
    // budget_null answers without a budget, read as nullopt; the other variants carry 5000000.
    EXPECT_EQ(r.budget_bytes, std::string(c.variant) == "budget_null"
                                  ? std::nullopt
                                  : std::optional<uint64_t>(5000000));
    // A lone exit hop gives a plan with the exit's endpoint, no ports list and no entry.
    auto plan = plan_hop_endpoints(r.hops, 2, RotationRecord{600}, true);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->endpoint, exit->endpoint);
    EXPECT_FALSE(plan->ports);
    EXPECT_FALSE(plan->via_entry);
  }
}

TEST_F(ConnectNetns, BodiesTheServiceWouldNotTakeAreRefused) {
  start({{"shape", "one_exit"}});
  auto v = mint(kEpoch);
  ASSERT_TRUE(v);
  // The reference request, whose exact body the service accepts; each case below changes only the
  // body and reuses this authorization.
  const ConnectRequest good = build_connect_request(*v, "nl-ams", 1, "TR", {}, Secret<32>());
  struct Case {
    const char* name;
    std::string body;
  };
  std::string spaced = good.body;
  // Puts a blank just after the opening brace.
  spaced.insert(1, " ");
  // Puts a location member first, ahead of the ordered members, while the original one stays in
  // place.
  std::string unsorted = R"({"location":"nl-ams",)" + good.body.substr(1);
  std::string no_qlink = good.body;
  // The built body carries qlink_v1 even though no caps were passed; here it becomes qlink_v2.
  no_qlink.replace(no_qlink.find("qlink_v1"), 8, "qlink_v2");
  std::string short_meet = good.body;
  // The value starts just after the 12 characters "meet_eph":". Its 44 characters, the base64 of
  // 32 bytes, become AAAA, which decodes to only 3 bytes.
  const size_t m = short_meet.find("\"meet_eph\":\"") + 12;
  short_meet.replace(m, 44, "AAAA");
  std::string tag_only = good.body;
  const size_t b = tag_only.find("\"budget_bytes\":");
  // Erases from "budget_bytes": through the comma that ends it, so the tag stays without its
  // budget.
  tag_only.erase(b, tag_only.find(',', b) - b + 1);
  const std::vector<Case> cases = {
      {"blank between tokens", spaced},       {"members out of order", unsorted},
      {"caps without qlink_v1", no_qlink},    {"meet_eph not 32 bytes", short_meet},
      {"tag without budget_bytes", tag_only},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res =
        transport_.exchange(ApiRequest{"POST",
                                       std::string(service_host(HostRole::Sess).host),
                                       "/v1/connect",
                                       {{"Authorization", std::string(good.authorization.view())}},
                                       c.body},
                            in_ms(8000));
    ASSERT_TRUE(res);
    auto answer = parse_connect_answer(res->status, res->body);
    ASSERT_FALSE(answer);
    // The service answers each altered body with a refusal read as CpBadRequest.
    EXPECT_EQ(answer.error(), ReasonCode::CpBadRequest);
  }
  // None of them spent the ticket.
  auto res =
      transport_.exchange(ApiRequest{"POST",
                                     std::string(service_host(HostRole::Sess).host),
                                     "/v1/connect",
                                     {{"Authorization", std::string(good.authorization.view())}},
                                     good.body},
                          in_ms(8000));
  ASSERT_TRUE(res);
  EXPECT_TRUE(parse_connect_answer(res->status, res->body));
}

}  // namespace
}  // namespace zq::service
