/*
 * Tests what the agent loads at startup through load_session_record. It covers the size cap on the
 * record file, pulling timestamps back when the record is dated ahead, keeping the dwell only when
 * the memory book holds a second-stage half, and when a saved session counts as adoptable. It also
 * covers the boot fingerprint and its salt file, mark_escalated_session, and persist_voucher_ring
 * keeping the old list when its write fails. RecordBed wires a temporary state directory into an
 * ExecContext and pins now_ms, so record times compare exactly with kRecordNowMs.
 */
#include "agent/session_record.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "agent/session_files.h"
#include "agent/startup.h"
#include "agent/test_now.h"
#include "files_util.h"
#include "session/record.h"
#include "state_util.h"
#include "strategy/improve_doc.h"
#include "strategy/memory_book.h"
#include "strategy/memory_book_file.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zq::agent {
namespace {

// The saved session conf used by the adoption and marking tests.
constexpr const char* kRecordSessionConf =
    "[Interface]\nPrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\n"
    "Address = 100.80.0.2/32\n\n[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
    "AllowedIPs = 0.0.0.0/0\nEndpoint = 198.18.2.10:51820\n";
// The configuration with one more line in its [Interface] section.
std::string conf_with(const std::string& line) {
  // The first "Address" is in the [Interface] section, so the inserted line lands inside it.
  std::string conf = kRecordSessionConf;
  conf.insert(conf.find("Address"), line + "\n");
  return conf;
}

// Milliseconds. State expiries below are in seconds and are compared multiplied by 1000.
constexpr int64_t kRecordNowMs = 1'800'000'000'000;

// Members are initialised in declaration order. dir must come before io, which reads its path, and
// state, world and io must all come before ctx, which takes them.
struct RecordBed {
  test_support::TempDir dir{"a13-rec"};
  State state;
  SessionWorld world;
  const AgentIo io = test::with_state_dir(system_agent_io(), dir.path());
  ExecContext ctx{ExecOptions{"a13r0", 0, std::nullopt, false, false}, state, world, io};
  // The clock is pinned after construction so every load sees the same now.
  RecordBed() { ctx.now_ms = kRecordNowMs; }
  std::string path(std::string_view name) const { return dir.path() + "/" + std::string(name); }
};

// Halt and chain times lie before now, so a shift of the whole record shows up as a difference
// from these values.
session::SessionRecord sample_record() {
  session::SessionRecord r;
  r.want = true;
  r.choice = "de-fra";
  r.halt = session::RecordHalt{service::ReasonCode::CpQuotaExceeded, 2, kRecordNowMs - 5000, false};
  r.chain = session::RecordChain{kRecordNowMs - 7000, true, 1, 2, 0};
  return r;
}

// A file of exactly 1024 bytes, padded with spaces, still loads. One byte more drops the whole
// record rather than reading a prefix.
TEST(SessionRecordFile, ReadOnlyUpTo1024Bytes) {
  RecordBed bed;
  std::string text = session::write_session_record(sample_record(), kRecordNowMs);
  ASSERT_LT(text.size(), 1024u);
  text.append(1024 - text.size(), ' ');
  test::put(bed.path("session.rec"), text);
  EXPECT_TRUE(load_session_record(bed.ctx).record);
  test::put(bed.path("session.rec"), text + " ");
  EXPECT_FALSE(load_session_record(bed.ctx).record);
}

// Written 120 seconds ahead, the record's time becomes now, and its halt and chain times move back
// by the same 120 seconds, keeping the gaps between them.
TEST(SessionRecordFile, ARecordFromTheFutureMovesBackWhole) {
  RecordBed bed;
  const session::SessionRecord written = sample_record();
  test::put(bed.path("session.rec"),
            session::write_session_record(written, kRecordNowMs + 120'000));
  const auto read = load_session_record(bed.ctx).record;
  ASSERT_TRUE(read);
  EXPECT_EQ(read->at, kRecordNowMs);
  ASSERT_TRUE(read->halt && read->chain);
  EXPECT_EQ(read->halt->at, written.halt->at - 120'000);
  EXPECT_EQ(read->chain->at, written.chain->at - 120'000);
  // Within a minute ahead the times stand as written.
  test::put(bed.path("session.rec"), session::write_session_record(written, kRecordNowMs + 60'000));
  const auto near = load_session_record(bed.ctx).record;
  ASSERT_TRUE(near);
  EXPECT_EQ(near->at, kRecordNowMs + 60'000);
  EXPECT_EQ(near->halt->at, written.halt->at);
}

// With no memory file, the dwell is dropped. Once the claimed memory book holds a second-stage
// half, the dwell survives, and `improve` carries that half as s2_half_json renders it.
TEST(SessionRecordFile, TheDwellNeedsASecondStageHalf) {
  RecordBed bed;
  session::SessionRecord r = sample_record();
  r.dwell = session::RecordDwell{4000, 9000};
  test::put(bed.path("session.rec"), session::write_session_record(r, kRecordNowMs));
  EXPECT_FALSE(load_session_record(bed.ctx).record->dwell);

  strategy::MemoryBook book;
  ASSERT_EQ(strategy::update_book(book, strategy::kMemoKey, R"({"s2_day":20833,"s2_n":1})",
                                  kRecordNowMs / 1000),
            strategy::kBookDone);
  ASSERT_TRUE(strategy::write_memory_book_file(bed.path(kCarrierMemoryFile), book));
  bed.world.memory = claim_memory_file(new_memory_file(bed.path(kCarrierMemoryFile)));
  const StartRecord start = load_session_record(bed.ctx);
  EXPECT_EQ(start.record->dwell, r.dwell);
  EXPECT_EQ(start.improve,
            strategy::s2_half_json(*strategy::parse_s2_half(R"({"s2_day":20833,"s2_n":1})")));
}

// A session is adoptable only with a nonzero state expiry and a conf without the escalated marker.
// qlink is set by a hop file whose hop member is an object, and pq_wanted by PostQuantum =
// require. The place comes from the state's location.
TEST(SessionRecordAdoptable, OnlyWithAStateExpiryAndAQualifyingConf) {
  struct Case {
    const char* name;
    int64_t expires;
    std::string conf;
    std::optional<std::string> hop;
    bool adoptable;
    bool qlink;
    bool pq;
  };
  const Case cases[] = {
      {"no expiry", 0, kRecordSessionConf, std::nullopt, false, false, false},
      {"plain", 1'800'003'600, kRecordSessionConf, std::nullopt, true, false, false},
      {"with hop and post-quantum", 1'800'003'600, conf_with("PostQuantum = require"),
       R"({"hop":{"role":"exit"}})", true, true, true},
      {"escalated", 1'800'003'600, std::string(kEscalatedSessionLine) + kRecordSessionConf,
       std::nullopt, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordBed bed;
    bed.state.session_expires = c.expires;
    bed.state.location = "de-fra";
    test::put(bed.path(kSessionConfFile), c.conf);
    if (c.hop) test::put(bed.path(kSessionHopFile), *c.hop);
    const auto adoptable = load_session_record(bed.ctx).adoptable;
    ASSERT_EQ(adoptable.has_value(), c.adoptable);
    if (!adoptable) continue;
    EXPECT_EQ(adoptable->expires_at, c.expires * 1000);
    EXPECT_EQ(adoptable->place, "de-fra");
    EXPECT_EQ(adoptable->qlink, c.qlink);
    EXPECT_EQ(adoptable->pq_wanted, c.pq);
  }
}

// The shell oracle decodes the hex salt, appends the boot id without its newline, hashes with
// SHA-256 and keeps 16 hex digits. A salt of 31 characters, or with a non-hex character, is
// replaced, giving a different fingerprint that still matches the oracle.
TEST(BootFingerprint, MatchesTheCoreutilsOracleAndRepairsABadSalt) {
  if (!std::filesystem::exists(kBootIdPath)) GTEST_SKIP() << "no boot id on this host";
  RecordBed bed;
  const std::string oracle =
      "(tr -d ' \\n' < " + bed.path("session.salt") +
      " | tr a-f A-F | basenc --base16 -d; tr -d '\\n' < /proc/sys/kernel/random/boot_id)"
      " | sha256sum | cut -c1-16";
  const std::string first = load_session_record(bed.ctx).boot;
  ASSERT_EQ(first.size(), 16u);
  const std::string salt = test::slurp(bed.path("session.salt"));
  EXPECT_EQ(salt.size(), 32u);
  EXPECT_EQ(test::stdout_of(oracle), first + "\n");
  // Kept as long as it reads, surrounding white space and all.
  test::put(bed.path("session.salt"), "  " + salt + "\n");
  EXPECT_EQ(load_session_record(bed.ctx).boot, first);

  for (const std::string& bad : {salt.substr(0, 31), salt.substr(0, 31) + "g"}) {
    SCOPED_TRACE(bad);
    test::put(bed.path("session.salt"), bad);
    const std::string again = load_session_record(bed.ctx).boot;
    EXPECT_NE(again, first);
    EXPECT_NE(test::slurp(bed.path("session.salt")), bad);
    EXPECT_EQ(test::stdout_of(oracle), again + "\n");
  }
}

// When the boot id path is missing, boot_fingerprint returns nothing before touching the salt,
// even one too short to be valid.
TEST(BootFingerprint, NoBootIdLeavesTheSaltAlone) {
  RecordBed bed;
  test::put(bed.path("session.salt"), "short");
  EXPECT_FALSE(boot_fingerprint(bed.dir.path(), bed.path("no-boot-id")));
  EXPECT_EQ(test::slurp(bed.path("session.salt")), "short");
}

// The escalated marker or an unparseable conf gives no marks. The first mark is set only for a hop
// file whose hop member is an object. The second is set by PostQuantum = require, blanks around
// the words allowed.
TEST(MarkEscalatedSession, Table) {
  struct Case {
    const char* name;
    std::string conf;
    std::optional<std::string> hop;
    std::optional<SavedSessionMarks> marks;
  };
  const Case cases[] = {
      {"escalated marker", std::string(kEscalatedSessionLine) + kRecordSessionConf, std::nullopt,
       std::nullopt},
      {"does not parse", "[Interface]\nPrivateKey = nope\n", std::nullopt, std::nullopt},
      {"blanks around the words", conf_with("  PostQuantum  =  require "), std::nullopt,
       SavedSessionMarks{false, true}},
      {"post-quantum off", conf_with("PostQuantum = off"), std::nullopt,
       SavedSessionMarks{false, false}},
      {"a hop that is not an object", kRecordSessionConf, R"({"hop": 5})",
       SavedSessionMarks{false, false}},
      {"a hop file that is not JSON", kRecordSessionConf, "hop", SavedSessionMarks{false, false}},
      {"a hop", kRecordSessionConf, R"({"hop": {"role": "exit"}})", SavedSessionMarks{true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> hop;
    if (c.hop) hop = *c.hop;
    EXPECT_EQ(mark_escalated_session(c.conf, hop), c.marks);
  }
}

// A directory at the temporary state path makes the write fail. The state keeps voucher 1, and the
// failure is logged once. After the directory is removed, the ring becomes the wallet's voucher
// and is persisted to disk.
TEST(PersistVoucherRing, AFailedWriteKeepsTheOldList) {
  RecordBed bed;
  bed.state.vouchers.push_back(test::sample_voucher(1, service::Presented::never()));
  bed.world.wallet.push_back(test::sample_voucher(2, service::Presented::never()));
  std::filesystem::create_directory(bed.path(".state.json.tmp"));
  testing::LogCapture logs;
  EXPECT_FALSE(persist_voucher_ring(bed.ctx));
  ASSERT_EQ(bed.state.vouchers.size(), 1u);
  EXPECT_EQ(bed.state.vouchers[0].epoch_id, "epoch-1");
  EXPECT_EQ(logs.count("the voucher ring was not persisted"), 1u);

  std::filesystem::remove(bed.path(".state.json.tmp"));
  EXPECT_TRUE(persist_voucher_ring(bed.ctx));
  ASSERT_EQ(bed.state.vouchers.size(), 1u);
  EXPECT_EQ(bed.state.vouchers[0].epoch_id, "epoch-2");
  EXPECT_EQ(load_state(bed.dir.path()).vouchers.size(), 1u);
}

}  // namespace
}  // namespace zq::agent
