// The pieces of the signed calls that need no service: the retry-after reading, the
// registration body, and the engine slot (report-token batches and the route-hints path to the
// engine).
#include "agent/signed_call.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/engine_slot.h"
#include "agent/register.h"
#include "agent/test_now.h"
#include "base/encoding.h"
#include "engine_host/dns_lanes_shared.h"
#include "engine_host/driver_test_util.h"
#include "support/temp_dir.h"

namespace zq::agent {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Each case is read twice, once by retry_after_of and once through signed_reply_of, and both must
// agree while the reply keeps the 429 status. Only a bare non-negative whole number is accepted,
// with surrounding blanks trimmed and the header name matched in any case. A date, a sign, a
// fraction, an empty value or 9223372036854775808 (one past the signed 64-bit maximum) all read as
// nothing. With two retry-after headers only the first is looked at, so a bad first one yields
// nothing even when the second is good.
TEST(SignedReply, RetryAfterReadings) {
  struct Case {
    const char* name;
    Headers headers;
    std::optional<int64_t> want;
  };
  const std::vector<Case> cases = {
      {"digits", {{"retry-after", "120"}}, 120},
      {"blanks around", {{"retry-after", "  120 "}}, 120},
      {"upper case name", {{"RETRY-AFTER", "120"}}, 120},
      {"mixed case name", {{"Retry-After", "7"}}, 7},
      {"an HTTP date", {{"retry-after", "Wed, 21 Oct 2026 07:28:00 GMT"}}, std::nullopt},
      {"negative", {{"retry-after", "-5"}}, std::nullopt},
      {"a fraction", {{"retry-after", "1.5"}}, std::nullopt},
      {"empty", {{"retry-after", ""}}, std::nullopt},
      {"beyond a signed 64-bit value", {{"retry-after", "9223372036854775808"}}, std::nullopt},
      {"absent", {{"content-type", "application/json"}}, std::nullopt},
      {"the first of two counts", {{"retry-after", "30"}, {"retry-after", "60"}}, 30},
      {"a bad first hides a good second",
       {{"retry-after", "soon"}, {"retry-after", "60"}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const service::ApiResponse res{429, c.headers, R"({"error":"rate_limited"})"};
    EXPECT_EQ(retry_after_of(res), c.want);
    const SignedReply reply = signed_reply_of(res);
    EXPECT_EQ(reply.retry_after, c.want);
    EXPECT_EQ(reply.status, 429);
  }
}

// The string is built with an explicit length of 5 so the 0xff byte is kept. The reply replaces it
// with the three bytes of U+FFFD and leaves the bytes around it untouched, so the body grows from
// 5 to 7 bytes.
TEST(SignedReply, InvalidUtf8InTheBodyIsReplaced) {
  const service::ApiResponse res{200, {}, std::string("ok \xff!", 5)};
  EXPECT_EQ(signed_reply_of(res).body, "ok \xEF\xBF\xBD!");
}

// A seed with only its first byte set gives a fixed key. The body is compact JSON: mk_pub holds
// the 32-byte public key as 64 hex characters, then comes platform, in that order.
TEST(RegisterBody, IsTheKeyInHexAndThePlatform) {
  std::array<uint8_t, 32> seed{};
  seed[0] = 1;
  const service::DeviceKey key = service::device_key_from_secret(seed);
  const std::string hex = hex_encode(key.public_key());
  ASSERT_EQ(hex.size(), 64u);
  EXPECT_EQ(register_body(key, "routeros"), R"({"mk_pub":")" + hex + R"(","platform":"routeros"})");
}

// The fake clock reads 1'800'000'000'999 and the stamp holds 1'800'000'000, so milliseconds are
// cut down to whole seconds. fill writes 0xa0, 0xa1 and so on, and random comes out
// 0xa0a1a2a3a4a5a6a7, so the first byte drawn is the most significant. A refused fill still yields
// a stamp, with random 0.
TEST(CallStamp, TakesEightRandomBytesOrZero) {
  AgentIo counting = test::fake_agent_io([] { return int64_t{1'800'000'000'999}; });
  counting.fill = [](std::span<uint8_t> out) {
    uint8_t n = 0xa0;
    for (uint8_t& b : out) b = n++;
    return true;
  };
  const ApiCallStamp stamp = new_call_stamp("id", counting);
  EXPECT_EQ(stamp.device_id, "id");
  EXPECT_EQ(stamp.now, 1'800'000'000);
  EXPECT_EQ(stamp.random, 0xa0a1a2a3a4a5a6a7ull);
  AgentIo refusing = counting;
  refusing.fill = [](std::span<uint8_t>) { return false; };
  EXPECT_EQ(new_call_stamp("id", refusing).random, 0u);
}

// Events other than ReportTokenRequest never create a batch. A newer request replaces the kept one
// whole, and an unrelated event leaves it alone. take_batch hands the batch over once and empties
// the slot.
TEST(EngineSlot, KeepsOnlyTheLatestReportBatch) {
  AgentEngineSlot slot;
  keep_report_batch(slot, engine::event::EdgesDue{});
  keep_report_batch(slot, engine::event::ReportTokenNeeded{});
  EXPECT_EQ(slot.batch(), std::nullopt);

  keep_report_batch(slot, engine::event::ReportTokenRequest{{"aa", "bb"}, 1'800'000'100});
  EXPECT_EQ(slot.batch(), (ReportBatch{{"aa", "bb"}, 1'800'000'100}));
  keep_report_batch(slot, engine::event::ReportTokenRequest{{"cc"}, 1'800'000'200});
  keep_report_batch(slot, engine::event::Status{1, 0});  // ignored: the batch stays
  EXPECT_EQ(slot.batch(), (ReportBatch{{"cc"}, 1'800'000'200}));

  EXPECT_EQ(slot.take_batch(), (ReportBatch{{"cc"}, 1'800'000'200}));
  EXPECT_EQ(slot.batch(), std::nullopt);
  EXPECT_EQ(slot.take_batch(), std::nullopt);
}

// engine_new_seeded must match engine_new called with the link up, the io's millisecond clock, and
// a seed made from the 8 fill bytes read most significant first (0x10 to 0x17). Equal net_caps
// show that the stored net_cc slot is restored the same way. When fill is refused the seed falls
// back to 0.
TEST(EngineSeeded, LinkUpASeedOfEightBytesOrZeroAndTheStoredSlots) {
  AgentIo counting = test::fake_agent_io([] { return int64_t{1'800'000'000'999}; });
  counting.fill = [](std::span<uint8_t> out) {
    uint8_t n = 0x10;
    for (uint8_t& b : out) b = n++;
    return true;
  };
  // A net_cc slot that reads: the country the engine last saw on a network comes back.
  const std::string net_cc = R"({"00000000000000aa":"DE"})";
  const std::vector<engine::StoredSlot> slots = {
      {engine::Bytes(net_cc.begin(), net_cc.end()), engine::kSlotNetCc}};
  const engine::EngineState seeded = engine_new_seeded(slots, counting);
  EXPECT_TRUE(seeded.link_up);
  EXPECT_EQ(seeded.seed, 0x1011121314151617ull);
  const engine::EngineState plain =
      engine::engine_new(true, 0x1011121314151617ull, slots, 1'800'000'000'999);
  ASSERT_EQ(seeded.net_caps.size(), 1u);
  EXPECT_EQ(seeded.net_caps, plain.net_caps);

  AgentIo refusing = counting;
  refusing.fill = [](std::span<uint8_t>) { return false; };
  EXPECT_EQ(engine_new_seeded({}, refusing).seed, 0u);
}

TEST(MarkedDnsLanes, EveryLaneSocketCarriesTheMarkGiven) {
  // The mark is stored as given, 0 included, and read back through load().
  EXPECT_EQ(new_marked_dns_lanes(51820)->mark.load(), 51820u);
  EXPECT_EQ(new_marked_dns_lanes(0)->mark.load(), 0u);
  // The lanes are the built-in ones: the mark is all that differs.
  EXPECT_EQ(new_marked_dns_lanes(7)->settings->targets.size(),
            engine_host::new_dns_lanes()->settings->targets.size());
}

class EngineSlotDriver : public engine_host::testing::DriverFixture {};

// The slot gets its driver from store_driver after start(), and route_hints_submitter(slot)
// reaches the engine through it. The hook runs inside the engine step and records whether
// slot.driver() could be read there. The two calls then show up as RouteHints inputs with on false
// and then on true, in call order.
TEST_F(EngineSlotDriver, RouteHintsReachTheEngineWhileTheDriverLives) {
  AgentEngineSlot slot;
  test_support::TempDir dir;
  // Without a driver nothing happens, and nothing fails.
  route_hints_off(dir.path(), true, false, route_hints_submitter(slot));

  start();
  slot.store_driver(handle->driver);
  // The engine is stepped after the slot's lock is released: a step that reads the slot would
  // otherwise never return.
  bool read_slot_in_step = false;
  set_hook([&](engine_host::DriverOutput&, const engine::EngineInput& in) {
    if (std::holds_alternative<engine::input::RouteHints>(in))
      read_slot_in_step = slot.driver() != nullptr;
  });
  route_hints_off(dir.path(), true, false, route_hints_submitter(slot));
  route_hints_off(dir.path(), false, true, route_hints_submitter(slot));
  EXPECT_TRUE(read_slot_in_step);
  std::vector<bool> submitted;
  {
    // The fixture's inputs are read under its mu, keeping only RouteHints entries in the order
    // they arrived.
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& in : inputs)
      if (const auto* h = std::get_if<engine::input::RouteHints>(&in)) submitted.push_back(h->on);
  }
  EXPECT_EQ(submitted, (std::vector<bool>{false, true}));

  // Once the driver is gone the handle no longer upgrades.
  set_hook(nullptr);
  // After shutdown and reset, the test waits for the callback to end and for slot.driver() to turn
  // null. The last route_hints_off must then pass without reaching any engine and without failing.
  engine_host::shutdown_driver(*handle);
  handle.reset();
  ASSERT_TRUE(engine_host::testing::eventually([&] { return callback_ended->load(); }));
  EXPECT_TRUE(engine_host::testing::eventually([&] { return slot.driver() == nullptr; }));
  route_hints_off(dir.path(), true, false, route_hints_submitter(slot));
}

}  // namespace
}  // namespace zq::agent
