/*
 * Tests saving and loading a session record file. A direct save must leave the text plus a
 * newline, mode 0600, and no temporary file. An absent, cut-short, empty, oversized, directory or
 * symlinked path reads as no record. A driver child, run as ZQ_SVCMODEL record-save, is killed at
 * each traced write step or at random times; each kill must leave either the old or the new
 * record, and the next save must succeed. Each test gets its own temporary directory, and files
 * are compared by re-serializing what read_session_record_file returns.
 */
#include "session/record_file.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "session/record.h"
#include "support/kill_run.h"

namespace zq::session {
namespace {

namespace fs = std::filesystem;
using zq::testing::run_child;

class RecordFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Memory-backed when there is one, so that the many synced writes stay cheap.
    std::string base = fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string tmpl = base + "/zq-rec-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so tmpl then names the created directory. A failure
    // stops the test before any path is used.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/session.rec";
    input_ = dir_ + "/input";
  }
  // Removes the record, any temporary file and the input file together.
  void TearDown() override { fs::remove_all(dir_); }

  static std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void put(const std::string& p, const std::string& text) {
    // The temporary ofstream is flushed and closed at the end of the statement, so the file is
    // complete before a child reads it.
    std::ofstream(p, std::ios::binary) << text;
  }
  // A record that differs with every generation and is near its largest size.
  static std::string record_text(int gen) {
    SessionRecord r;
    r.boot = "0123456789abcdef";
    // want follows the parity of gen, and choice embeds gen plus 40 copies of 'a' + gen % 26, so
    // any two generations differ; gen 3 gives "loc-3-" followed by forty 'd'.
    r.want = gen % 2 == 0;
    r.choice = fmt::format("loc-{}-{}", gen, std::string(40, 'a' + gen % 26));
    r.tier = Tier::Pro;
    r.halt = RecordHalt{ReasonCode::CpQuotaExceeded, static_cast<uint32_t>(gen), gen, false};
    r.strike = RecordStrike{ReasonCode::CpUnreachable, 4294967295u};
    r.chain = RecordChain{-1, true, 1, 2, 3};
    r.wait = RecordWait{ReasonCode::CpRateLimited, 9, 1'800'000'000'000};
    r.headless = RecordHeadless{1, 2, 3, 4};
    r.dwell = RecordDwell{5, 6};
    // The write time also grows with gen, so the "at" member differs between generations too.
    return write_session_record(r, 1'800'000'000'000 + gen);
  }
  std::vector<std::string> save_argv() const { return {ZQ_SVCMODEL, "record-save", path_}; }
  // Stages the record in input_ and hands that file to the driver child.
  int save(int gen, int kill_after_us = -1) {
    put(input_, record_text(gen));
    return run_child(save_argv(), kill_after_us, input_);
  }
  // Re-serializes with the record's own at so the result compares directly with record_text
  // output. Returns nullopt when nothing reads.
  std::optional<std::string> now_record() {
    auto r = read_session_record_file(path_);
    if (!r) return std::nullopt;
    return write_session_record(*r, r->at);
  }

  std::string dir_, path_, input_;
};

TEST_F(RecordFile, SavesWholeAndReadsBack) {
  std::string text = record_text(3);
  ASSERT_TRUE(save_session_record_file(path_, text));
  // The saved file holds the text with exactly one trailing newline.
  EXPECT_EQ(slurp(path_), text + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The temporary file beside the target must be gone after a successful save.
  EXPECT_FALSE(fs::exists(dir_ + "/.session.rec.tmp"));
  EXPECT_EQ(now_record(), text);
}

TEST_F(RecordFile, AnythingUnreadableIsNoRecord) {
  EXPECT_FALSE(read_session_record_file(path_));  // absent
  put(path_, "{\"v\":1,\"at\":5");
  EXPECT_FALSE(read_session_record_file(path_));  // cut short
  put(path_, "");
  EXPECT_FALSE(read_session_record_file(path_));
  // Over the cap, even when the text would read.
  std::string big =
      R"({"v":1,"at":5,"want":true,"pad":")" + std::string(kSessionRecordReadCap, 'x') + "\"}";
  put(path_, big);
  EXPECT_FALSE(read_session_record_file(path_));
  fs::remove(path_);
  // A directory at the record path also reads as no record.
  fs::create_directory(path_);
  EXPECT_FALSE(read_session_record_file(path_));
  fs::remove(path_);
  // A symlink at the path is not followed.
  put(input_, record_text(1));
  fs::create_symlink(input_, path_);
  EXPECT_FALSE(read_session_record_file(path_));
}

TEST_F(RecordFile, DriverSavesOnlyRecords) {
  ASSERT_EQ(save(1), 0);
  std::string before = slurp(path_);
  put(input_, "not a record");
  // The driver refuses input that is not a record, exits 1, and leaves the existing file byte for
  // byte.
  EXPECT_EQ(run_child(save_argv(), -1, input_), 1);
  EXPECT_EQ(slurp(path_), before);
  EXPECT_EQ(run_child({ZQ_SVCMODEL, "record-load", path_}), 0);
  // record-load exits 0 on a readable record and 1 on a missing path.
  EXPECT_EQ(run_child({ZQ_SVCMODEL, "record-load", dir_ + "/absent"}), 1);
}

TEST_F(RecordFile, KillAtEachStepLeavesOldOrNewRecord) {
  if (!zq::testing::strace_works()) {
    GTEST_SKIP() << "strace cannot trace here (ptrace refused); the random kills still run";
  }
  ASSERT_EQ(save(0), 0);
  const std::string tmp = dir_ + "/.session.rec.tmp";
  int gen = 0;
  // Each step names a point in the write at which the child is killed. new_content says whether
  // the new record must then be visible, and tmp_left says whether the temporary file remains.
  for (const auto& s : zq::testing::whole_file_write_steps(tmp, dir_)) {
    SCOPED_TRACE(s.what);
    std::string old_text = record_text(gen);
    // gen advances twice per step, once for the killed write and once for the recovering save, so
    // old_text is always the last save that completed.
    std::string new_text = record_text(++gen);
    put(input_, new_text);
    // The killed child must exit nonzero.
    EXPECT_NE(run_child(zq::testing::strace_kill_argv(s, save_argv()), -1, input_), 0);
    EXPECT_EQ(now_record(), s.new_content ? new_text : old_text);
    EXPECT_EQ(fs::exists(tmp), s.tmp_left);
    // The next write succeeds over whatever was left.
    ASSERT_EQ(save(++gen), 0);
    EXPECT_EQ(now_record(), record_text(gen));
  }
}

TEST_F(RecordFile, RandomKillsLeaveOldOrNewRecord) {
  ASSERT_EQ(save(0), 0);
  std::mt19937 rng(4343);
  // Learn how long one write takes here, so that kills land across its whole length.
  auto t0 = std::chrono::steady_clock::now();
  // The timed save replaces an existing record, as every save in the loop does.
  ASSERT_EQ(save(0), 0);
  auto span_us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  int last = 0;
  for (int gen = 1; gen <= 150; ++gen) {
    // The kill delay falls between 0 and span_us, so some saves finish before the kill. The exit
    // status is not checked.
    save(gen, static_cast<int>(rng() % (span_us + 1)));
    auto now = now_record();
    // last is the newest generation seen on disk. A kill may leave that record or the new one,
    // nothing older or mixed.
    ASSERT_TRUE(now == record_text(last) || now == record_text(gen)) << "after kill " << gen;
    if (now == record_text(gen)) last = gen;
  }
  // After 150 killed saves, an unkilled save still replaces whatever was left.
  ASSERT_EQ(save(999), 0);
  EXPECT_EQ(now_record(), record_text(999));
}

}  // namespace
}  // namespace zq::session
