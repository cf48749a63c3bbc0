#include "base/file_read.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace zq {
namespace {

void put(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(ReadFileIfExists, MissingIsNoneAndEveryOtherFailureAnError) {
  test_support::TempDir dir;
  auto missing = read_file_if_exists(dir.file("absent"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  // A missing directory on the way is just as absent.
  auto deeper = read_file_if_exists(dir.file("absent/inner"));
  ASSERT_TRUE(deeper.has_value());
  EXPECT_FALSE(deeper->has_value());

  auto as_dir = read_file_if_exists(dir.sub("a-directory"));
  ASSERT_FALSE(as_dir.has_value());
  EXPECT_EQ(as_dir.error(), "Is a directory");

  put(dir.file("latin1"), "caf\xe9\n");
  auto latin1 = read_file_if_exists(dir.file("latin1"));
  ASSERT_FALSE(latin1.has_value());
  EXPECT_NE(latin1.error().find("UTF-8"), std::string::npos);

  // A file under a path component that is not a directory.
  put(dir.file("plain"), "x");
  auto not_dir = read_file_if_exists(dir.file("plain/inner"));
  ASSERT_FALSE(not_dir.has_value());
  EXPECT_EQ(not_dir.error(), "Not a directory");
}

TEST(ReadFileIfExists, ReadsTheWholeTextAsItIs) {
  test_support::TempDir dir;
  std::string big(100'000, 'a');
  big += "\xc3\xa9 end\n";
  put(dir.file("big"), big);
  auto got = read_file_if_exists(dir.file("big"));
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(**got, big);

  put(dir.file("empty"), "");
  auto empty = read_file_if_exists(dir.file("empty"));
  ASSERT_TRUE(empty.has_value() && empty->has_value());
  EXPECT_EQ(**empty, "");
}

TEST(ReadFileIfExists, FifoReadsWithoutBlocking) {
  test_support::TempDir dir;
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  auto got = read_file_if_exists(dir.file("fifo"));
  // No writer: the read ends at once, as an empty text or as an error, never a hang.
  if (got.has_value()) {
    EXPECT_EQ(got->value_or(""), "");
  }
}

}  // namespace
}  // namespace zq
