// For a netns test that keeps the machine's cores busy on purpose (a flood of handshakes, iperf3
// at full rate) and judges loss or progress under that load: CTest runs netns tests side by side,
// and two such tests at once on a small machine starve each other's tunnels, so each holds this
// lock for its whole run. Other tests still run beside it. The lock file lies outside the folders
// that scripts/netns_isolate gives each test of its own, so every test sees the same one.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zq::testing {

class CpuHeavyTest {
 public:
  CpuHeavyTest() {
    ::mkdir("/run/lock", 01777);
    fd_ = ::open("/run/lock/zq-netns-cpu-heavy.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    // Without the lock the test still runs, as it did when the netns tests ran one by one.
    if (fd_ >= 0)
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  ~CpuHeavyTest() {
    if (fd_ >= 0) ::close(fd_);
  }
  CpuHeavyTest(const CpuHeavyTest&) = delete;
  CpuHeavyTest& operator=(const CpuHeavyTest&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace zq::testing
