// The small routines: names and ids, the wallet predicates, the memory file and its wipe, and
// the carrier runtime's snapshot.
#include "agent/util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent/files_util.h"
#include "agent/state_util.h"
#include "device/roads/road_set.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zq::agent {
namespace {

using test::put;

using device::roads::RoadKind;
using device::roads::RoadStatus;
using service::Presented;
using test::sample_voucher;

// The table shows check_short_id keeping "a1B2" and "7" and rejecting the rest. Those rejected are
// a five-character id, an empty string, ids with a hyphen, a space or non-ASCII bytes, and an
// absent id. A rejected id gives nullopt rather than the input.
TEST(AgentUtil, NamesIdsAndLabels) {
  struct ShortId {
    std::optional<std::string> in;
    bool kept;
  };
  const ShortId ids[] = {
      {"a1B2", true},  {"7", true},           {"ab3de", false},     {"", false},
      {"ab-c", false}, {std::nullopt, false}, {"\xc3\xa9t", false}, {"ab c", false},
  };
  for (const ShortId& c : ids)
    EXPECT_EQ(check_short_id(c.in), c.kept ? c.in : std::nullopt) << c.in.value_or("(none)");

  // Keys come out in the order cc, d, sig.
  EXPECT_EQ(json::dump_line(cc_label_json({"DE", 20000, "x"})),
            R"({"cc":"DE","d":20000,"sig":"x"})");
  // The largest uint32 value prints in full, and an empty sig is kept as "".
  EXPECT_EQ(json::dump_line(cc_label_json({"US", 4'294'967'295u, ""})),
            R"({"cc":"US","d":4294967295,"sig":""})");

  EXPECT_EQ(tmp_path("/etc/quorvelle/carrier.memory"), "/etc/quorvelle/carrier.memory.tmp");

  // With no run_dir set, run_dir() falls back to the state directory; once run_dir is set, it
  // wins.
  cli::UpCommand options;
  options.state = "/etc/quorvelle";
  EXPECT_EQ(run_dir(options), "/etc/quorvelle");
  options.run_dir = "/var/run/quorvelle";
  EXPECT_EQ(run_dir(options), "/var/run/quorvelle");

  // The expected id is a fixed prefix followed by the voucher's id bytes in lowercase hex.
  EXPECT_EQ(voucher_id(sample_voucher(0, std::nullopt)),
            "net.quorvelle.voucher.000102030405060708090a0b0c0d0e0f");
}

// Four vouchers differ only in how they were presented: unknown, never, at a location, and as a
// sibling at one. A restart keeps all but the unknown one, while sign-out keeps only the
// never-presented one. In both cases dropped ids are listed in wallet order.
TEST(AgentUtil, WalletPredicatesKeepAndNoteInWalletOrder) {
  std::vector<service::Voucher> wallet;
  wallet.push_back(sample_voucher(0x10, std::nullopt));
  wallet.push_back(sample_voucher(0x20, Presented::never()));
  wallet.push_back(sample_voucher(0x30, Presented::at("fra")));
  wallet.push_back(sample_voucher(0x40, Presented::sibling_at("fra")));
  // Runs one predicate over the wallet, collecting each keep flag and the dropped ids that the
  // predicate appends to a shared list.
  auto walk =
      [&](const std::function<bool(std::vector<std::string>&, const service::Voucher&)>& keep) {
        std::vector<bool> kept;
        std::vector<std::string> dropped;
        for (const auto& v : wallet) kept.push_back(keep(dropped, v));
        return std::make_pair(kept, dropped);
      };
  const auto [restart, restart_dropped] = walk(voucher_keeps_over_restart);
  EXPECT_EQ(restart, (std::vector<bool>{false, true, true, true}));
  EXPECT_EQ(restart_dropped, std::vector<std::string>{voucher_id(wallet[0])});

  const auto [signout, signout_dropped] = walk(voucher_never_presented);
  EXPECT_EQ(signout, (std::vector<bool>{false, true, false, false}));
  EXPECT_EQ(signout_dropped, (std::vector<std::string>{voucher_id(wallet[0]), voucher_id(wallet[2]),
                                                       voucher_id(wallet[3])}));

  // Expiry: minted_at + ttl_secs; dropped from that very second on.
  const int64_t expiry = service::voucher_expires_at(wallet[0]);
  // Boundary trace: one second before expiry the voucher is kept. At expiry and one second after
  // it is dropped, and each drop appends exactly one id.
  const std::pair<int64_t, bool> seconds[] = {
      {expiry - 1, true}, {expiry, false}, {expiry + 1, false}};
  for (const auto& [now, keep] : seconds) {
    std::vector<std::string> dropped;
    EXPECT_EQ(voucher_live_at(now, dropped, wallet[0]), keep) << now - expiry;
    EXPECT_EQ(dropped.size(), keep ? 0u : 1u);
  }
}

// Creates a memory file and claims it at construction. view() hands wipe_memory_book this world's
// claim, which the wipes below leave empty, and a callback that counts in-memory clears.
struct BookWorld {
  explicit BookWorld(const std::string& path) : file(new_memory_file(path)) {
    claim = claim_memory_file(file);
  }
  MemoryFileHandle file;
  std::optional<MemoryClaim> claim;
  int cleared = 0;
  MemoryBookWorld view() {
    return {claim, [this] { ++cleared; }};
  }
};

// With no book on disk the wipe still drops the claim, clears the in-memory book once and raises
// the generation from 0 to 1. It logs nothing and leaves wiped false.
TEST(AgentMemoryFile, WipeWithNoBookOnDiskRaisesTheGenerationQuietly) {
  test_support::TempDir dir;
  BookWorld world(dir.file("carrier.memory"));
  zq::testing::LogCapture logs;
  wipe_memory_book(world.view());
  EXPECT_EQ(logs.text(), "");
  EXPECT_FALSE(world.claim.has_value());
  EXPECT_EQ(world.cleared, 1);
  const std::lock_guard lock(world.file->mu);
  EXPECT_EQ(world.file->generation, 1u);
  EXPECT_FALSE(world.file->wiped);
}

TEST(AgentMemoryFile, WipeRemovesTheTemporaryAndTheBook) {
  test_support::TempDir dir;
  BookWorld world(dir.file("carrier.memory"));
  put(dir.file("carrier.memory"), "#quor-memory\t1\n");
  put(dir.file("carrier.memory.tmp"), "half");
  ASSERT_EQ(read_memory_file(*world.file), "#quor-memory\t1\n");
  // An older claim is left behind by the wipe.
  const MemoryClaim old = claim_memory_file(world.file);
  wipe_memory_book(world.view());
  EXPECT_FALSE(std::filesystem::exists(dir.file("carrier.memory")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("carrier.memory.tmp")));
  EXPECT_EQ(read_memory_file(*world.file), std::nullopt);
  EXPECT_NE(claim_memory_file(world.file).generation, old.generation);
  // Without a claim only the in-memory book is cleared.
  wipe_memory_book(world.view());
  EXPECT_EQ(world.cleared, 2);
  const std::lock_guard lock(world.file->mu);
  EXPECT_EQ(world.file->generation, 1u);
}

TEST(AgentMemoryFile, AWipeThatCannotRemoveTheBookMarksItWiped) {
  test_support::TempDir dir;
  BookWorld world(dir.file("carrier.memory"));
  // A directory with something in it cannot be unlinked, not even by root.
  put(dir.sub("carrier.memory") + "/entry", "x");
  zq::testing::LogCapture logs;
  wipe_memory_book(world.view());
  // The failed wipe logs one warning, still drops the claim and raises the generation. It also
  // sets wiped, which makes later reads give none even though something remains at the path.
  EXPECT_EQ(logs.count(" WARN zq::agent::loop_state: book wipe failed"), 1u) << logs.text();
  EXPECT_FALSE(world.claim.has_value());
  {
    const std::lock_guard lock(world.file->mu);
    EXPECT_TRUE(world.file->wiped);
    EXPECT_EQ(world.file->generation, 1u);
  }
  EXPECT_EQ(read_memory_file(*world.file), std::nullopt);
}

TEST(AgentMemoryFile, ReadGivesNoneForAbsentUnreadableOrWipedAndTheTextOtherwise) {
  test_support::TempDir dir;
  auto file = new_memory_file(dir.file("carrier.memory"));
  EXPECT_EQ(read_memory_file(*file), std::nullopt);
  put(dir.file("carrier.memory"), "caf\xe9");
  // Content that read_memory_file does not accept reads as none, the same as an absent file.
  EXPECT_EQ(read_memory_file(*file), std::nullopt);
  put(dir.file("carrier.memory"), "book");
  EXPECT_EQ(read_memory_file(*file), "book");
  const MemoryClaim claim = claim_memory_file(file);
  EXPECT_EQ(claim.file.get(), file.get());
  // A first claim on a fresh file points at that same file object and carries generation 0.
  EXPECT_EQ(claim.generation, 0u);
  {
    const std::lock_guard lock(file->mu);
    // Setting wiped directly is enough to make reads give none with the book still on disk.
    file->wiped = true;
  }
  EXPECT_EQ(read_memory_file(*file), std::nullopt);
}

// Four threads each claim then wipe 100 times, and each claimed wipe raises the generation by one.
// A total of exactly 400 shows no increment was lost between threads; the clear callback here is
// nullptr.
TEST(AgentMemoryFile, ClaimsAndWipesFromManyThreadsSeeOneGeneration) {
  test_support::TempDir dir;
  auto file = new_memory_file(dir.file("carrier.memory"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        std::optional<MemoryClaim> claim = claim_memory_file(file);
        wipe_memory_book({claim, nullptr});
        (void)read_memory_file(*file);
      }
    });
  }
  for (auto& t : threads) t.join();
  const std::lock_guard lock(file->mu);
  EXPECT_EQ(file->generation, 400u);
}

// Returns whatever snapshot the test last stored.
class StandInRuntime : public QlinkSnapshotSource {
 public:
  std::optional<RoadStatus> snapshot;
  std::optional<RoadStatus> road_snapshot() override { return snapshot; }
};

TEST(AgentUtil, RoadKindCodes) {
  // Udp and Transit share code 0, and no listed kind maps to 2.
  EXPECT_EQ(device::roads::road_kind_code(RoadKind::Udp), 0);
  EXPECT_EQ(device::roads::road_kind_code(RoadKind::Transit), 0);
  EXPECT_EQ(device::roads::road_kind_code(RoadKind::Tcp), 1);
  EXPECT_EQ(device::roads::road_kind_code(RoadKind::Cdn), 3);
  EXPECT_EQ(device::roads::road_kind_code(RoadKind::Meet), 4);
}

TEST(AgentUtil, QlinkSnapshotClearsThePostQuantumByteOnStreamRoads) {
  // Both a null source and a source with no snapshot give nullopt.
  EXPECT_EQ(qlink_snapshot(nullptr), std::nullopt);
  StandInRuntime runtime;
  EXPECT_EQ(qlink_snapshot(&runtime), std::nullopt);  // a runtime without a snapshot

  struct Case {
    std::optional<RoadKind> current;
    uint8_t want;
  };
  // A tunnel_state of 2 passes through on Udp, on Transit or with no current kind, and becomes 255
  // on Tcp, Cdn and Meet. Counters and rows are copied unchanged in every case.
  const Case cases[] = {
      {RoadKind::Udp, 2},   {RoadKind::Transit, 2}, {RoadKind::Tcp, 255},
      {RoadKind::Cdn, 255}, {RoadKind::Meet, 255},  {std::nullopt, 2},
  };
  for (const Case& c : cases) {
    RoadStatus s;
    s.current_kind = c.current;
    s.tunnel_state = 2;
    s.counters.opens = 7;
    s.rows.push_back({12, "current", 3, c.current.value_or(RoadKind::Udp)});
    runtime.snapshot = s;
    auto got = qlink_snapshot(&runtime);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->tunnel_state, c.want);
    EXPECT_EQ(got->counters.opens, 7u);
    ASSERT_EQ(got->rows.size(), 1u);
    EXPECT_EQ(got->rows[0].id, 3u);
  }
}

}  // namespace
}  // namespace zq::agent
