// A temporary directory for a test, removed with everything in it when the test is done.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace zq::test_support {

class TempDir {
 public:
  // Under `base` when given, else under the system's temporary directory.
  explicit TempDir(const std::string& prefix = "zq-test", const std::string& base = "") {
    const std::filesystem::path under =
        base.empty() ? std::filesystem::temp_directory_path() : std::filesystem::path(base);
    std::string tmpl = (under / (prefix + "-XXXXXX")).string();
    const char* made = ::mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr) << "no temporary directory";
    path_ = made ? made : "";
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // A file name in the directory.
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // A subdirectory, made.
  std::string sub(const std::string& name) const {
    std::filesystem::create_directories(path_ + "/" + name);
    return path_ + "/" + name;
  }

 private:
  std::string path_;
};

}  // namespace zq::test_support
