// A whole ticket through the plain-HTTP stand-in and the fake control plane's issuer, in a
// network namespace of the test's own: the epoch key from the signed token-epoch list, a
// device-signed POST /v1/tokens/issue carrying exactly the body issue_request_body made, the
// issuer's blind signature (python3-cryptography, its own key) finished into a voucher; and the
// issuer's scripted failures, each with its code.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/encoding.h"
#include "service/api_route.h"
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

constexpr char kTicketEpoch[] = "ep-2026-12";
constexpr char kTicketTag[] = "00112233445566778899AABBCCDDEEFF";

// The epoch's spki names "ep1", the same name as the key in the issuer's entry for kTicketEpoch.
json::Json ticket_epochs_json() {
  return json::Json{{"generated_at", 1800000100},
                    {"expires_at", 1900000000},
                    {"epochs", json::Json::array({json::Json{{"id", kTicketEpoch},
                                                             {"tier", "pro"},
                                                             {"spki", "@rsa:ep1"},
                                                             {"started_at", 1800000000},
                                                             {"expires_at", 1900000000}}})}};
}

// What one issue attempt came to.
struct Outcome {
  // refused and voucher are set only by the parse or finalize steps. When an earlier step fails,
  // both stay empty and an EXPECT failure has already been recorded.
  std::optional<ReasonCode> refused;
  std::optional<Voucher> voucher;
  std::string sent_body;
  std::string retry_after;
};

// device_, fake_, transport_ and signed_epoch_list come from DevicePlaneTest.
class TicketNetns : public testing::DevicePlaneTest {
 protected:
  // Each scenario registers device_'s public key, sets the fake's clock to now and signs the epoch
  // list with catalog_2. The scripted answers default to none.
  FakeControlPlane& start(json::Json issuer, json::Json answers = json::Json::array()) {
    fake_.reset();
    fake_ = std::make_unique<FakeControlPlane>();
    json::Json scenario{{"devices", json::Json::array({hex_encode(device_->public_key())})},
                        {"clock_unix", WallTime::now().sec},
                        {"epochs", {{"json", ticket_epochs_json()}, {"sign_with", "catalog_2"}}},
                        {"issuer", issuer},
                        {"answers", answers}};
    EXPECT_EQ(fake_->start(std::move(scenario)), "");
    return *fake_;
  }

  // The epoch key as the agent gets it: from the signed token-epoch list, believed under the
  // keys the fake published.
  std::vector<uint8_t> epoch_key() {
    auto list = signed_epoch_list();
    // Returns an empty key on any mismatch, which the EXPECT in issue() then flags.
    if (!list || list->epochs.empty() || list->epochs[0].id != kTicketEpoch) return {};
    auto bytes = decode_epoch_spki(list->epochs[0].spki);
    return bytes ? *bytes : std::vector<uint8_t>{};
  }

  // Builds a ticket in order: the epoch key, a blinded ticket, the request body, and headers
  // signed over that exact body. It then POSTs them, parses the answer and finishes the ticket
  // into a voucher.
  Outcome issue() {
    Outcome out;
    const auto key = epoch_key();
    EXPECT_FALSE(key.empty());
    auto ticket = blind_ticket(kTicketEpoch, Tier::Pro, key);
    EXPECT_TRUE(ticket);
    if (!ticket) return out;
    auto body = issue_request_body(kTicketEpoch, *ticket);
    EXPECT_TRUE(body);
    out.sent_body = *body;
    const int64_t now = WallTime::now().sec;
    auto headers = sign_request_headers(*device_, "POST", "/v1/tokens/issue", *body,
                                        static_cast<uint64_t>(now), true);
    EXPECT_TRUE(headers);
    auto res = transport_.exchange(ApiRequest{"POST", std::string(service_host(HostRole::Api).host),
                                              "/v1/tokens/issue", *headers, *body},
                                   in_ms(8000));
    EXPECT_TRUE(res);
    if (!res) return out;
    // The header is read before parsing, so Retry-After is kept even when the answer is a refusal.
    out.retry_after = res->header("retry-after");
    auto answer = parse_issue_answer(res->status, res->body);
    if (!answer) {
      out.refused = answer.error();
      return out;
    }
    EXPECT_EQ(answer->sigs.size(), 1u);
    if (answer->sigs.empty()) return out;
    // When the answer has no tag, an empty string is passed, and the second argument tells
    // decode_ticket_tag that none was sent.
    const auto tag =
        decode_ticket_tag(answer->tags.empty() ? "" : answer->tags.front(), !answer->tags.empty());
    // An absent or non-positive budget becomes 0 before the unsigned cast, so -1 cannot wrap
    // around. For example, 5000000 passes through unchanged and -1 becomes 0.
    const int64_t budget = answer->ticket_budget_bytes.value_or(0);
    auto v = finalize_ticket(*ticket, answer->sigs.front(), key, answer->ticket_ttl.value_or(0),
                             now, tag, budget > 0 ? static_cast<uint64_t>(budget) : 0);
    if (!v) {
      out.refused = v.error();
      return out;
    }
    out.voucher = *std::move(v);
    return out;
  }

  // A failure is added only when one is named, so issuer() with no argument issues normally: a ttl
  // of 3600, one tag and a budget of 5000000.
  static json::Json issuer(const char* failure = nullptr) {
    json::Json i{{"epochs", {{kTicketEpoch, {{"key", "ep1"}, {"tier", "pro"}}}}},
                 {"ticket_ttl", 3600},
                 {"tags", json::Json::array({kTicketTag})},
                 {"ticket_budget_bytes", 5000000}};
    if (failure) i["failure"] = failure;
    return i;
  }
};

TEST_F(TicketNetns, IssuedTicketBecomesAVoucherWithTheIssuersTagAndBudget) {
  start(issuer());
  const Outcome out = issue();
  ASSERT_FALSE(out.refused) << reason_code_str(*out.refused);
  ASSERT_TRUE(out.voucher);
  EXPECT_EQ(out.voucher->epoch_id, kTicketEpoch);
  EXPECT_EQ(out.voucher->tier, Tier::Pro);
  EXPECT_EQ(out.voucher->ttl_secs, 3600);
  EXPECT_EQ(hex_encode(out.voucher->tag), "00112233445566778899aabbccddeeff");
  EXPECT_EQ(out.voucher->budget_bytes, 5000000u);
  // A voucher that was just finished has never been presented.
  EXPECT_EQ(out.voucher->presented, Presented::never());

  // The service saw exactly the body that was built, and took the device's signature.
  const auto log = fake_->requests();
  ASSERT_FALSE(log.empty());
  const json::Json& post = log.back();
  EXPECT_EQ(post["path"], "/v1/tokens/issue");
  EXPECT_EQ(post["body"], out.sent_body);
  EXPECT_EQ(post["auth"], "ok");
  EXPECT_EQ(post["status"], 200);
}

TEST_F(TicketNetns, IssuerFailuresGiveTheirCodes) {
  json::Json limited = json::Json::array();
  // The rate-limited case scripts a 429 answer with Retry-After 27 for the issue path.
  limited.push_back({{"host", "api"},
                     {"method", "POST"},
                     {"path", "/v1/tokens/issue"},
                     {"status", 429},
                     {"headers", json::Json::array({json::Json::array({"Retry-After", "27"})})},
                     {"body", "{\"error\":\"rate_limited\"}"}});
  struct Case {
    const char* name;
    const char* failure;
    bool scripted_limit;
    ReasonCode want;
  };
  // Each failure name is handed to the fake's issuer. A short signature and a signature under
  // another key both give CpTicketInvalid, while odd-length hex and trailing data both give
  // CpBadRequest.
  const std::vector<Case> cases = {
      {"rate limited", nullptr, true, ReasonCode::CpRateLimited},
      {"signature one byte short", "short_sig", false, ReasonCode::CpTicketInvalid},
      {"signature under another key", "other_key", false, ReasonCode::CpTicketInvalid},
      {"odd-length hex", "odd_hex", false, ReasonCode::CpBadRequest},
      {"trailing data", "trailing", false, ReasonCode::CpBadRequest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake per case keeps a failure switch or the scripted limit from carrying into the
    // next case.
    start(issuer(c.failure), c.scripted_limit ? limited : json::Json::array());
    const Outcome out = issue();
    EXPECT_FALSE(out.voucher);
    ASSERT_TRUE(out.refused);
    EXPECT_EQ(*out.refused, c.want);
    if (c.scripted_limit) {
      // Only the scripted case sends Retry-After.
      EXPECT_EQ(out.retry_after, "27");
    }
  }
}

TEST_F(TicketNetns, UnsignedIssueRequestIsRefused) {
  start(issuer());
  const auto key = epoch_key();
  auto ticket = blind_ticket(kTicketEpoch, Tier::Pro, key);
  ASSERT_TRUE(ticket);
  auto body = issue_request_body(kTicketEpoch, *ticket);
  ASSERT_TRUE(body);
  // Sends the well-formed body with no device-signature headers.
  auto res = transport_.exchange(
      ApiRequest{
          "POST", std::string(service_host(HostRole::Api).host), "/v1/tokens/issue", {}, *body},
      in_ms(5000));
  ASSERT_TRUE(res);
  auto answer = parse_issue_answer(res->status, res->body);
  ASSERT_FALSE(answer);
  // Without a device signature, the issuer refuses before any ticket is signed.
  EXPECT_EQ(answer.error(), ReasonCode::CpUnauthorized);
}

}  // namespace
}  // namespace zq::service
