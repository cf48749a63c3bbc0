/*
 * Tests tearing down a session peer through a recorded UAPI socket. drop_session_peer always sends
 * a replace_peers set, and only active observations make it read the byte counters first. The
 * session is then forgotten both in memory and in the state file. Byte counts go to carried_bytes
 * and to evidence finishing, which queues a finished record under the day's token. Other tests
 * cover the evidence item limits and the session capture file. ObsScope resets the process-wide
 * observation state under its mutex around each test, since that state is shared.
 */
#include "agent/teardown.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "agent/files_util.h"
#include "agent/sessobs.h"
#include "agent/state.h"
#include "agent/test_now.h"
#include "agent/uapi_recorder.h"
#include "session/capture.h"
#include "session/capture_file.h"
#include "support/temp_dir.h"

namespace zq::agent {
namespace {

// The interface name used with the temporary directory to place the recorded UAPI socket.
constexpr const char* kTeardownIface = "a17td0";
// Wall time in seconds. kNowS / 86'400 is the day index that a held token must match.
constexpr int64_t kNowS = 1'900'000'000;

// Sets the process's observation state for one test and empties it afterwards.
struct ObsScope {
  explicit ObsScope(bool active, uint64_t baseline = 0) {
    std::lock_guard<std::mutex> lock(obs_shared().mu);
    obs_shared().state = ObsState{};
    obs_shared().state.active = active;
    obs_shared().state.byte_baseline = baseline;
  }
  // Clearing on exit keeps evidence or a queue set by one test from reaching the next.
  ~ObsScope() {
    std::lock_guard<std::mutex> lock(obs_shared().mu);
    obs_shared().state = ObsState{};
  }
};

// A store whose record builds a document once the usage reaches 65,536 bytes.
engine::EvidenceStore ready_store() {
  engine::EvidenceStore store;
  store.pending_request_id = 1;
  store.session.fill(0x5a);
  engine::EvidencePolicyEntry entry;
  entry.own = 1;
  entry.on = 1;
  entry.road_mask = 0x0f;
  entry.endpoint.fill(0x11);
  store.policy.push_back(entry);
  engine::LabelRecord record;
  record.network_key_text = "00000000000000aa";
  record.eligible = true;
  engine::EvidenceItem item;
  item.road = 1;
  item.out = 2;
  item.count = 1;
  record.items.push_back(item);
  store.record = record;
  return store;
}

struct TeardownBed {
  test_support::TempDir dir{"a17-teardown"};
  State state;
  SessionWorld world;
  const AgentIo io = test::with_state_dir(system_agent_io(), dir.path());
  ExecContext ctx{ExecOptions{kTeardownIface, 0, std::nullopt, false, false}, state, world, io};
  TeardownBed() {
    // The socket directory is the temporary one, where UapiRecorder listens.
    ctx.socket_dir = dir.path();
    ctx.now_ms = kNowS * 1000;
    state.session_expires = kNowS + 3600;
    state.location = "de-fra";
    world.session_expires = kNowS + 3600;
    world.installed_header = InstalledHeader{};
  }
};

// Even with ready evidence and counters present, inactive observations make no get. The only
// request is the peer replacement, and nothing is queued.
TEST(Teardown, InactiveObservationsMakeNoGetAndQueueNothing) {
  ObsScope obs(false);
  TeardownBed bed;
  test::UapiRecorder uapi(
      bed.dir.path(), kTeardownIface,
      "public_key=" + std::string(64, 'a') + "\nrx_bytes=100000\ntx_bytes=100000\n");
  ASSERT_TRUE(uapi.ok());
  {
    std::lock_guard<std::mutex> lock(obs_shared().mu);
    obs_shared().state.evidence = ready_store();
  }
  drop_session_peer(bed.ctx, false);
  EXPECT_EQ(uapi.requests(), std::vector<std::string>{"set=1\nreplace_peers=true\n\n"});
  EXPECT_TRUE(take_session_obs().empty());
  // The session is forgotten, also on disk: the next start does not reapply it.
  EXPECT_EQ(bed.world.session_expires, 0);
  EXPECT_FALSE(bed.world.installed_header.has_value());
  // Loading the state back shows session_expires zeroed while the location survives.
  EXPECT_EQ(load_state(bed.dir.path()).session_expires, 0);
  EXPECT_EQ(load_state(bed.dir.path()).location, "de-fra");
}

// Active observations read the counters before the peer is removed.
TEST(Teardown, ActiveObservationsCountTheBytesBeforeThePeerLeaves) {
  ObsScope obs(true);
  TeardownBed bed;
  test::UapiRecorder uapi(bed.dir.path(), kTeardownIface,
                          "public_key=" + std::string(64, 'a') +
                              "\nrx_bytes=18446744073709551615\ntx_bytes=5\n"
                              "public_key=" +
                              std::string(64, 'b') + "\nrx_bytes=7\ntx_bytes=8\n");
  ASSERT_TRUE(uapi.ok());
  // The sum rx UINT64_MAX + 5 + 7 + 8 would wrap, but it stays at UINT64_MAX. This call is also
  // requests[0], so teardown adds a get and then the set.
  EXPECT_EQ(session_bytes_total(bed.dir.path(), kTeardownIface), UINT64_MAX);
  drop_session_peer(bed.ctx, false);
  const auto requests = uapi.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1], "get=1\n\n");
  EXPECT_EQ(requests[2], "set=1\nreplace_peers=true\n\n");
}

// The result is total minus baseline when the total has not fallen below it: 70,000 - 10,000 =
// 60,000 and 5 - 5 = 0. A total below the baseline (500 < 1,000) counts whole.
TEST(Teardown, CarriedBytes) {
  const struct {
    uint64_t total, baseline, want;
  } cases[] = {{70'000, 10'000, 60'000}, {500, 1'000, 500}, {0, 0, 0}, {5, 5, 0}};
  for (const auto& c : cases) EXPECT_EQ(carried_bytes(c.total, c.baseline), c.want) << c.total;
}

// The evidence is finished with the carried bytes and, under the day's token, queued.
TEST(Teardown, EvidenceIsFinishedWithTheCarriedBytes) {
  const struct {
    const char* name;
    uint64_t total, baseline;
    bool held_today;
    size_t queued;
  } cases[] = {
      {"counters restarted: the total counts whole", 100'000, 1'000'000'000, true, 1},
      {"too little carried since the baseline", 70'000, 10'000, true, 0},
      {"enough carried", 200'000, 10'000, true, 1},
      {"no token for today", 200'000, 10'000, false, 0},
  };
  for (const auto& c : cases) {
    ObsState state;
    state.active = true;
    state.byte_baseline = c.baseline;
    state.evidence = ready_store();
    if (c.held_today) {
      state.held = HeldObsToken{kNowS / 86'400, SecretText("PrivateToken token=abc")};
    }
    finish_and_queue_evidence(state, c.total, kNowS);
    EXPECT_EQ(state.queue.size(), c.queued) << c.name;
    EXPECT_FALSE(state.evidence->record.has_value()) << c.name;
    if (c.queued) {
      EXPECT_EQ(state.queue[0].authorization.view(), "PrivateToken token=abc");
    }
  }
}

// Twelve outcomes have out 1 to 6. The two with out 6 are outside classes 1–5, which leaves ten,
// capped at kMaxEvidenceItems. Each item's count of 9 comes out as kMaxEvidenceCount, and its
// road_id is the policy entry's endpoint.
TEST(Teardown, EvidenceRecordHoldsAtMostEightItems) {
  engine::EvidenceStore store = ready_store();
  store.record->items.clear();
  for (uint8_t i = 0; i < 12; ++i) {
    RoadOutcome o;
    o.item.road = static_cast<uint8_t>(i % 2);
    o.item.out = static_cast<uint8_t>(1 + i / 2);
    o.item.count = 9;
    EXPECT_FALSE(note_evidence_outcome(store, o).has_value());
  }
  ASSERT_EQ(store.record->items.size(), kMaxEvidenceItems);
  for (const auto& item : store.record->items) {
    EXPECT_EQ(item.count, kMaxEvidenceCount);
    EXPECT_EQ(item.road_id, store.policy[0].endpoint);
  }
  // The same item again is not added twice either.
  store.record->items.resize(1);
  RoadOutcome same;
  same.item = store.record->items[0];
  note_evidence_outcome(store, same);
  EXPECT_EQ(store.record->items.size(), 1u);
  // Outside the classes 1 to 5, or without a network key, nothing is noted.
  RoadOutcome works;
  works.item.out = 0;
  note_evidence_outcome(store, works);
  store.record->network_key_text.clear();
  RoadOutcome later;
  later.item.out = 3;
  note_evidence_outcome(store, later);
  EXPECT_EQ(store.record->items.size(), 1u);
}

// One start step before and after gives the capture text lines to write.
session::SessionCapture capture_with_lines() {
  auto capture = session::new_capture_ring(50000, 42);
  session::SessionInput in;
  in.event = session::StartEvent{};
  session::capture_before_step(capture, in);
  session::capture_after_step(capture, session::SessionOutput{});
  return capture;
}

// Renewing the capture empties its text. Writing an empty ring removes the old file instead of
// leaving it or writing it empty.
TEST(CaptureFile, AnEmptyRingRemovesTheFile) {
  test_support::TempDir dir{"a17-capture"};
  const std::string path = dir.path() + "/session.capture";
  test::put(path, "old text\n");
  session::SessionCapture capture = capture_with_lines();
  session::renew_capture(capture, 43);
  ASSERT_TRUE(session::capture_text(capture).empty());
  session::write_session_capture(dir.path(), capture);
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

TEST(CaptureFile, EqualTextOnlyPutsTheModeBack) {
  test_support::TempDir dir{"a17-capture"};
  const std::string path = dir.path() + "/session.capture";
  const session::SessionCapture capture = capture_with_lines();
  const std::string text = session::capture_text(capture);
  ASSERT_FALSE(text.empty());
  ASSERT_TRUE(session::write_session_capture(dir.path(), capture));
  EXPECT_EQ(test::slurp(path), text);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  const struct stat before = test::stat_of(path);
  ::usleep(20'000);
  EXPECT_TRUE(session::write_session_capture(dir.path(), capture));
  const struct stat after = test::stat_of(path);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  // Other text is written anew, through a new file.
  test::put(path, text + "x");
  EXPECT_TRUE(session::write_session_capture(dir.path(), capture));
  EXPECT_EQ(test::slurp(path), text);
  EXPECT_EQ(test::stat_of(path).st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace zq::agent
