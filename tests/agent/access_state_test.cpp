/*
 * Tests how the agent keeps the engine's access state on disk and how its engine event callback
 * answers the engine. slot_file_path maps slots 0 to 6 to file names in a state directory.
 * persist_access_state writes a slot's bytes through a rename with mode 0600, removes the file
 * when given no bytes, and ignores writes whose flag is 1; load_access_state reads the files back,
 * skipping the two outboxes. The EngineEventCallback fixture starts a driver whose Tick input
 * makes the engine raise chosen events, then checks that EdgesDue becomes one signed GET request
 * and that a ReportTokenRequest is kept in the slot as a batch.
 */
#include "agent/access_state.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/files_util.h"
#include "agent/test_now.h"
#include "base/encoding.h"
#include "engine_host/driver_test_util.h"
#include "service/api_route.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zq::agent {
namespace {

// Copies the characters byte for byte, so expected values compare directly with what
// load_access_state returns.
engine::Bytes bytes_of(std::string_view text) { return engine::Bytes(text.begin(), text.end()); }

using test::stat_of;

TEST(SlotFilePath, ReachAloneHasNoPrefix) {
  // Slot 0 is the only name without the access_ prefix; 7 and 255 show that a slot past 6 has no
  // path at all.
  const std::vector<std::pair<uint8_t, std::optional<std::string>>> cases = {
      {0, "/s/reach.json"},
      {1, "/s/access_report_outbox.json"},
      {2, "/s/access_ech_gate.json"},
      {3, "/s/access_net_cc.json"},
      {4, "/s/access_edges.json"},
      {5, "/s/access_hint.json"},
      {6, "/s/access_route_outbox.json"},
      {7, std::nullopt},
      {255, std::nullopt},
  };
  // int(slot) makes a failure print the slot as a number rather than as a raw character.
  for (const auto& [slot, want] : cases) EXPECT_EQ(slot_file_path("/s", slot), want) << int(slot);
}

TEST(PersistAccessState, WritesThroughARenameAndRemovesAnEmptiedSlot) {
  test_support::TempDir dir;
  const std::string reach = dir.file("reach.json");
  // With the umask at 0 nothing is masked off, so the 0600 check proves that persist_access_state
  // itself asks for owner-only read and write; the old mask is restored at once.
  const mode_t old_mask = ::umask(0);
  persist_access_state(dir.path(), 0, 0, bytes_of("{\"v\":1}"));
  ::umask(old_mask);
  EXPECT_EQ(test::slurp(reach), "{\"v\":1}");
  EXPECT_EQ(stat_of(reach).st_mode & 07777, 0600u);
  const ino_t first = stat_of(reach).st_ino;

  // A shorter document replaces the whole file: nothing of the longer one is left behind.
  persist_access_state(dir.path(), 0, 0, bytes_of("{}"));
  EXPECT_EQ(test::slurp(reach), "{}");
  // A new inode shows the file was replaced by a rename rather than truncated and rewritten in
  // place.
  EXPECT_NE(stat_of(reach).st_ino, first);
  persist_access_state(dir.path(), 4, 0, bytes_of("{\"edges\":[]}"));
  // Only the two slot files remain, so no temporary file from either rename is left in the
  // directory.
  EXPECT_EQ(test::names_in(dir.path()),
            (std::vector<std::string>{"access_edges.json", "reach.json"}));

  // No bytes with flag 0 removes this slot's file and leaves the other slot's file alone.
  persist_access_state(dir.path(), 0, 0, std::nullopt);
  EXPECT_EQ(test::names_in(dir.path()), std::vector<std::string>{"access_edges.json"});
}

TEST(PersistAccessState, AFlaggedWriteNeitherWritesNorRemoves) {
  test_support::TempDir dir;
  persist_access_state(dir.path(), 1, 1, bytes_of("[1,2]"));
  persist_access_state(dir.path(), 6, 1, bytes_of("[3]"));
  // Flagged writes to slots 1 and 6 create no file at all.
  EXPECT_TRUE(test::names_in(dir.path()).empty());

  persist_access_state(dir.path(), 5, 0, bytes_of("{\"hint\":1}"));
  persist_access_state(dir.path(), 5, 1, bytes_of("{\"hint\":2}"));
  persist_access_state(dir.path(), 5, 1, std::nullopt);
  // The first, unflagged write survives both a flagged overwrite and a flagged removal.
  EXPECT_EQ(test::slurp(dir.file("access_hint.json")), "{\"hint\":1}");
}

TEST(PersistAccessState, ALinkAtTheSlotIsReplacedNotFollowed) {
  test_support::TempDir dir;
  const std::string victim = dir.file("victim");
  test::put(victim, "untouched");
  std::filesystem::create_symlink(victim, dir.file("access_net_cc.json"));
  // The slot path is a symlink to victim; afterwards it is a regular file holding the new bytes
  // and victim is unchanged, so the link itself was replaced.
  persist_access_state(dir.path(), 3, 0, bytes_of("{\"cc\":\"DE\"}"));
  EXPECT_TRUE(S_ISREG(stat_of(dir.file("access_net_cc.json")).st_mode));
  EXPECT_EQ(test::slurp(dir.file("access_net_cc.json")), "{\"cc\":\"DE\"}");
  EXPECT_EQ(test::slurp(victim), "untouched");
}

TEST(PersistAccessState, FailuresAndMissingFiles) {
  auto debug = log::Filter::parse("debug");
  ASSERT_TRUE(debug);
  test_support::TempDir dir;
  {
    // A slot emptied while its file does not exist: nothing at all is logged.
    testing::LogCapture logs(*debug);
    // Removing a slot whose file is already missing stays silent even with debug logging on.
    persist_access_state(dir.path(), 4, 0, std::nullopt);
    EXPECT_EQ(logs.text(), "");
  }
  testing::LogCapture logs;
  // The directory "gone" does not exist, so the write fails and is logged with slot 4 named as
  // key=edges and an error field.
  persist_access_state(dir.file("gone"), 4, 0, bytes_of("{}"));
  const std::string text = logs.text();
  EXPECT_NE(text.find("could not persist the access engine's state"), std::string::npos) << text;
  EXPECT_NE(text.find("key=edges"), std::string::npos) << text;
  EXPECT_NE(text.find("error="), std::string::npos) << text;
}

TEST(LoadAccessState, ReadsBackWhatWasPersisted) {
  test_support::TempDir dir;
  auto store = access_state_store(dir.path());
  store(4, 0, bytes_of("{\"edges\":[1]}"));
  store(0, 0, bytes_of("{\"reach\":2}"));
  // Flagged, so nothing is written; access_unknown.json is not a slot file and is not loaded
  // either.
  store(1, 1, bytes_of("[\"flagged\"]"));
  test::put(dir.file("access_unknown.json"), "{}");
  const auto slots = load_access_state(dir.path());
  ASSERT_EQ(slots.size(), 2u);
  // Slots come back in slot order (0, then 4), not in the order they were stored.
  EXPECT_EQ(slots[0].slot, 0);
  EXPECT_EQ(slots[0].bytes, bytes_of("{\"reach\":2}"));
  EXPECT_EQ(slots[1].slot, 4);
  EXPECT_EQ(slots[1].bytes, bytes_of("{\"edges\":[1]}"));
}

TEST(LoadAccessState, NeverReadsTheOutboxSlots) {
  // Every slot's file on disk, as a hand-made or older state directory could hold them.
  struct Case {
    uint8_t slot;
    const char* file;
    bool read;
  };
  const Case cases[] = {
      {0, "reach.json", true},
      {1, "access_report_outbox.json", false},
      {2, "access_ech_gate.json", true},
      {3, "access_net_cc.json", true},
      {4, "access_edges.json", true},
      {5, "access_hint.json", true},
      {6, "access_route_outbox.json", false},
  };
  test_support::TempDir dir;
  // Each file holds {"s":N} with its own slot number, so a file read under the wrong slot shows up
  // as a byte mismatch.
  for (const Case& c : cases) test::put(dir.file(c.file), fmt::format("{{\"s\":{}}}", c.slot));
  const auto slots = load_access_state(dir.path());
  std::vector<uint8_t> got;
  for (const auto& s : slots) {
    got.push_back(s.slot);
    EXPECT_EQ(s.bytes, bytes_of(fmt::format("{{\"s\":{}}}", s.slot))) << int(s.slot);
  }
  std::vector<uint8_t> want;
  for (const Case& c : cases)
    if (c.read) want.push_back(c.slot);
  // Slots 1 and 6 are missing from what was read even though their files exist.
  EXPECT_EQ(got, want);
}

// ---- the engine event callback ----

class EngineEventCallback : public engine_host::testing::DriverFixture {
 protected:
  // A fixed wall clock in milliseconds; the minute header is 1'800'000'123'456 / 1000 / 60 =
  // 30'000'002, and the deadline is 1'800'000'143'456.
  static constexpr int64_t kClockMs = 1'800'000'123'456;

  void SetUp() override {
    auto key = service::generate_device_key();
    ASSERT_TRUE(key);
    key_ = std::make_shared<const service::DeviceKey>(*key);
  }

  // Starts the driver with the agent's callback over `hooks` (the fixture's slot, the fixed
  // clock, and an inner callback that notes what it sees); a Tick input makes the engine raise
  // `raise`, so they reach the callback on the callback thread as the engine's own would.
  void start_with(std::shared_ptr<const service::DeviceKey> key,
                  std::vector<engine::EngineEvent> raise) {
    EngineEventHooks hooks;
    hooks.key = std::move(key);
    hooks.slot = &slot_;
    // Records only the variant index of each non-Status event, under its own mutex, because it
    // runs on the callback thread.
    hooks.inner = [this](const engine::EngineEvent& ev) {
      // The engine's own status reports are not the test's.
      if (std::holds_alternative<engine::event::Status>(ev)) return;
      std::lock_guard<std::mutex> lock(inner_mu_);
      inner_seen_.push_back(ev.index());
    };
    on_event = engine_event_callback(io_, std::move(hooks));
    start();
    slot_.store_driver(handle->driver);
    // Runs before each step; only a Tick makes the engine emit the events in raise, as actions in
    // the order given.
    set_hook([raise](engine_host::DriverOutput& e, const engine::EngineInput& in) {
      if (std::holds_alternative<engine::input::Tick>(in))
        for (const auto& ev : raise) e.actions.emplace_back(ev);
    });
    engine_host::submit_driver_command(driver(), engine::input::Tick{});
  }

  // Picks the Request inputs out of everything the fixture recorded under mu, which is how
  // requests submitted by the callback are seen.
  std::vector<engine::input::Request> requests() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<engine::input::Request> out;
    for (const auto& in : inputs)
      if (const auto* r = std::get_if<engine::input::Request>(&in)) out.push_back(*r);
    return out;
  }
  std::vector<size_t> inner_seen() {
    std::lock_guard<std::mutex> lock(inner_mu_);
    return inner_seen_;
  }

  std::shared_ptr<const service::DeviceKey> key_;
  AgentEngineSlot slot_;
  // The fake clock always returns kClockMs, so the deadline and minute values are exact.
  const AgentIo io_ = test::fake_agent_io([] { return kClockMs; });
  std::mutex inner_mu_;
  std::vector<size_t> inner_seen_;
};

const engine::event::ReportTokenRequest kBatch{{"b1", "b2"}, 1'800'003'600};
// Variant indices of the two event kinds, compared against what the inner callback recorded.
const size_t kEdgesDueIndex = engine::EngineEvent(engine::event::EdgesDue{}).index();
const size_t kBatchIndex = engine::EngineEvent(kBatch).index();

TEST_F(EngineEventCallback, EdgesDueSendsOneSignedRequestAndTheBatchIsKept) {
  start_with(key_, {engine::event::EdgesDue{}, kBatch});
  // Both events reach the inner callback, so EdgesDue is passed on as well as answered.
  ASSERT_TRUE(engine_host::testing::eventually([&] { return inner_seen().size() == 2; }));
  // The request was queued inside the callback and stepped once it returned.
  ASSERT_TRUE(engine_host::testing::eventually([&] { return requests().size() == 1; }));
  EXPECT_EQ(inner_seen(), (std::vector<size_t>{kEdgesDueIndex, kBatchIndex}));

  const engine::input::Request r = requests()[0];
  EXPECT_EQ(r.request.method, "GET");
  EXPECT_EQ(r.request.host, service::service_host(service::HostRole::Api).host);
  EXPECT_EQ(r.request.path, "/v1/access/edges");
  EXPECT_TRUE(r.request.body.empty());
  EXPECT_EQ(r.deadline, kClockMs + 20'000);
  // The request id leaves kEngineRequestIdBit clear.
  EXPECT_EQ(r.id & engine::kEngineRequestIdBit, 0u);
  ASSERT_EQ(r.request.headers.size(), 4u);
  std::vector<std::string> names;
  for (const auto& h : r.request.headers) names.push_back(h.first);
  // The header order is fixed: nonce, minute, signature, device.
  EXPECT_EQ(names, (std::vector<std::string>{"X-ZQ-Nonce", "X-ZQ-Min", "X-ZQ-Sig", "X-ZQ-Device"}));
  EXPECT_EQ(r.request.headers[1].second, std::to_string(kClockMs / 1000 / 60));
  EXPECT_EQ(r.request.headers[3].second, service::device_id(*key_));
  // The signature verifies under the device key over exactly this request.
  const std::string text = service::canonical_request_text(
      "GET", "/v1/access/edges", "", r.request.headers[0].second, kClockMs / 1000 / 60);
  const auto digest =
      crypto::sha256(crypto::Bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  const auto sig = hex_decode(r.request.headers[2].second);
  // 64 bytes is the Ed25519 signature size; anything else fails before the copy into s.
  ASSERT_TRUE(sig && sig->size() == 64);
  crypto::Ed25519Signature s{};
  std::copy(sig->begin(), sig->end(), s.begin());
  EXPECT_TRUE(crypto::ed25519_verify(key_->public_key(), digest, s));

  const auto batch = slot_.batch();
  ASSERT_TRUE(batch);
  // The token list and the number are carried into ReportBatch unchanged.
  EXPECT_EQ(*batch, (ReportBatch{{"b1", "b2"}, 1'800'003'600}));
}

TEST_F(EngineEventCallback, WithoutADeviceKeyNothingIsSent) {
  start_with(nullptr, {engine::event::EdgesDue{}, kBatch, engine::event::EdgesDue{}});
  ASSERT_TRUE(engine_host::testing::eventually([&] { return inner_seen().size() == 3; }));
  // A request queued by the first callback would have been stepped before the next one ran.
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(slot_.batch());
}

TEST(FetchAccessEdges, OnlyEdgesDueWithAKeyAndTheDeadlineFromZeroBefore1970) {
  RecordRing ring;
  std::vector<engine::input::Request> seen;
  std::mutex mu;
  engine_host::DriverOptions options;
  options.before_step = [&](engine_host::DriverOutput&, const engine::EngineInput& in) {
    std::lock_guard<std::mutex> lock(mu);
    if (const auto* r = std::get_if<engine::input::Request>(&in)) seen.push_back(*r);
  };
  auto handle = engine_host::start_driver(
      engine::engine_fresh(true, 1, 0,
                           engine::EngineDeps{&ring, [](std::span<uint8_t>) { return true; }}),
      wire::DefaultRoots{}, std::make_shared<engine_host::testing::FakeConnector>(), nullptr,
      nullptr, nullptr, std::move(options));
  auto key = service::generate_device_key();
  ASSERT_TRUE(key);
  const AgentIo before_1970 = test::fake_agent_io([] { return int64_t{-5'000}; });
  AgentIo refusing = test::fake_agent_io([] { return int64_t{1'800'000'000'000}; });
  refusing.fill = [](std::span<uint8_t>) { return false; };

  // Only EdgesDue is answered, only with a key, and only when fill succeeds; a refusing fill
  // returns false and sends nothing.
  EXPECT_FALSE(fetch_access_edges(kBatch, &*key, *handle->driver, before_1970));
  EXPECT_FALSE(
      fetch_access_edges(engine::event::EdgesDue{}, nullptr, *handle->driver, before_1970));
  EXPECT_FALSE(fetch_access_edges(engine::event::EdgesDue{}, &*key, *handle->driver, refusing));
  EXPECT_TRUE(fetch_access_edges(engine::event::EdgesDue{}, &*key, *handle->driver, before_1970));
  EXPECT_TRUE(fetch_access_edges(engine::event::EdgesDue{}, &*key, *handle->driver, before_1970));
  engine_host::shutdown_driver(*handle);
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(seen.size(), 2u);
  // A clock of -5'000 ms counts as 0: the deadline is 0 + 20'000 rather than 15'000, and the
  // minute header is "0".
  EXPECT_EQ(seen[0].deadline, 20'000);
  EXPECT_EQ(seen[0].request.headers[1].second, "0");
  // Two successful calls give two distinct request ids.
  EXPECT_NE(seen[0].id, seen[1].id);
}

}  // namespace
}  // namespace zq::agent
