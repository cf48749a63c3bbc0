/*
 * Tests replan, which builds the connect request for a ticket: the capability words it lists, its
 * route and transit fields, and whether a stored country label goes with it. Observations sets the
 * process-wide observation state under its mutex for one test and clears it again on destruction,
 * so a label stored in one test cannot reach the next. build() turns a ticket and route choices
 * into the parsed body plus its exact text, so each test can check both the fields and the byte
 * form.
 */
#include "agent/improve.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "agent/sessobs.h"
#include "agent/test_now.h"
#include "base/json.h"
#include "state_util.h"

namespace zq::agent {
namespace {

using test::kNow;

// The process's observation state, set for one test and emptied after it.
struct Observations {
  // The state is emptied first, so only `active` differs from a fresh state.
  explicit Observations(bool active) {
    std::lock_guard lock(obs_shared().mu);
    obs_shared().state = ObsState{};
    obs_shared().state.active = active;
  }
  ~Observations() {
    std::lock_guard lock(obs_shared().mu);
    obs_shared().state = ObsState{};
  }
  // Stores the label under ticket `v` and the current network label at kNow.
  void store(const service::Voucher& v, const service::Label& label) {
    std::lock_guard lock(obs_shared().mu);
    store_cc_label(obs_shared().state, v, network_label(), label, kNow);
  }
};

struct Built {
  json::Json body;
  std::string text;
};

// A multi-hop choice has a hop count of 2, otherwise 1. The location is always "fra", and the
// authorization must begin with "Ticket ".
Built build(const service::Voucher& v, bool manual = false, bool no_auto_switch = false,
            std::optional<std::string> transit = std::nullopt, bool multi_hop = false) {
  const Secret<32> meet;
  HopsChoice hops;
  hops.multi_hop = multi_hop;
  hops.hop_count = multi_hop ? 2 : 1;
  const service::ConnectRequest r = replan(ReplanFacts{v, "fra", hops, std::move(transit), true,
                                                       false, manual, no_auto_switch, meet, kNow});
  EXPECT_TRUE(r.authorization.view().starts_with("Ticket "));
  return Built{json::Json::parse(r.body), r.body};
}

std::vector<std::string> caps_of(const json::Json& body) {
  return body["caps"].get<std::vector<std::string>>();
}

TEST(Replan, CapsAndRouteFlags) {
  const Observations off(false);
  const service::Voucher v = test::sample_voucher(3, service::Presented::never());
  struct Case {
    bool manual, no_auto_switch;
    std::optional<std::string> transit;
    bool multi_hop;
    std::vector<std::string> caps;
    bool route_manual;
  };
  // Manual routing or no_auto_switch drops replan_v1, but only manual sets route to "manual".
  // transit_cc follows the transit given even on a single hop, while transit_pairs_v1, listed
  // first, needs multi-hop as well.
  const Case cases[] = {
      {false,
       false,
       std::nullopt,
       false,
       {"obf_trailer_v2", "header_mask_v1", "chain_v1", "carrier_race_v1", "replan_v1", "qlink_v1"},
       false},
      {true,
       false,
       std::nullopt,
       false,
       {"obf_trailer_v2", "header_mask_v1", "chain_v1", "carrier_race_v1", "qlink_v1"},
       true},
      {false,
       true,
       std::nullopt,
       false,
       {"obf_trailer_v2", "header_mask_v1", "chain_v1", "carrier_race_v1", "qlink_v1"},
       false},
      // Transit pairs need a transit country on a multi-hop route.
      {false,
       false,
       "DE",
       true,
       {"transit_pairs_v1", "obf_trailer_v2", "header_mask_v1", "chain_v1", "carrier_race_v1",
        "replan_v1", "qlink_v1"},
       false},
      {false,
       false,
       "DE",
       false,
       {"obf_trailer_v2", "header_mask_v1", "chain_v1", "carrier_race_v1", "replan_v1", "qlink_v1"},
       false},
  };
  for (const Case& c : cases) {
    const Built b = build(v, c.manual, c.no_auto_switch, c.transit, c.multi_hop);
    EXPECT_EQ(caps_of(b.body), c.caps);
    // An absent field reads as an empty string, so no route and no transit must leave their fields
    // out or empty.
    EXPECT_EQ(b.body.value("route", ""), c.route_manual ? "manual" : "");
    EXPECT_EQ(b.body.value("transit_cc", ""), c.transit.value_or(""));
    EXPECT_FALSE(b.body.contains("cc_label"));
    // Compact and in byte order, as the service takes it.
    EXPECT_EQ(json::dump_sorted_line(b.body), b.text);
  }
}

TEST(Replan, TheStoredCountryLabelGoesWithItsOwnTicket) {
  const service::Voucher v = test::sample_voucher(3, service::Presented::never());
  const service::Voucher other = test::sample_voucher(4, service::Presented::never());
  // The label's day is kNow counted in whole days, so it is current at kNow.
  const service::Label label{"NL", static_cast<uint32_t>(kNow / 86'400), std::string(86, 'A')};
  {
    Observations on(true);
    on.store(v, label);
    const Built b = build(v, true);
    ASSERT_TRUE(b.body.contains("cc_label"));
    EXPECT_EQ(b.body["cc_label"]["cc"], "NL");
    EXPECT_EQ(b.body["route"], "manual");
    EXPECT_EQ(json::dump_sorted_line(b.body), b.text);
    const auto caps = caps_of(b.body);
    ASSERT_GE(caps.size(), 3u);
    // With observations on, obs_v1 and region_v1 are the third-last and second-last words.
    EXPECT_EQ(caps[caps.size() - 3], "obs_v1");
    EXPECT_EQ(caps[caps.size() - 2], "region_v1");
    // Another ticket finds no label: the label is tied to the ticket it came with.
    EXPECT_FALSE(build(other).body.contains("cc_label"));
  }
  {
    // Observations off: no label and no observation words, whatever is stored.
    Observations off(false);
    // Storing while observations are off still must not put a label into the body.
    off.store(v, label);
    const Built b = build(v);
    EXPECT_FALSE(b.body.contains("cc_label"));
    const auto caps = caps_of(b.body);
    EXPECT_EQ(std::find(caps.begin(), caps.end(), "obs_v1"), caps.end());
  }
}

}  // namespace
}  // namespace zq::agent
