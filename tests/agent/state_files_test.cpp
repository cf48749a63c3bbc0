// The durable writers and the marker and choice files of the state directory.
#include "agent/state_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "agent/files_util.h"
#include "support/temp_dir.h"

namespace zq::agent {
namespace {

using test::names_in;
using test::put;
using test::slurp;
using test::stat_of;

TEST(StateFilesWriters, AWriteLeavesTheTargetPrivateWhateverItWas) {
  test_support::TempDir dir;
  const std::string path = dir.file("zq.conf");
  put(path, "old");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_EQ(write_if_changed(path, "new"), true);
  EXPECT_EQ(slurp(path), "new");
  EXPECT_EQ(stat_of(path).st_mode & 07777, 0600u);

  // Equal bytes: not rewritten (same inode and mtime), only made private again.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  const struct stat before = stat_of(path);
  ASSERT_EQ(write_if_changed(path, "new"), false);
  const struct stat after = stat_of(path);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mode & 07777, 0600u);

  // Same length, other bytes; and a longer and a shorter text.
  for (const char* text : {"NEW", "newer text", ""}) {
    ASSERT_EQ(write_if_changed(path, text), true) << text;
    EXPECT_EQ(slurp(path), text);
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"zq.conf"});
}

TEST(StateFilesWriters, AFailedWriteLeavesNoTemporaryAndTheTargetAsItWas) {
  test_support::TempDir dir;
  const std::string path = dir.file("dns-server");
  put(path, "old");
  // A directory at the target: the rename fails after the temporary was written.
  const std::string blocked = dir.sub("blocked");
  put(blocked + "/inside", "x");
  auto failed = write_file_atomic(blocked, "new");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"blocked", "dns-server"}));
  EXPECT_EQ(slurp(blocked + "/inside"), "x");
  EXPECT_EQ(slurp(path), "old");
}

TEST(StateFilesWriters, ALinkAtTheTemporaryIsRefusedAndItsTargetKept) {
  test_support::TempDir dir;
  put(dir.file("victim"), "keep me");
  ASSERT_EQ(::symlink(dir.file("victim").c_str(), dir.file(".desired-location.tmp").c_str()), 0);
  EXPECT_FALSE(write_file_atomic(dir.file("desired-location"), "fra").has_value());
  EXPECT_FALSE(write_if_changed(dir.file("desired-location"), "fra").has_value());
  EXPECT_EQ(slurp(dir.file("victim")), "keep me");
  EXPECT_FALSE(std::filesystem::exists(dir.file("desired-location")));
}

TEST(StateFilesWriters, ALinkAtTheTargetIsReplacedNotFollowed) {
  test_support::TempDir dir;
  put(dir.file("victim"), "same");
  ASSERT_EQ(::chmod(dir.file("victim").c_str(), 0644), 0);
  ASSERT_EQ(::symlink(dir.file("victim").c_str(), dir.file("state.json").c_str()), 0);
  // Even with equal bytes behind the link, the file is written in its own right.
  ASSERT_EQ(write_if_changed(dir.file("state.json"), "same"), true);
  EXPECT_TRUE(S_ISREG(stat_of(dir.file("state.json")).st_mode));
  EXPECT_EQ(stat_of(dir.file("victim")).st_mode & 07777, 0644u);
}

TEST(StateFilesWriters, WritersHoldingTheLockNeverShareATemporary) {
  // Without the lock two writers of one target race on its one temporary name: one renames the
  // other's half-written file into place or finds its own temporary gone.
  test_support::TempDir dir;
  const std::string path = dir.file("desired-location");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string mine = "location-" + std::to_string(t);
      for (int i = 0; i < 20; ++i) {
        const StateFilesLock held;
        if (!write_file_atomic(path, mine).has_value() || slurp(path) != mine) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"desired-location"});
}

TEST(StateFilesChoices, DesiredLocation) {
  struct Case {
    std::optional<std::string> file;  // none: no file
    std::optional<std::string> option;
    std::string want;
    bool pinned;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "smart", false}, {"", std::nullopt, "smart", false},
      {" smart \n", std::nullopt, "smart", false},  {"\tde-fra\n", std::nullopt, "de-fra", true},
      {"  \n", std::nullopt, "smart", false},       {"de-fra", "us-nyc", "us-nyc", true},
      {std::nullopt, "smart", "smart", true},  // an option given pins, whatever it says
  };
  for (const Case& c : cases) {
    test_support::TempDir dir;
    if (c.file) put(dir.file("desired-location"), *c.file);
    cli::UpCommand options;
    options.location = c.option;
    EXPECT_EQ(desired_location(options, dir.path()), c.want) << c.file.value_or("(none)");
    EXPECT_EQ(read_desired_location(c.option, dir.path()), c.pinned) << c.file.value_or("(none)");
  }
  // An unreadable file pins nothing.
  test_support::TempDir dir;
  dir.sub("desired-location");
  EXPECT_FALSE(read_desired_location(std::nullopt, dir.path()));
  EXPECT_EQ(desired_location(cli::UpCommand{}, dir.path()), "smart");
}

// A link planted as desired-location is refused as unusable, whatever it points to: its
// target's text never becomes the chosen location, and it pins nothing.
TEST(StateFilesChoices, DesiredLocationLinkIsNotFollowed) {
  test_support::TempDir dir;
  put(dir.file("secret"), "de-fra");
  for (const std::string& target :
       {dir.file("secret"), std::string("secret"), dir.file("missing")}) {
    std::filesystem::remove(dir.file("desired-location"));
    ASSERT_EQ(::symlink(target.c_str(), dir.file("desired-location").c_str()), 0);
    EXPECT_EQ(desired_location(cli::UpCommand{}, dir.path()), "smart") << target;
    EXPECT_FALSE(read_desired_location(std::nullopt, dir.path())) << target;
  }
}

TEST(StateFilesChoices, RemoteLocationMarker) {
  test_support::TempDir dir;
  EXPECT_TRUE(remote_location_allowed(true, dir.path()));
  EXPECT_FALSE(remote_location_allowed(false, dir.path()));
  {
    const StateFilesLock held;
    ASSERT_TRUE(set_remote_location_off(held, dir.path(), false).has_value());
  }
  EXPECT_EQ(slurp(dir.file("remote-location-off")), "off\n");
  EXPECT_EQ(stat_of(dir.file("remote-location-off")).st_mode & 07777, 0600u);
  EXPECT_FALSE(remote_location_allowed(true, dir.path()));
  {
    const StateFilesLock held;
    ASSERT_TRUE(set_remote_location_off(held, dir.path(), true).has_value());
    // Allowing twice: a missing marker is no error.
    ASSERT_TRUE(set_remote_location_off(held, dir.path(), true).has_value());
  }
  EXPECT_TRUE(remote_location_allowed(true, dir.path()));
}

TEST(StateFilesChoices, RouteHintsMarker) {
  struct Case {
    bool manual;
    bool auto_routing;
    bool marker_after;
    std::optional<bool> told;  // none: the engine is not told
  };
  const Case cases[] = {
      {false, false, true, std::nullopt},  // neither: the marker stays as it was
      {true, false, true, false},
      {true, true, true, false},  // manual wins
      {false, true, false, true},
  };
  for (const Case& c : cases) {
    test_support::TempDir dir;
    put(dir.file("route_hints_off"), "");
    const struct stat before = stat_of(dir.file("route_hints_off"));
    std::optional<bool> told;
    int calls = 0;
    route_hints_off(dir.path(), c.manual, c.auto_routing, [&](bool enabled) {
      told = enabled;
      ++calls;
    });
    EXPECT_EQ(std::filesystem::exists(dir.file("route_hints_off")), c.marker_after);
    EXPECT_EQ(told, c.told);
    EXPECT_EQ(calls, c.told ? 1 : 0);
    if (!c.manual && !c.auto_routing) {
      const struct stat after = stat_of(dir.file("route_hints_off"));
      EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
      EXPECT_EQ(after.st_ino, before.st_ino);
    }
  }
  // Manual routing creates the marker where there was none, and never through a link.
  test_support::TempDir dir;
  put(dir.file("victim"), "keep me");
  route_hints_off(dir.path(), true, false, nullptr);
  EXPECT_EQ(slurp(dir.file("route_hints_off")), "");
  ASSERT_EQ(::unlink(dir.file("route_hints_off").c_str()), 0);
  ASSERT_EQ(::symlink(dir.file("victim").c_str(), dir.file("route_hints_off").c_str()), 0);
  route_hints_off(dir.path(), true, false, nullptr);
  EXPECT_EQ(slurp(dir.file("victim")), "keep me");
}

}  // namespace
}  // namespace zq::agent
