// The probe's identity mode against the fake control plane, each test in a network namespace of
// its own: the ticket minted under the identity's key, the connect pinned to the node, and the
// identity's state left as it was. The catalog comes from the fake's signed token-epoch list over
// the plain-HTTP stand-in.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/machine_key.h"
#include "agent/state.h"
#include "base/encoding.h"
#include "support/fake_plane_test.h"
#include "support/temp_dir.h"
#include "tools/probe.h"

namespace zq::tools {
namespace {

using json::Json;

// Epoch id shared by the catalog row, the issuer's key map and the voucher check in the first
// test; all three must agree for a mint to succeed.
constexpr char kEpoch[] = "ep-free-1";

// Reads the whole file as bytes; a file that cannot be opened yields an empty string, so a missing
// state.json compares equal to another missing one.
std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Hands every request to the fixture's transport, which outlives the run.
struct ProbeForward : service::ServiceTransport {
  // A reference, not ownership: the ProbeStack owns this forwarder through a unique_ptr, so the
  // fixture's transport_ must outlive every stack the probe builds.
  service::ServiceTransport& inner;
  explicit ProbeForward(service::ServiceTransport& t) : inner(t) {}
  tl::expected<service::ApiResponse, service::ReasonCode> exchange(const service::ApiRequest& r,
                                                                   int64_t deadline) override {
    // Passes the request and deadline through unchanged, so every call the probe makes lands in
    // the fake's request log.
    return inner.exchange(r, deadline);
  }
};

class ProbeNetns : public testing::DevicePlaneTest {
 protected:
  // Builds an identity directory the probe can use, starts the fake with that identity's key
  // registered, and points the probe's catalog fetch at the fake.
  void SetUp() override {
    DevicePlaneTest::SetUp();
    // A skipped or failed base setup leaves no fake or transport to build on, so the rest is not
    // attempted.
    if (IsSkipped() || HasFatalFailure()) return;
    // An ASSERT here returns only from SetUp; the test bodies then run against whatever was set up
    // before the failure.
    ASSERT_EQ(::mkdir(identity_.c_str(), 0700), 0);
    // On the freshly made, empty directory this yields a key, whose public half is registered
    // below as the fake's only device.
    auto key = agent::load_machine_key(identity_);
    ASSERT_TRUE(key) << key.error();
    // A default State makes state.json exist, so the first test has a file to snapshot and the
    // tier test has one to overwrite.
    ASSERT_TRUE(agent::state_to_json(agent::State{}, identity_));
    fake_ = std::make_unique<testing::FakeControlPlane>();
    // The row's window runs from unix second 1700000000 to 2100000000, which spans the present, so
    // this free epoch is live when the probe picks one.
    const Json row{{"id", kEpoch},
                   {"tier", "free"},
                   {"spki", "@rsa:ep1"},
                   {"started_at", 1700000000},
                   {"expires_at", 2100000000}};
    const Json epochs{
        {"generated_at", 1800000100}, {"expires_at", 2100000000}, {"epochs", Json::array({row})}};
    // start returns an empty string on success; the issuer signs tickets for kEpoch with a
    // 3600-second TTL, and the epoch list is signed under the catalog_1 key.
    ASSERT_EQ(fake_->start(Json{{"devices", Json::array({hex_encode(key->public_key())})},
                                {"clock_unix", WallTime::now().sec},
                                {"epochs", {{"json", epochs}, {"sign_with", "catalog_1"}}},
                                {"issuer",
                                 {{"epochs", {{kEpoch, {{"key", "ep1"}, {"tier", "free"}}}}},
                                  {"ticket_ttl", 3600}}},
                                {"connect", Json::object()}}),
              "");
    // With no location set, the connect body is expected to carry "ab", the letters that open this
    // node id.
    options_.node = "ab12-cd";
    options_.identity = identity_;
    // Checked on the returned session's config, showing the option reaches the built tunnel
    // configuration.
    options_.fwmark = 4242;
    // The mark and deadline arguments are ignored; a rejected signed list becomes the probe's
    // catalog error.
    env_.fetch_catalog = [this](uint32_t, int64_t) -> tl::expected<ProbeStack, std::string> {
      auto list = signed_epoch_list();
      if (!list) return tl::make_unexpected(std::string("catalog rejected"));
      return ProbeStack{std::make_unique<ProbeForward>(transport_), std::move(*list)};
    };
  }

  // Filters the fake's log by exact path, keeping request order, so tests can count calls of one
  // kind.
  std::vector<Json> requests_to(const std::string& path) {
    std::vector<Json> out;
    for (auto& r : fake_->requests())
      if (r["path"] == path) out.push_back(r);
    return out;
  }

  test_support::TempDir dir_{"t3-probe-netns"};
  // Built from dir_, which is declared first; swapping the two members would read an unconstructed
  // TempDir.
  std::string identity_ = dir_.path() + "/identity";
  cli::ProbeCommand options_;
  TicketEnv env_;
};

TEST_F(ProbeNetns, MintsUnderTheIdentityAndConnectsOnTheNode) {
  // Snapshot taken before the probe so the end of the test can show the identity's state file was
  // not touched.
  const std::string state_before = read(identity_ + "/state.json");
  const auto s = probe_ticket(options_, env_);
  ASSERT_TRUE(s) << s.error();

  const auto issues = requests_to("/v1/tokens/issue");
  ASSERT_EQ(issues.size(), 1u);
  // The fake marks the issue request as authenticated under the registered machine key.
  EXPECT_EQ(issues[0]["auth"], "ok");
  const auto connects = requests_to("/v1/connect");
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0]["node"], "ab12-cd");
  // The fake accepted the freshly minted ticket on this first bind.
  EXPECT_EQ(connects[0]["ticket"]["verified"], true);
  const auto body = json::parse(connects[0]["body"].get<std::string>());
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["location"], "ab");
  const Json caps = (*body)["caps"];
  // The header-mask capability is offered by default; the legacy test checks it is left out.
  EXPECT_NE(std::find(caps.begin(), caps.end(), "header_mask_v1"), caps.end());

  // Identity mode fills all three credentials, unlike lab mode, where only the TCP pair is set.
  ASSERT_TRUE(s->voucher && s->tcp && s->meet_eph);
  EXPECT_EQ(s->voucher->epoch_id, kEpoch);
  EXPECT_EQ(s->voucher->tier, service::Tier::Free);
  EXPECT_EQ(s->hop["node"], "ab12-cd");
  ASSERT_TRUE(s->config.fwmark.on());
  EXPECT_EQ(s->config.fwmark.value, 4242u);
  // The voucher lives in the hold file only.
  EXPECT_EQ(read(identity_ + "/state.json"), state_before);

  // The same ticket binds again to its node and to no other.
  auto again = agent::connect_session(agent::system_agent_io(), transport_, options_, *s->voucher);
  ASSERT_TRUE(again) << again.error();
  // Connecting the same voucher to the same node again is recorded by the fake as a rebind, not
  // refused.
  EXPECT_EQ(requests_to("/v1/connect").back()["rebind"], true);
  cli::ProbeCommand other = options_;
  other.node = "zz1-cd";
  auto refused = agent::connect_session(agent::system_agent_io(), transport_, other, *s->voucher);
  ASSERT_FALSE(refused);
  // A ticket already bound to one node is refused for any other with a 409.
  EXPECT_EQ(refused.error(), "/v1/connect 409: cp.ticket_in_use");
}

TEST_F(ProbeNetns, LegacyCapsLeaveTheHeaderMaskOut) {
  // An explicit location replaces the one taken from the node id.
  options_.legacy_caps = true;
  options_.location = "fra";
  const auto s = probe_ticket(options_, env_);
  ASSERT_TRUE(s) << s.error();
  const auto connects = requests_to("/v1/connect");
  ASSERT_EQ(connects.size(), 1u);
  const auto body = json::parse(connects[0]["body"].get<std::string>());
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["location"], "fra");
  for (const Json& cap : (*body)["caps"]) EXPECT_NE(cap, "header_mask_v1");
  EXPECT_EQ(connects[0]["ticket"]["verified"], true);
}

TEST_F(ProbeNetns, NoLiveEpochOfTheTierIsATicketError) {
  agent::State state;
  // Only a free epoch is in the catalog, so a premium tier confirmed just now cannot be served.
  state.confirmed_tier = "premium";
  state.confirmed_at = WallTime::now().sec;
  ASSERT_TRUE(agent::state_to_json(state, identity_));
  const auto s = probe_ticket(options_, env_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "a ticket: no live premium epoch in the catalog");
  // The tier check fails before any mint is attempted, so the issuer sees no request.
  EXPECT_TRUE(requests_to("/v1/tokens/issue").empty());
}

}  // namespace
}  // namespace zq::tools
