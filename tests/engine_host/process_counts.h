// How many threads and open descriptors this process has, read from /proc, for tests that check
// that work left behind ends and closes what it opened.
#pragma once

#include <dirent.h>

namespace zq::engine_host::testing {

// The entries of a /proc/self directory, "." and ".." included.
inline int count_entries(const char* dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}
inline int count_tasks() { return count_entries("/proc/self/task"); }
inline int count_fds() { return count_entries("/proc/self/fd"); }

}  // namespace zq::engine_host::testing
