// Route reports: records from road outcomes, pruning, the batch's due time, its body and its
// result, and the route_outbox slot.
#include "engine/route_reports.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding.h"
#include "engine/engine.h"
#include "engine/engine_actions_util.h"
#include "engine/engine_internal.h"
#include "engine/engine_new.h"
#include "engine/report_records.h"
#include "service/api_route.h"
#include "support/engine_harness.h"

namespace zq::engine {
namespace {

// A fixed day number; kReportsNow is ten hours into that day, in ms.
constexpr uint32_t kReportsDay = 20'500;
constexpr EngineTime kReportsDayMs = 86'400'000;
constexpr EngineTime kReportsNow = kReportsDay * kReportsDayMs + 10 * 3'600'000;  // 10:00 UTC
// The current network's key; kOtherNet stands for a previous network.
constexpr uint64_t kReportsNet = 0x1111;
constexpr uint64_t kOtherNet = 0x2222;

// Record fields are positional, as HandWrittenBodies shows: d, road, id, fam, ech, out, bsb, dir;
// this helper fixes fam 1, ech 1, out 0, bsb 3 and dir 3.
Record record(uint32_t d, uint8_t road = 0, std::optional<std::string> id = std::nullopt) {
  return Record{d, road, std::move(id), 1, 1, 0, 3, 3};
}

// A token of 354 identical bytes, base64url-encoded after the PrivateToken prefix; fill tells
// tokens apart in authorization headers.
std::string report_token_text(uint8_t fill) {
  return "PrivateToken token=" + base64url_encode(std::vector<uint8_t>(354, fill));
}

// The fixture engine has route reporting on, the actions that produced cleared, network
// kReportsNet with its label seen, and one report key whose window in seconds runs from day
// kReportsDay to kReportsDay + 2.
class RouteReports : public ::testing::Test {
 protected:
  RouteReports() : s(engine_fresh(true, 7, kReportsNow, EngineDeps{&ring, {}})) {
    engine_handle(s, input::Reporting{true}, kReportsNow);
    s.actions.clear();
    s.network_key = kReportsNet;
    s.label_seen = true;
    s.report.lists_keys = true;
    // A key valid today and tomorrow, whose spki no token can be blinded under.
    s.report.keys = {service::ReportKey{"report-d" + std::to_string(kReportsDay), "AAAA",
                                        int64_t{kReportsDay} * 86'400,
                                        int64_t{kReportsDay + 2} * 86'400}};
  }

  // The route batch requests waiting in the pending list.
  std::vector<const PendingRequest*> batches() const {
    std::vector<const PendingRequest*> out;
    for (const auto& p : s.pending)
      if (p.request.path == "/v1/route/batch") out.push_back(&p);
    return out;
  }

  // First value of a header with exactly this name, or nullopt.
  static std::optional<std::string> header(const PendingRequest& p, std::string_view name) {
    for (const auto& [n, v] : p.request.headers)
      if (n == name) return v;
    return std::nullopt;
  }

  // Stores a token as the report auth, bound to `network`, with time kReportsNow and day
  // kReportsDay, which pruning and batching match against.
  void attach_token(uint64_t network, uint8_t fill = 1) {
    const std::string t = report_token_text(fill);
    s.report.auth = ReportAuthToken{
        SecretBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(t.data()), t.size())),
        network, kReportsNow, kReportsDay};
  }

  // Declared before s, so the ring is constructed first and the constructor can hand its address
  // to engine_fresh.
  RecordRing ring;
  EngineState s;
};

// route_batch_body writes v 1 or 2, a net object with cc and asn only when a label is given, and
// each record with its codes turned into words; id appears only when the record has one.
TEST(RouteBatchBody, HandWrittenBodies) {
  const Record plain{kReportsDay, 0, std::nullopt, 0, 0, 0, 0, 0};
  const Record front{kReportsDay, 1, "f-1", 1, 2, 5, 7, 3};
  const NetLabel de{kOtherNet, "DE", 3320};
  const struct {
    bool v2;
    std::optional<NetLabel> net;
    std::string body;
  } cases[] = {
      {false, std::nullopt,
       R"({"v":1,"records":[{"d":20500,"road":"direct","fam":"v4","ech":"na","out":"works","bsb":0,"dir":"unknown"},)"
       R"({"d":20500,"road":"front","id":"f-1","fam":"v6","ech":"rejected","out":"timeout","bsb":7,"dir":"both"}]})"},
      {true, std::nullopt,
       R"({"v":2,"records":[{"d":20500,"road":"direct","fam":"v4","ech":"na","out":"works","bsb":0,"dir":"unknown"},)"
       R"({"d":20500,"road":"front","id":"f-1","fam":"v6","ech":"rejected","out":"timeout","bsb":7,"dir":"both"}]})"},
      {false, de,
       R"({"v":1,"net":{"cc":"DE","asn":3320},"records":[{"d":20500,"road":"direct","fam":"v4","ech":"na","out":"works","bsb":0,"dir":"unknown"},)"
       R"({"d":20500,"road":"front","id":"f-1","fam":"v6","ech":"rejected","out":"timeout","bsb":7,"dir":"both"}]})"},
      {true, de,
       R"({"v":2,"net":{"cc":"DE","asn":3320},"records":[{"d":20500,"road":"direct","fam":"v4","ech":"na","out":"works","bsb":0,"dir":"unknown"},)"
       R"({"d":20500,"road":"front","id":"f-1","fam":"v6","ech":"rejected","out":"timeout","bsb":7,"dir":"both"}]})"},
  };
  for (const auto& c : cases) {
    // kReportBodyLimit is far above two records, so both go in and records reports 2.
    const auto body = route_batch_body(c.v2, c.net, {&plain, &front}, kReportBodyLimit);
    EXPECT_EQ(body.text, c.body);
    EXPECT_EQ(body.records, 2u);
    EXPECT_TRUE(json::parse(body.text)) << body.text;
  }
}

// build_report_record maps an outcome's road code through the policy and mask to a report road, or
// to no record.
TEST(BuildReportRecord, RoadsIdsAndSwitches) {
  service::EvidencePolicy policy;
  policy.roads = {"udp", "peer"};
  struct Case {
    const char* name;
    bool with_policy;
    bool v2;
    uint8_t road_code;
    RoadTarget target;
    std::optional<Record> want;
  } cases[] = {
      {"udp named by the policy", true, false, 0, TargetHopRoad{}, Record{9, 4, {}, 1, 2, 3, 7, 1}},
      {"tcp not named", true, false, 1, TargetHopRoad{}, std::nullopt},
      {"direct always", false, false, 6, TargetDirect{}, Record{9, 0, {}, 0, 2, 3, 7, 1}},
      {"peer needs v2", true, false, 5, TargetHopRoad{}, std::nullopt},
      {"peer with v2", true, true, 5, TargetHopRoad{}, Record{9, 9, {}, 1, 2, 3, 7, 1}},
      {"front keeps its id", true, false, 7, TargetFront{"fr-1"},
       Record{9, 1, "fr-1", 1, 2, 3, 7, 1}},
      {"front id refused", true, false, 7, TargetFront{"Fr_1"}, Record{9, 1, {}, 1, 2, 3, 7, 1}},
      {"relay with id", true, false, 8, TargetRelayWithId{"r9"}, Record{9, 2, "r9", 1, 2, 3, 7, 1}},
      {"relay loses its id without a policy", false, false, 8, TargetRelayWithId{"r9"},
       Record{9, 2, {}, 0, 2, 3, 7, 1}},
      {"cdn relay has no id", true, false, 9, TargetCdnRelay{"abc"},
       Record{9, 3, {}, 1, 2, 3, 7, 1}},
      {"unknown road code", true, true, 10, TargetDirect{}, std::nullopt},
  };
  // Codes 0 (udp) and 5 (peer, only with v2) become report roads 4 and 9; direct passes even
  // without a policy; a front id must pass a check, "fr-1" passes and "Fr_1" is dropped while the
  // record stays; relays keep their id only under a policy; CDN relay records carry no id; code 10
  // gives nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReportState r;
    if (c.with_policy) {
      auto p = policy;
      p.v2 = c.v2;
      r.evidence_policy = p;
      // The mask holds report roads 0 to 3 plus 4 and 9, the same shape report_intake builds from
      // a policy naming udp and tcp in the next test.
      r.road_mask = 0xf | (1u << 4) | (1u << 9);
      r.v2 = c.v2;
    }
    RoadOutcomeRecord o;
    o.target = c.target;
    o.road = c.road_code;
    // Only bit 0 of fam reaches the record, giving 1 under a policy; both cases without a policy
    // come out 0.
    o.fam = 3;  // bit 0 decides
    o.ech = 2;
    o.out = 3;
    o.dir = 1;
    // bsb 200 is capped at 7 in the record.
    o.bsb = 200;  // capped at 7
    EXPECT_EQ(build_report_record(r, o, 9), c.want);
  }
}

TEST_F(RouteReports, IntakeTakesOtherWritersRecordsUnderTheCatalogsPolicy) {
  s.catalog = service::Catalog{};
  // The policy names udp and tcp with slices "shadow"; intake copies it into report state as
  // road_mask, slices, hint and v2.
  s.catalog->evidence_policy = service::EvidencePolicy{{"udp", "tcp"}, {}, "shadow", false, true};
  const auto push = [&](uint8_t road, uint8_t origin) {
    RoadOutcomeRecord o;
    o.road = road;
    o.origin = origin;
    o.network_key = kOtherNet;
    // Pushed straight onto the shared ring, as another writer would.
    record_ring_push(ring, o);
  };
  push(0, kOriginCarrier);  // udp
  // Records of engine origin are skipped here, since the engine's own come through s.outcomes.
  push(6, kOriginEngine);   // direct, the engine's own: comes through its outcome list
  push(2, kOriginCarrier);  // transit: not named by the policy
  push(1, kOriginCarrier);  // tcp
  report_intake(s, kReportsNow);
  const auto& r = s.report;
  // Only the udp and tcp records are taken, each keeping the ring record's network key.
  ASSERT_EQ(r.ring.size(), 2u);
  EXPECT_EQ(r.ring[0].record.road, 4);
  EXPECT_EQ(r.ring[1].record.road, 5);
  EXPECT_EQ(r.ring[0].network_key, kOtherNet);
  EXPECT_EQ(r.road_mask, 0xfu | 1u << 4 | 1u << 5);
  EXPECT_EQ(r.slices, SlicesMode::Shadow);
  EXPECT_TRUE(r.hint);
  EXPECT_FALSE(r.v2);

  // With reporting off what comes in is dropped, not kept for later.
  engine_handle(s, input::Reporting{false}, kReportsNow);
  // With reporting off, intake discards this ring record and clears own outcomes, so turning
  // reporting on later finds nothing.
  push(0, kOriginCarrier);
  s.outcomes.push_back(OwnOutcome{RoadOutcomeRecord{}, true});
  report_intake(s, kReportsNow);
  EXPECT_TRUE(s.outcomes.empty());
  engine_handle(s, input::Reporting{true}, kReportsNow);
  report_intake(s, kReportsNow);
  EXPECT_TRUE(s.report.ring.empty());
}

TEST_F(RouteReports, PruningDropsOldDaysPeerRecordsAndStaleTokens) {
  auto& r = s.report;
  // At today, d - 3 is dropped and d - 2 kept.
  add_report_record(r, kReportsNet, record(kReportsDay - 3), kReportsNow);
  add_report_record(r, kReportsNet, record(kReportsDay - 2), kReportsNow);
  // A road 9 record is dropped while v2 is off.
  add_report_record(r, kReportsNet, record(kReportsDay, 9), kReportsNow);  // peer, v2 off
  // A token bound to another network is dropped.
  attach_token(kOtherNet);
  r.outbox_changed = false;
  prune_reports(s, kReportsNow);
  ASSERT_EQ(r.ring.size(), 1u);
  EXPECT_EQ(r.ring[0].record.d, kReportsDay - 2);
  // Dropping anything sets outbox_changed so route_outbox is written again.
  EXPECT_TRUE(r.outbox_changed);
  EXPECT_FALSE(r.auth);
  // Kept on day d + 2, gone on day d + 3.
  prune_reports(s, kReportsNow + kReportsDayMs);
  // A day later d - 2 is three days old and goes too.
  EXPECT_TRUE(r.ring.empty());

  attach_token(kReportsNet);
  // A token taken on an earlier day is dropped even for the current network.
  r.auth->day = kReportsDay - 1;  // taken yesterday
  prune_reports(s, kReportsNow);
  EXPECT_FALSE(r.auth);
}

TEST_F(RouteReports, EvidenceSummaryIsTakenOncePerNetworkAndDay) {
  auto& r = s.report;
  RoadOutcomeRecord o;
  o.target = TargetFront{"fr"};
  o.road = 7;
  o.network_key = kReportsNet;
  // Nine own outcomes without a class change, one for each network from 100 to 108.
  for (int i = 0; i < 9; ++i) {
    // Each of nine networks: the eighth pair held pushes out the oldest.
    o.network_key = 100 + static_cast<uint64_t>(i);
    s.outcomes.push_back(OwnOutcome{o, false});
  }
  report_intake(s, kReportsNow);
  // Intake keeps them only as evidence, not as ring records.
  EXPECT_TRUE(r.ring.empty());  // no class change: evidence only
  EXPECT_EQ(r.evidence.size(), 9u);
  for (int i = 0; i < 9; ++i) {
    s.network_key = 100 + static_cast<uint64_t>(i);
    // Pruning with each network current turns its evidence into one record and notes a
    // network-and-day pair in sums.
    prune_reports(s, kReportsNow);
  }
  EXPECT_EQ(r.ring.size(), 9u);
  // sums holds eight pairs, so network 100 was pushed out when 108 came in.
  ASSERT_EQ(r.sums.size(), 8u);
  EXPECT_EQ(r.sums.front().network_key, 101u);
  EXPECT_EQ(r.sums.back(), (DaySum{108, kReportsDay}));
  // Taken in already: the same day adds nothing, though the record was sent and removed.
  r.ring.clear();
  // Network 108 already has today's pair, so pruning again makes no record.
  prune_reports(s, kReportsNow);
  EXPECT_TRUE(r.ring.empty());
  // A network with no evidence today remembers nothing and tries again.
  s.network_key = kOtherNet;
  // kOtherNet has no evidence today: no pair is added, so a later prune can still take its
  // evidence.
  prune_reports(s, kReportsNow);
  EXPECT_EQ(r.sums.size(), 8u);
}

TEST_F(RouteReports, TheThirdBatchOfADayWaitsForTheNextDayPlusJitter) {
  auto& r = s.report;
  r.policy.max_per_day = 2;
  r.policy.min_age_s = 3600;
  r.jitter_delay = 1234;
  // A candidate for kOtherNet whose time is two hours before now.
  const BatchCandidate c{std::nullopt, kOtherNet, kReportsNow - 7'200'000, false};
  r.up = DailyCount{kReportsDay, 1};
  // Below the daily maximum the due time is that time plus min_age_s plus the jitter: kReportsNow
  // - 7,200,000 + 3,600,000 + 1234.
  EXPECT_EQ(report_batch_due(r, c, kReportsNow), kReportsNow - 3'600'000 + 1234);
  r.up = DailyCount{kReportsDay, 2};
  // At the maximum of 2 for today the batch waits for the start of the next day, plus the jitter.
  EXPECT_EQ(report_batch_due(r, c, kReportsNow), (kReportsDay + 1) * kReportsDayMs + 1234);
  r.up = DailyCount{kReportsDay - 1, 2};  // yesterday's count
  // A count from an earlier day does not hold the batch back.
  EXPECT_EQ(report_batch_due(r, c, kReportsNow), kReportsNow - 3'600'000 + 1234);
  // Never before the retry time.
  r.retry_not_before = kReportsNow + 5;
  // retry_not_before is later than the computed time, so it wins.
  EXPECT_EQ(report_batch_due(r, c, kReportsNow), kReportsNow + 5);
}

// For the current network's candidate the due time is at least 30 minutes after the latest token
// event: a token seen, minted in the wallet, or attached as auth.
TEST_F(RouteReports, DueTimeWaitsHalfAnHourAfterTokens) {
  auto& r = s.report;
  r.jitter_delay = 0;
  const BatchCandidate current{std::nullopt, kReportsNet, kReportsNow - 7'200'000, true};
  const EngineTime aged = kReportsNow - 3'600'000;
  // With no token events only the minimum age counts: one hour after the candidate's time.
  EXPECT_EQ(report_batch_due(r, current, kReportsNow), aged);
  r.token_seen_at = kReportsNow - 600'000;
  // Seen 600,000 ms ago: 1,800,000 - 600,000 leaves 1,200,000 ms to wait.
  EXPECT_EQ(report_batch_due(r, current, kReportsNow), kReportsNow + 1'200'000);
  r.token_seen_at.reset();
  r.wallet.day = kReportsDay;
  r.wallet.minted = {static_cast<uint64_t>(kReportsNow / 1000) - 60};
  // Minting times are in seconds; one minted 60 s ago leaves 60 s less than half an hour.
  EXPECT_EQ(report_batch_due(r, current, kReportsNow), kReportsNow - 60'000 + 1'800'000);
  r.wallet.minted = {static_cast<uint64_t>(kReportsNow / 1000) +
                     999};  // ahead of now counts as now
  // A minting time ahead of now counts as now.
  EXPECT_EQ(report_batch_due(r, current, kReportsNow), kReportsNow + 1'800'000);
  attach_token(kReportsNet);
  r.auth->time = kReportsNow - 1'000'000;
  // An attached token taken 1,000,000 ms ago leaves 800,000 ms.
  EXPECT_EQ(report_batch_due(r, current, kReportsNow), kReportsNow + 800'000);
}

TEST_F(RouteReports, TheBodyLimitHoldsWhatFitsAndDropsARecordThatNeverFits) {
  auto& r = s.report;
  // Records of exactly 100 bytes each, under the guarded limit (no session road).
  Record base = record(kReportsDay, 1, "");
  std::string one;
  append_batch_record(one, base);
  // pad makes each record serialize to exactly 100 bytes.
  const size_t pad = 100 - one.size();
  for (uint32_t i = 0; i < 256; ++i) {
    std::string id(pad, 'a');
    // The first three id characters spell i in base 26, so the 256 ids differ while keeping the
    // same length.
    for (size_t k = 0, v = i; k < 3; ++k, v /= 26) id[k] = static_cast<char>('a' + v % 26);
    add_report_record(r, kReportsNet, record(kReportsDay, 1, id), kReportsNow - 1);
  }
  one.clear();
  append_batch_record(one, r.ring[0].record);
  ASSERT_EQ(one.size(), 100u);
  send_route_batch(s, kReportsNow);
  auto sent = batches();
  ASSERT_EQ(sent.size(), 1u);
  const std::string& body = sent[0]->request.body;
  const size_t prefix = std::string_view(R"({"v":1,"records":[)").size();
  // n records take 100n bytes plus n - 1 commas, and the body adds the prefix and "]}", so the
  // largest n with prefix + 101n + 1 ≤ limit is (limit - prefix - 1) / 101.
  const size_t fit = (kGuardedReportBodyLimit - prefix - 2 + 1) / 101;
  EXPECT_EQ(body.size(), prefix + fit * 100 + (fit - 1) + 2);
  EXPECT_LE(body.size(), kGuardedReportBodyLimit);
  // One more record would pass the limit.
  EXPECT_GT(body.size() + 101, kGuardedReportBodyLimit);
  EXPECT_TRUE(body.ends_with("}]}"));
  // One sequence entry per record sent, while every record stays in the ring until the answer.
  EXPECT_EQ(r.batch_seqs.size(), fit);
  EXPECT_EQ(r.ring.size(), 256u);

  // A record longer than any body goes without a request.
  cancel_route_batch(s);
  r.ring.clear();
  // Pushed directly so its id, longer than kGuardedReportBodyLimit, can never fit in any body.
  r.ring.push_back(ReportEntry{record(kReportsDay, 1, std::string(kGuardedReportBodyLimit, 'a')),
                               900, kReportsNet, kReportsNow - 1});
  add_report_record(r, kReportsNet, record(kReportsDay, 0), kReportsNow - 1);
  send_route_batch(s, kReportsNow);
  // No request goes this step: the oversized record is removed, the ordinary one waits, and no
  // batch is in flight.
  EXPECT_TRUE(batches().empty());
  ASSERT_EQ(r.ring.size(), 1u);
  EXPECT_EQ(r.ring[0].record.road, 0);
  EXPECT_FALSE(r.batch_in_flight);
}

TEST_F(RouteReports, APreviousNetworkGoesWithItsNetAndWithoutAuthorization) {
  auto& r = s.report;
  add_report_record(r, kOtherNet, record(kReportsDay), kReportsNow - 1);
  r.labels.push_back(NetLabel{kOtherNet, "DE", 3320});
  attach_token(kReportsNet);
  send_route_batch(s, kReportsNow);
  auto sent = batches();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0]->request.body.starts_with(R"({"v":1,"net":{"cc":"DE","asn":3320},)"));
  EXPECT_FALSE(header(*sent[0], "authorization"));
  EXPECT_EQ(header(*sent[0], "content-type"), "application/json");
  // Engine-own requests carry kEngineRequestIdBit and a 20 s deadline.
  EXPECT_NE(sent[0]->id & kEngineRequestIdBit, 0u);
  EXPECT_EQ(sent[0]->deadline, kReportsNow + 20'000);
  EXPECT_EQ(r.batch_network_key, kOtherNet);

  // The current network's batch carries its token and no net.
  cancel_route_batch(s);
  // Pending is cleared so batches() sees only the next request.
  s.pending.clear();
  add_report_record(r, kReportsNet, record(kReportsDay), kReportsNow - 1);
  send_route_batch(s, kReportsNow);
  sent = batches();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0]->request.body.starts_with(R"({"v":1,"records":[)"));
  // The current network's batch carries the attached token verbatim.
  EXPECT_EQ(header(*sent[0], "authorization"), report_token_text(1));
}

// A current network's label goes into the body only when the session road is a relay and the hint
// switch is on.
TEST_F(RouteReports, ACurrentBatchNamesItsNetOnlyOverARelay) {
  auto& r = s.report;
  r.labels.push_back(NetLabel{kReportsNet, "DE", 3320});
  s.catalog = service::Catalog{};
  s.catalog->relays.push_back(testing::test_relay("r1"));
  const struct {
    const char* name;
    RoadKind road;
    bool hint;
    bool net;
  } cases[] = {
      {"relay with the hint switch", RoadKind::Relay, true, true},
      {"relay without it", RoadKind::Relay, false, false},
      {"direct", RoadKind::Direct, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A session road on the current generation, over relay r1 from the catalog or over a direct
    // road with an empty id.
    s.session_road =
        SessionRoad{s.network_generation, "DE",
                    EngineRoad{c.road, c.road == RoadKind::Relay ? "r1" : ""}, kReportsNow, ""};
    r.hint = c.hint;
    add_report_record(r, kReportsNet, record(kReportsDay), kReportsNow - 1);
    send_route_batch(s, kReportsNow);
    const auto sent = batches();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]->request.body.starts_with(R"({"v":1,"net":{"cc":"DE","asn":3320},)"), c.net);
    cancel_route_batch(s);
  }
}

// Each case sends one batch and answers it. No answer, 429 and 503 keep the records for a retry;
// 200, 204 and 409 remove them, count the batch and spend the token; 400 and 413 remove them
// without counting and keep the token.
TEST_F(RouteReports, BatchResults) {
  const struct {
    std::optional<uint16_t> status;  // none: no HTTP answer
    bool records_gone;
    bool counted;
    bool token_kept;
    event::QueueProgress progress;
  } cases[] = {
      {std::nullopt, false, false, true, {0, 0, 2}}, {200, true, true, false, {1, 200, 0}},
      {204, true, true, false, {1, 204, 0}},         {409, true, true, false, {1, 409, 1}},
      {400, true, false, true, {1, 400, 1}},         {413, true, false, true, {1, 413, 1}},
      {429, false, false, true, {1, 429, 1}},        {503, false, false, true, {1, 503, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status.value_or(0));
    // A fresh engine per case, with one earlier batch counted today.
    s = engine_fresh(true, 7, kReportsNow, EngineDeps{&ring, {}});
    engine_handle(s, input::Reporting{true}, kReportsNow);
    s.network_key = kReportsNet;
    auto& r = s.report;
    r.up = DailyCount{kReportsDay, 1};
    // Three earlier retries, so a retry here is the fourth.
    r.retry_attempts = 3;
    add_report_record(r, kReportsNet, record(kReportsDay), kReportsNow - 1);
    attach_token(kReportsNet);
    send_route_batch(s, kReportsNow);
    ASSERT_TRUE(r.batch_request_id);
    s.actions.clear();
    // The answer starts as a transport failure and becomes an HTTP response when the case has a
    // status.
    event::Response answer{*r.batch_request_id, tl::unexpected(service::ReasonCode::CpUnreachable),
                           std::nullopt};
    if (c.status) answer.outcome = service::ApiResponse{*c.status, {}, ""};
    // Saved to check that a counted batch draws a new jitter.
    const EngineTime jitter = r.jitter_delay;
    route_batch_result(s, answer, kReportsNow);
    EXPECT_FALSE(r.batch_in_flight);
    EXPECT_EQ(r.ring.empty(), c.records_gone);
    EXPECT_EQ(r.up.count, c.counted ? 2 : 1);
    EXPECT_EQ(r.auth.has_value(), c.token_kept);
    const auto progress = events_of<event::QueueProgress>(s);
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(progress[0].answered, c.progress.answered);
    EXPECT_EQ(progress[0].status, c.progress.status);
    EXPECT_EQ(progress[0].failed, c.progress.failed);
    if (c.records_gone) {
      EXPECT_EQ(r.retry_attempts, 0u);
      EXPECT_EQ(r.retry_not_before, 0);
    } else {
      // The fourth retry: 60 s plus a draw below min(21,540 s, 60 s * 2^3).
      EXPECT_EQ(r.retry_attempts, 4u);
      EXPECT_GE(r.retry_not_before, kReportsNow + 60'000);
      // 60 s times 2^3 is 480 s, below the 21,540 s cap, so the draw stays under 480,000 ms.
      EXPECT_LT(r.retry_not_before, kReportsNow + 60'000 + 480'000);
    }
    if (c.counted) {
      EXPECT_NE(r.jitter_delay, jitter);  // a new draw
    }
  }
}

TEST_F(RouteReports, TheDailyCountRestartsOnANewDayAndStopsAt255) {
  auto& r = s.report;
  // Yesterday's count of 9 restarts at 1 on today's accepted batch; a count of 255 stays 255.
  for (const auto& [before, after] :
       {std::pair{DailyCount{kReportsDay - 1, 9}, DailyCount{kReportsDay, 1}},
        std::pair{DailyCount{kReportsDay, 255}, DailyCount{kReportsDay, 255}}}) {
    r.up = before;
    add_report_record(r, kReportsNet, record(kReportsDay), kReportsNow - 1);
    send_route_batch(s, kReportsNow);
    route_batch_result(s,
                       event::Response{*r.batch_request_id, service::ApiResponse{200, {}, ""}, {}},
                       kReportsNow);
    EXPECT_EQ(r.up, after);
  }
}

TEST_F(RouteReports, ABatchWaitsForATokenThenGoesWithoutOne) {
  auto& r = s.report;
  r.jitter_delay = 0;
  // The record is 4,000,000 ms old, past the one-hour minimum age, so only the token holds it.
  add_report_record(r, kReportsNet, record(kReportsDay), kReportsNow - 4'000'000);
  // With no token the step asks the host through ReportTokenNeeded and holds the batch.
  route_batch_step(s, kReportsNow);
  EXPECT_EQ(events_of<event::ReportTokenNeeded>(s).size(), 1u);
  EXPECT_TRUE(batches().empty());
  route_batch_step(s, kReportsNow + kTokenWaitMs - 1);
  EXPECT_TRUE(batches().empty());
  // Once kTokenWaitMs has passed the batch goes without authorization.
  route_batch_step(s, kReportsNow + kTokenWaitMs);
  const auto sent = batches();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(header(*sent[0], "authorization"));

  // A token in the wallet is taken at once; the batch then waits half an hour from its minting.
  cancel_route_batch(s);
  s.pending.clear();
  s.actions.clear();
  // A wallet for today whose minting time is an hour ago, so the half-hour wait after minting is
  // already over.
  r.wallet = TokenWallet{kReportsDay, {}, {static_cast<uint64_t>(kReportsNow / 1000) - 3600}, true};
  r.wallet.tokens.emplace_back(report_token_text(5));
  route_batch_step(s, kReportsNow);
  EXPECT_TRUE(events_of<event::ReportTokenNeeded>(s).empty());
  // The token moves out of the wallet into the request's authorization header.
  EXPECT_TRUE(r.wallet.tokens.empty());
  ASSERT_EQ(batches().size(), 1u);
  EXPECT_EQ(header(*batches()[0], "authorization"), report_token_text(5));
}

// A Country event becomes a label only for a code of two upper-case letters and a nonzero ASN.
TEST_F(RouteReports, CountryLabelsFromTheHost) {
  const struct {
    const char* cc;
    uint32_t asn;
    bool stored;
  } cases[] = {{"DE", 3320, true}, {"xx", 3320, false}, {"XX", 3320, false},
               {"DE", 0, false},   {"de", 3320, false}, {"DEU", 3320, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cc) + " " + std::to_string(c.asn));
    s.report.labels.clear();
    engine_handle(s, HostEvent{HostEventKind::Country, 0, c.asn, c.cc}, kReportsNow);
    ASSERT_EQ(s.report.labels.size(), c.stored ? 1u : 0u);
    if (c.stored) {
      // The label is bound to the current network.
      EXPECT_EQ(s.report.labels[0], (NetLabel{kReportsNet, c.cc, c.asn}));
    }
  }
  // Another label of the same network replaces it; eight networks are kept, the oldest goes.
  engine_handle(s, HostEvent{HostEventKind::Country, 0, 1, "FR"}, kReportsNow);
  // A second label for the same network replaces the first.
  ASSERT_EQ(s.report.labels.size(), 1u);
  EXPECT_EQ(s.report.labels[0].cc, "FR");
  // Eight more networks make nine, so the oldest, kReportsNet's, goes.
  for (uint64_t k = 1; k <= 8; ++k) {
    s.network_key = k;
    engine_handle(s, HostEvent{HostEventKind::Country, 0, static_cast<uint32_t>(k), "NL"},
                  kReportsNow);
  }
  ASSERT_EQ(s.report.labels.size(), 8u);
  EXPECT_EQ(s.report.labels.front().network_key, 1u);
  // Without route reporting nothing is kept.
  engine_handle(s, input::Reporting{false}, kReportsNow);
  // With reporting off the labels are cleared and new ones are not kept.
  engine_handle(s, HostEvent{HostEventKind::Country, 0, 5, "NL"}, kReportsNow);
  EXPECT_TRUE(s.report.labels.empty());
}

TEST_F(RouteReports, TheRouteHintIsAskedOncePerNetworkAndDayOverADirectRoad) {
  s.report.hint = true;
  const auto hints = [&] {
    size_t n = 0;
    // Counts pending hint requests.
    for (const auto& p : s.pending) n += p.request.path == "/v1/route/hint";
    return n;
  };
  engine_handle(s, input::Tick{}, kReportsNow);
  // No session road, so no hint request and no pair noted.
  EXPECT_EQ(hints(), 0u);  // no session road
  EXPECT_TRUE(s.report.hint_pairs.empty());

  // A session road with a default EngineRoad, which is direct.
  s.session_road = SessionRoad{s.network_generation, "DE", {}, kReportsNow, ""};
  engine_handle(s, input::Tick{}, kReportsNow);
  ASSERT_EQ(hints(), 1u);
  ASSERT_TRUE(s.report.hint_in_flight);
  EXPECT_EQ(s.report.hint_in_flight->network_key, kReportsNet);
  EXPECT_NE(s.report.hint_in_flight->id & kEngineRequestIdBit, 0u);
  // The pair is noted when the request goes, not when it is answered.
  EXPECT_EQ(s.report.hint_pairs, (std::vector<DaySum>{{kReportsNet, kReportsDay}}));
  for (const auto& p : s.pending)
    if (p.request.path == "/v1/route/hint") {
      EXPECT_EQ(p.request.method, "GET");
      EXPECT_EQ(p.request.host, service::service_host(service::HostRole::Route).host);
      EXPECT_TRUE(p.request.headers.empty());
      EXPECT_EQ(p.deadline, kReportsNow + 20'000);
    }

  // Answered: not again today, but again tomorrow, in place of today's pair.
  cancel_request(s, s.report.hint_in_flight->id);
  // With the request gone and nothing in flight, a tick on the same day still sends none.
  s.report.hint_in_flight.reset();
  engine_handle(s, input::Tick{}, kReportsNow + 1000);
  EXPECT_EQ(hints(), 0u);
  // The next day brings one new request, and its pair replaces yesterday's.
  engine_handle(s, input::Tick{}, kReportsNow + kReportsDayMs);
  EXPECT_EQ(hints(), 1u);
  EXPECT_EQ(s.report.hint_pairs, (std::vector<DaySum>{{kReportsNet, kReportsDay + 1}}));
}

TEST_F(RouteReports, TheBatchAnswerComesBackThroughTheResponsePostProcessing) {
  add_report_record(s.report, kReportsNet, record(kReportsDay), kReportsNow - 1);
  send_route_batch(s, kReportsNow);
  ASSERT_TRUE(s.report.batch_request_id);
  s.actions.clear();
  // finish_request records a 409 and settle_answers hands it to route_batch_result.
  finish_request(s, *s.report.batch_request_id, service::ApiResponse{409, {}, ""}, std::nullopt);
  settle_answers(s, kReportsNow);
  // An engine-own request yields no Response event for the host, only QueueProgress.
  EXPECT_TRUE(events_of<event::Response>(s).empty());  // the engine's own: no host sees it
  EXPECT_EQ(events_of<event::QueueProgress>(s).size(), 1u);
  EXPECT_TRUE(s.report.ring.empty());
  EXPECT_FALSE(s.report.batch_in_flight);
}

TEST_F(RouteReports, AResetDeletesTheRouteOutbox) {
  add_report_record(s.report, kReportsNet, record(kReportsDay), kReportsNow);
  // Writing the outbox issues one StoreWrite with bytes.
  write_route_outbox(s);
  auto writes = commands_of<command::StoreWrite>(s);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_TRUE(writes[0].bytes);
  s.actions.clear();
  // Turning reporting off writes the slot with flag 1 and no bytes and empties the ring.
  engine_handle(s, input::Reporting{false}, kReportsNow);
  writes = commands_of<command::StoreWrite>(s);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].slot, kSlotRouteOutbox);
  EXPECT_EQ(writes[0].flag, 1);
  EXPECT_FALSE(writes[0].bytes);
  EXPECT_TRUE(s.report.ring.empty());
}

TEST_F(RouteReports, TheRouteOutboxRestoresAndIsWrittenBackIdentically) {
  auto& r = s.report;
  // Forty records over two networks and three days, with each code varied and ids on every fourth.
  for (uint32_t i = 0; i < 40; ++i)
    add_report_record(
        r, i % 3 == 0 ? kReportsNet : kOtherNet,
        Record{kReportsDay - i % 3, static_cast<uint8_t>(i % 10),
               i % 4 == 0 ? std::optional<std::string>("id-" + std::to_string(i)) : std::nullopt,
               static_cast<uint8_t>(i & 1), static_cast<uint8_t>(i % 4),
               static_cast<uint8_t>(i % 7), static_cast<uint8_t>(i % 8),
               static_cast<uint8_t>(i % 4)},
        kReportsNow - i);
  r.sums = {DaySum{kReportsNet, kReportsDay}, DaySum{kOtherNet, kReportsDay - 1}};
  r.labels = {NetLabel{kOtherNet, "DE", 3320}};
  r.up = DailyCount{kReportsDay, 2};
  // Wallet minting times are in seconds.
  r.wallet = TokenWallet{kReportsDay, {}, {1'771'200'000, 1'771'200'001}, true};
  r.wallet.tokens.emplace_back(report_token_text(1));
  r.wallet.tokens.emplace_back(report_token_text(2));
  const Bytes first = route_outbox_document(r);

  RecordRing local;
  const std::vector<StoredSlot> slots = {StoredSlot{first, kSlotRouteOutbox}};
  // Restored through engine_new with 9 in place of 7; ring and document must both match the
  // originals.
  const EngineState back = engine_new(true, 9, slots, kReportsNow,
                                      EngineDeps{&local, [](std::span<uint8_t>) { return true; }});
  EXPECT_EQ(back.report.ring, r.ring);
  EXPECT_EQ(route_outbox_document(back.report), first);
  const std::string text(first.begin(), first.end());
  // Top-level members come in name order: lab, ring, sum, up, v, wal; networks are 16-digit texts
  // and the wallet is an escaped JSON string.
  EXPECT_TRUE(text.starts_with(R"({"lab":[["0000000000002222","DE",3320]],"ring":[{"n":")"))
      << text.substr(0, 80);
  EXPECT_NE(
      text.find(
          R"(,"sum":[["0000000000001111",20500],["0000000000002222",20499]],"up":[20500,2],"v":2,"wal":"{\"day\":20500,\"tokens\":[\"PrivateToken token=)"),
      std::string::npos);
}

// A busy day in simulated time: carrier records keep coming, batches go and are accepted, and
// every route_outbox the engine writes comes back identically through engine_new (the harness
// checks each write).
TEST(RouteReportsScenario, EveryRouteOutboxOfABusyDayComesBackIdentically) {
  std::vector<std::string> failures;
  // The harness reports each mismatch it finds through this callback, collected in failures.
  testing::EngineHarness h(5, kReportsNow, [&](const std::string& f) { failures.push_back(f); });
  // A rule that answers requests with status 200 and body "{}", so batches are accepted.
  h.rule({std::nullopt,
          std::nullopt,
          std::nullopt,
          {testing::HostAnswer::Kind::Respond, 80, 200, "{}"}});
  h.install_catalog({}, {});
  EngineState& s = h.engine();
  // The policy names six roads with slices "on".
  s.catalog->evidence_policy = service::EvidencePolicy{
      {"udp", "tcp", "transit", "carrier", "meet", "peer"}, {}, "on", true, false};
  s.report.keys = {service::ReportKey{"report-d" + std::to_string(kReportsDay), "AAAA",
                                      int64_t{kReportsDay} * 86'400,
                                      int64_t{kReportsDay + 1} * 86'400}};
  s.report.lists_keys = true;
  // Host inputs: reporting on, streams allowed, a network label and a country, which give the
  // engine a current network.
  h.input(input::Reporting{true});
  h.input(HostEvent{HostEventKind::StreamsAllowed, 1, 0, std::nullopt});
  h.input(HostEvent{HostEventKind::Label, 0, 0, "wifi"});
  h.input(HostEvent{HostEventKind::Country, 0, 3320, "DE"});
  const uint64_t wifi = *s.network_key;
  for (int hour = 0; hour < 12; ++hour) {
    for (uint8_t i = 0; i < 20; ++i) {
      RoadOutcomeRecord o;
      o.road = i % 10;
      o.out = static_cast<uint8_t>(hour % 7);
      o.bsb = i;
      o.fam = i & 1;
      // Hour 5's records belong to wifi + 1, so one batch is for a network that is not current.
      o.network_key = hour == 5 ? wifi + 1 : wifi;  // an hour on another network's records
      o.target = TargetHopRoad{};
      record_ring_push(*s.ring, o);
    }
    // Runs one simulated hour per round of twenty records.
    h.run_for(3'600'000);
  }
  EXPECT_TRUE(failures.empty()) << failures.front();
  size_t writes = 0;
  // Counts route_outbox writes that carry bytes, skipping deletions.
  for (const auto& a : h.log())
    if (const auto* c = std::get_if<HostCommand>(&a.action))
      if (const auto* w = std::get_if<command::StoreWrite>(c))
        writes += w->slot == kSlotRouteOutbox && w->bytes.has_value();
  EXPECT_GT(writes, 1u);
  EXPECT_GE(s.report.up.count, 1);  // some batch was accepted
}

}  // namespace
}  // namespace zq::engine
