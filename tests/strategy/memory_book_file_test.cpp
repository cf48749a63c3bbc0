/*
 * Tests loading and saving the memory book on disk. An absent or oversized file reads as the fresh
 * book, a directory or unreadable file is an error, a write produces the header-and-tab text with
 * mode 0600, and a book from a newer version is never overwritten. The kill tests run the external
 * driver `ZQ_SVCMODEL book-update` and kill it either at each traced step of the file write or
 * after a random delay. They then require the file to hold exactly the old or the new text, and
 * require the next write to succeed. Each test works in its own temporary directory, made by SetUp
 * and removed by TearDown.
 */
#include "strategy/memory_book_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "support/kill_run.h"

namespace zq::strategy {
namespace {

namespace fs = std::filesystem;

// Day 20000 in seconds, so entries stamped "@20000" count as current.
constexpr uint64_t kFileNow = uint64_t{20000} * 86400;

class BookFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Memory-backed when there is one, so that the many synced writes of the crash tests stay
    // cheap; the sync calls are made all the same.
    std::string base = fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string tmpl = base + "/zq-book-XXXXXX";
    // mkdtemp fills in the XXXXXX in place and returns null on failure; the ASSERT stops SetUp so
    // the test never runs with an empty directory.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/carrier.memory";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Reads the whole file as bytes; if the file cannot be opened the result is an empty string.
  std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void put(const std::string& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }

  std::string dir_;
  std::string path_;
};

TEST_F(BookFile, AbsentFileIsTheFreshBook) {
  auto book = read_memory_book_file(path_);
  ASSERT_TRUE(book);
  EXPECT_EQ(*book, MemoryBook{});
}

TEST_F(BookFile, WritesAndReadsBack) {
  MemoryBook book;
  ASSERT_EQ(update_book(book, "zq", "e2;c:g@20000", kFileNow), kBookDone);
  ASSERT_TRUE(write_memory_book_file(path_, book));
  // The header line carries version 1, then one key, tab, value line; every line ends in "\n".
  EXPECT_EQ(slurp(path_), "#quor-memory\t1\nzq\te2;c:g@20000\n");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // Masking with 07777 compares only the permission and mode bits, not the file type.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto back = read_memory_book_file(path_);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, book);
}

TEST_F(BookFile, DirectoryAtThePathIsAnErrorAndStaysUntouched) {
  fs::create_directory(path_);
  put(path_ + "/inside", "x");
  auto book = read_memory_book_file(path_);
  ASSERT_FALSE(book);
  // The read error must name the path, and the failed write must leave the directory and its
  // contents in place.
  EXPECT_NE(book.error().find(path_), std::string::npos);
  EXPECT_FALSE(write_memory_book_file(path_, MemoryBook{}));
  EXPECT_TRUE(fs::is_directory(path_));
  EXPECT_EQ(slurp(path_ + "/inside"), "x");
}

TEST_F(BookFile, UnreadableFileIsAnError) {
  // Root ignores permission bits, so the read would succeed and the test could not see the error.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads a file of mode 000";
  put(path_, "#quor-memory\t1\n");
  ::chmod(path_.c_str(), 0);
  EXPECT_FALSE(read_memory_book_file(path_));
}

TEST_F(BookFile, OversizedFileIsTheFreshBook) {
  // The trailing newlines push the file past kMaxBookFile, and the read then succeeds with an
  // empty book even though the start of the file is valid.
  put(path_, "#quor-memory\t1\nzq\te2;c:g@20000\n" + std::string(kMaxBookFile + 10, '\n'));
  auto book = read_memory_book_file(path_);
  ASSERT_TRUE(book);
  EXPECT_EQ(*book, MemoryBook{});
}

TEST_F(BookFile, NewerBookIsNeverWritten) {
  // A version 2 header loads with newer set; writing that book back fails and leaves the bytes as
  // they were.
  put(path_, "#quor-memory\t2\nzq\te2;c:g@20000\n");
  auto book = read_memory_book_file(path_);
  ASSERT_TRUE(book);
  EXPECT_TRUE(book->newer);
  EXPECT_FALSE(write_memory_book_file(path_, *book));
  EXPECT_EQ(slurp(path_), "#quor-memory\t2\nzq\te2;c:g@20000\n");
}

using zq::testing::run_child;

// A book near both caps: 16 entries and almost 16,384 bytes.
MemoryBook full_book() {
  // Each of the 16 values carries a 980-character tag in letters a to p, so every write in the
  // kill tests is large and near both caps.
  MemoryBook book;
  for (int i = 0; i < 16; ++i) {
    std::string v = fmt::format("e2;c:g@20000;l:{}@20000", std::string(980, 'a' + i % 26));
    update_book(book, fmt::format("net{:02}", i), v, kFileNow);
  }
  return book;
}

class BookKill : public BookFile {
 protected:
  // Expected text after updating "zq" with the given generation.
  std::string updated(const std::string& old_text, int gen) {
    // Builds the expected text by applying the same update in process to the old text, so the
    // expectation follows the library's own pruning and eviction.
    MemoryBook book = load_book(old_text);
    update_book(book, "zq", value(gen), kFileNow);
    return book_to_text(book);
  }
  static std::string value(int gen) {
    // The generation number and the 900 + gen % 50 tag length make each generation's text differ
    // from the previous one, so old and new can be told apart.
    return fmt::format("e2;c:b@20000#{};l:{}@20000", gen, std::string(900 + gen % 50, 'z'));
  }
  std::vector<std::string> update_argv(int gen) {
    // Driver arguments are path, key, value and the current time in seconds.
    return {ZQ_SVCMODEL, "book-update", path_, "zq", value(gen), std::to_string(kFileNow)};
  }
};

TEST_F(BookKill, KillAtEachStepLeavesOldOrNewBook) {
  if (!zq::testing::strace_works()) {
    GTEST_SKIP() << "strace cannot trace here (ptrace refused); the random kills still run";
  }
  ASSERT_TRUE(write_memory_book_file(path_, full_book()));
  const std::string tmp = path_ + ".tmp";
  int gen = 0;
  // Each step says whether the book should already hold the new text after a kill there, and
  // whether the .tmp file should be left behind.
  for (const auto& s : zq::testing::whole_file_write_steps(tmp, dir_)) {
    SCOPED_TRACE(s.what);
    std::string old_text = slurp(path_);
    std::string new_text = updated(old_text, ++gen);
    // Wraps the driver so it is killed at step s; a killed run must exit nonzero.
    auto argv = zq::testing::strace_kill_argv(s, update_argv(gen));
    EXPECT_NE(run_child(argv), 0);
    EXPECT_EQ(slurp(path_), s.new_content ? new_text : old_text);
    EXPECT_EQ(fs::exists(tmp), s.tmp_left);
    // The next write succeeds over whatever was left.
    std::string after = slurp(path_);
    std::string next = updated(after, ++gen);
    ASSERT_EQ(run_child(update_argv(gen)), 0);
    EXPECT_EQ(slurp(path_), next);
  }
}

TEST_F(BookKill, RandomKillsLeaveOldOrNewBook) {
  ASSERT_TRUE(write_memory_book_file(path_, full_book()));
  // A fixed seed makes the kill delays the same on every run.
  std::mt19937 rng(4242);
  // Learn how long one write takes here, so that kills land across its whole length.
  auto t0 = std::chrono::steady_clock::now();
  // This timed run also leaves the book in a known state before the loop.
  ASSERT_EQ(run_child(update_argv(0)), 0);
  auto span_us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  int old_seen = 0, new_seen = 0;
  for (int gen = 1; gen <= 200; ++gen) {
    std::string old_text = slurp(path_);
    std::string new_text = updated(old_text, gen);
    // The delay is drawn from 0 to span_us; the exit code is ignored because the child may finish
    // before the kill lands.
    run_child(update_argv(gen), static_cast<int>(rng() % (span_us + 1)));
    std::string now_text = slurp(path_);
    ASSERT_TRUE(now_text == old_text || now_text == new_text) << "after kill " << gen;
    (now_text == old_text ? old_seen : new_seen)++;
    // Whichever text survived must still parse to 16 entries.
    ASSERT_EQ(load_book(now_text).entries.size(), 16u);
  }
  // And a write after all that succeeds.
  std::string next = updated(slurp(path_), 999);
  ASSERT_EQ(run_child(update_argv(999)), 0);
  EXPECT_EQ(slurp(path_), next);
  // Records how often each outcome was seen in the test report.
  RecordProperty("old_after_kill", old_seen);
  RecordProperty("new_after_kill", new_seen);
}

TEST_F(BookKill, DriverWritesOnlyWhenDone) {
  ASSERT_TRUE(write_memory_book_file(path_, full_book()));
  std::string before = slurp(path_);
  // An uppercase key and, on the next line, a control character in the value are both refused with
  // exit 1 and leave the file byte for byte unchanged.
  EXPECT_EQ(run_child({ZQ_SVCMODEL, "book-update", path_, "ZQ", "e2;c:g@20000", "1"}), 1);
  EXPECT_EQ(run_child({ZQ_SVCMODEL, "book-update", path_, "zq", "e2;l:\x01@1", "1"}), 1);
  EXPECT_EQ(slurp(path_), before);
  // book-load exits 0 on a valid book and 1 when the path is a directory.
  EXPECT_EQ(run_child({ZQ_SVCMODEL, "book-load", path_}), 0);
  fs::create_directory(dir_ + "/d");
  EXPECT_EQ(run_child({ZQ_SVCMODEL, "book-load", dir_ + "/d"}), 1);
}

}  // namespace
}  // namespace zq::strategy
