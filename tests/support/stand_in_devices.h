// Shared by the show and diag tests: temporary directories, whole-file helpers, and stand-in
// devices whose UAPI sockets answer every "get" with a canned reply.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/read_file.h"
#include "support/stand_in_sockets.h"
#include "support/temp_dir.h"

namespace zq::test_support {

namespace fs = std::filesystem;

// Stand-in devices for the tests: a failed bind fails the test that made them.
class StandInDevices : public StandInSockets {
 public:
  StandInDevices(const std::string& dir, const std::map<std::string, std::string>& replies)
      : StandInSockets(dir, replies) {
    EXPECT_TRUE(ok()) << "a stand-in device socket did not bind in " << dir;
  }
};

// Sets a file's access and modification times (the freshness rules read the latter).
inline void set_mtime(const std::string& path, int64_t sec, long nsec) {
  timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace zq::test_support
