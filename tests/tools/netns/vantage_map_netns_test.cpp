// The vantage's map calls against the fake control plane through the plain-HTTP stand-in: the
// fake checks each X-Map-Sig over exactly the text the client signed.
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/encoding.h"
#include "support/fake_plane_test.h"
#include "tools/vantage_map.h"

namespace zq::tools {
namespace {

// Map key shared with the fake's scenario; 32 hex digits, 16 bytes once decoded, and the fake
// verifies X-Map-Sig with it.
constexpr char kKeyHex[] = "8f3a5c0e1d2b4f6a7c9e0b1d3f5a7c9e";

class VantageMapNetns : public testing::DevicePlaneTest {
 protected:
  void SetUp() override {
    DevicePlaneTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The suspects list mixes strings with a number and a null; the first test expects only the
    // strings back, in their order.
    json::Json scenario = {{"map", {{"key", kKeyHex}, {"suspects", {"b-2", 5, "a-1", nullptr}}}}};
    fake_ = std::make_unique<testing::FakeControlPlane>();
    ASSERT_EQ(fake_->start(std::move(scenario)), "");
  }
  // The vantage id "v-1" shows up in the suspects path; every service host resolves to the local
  // fake on port 443.
  MapClient client(std::string_view key_hex = kKeyHex) {
    return MapClient(SecretBytes(*hex_decode(key_hex)), "v-1",
                     std::make_unique<testing::PlainHttpTransport>(
                         testing::PlainHttpTransport::all_service_hosts_at({"127.0.0.1", 443})));
  }
  std::vector<json::Json> map_requests() {
    std::vector<json::Json> out;
    for (json::Json& r : fake_->requests())
      if (r["path"].get<std::string>().rfind("/v1/map/", 0) == 0) out.push_back(std::move(r));
    return out;
  }
};

TEST_F(VantageMapNetns, SuspectsAndReportsPassTheSignatureCheck) {
  MapClient c = client();
  // Whole minutes since the epoch, e.g. 1800000000 s gives minute 30000000; the same value goes
  // into the suspects path and the reports.
  const int64_t minute = WallTime::now().sec / 60;
  auto nodes = poll_suspects(c, minute);
  ASSERT_TRUE(nodes) << nodes.error();
  EXPECT_EQ(*nodes, (std::vector<std::string>{"b-2", "a-1"}));

  // A successful post drains the queue, which the next line checks.
  std::deque<ReportItem> queue = {{"a-1", "udp", "works", 7}, {"b-2", "tcp", "unreachable", 0}};
  ASSERT_TRUE(post_reports(c, minute, queue));
  EXPECT_TRUE(queue.empty());
  // An empty queue returns success without a request, which the log size of two confirms.
  ASSERT_TRUE(post_reports(c, minute, queue));  // nothing queued: nothing sent

  const auto log = map_requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["path"], fmt::format("/v1/map/suspects?vantage=v-1&minute={}", minute));
  EXPECT_EQ(log[0]["map_sig"], "ok");
  // The suspects call was served by the session host, the same host the failure test targets.
  EXPECT_EQ(log[0]["role"], "sess");
  EXPECT_EQ(log[1]["method"], "POST");
  EXPECT_EQ(log[1]["map_sig"], "ok");
  EXPECT_EQ(log[1]["status"], 200);
  auto body = json::parse(log[1]["body"].get<std::string>());
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["items"].size(), 2u);
}

TEST_F(VantageMapNetns, AnotherKeyIsRefusedByTheService) {
  // A wrong key is still valid hex, so the client is built and only the service's check fails.
  MapClient c = client("00112233");
  auto nodes = poll_suspects(c, 1);
  ASSERT_FALSE(nodes);
  EXPECT_EQ(nodes.error(), "map/suspects: HTTP 401");
  const auto log = map_requests();
  // A 401 is not retried: one request reaches the fake.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["map_sig"], "bad");
}

TEST_F(VantageMapNetns, FailedPostKeepsTheNewest512ForTheNextMinute) {
  // One 503 answer for the next POST to /v1/map/obs on the session host; with times at 1, the post
  // after it gets a normal answer.
  ASSERT_EQ(fake_->control({{"set",
                             {{"answers", json::Json::array({{{"host", "sess"},
                                                              {"method", "POST"},
                                                              {"path", "/v1/map/obs"},
                                                              {"status", 503},
                                                              {"times", 1}}})}}}}),
            json::Json({{"ok", true}}));
  MapClient c = client();
  std::deque<ReportItem> queue;
  // 600 items named n0 to n599, oldest first.
  for (int i = 0; i < 600; ++i)
    queue.push_back({fmt::format("n{}", i), "udp", "works", static_cast<uint8_t>(i % 10)});
  auto failed = post_reports(c, 5, queue);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "map/obs: HTTP 503");
  // Only the newest 512 survive the failure: 600 - 512 = 88 oldest are dropped, so n88 is now at
  // the front.
  ASSERT_EQ(queue.size(), 512u);
  EXPECT_EQ(queue.front().node, "n88");
  // A full queue fits the session host's body cap and goes through the next minute.
  ASSERT_TRUE(post_reports(c, 6, queue)) << "the full queue should fit the body cap";
  const auto log = map_requests();
  // The failed post and the retry, with no other map calls in between.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1]["map_sig"], "ok");
  auto body = json::parse(log[1]["body"].get<std::string>());
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["items"].size(), 512u);
  // The retry sends the kept items in their queue order.
  EXPECT_EQ((*body)["items"][0]["node"], "n88");
}

}  // namespace
}  // namespace zq::tools
