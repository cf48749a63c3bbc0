// Small helpers of the tests that drive real `zq run` processes: file checks, socket paths and
// waiting for a condition with a bound that only keeps a broken build from hanging.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/stand_in_devices.h"

namespace zq::test_support {

inline bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

inline std::string socket_path(const std::string& iface) {
  return "/var/run/quorvelle/" + iface + ".sock";
}

template <typename F>
bool eventually(F done, std::chrono::seconds bound = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

}  // namespace zq::test_support
