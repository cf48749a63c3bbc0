/*
 * Tests the two file writers, write_state_file and write_file_exclusive, through one table of
 * writers so each behaviour is checked against every entry. A fixture gives each test a fresh
 * directory and removes it afterwards. Its helpers list that directory, read files back byte for
 * byte and report permission bits, so a case can check content, mode and that no temporary is
 * left. Each table entry pairs a writer with the name of the temporary it uses beside the target.
 * Tests plant leftovers, symlinks or directories at that name, or force failures with a missing
 * directory, a busy directory target or a file-size limit, then check the step named at the start
 * of the error.
 */
#include "base/file_write.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

namespace zq {
namespace {

namespace fs = std::filesystem;

class FileWrite : public testing::Test {
 public:
  // mkdtemp rewrites the XXXXXX suffix in place, which is why the template is a mutable
  // std::string whose data() is passed; a null return fails the test before dir_ is set.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zq-base-filewrite-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  // Errors go into ec instead of throwing, so a failed cleanup cannot turn a finished test into an
  // exception in TearDown.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Lists only names directly inside dir_, not recursively; tests compare the whole set, so any
  // stray temporary makes the comparison fail.
  std::set<std::string> entries() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }

  // Binary mode keeps embedded NUL bytes and large bodies exact; a file that cannot be opened
  // reads as an empty string.
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static void put(const std::string& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }

  // lstat reports a symlink's own mode, not its target's, and masking with 07777 keeps the
  // permission and special bits while dropping the file type.
  static unsigned mode_of(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  fs::path dir_;
};

// Views the string's bytes without copying, so the span is valid only while s lives; each caller
// uses it within the same call.
std::span<const uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

using Writer = std::function<tl::expected<void, std::string>(const std::string&, const std::string&,
                                                             unsigned)>;

// temp_name maps a target's file name to the temporary its writer uses in the same directory, e.g.
// state.json gives .state.json.tmp for the state writer and state.json.tmp for the exclusive ones.
struct NamedWriter {
  const char* name;
  Writer write;
  std::string (*temp_name)(const std::string& file);
};

// Entry 0 must stay the state writer: the failure test picks its expected step by comparing an
// entry's address with &kWriters[0].
const NamedWriter kWriters[] = {
    {"state",
     [](const std::string& p, const std::string& d, unsigned m) {
       return write_state_file(p, as_bytes(d), m);
     },
     [](const std::string& f) { return "." + f + ".tmp"; }},
    {"exclusive",
     [](const std::string& p, const std::string& d, unsigned m) {
       return write_file_exclusive(p, as_bytes(d), m);
     },
     [](const std::string& f) { return f + ".tmp"; }},
    {"exclusive without sync",
     [](const std::string& p, const std::string& d, unsigned m) {
       return write_file_exclusive(p, as_bytes(d), m, false);
     },
     [](const std::string& f) { return f + ".tmp"; }},
};

TEST_F(FileWrite, WritesContentAndModeAndLeavesNoTemporary) {
  struct Case {
    std::string content;
    unsigned mode;
  };
  // The last body is built with an explicit length of 3 so its embedded NUL is kept instead of
  // ending the literal.
  const Case cases[] = {{"{\"v\":1}\n", 0600},
                        {"", 0600},
                        {std::string(100'000, 'x'), 0640},
                        {std::string("a\0b", 3), 0644}};
  // A strict umask must not change the mode asked for, nor a lax one widen it.
  mode_t old_umask = ::umask(077);
  // Every case reuses state.json, so from the second case on each write also replaces an existing
  // file.
  for (const auto& w : kWriters) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << w.name << " mode " << std::oct << c.mode);
      std::string p = path("state.json");
      auto r = w.write(p, c.content, c.mode);
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(read(p), c.content);
      // Under umask 077, a writer that left the mode to the umask would turn 0640 into 0600;
      // equality shows the mode is set as asked.
      EXPECT_EQ(mode_of(p), c.mode);
      EXPECT_EQ(entries(), std::set<std::string>{"state.json"});
    }
  }
  ::umask(old_umask);
}

TEST_F(FileWrite, ReplacesTheOldFileWhole) {
  for (const auto& w : kWriters) {
    SCOPED_TRACE(w.name);
    std::string p = path("machine.key");
    put(p, "old contents");
    // A reader that opened the old file keeps reading the old file: the new one is a new inode
    // moved over the name, never the old one rewritten in place.
    int old_fd = ::open(p.c_str(), O_RDONLY);
    ASSERT_GE(old_fd, 0);
    ASSERT_TRUE(w.write(p, "new", 0600));
    EXPECT_EQ(read(p), "new");
    char buf[32] = {};
    // Reads from offset 0 of the descriptor opened before the write; if the writer had rewritten
    // the old inode in place, this would see new or truncated bytes.
    ssize_t n = ::pread(old_fd, buf, sizeof buf, 0);
    ::close(old_fd);
    // A failed pread returns -1, mapped to an empty string so the check fails plainly.
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "old contents");
  }
}

TEST_F(FileWrite, LeftoverTemporaryIsReplacedWithTheRightMode) {
  for (const auto& w : kWriters) {
    SCOPED_TRACE(w.name);
    std::string tmp = path(w.temp_name("zq.conf"));
    // The leftover is longer than the new text and made world-writable, so a writer that reused it
    // without truncating or kept its mode would show trailing bytes or 0666.
    put(tmp, "half a write from before a crash, longer than the new text");
    ::chmod(tmp.c_str(), 0666);
    ASSERT_TRUE(w.write(path("zq.conf"), "Routing = all\n", 0600));
    EXPECT_EQ(read(path("zq.conf")), "Routing = all\n");
    EXPECT_EQ(mode_of(path("zq.conf")), 0600u);
    EXPECT_EQ(entries(), std::set<std::string>{"zq.conf"});
    // Removing the target lets the next writer start with no existing file.
    fs::remove(path("zq.conf"));
  }
}

TEST_F(FileWrite, StateWriterRefusesASymlinkedTemporary) {
  std::string victim = path("victim");
  put(victim, "keep me");
  // The state writer's temporary name is a symlink to victim; the write must fail at opening it,
  // naming that path, and leave victim and the missing target as they were.
  fs::create_symlink(victim, path(".state.json.tmp"));
  auto r = write_state_file(path("state.json"), as_bytes("secret"), 0600);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("open"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find(".state.json.tmp"), std::string::npos) << r.error();
  EXPECT_EQ(read(victim), "keep me");
  EXPECT_FALSE(fs::exists(path("state.json")));
}

TEST_F(FileWrite, ExclusiveWriterRemovesASymlinkedTemporaryWithoutFollowingIt) {
  std::string victim = path("victim");
  put(victim, "keep me");
  // Unlike the state writer, the exclusive writer removes the symlink and creates a fresh
  // temporary, so the write succeeds and victim keeps its text.
  fs::create_symlink(victim, path("carrier.memory.tmp"));
  auto r = write_file_exclusive(path("carrier.memory"), as_bytes("book"), 0600);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read(victim), "keep me");
  EXPECT_EQ(read(path("carrier.memory")), "book");
  EXPECT_EQ(entries(), (std::set<std::string>{"carrier.memory", "victim"}));
}

TEST_F(FileWrite, FailuresNameTheStepAndLeaveNoTemporary) {
  struct Case {
    const char* name;
    std::function<void(FileWrite&)> prepare;
    std::string target;
    std::string state_step;
    std::string exclusive_step;
  };
  // With a missing directory the first step fails, named open by the state writer and create by
  // the others; with a non-empty directory as target, only the final rename fails, after the
  // temporary exists, so the writer must remove it.
  const Case cases[] = {
      {"missing directory", [](FileWrite&) {}, "no/such/dir/state.json", "open", "create"},
      {"target is a non-empty directory",
       [](FileWrite& t) { fs::create_directories(t.path("busy/inner")); }, "busy", "rename",
       "rename"},
  };
  for (const auto& c : cases) {
    for (const auto& w : kWriters) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << w.name);
      c.prepare(*this);
      auto before = entries();
      auto r = w.write(path(c.target), "data", 0600);
      ASSERT_FALSE(r);
      const std::string& step = &w == &kWriters[0] ? c.state_step : c.exclusive_step;
      // rfind at 0 checks that the error starts with the step and a space; the next check wants a
      // reason after ': '.
      EXPECT_EQ(r.error().rfind(step + " ", 0), 0u) << r.error();
      EXPECT_NE(r.error().find(": "), std::string::npos) << r.error();
      EXPECT_EQ(entries(), before);
    }
  }
}

TEST_F(FileWrite, FailedWriteKeepsTheOldFileAndRemovesTheTemporary) {
  // A file-size limit makes the kernel refuse the write part-way, as a full disk would.
  struct sigaction ignore {
  }, old_action{};
  ignore.sa_handler = SIG_IGN;
  // Going past RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process; ignoring it
  // makes the write call fail with an error instead.
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  for (const auto& w : kWriters) {
    SCOPED_TRACE(w.name);
    std::string p = path("session.conf");
    put(p, "old session");
    rlimit small = old_limit;
    // Only the soft limit drops, to 4096 bytes, below the 20000-byte body, so the write stops
    // part-way; the old limit is restored before any assertion can return early.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto r = w.write(p, std::string(20'000, 's'), 0600);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("write ", 0), 0u) << r.error();
    EXPECT_EQ(read(p), "old session");
    EXPECT_EQ(entries(), std::set<std::string>{"session.conf"});
  }
  ::sigaction(SIGXFSZ, &old_action, nullptr);
}

TEST_F(FileWrite, ExclusiveWriterLeavesADirectoryAtTheTemporaryAlone) {
  // A directory at the exclusive writer's temporary name is neither removed nor used; the write
  // fails and no target appears.
  fs::create_directory(path("status.json.tmp"));
  auto r = write_file_exclusive(path("status.json"), as_bytes("{}"), 0600, false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::is_directory(path("status.json.tmp")));
  EXPECT_FALSE(fs::exists(path("status.json")));
}

TEST_F(FileWrite, RefusesPathsWithoutAFileName) {
  // An empty path, one ending in a slash and one ending in .. name no file, and both writers
  // refuse each.
  for (std::string p : {std::string(""), dir_.string() + "/", dir_.string() + "/.."}) {
    EXPECT_FALSE(write_state_file(p, as_bytes("x"))) << p;
    EXPECT_FALSE(write_file_exclusive(p, as_bytes("x"))) << p;
  }
}

// A shared temporary name with an age limit: a leftover past the limit is an abandoned write and
// is cleared; a younger one (or one dated in the future) is another writer's, kept as it is.
TEST_F(FileWrite, ExclusiveWriterClearsOnlyALeftoverPastTheAgeLimit) {
  const struct {
    int64_t age_secs;
    bool written;
  } cases[] = {{200, true}, {121, true}, {10, false}, {-30, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age_secs);
    const std::string target = path("n1.json"), tmp = path("n1.tmp");
    fs::remove(target);
    put(tmp, "half");
    // Sets access and modification time to now minus the age; a negative age moves them ahead of
    // now.
    const timespec when{::time(nullptr) - c.age_secs, 0};
    const timespec times[2] = {when, when};
    ASSERT_EQ(::utimensat(AT_FDCWD, tmp.c_str(), times, 0), 0);
    ExclusiveWrite options;
    options.sync = false;
    // The options form names the temporary directly, n1.tmp rather than one derived from the
    // target, and sets the age limit.
    options.temporary = tmp;
    options.stale_after_secs = 120;
    auto r = write_file_exclusive(target, as_bytes("{\"v\":1}"), options);
    EXPECT_EQ(r.has_value(), c.written);
    if (c.written) {
      EXPECT_EQ(read(target), "{\"v\":1}");
      EXPECT_EQ(mode_of(target), 0600u);
      EXPECT_FALSE(fs::exists(tmp));
    } else {
      // A kept leftover makes the exclusive create fail with the system's File exists text, after
      // the create step and the temporary's path.
      EXPECT_EQ(r.error(), "create " + tmp + ": File exists");
      EXPECT_EQ(read(tmp), "half");
      EXPECT_FALSE(fs::exists(target));
    }
    // Removing tmp each round lets the next case plant its own leftover.
    fs::remove(tmp);
  }
}

}  // namespace
}  // namespace zq
