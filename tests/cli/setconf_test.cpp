/*
 * Tests setconf and set, which push configuration to a device over its UAPI Unix socket.
 * StandInDevice plays the device. Its thread accepts one connection at a time, reads the request
 * to end of stream, records it and writes back a scripted reply, so tests can compare exactly what
 * was sent and choose the device's answer. fast_options cuts the pause between connection attempts
 * to 5 ms and makes every name lookup fail, which keeps the tests quick and off the network. The
 * cases check that file faults and bad arguments stop before any connection, that a device's error
 * answer ends the command at once, and that a socket that is missing at first is retried.
 */
#include "cli/setconf.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli_test_util.h"
#include "support/temp_dir.h"

namespace zq::cli {
namespace {

namespace fs = std::filesystem;

using test_support::read_file;
using test_util::apply_fixture;

// Each test gets its own temporary directory for sockets and generated files.
class SetconfDir : public test_support::TempDir {
 public:
  SetconfDir() : test_support::TempDir("zq-setconf") {}
};

// Stands in for a running device: listens on "<dir>/<iface>.sock", records each request read to
// its end and answers with the next scripted reply (the last one repeats).
class StandInDevice {
 public:
  // The socket is bound and listening before the thread starts, so a client can connect as soon as
  // the constructor returns. Setup failures are EXPECTs, so the test carries on and fails on its
  // later checks.
  StandInDevice(const std::string& dir, const std::string& iface, std::vector<std::string> replies)
      : replies_(std::move(replies)) {
    path_ = dir + "/" + iface + ".sock";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);
    EXPECT_EQ(::listen(fd_, 16), 0);
    // A self-pipe: the destructor writes one byte to the write end, which wakes serve() from its
    // blocking poll.
    EXPECT_EQ(::pipe2(stop_, O_CLOEXEC), 0);
    thread_ = std::thread([this] { serve(); });
  }
  // The stop byte is written and the thread joined before the listening socket is closed, so
  // serve() never polls a closed descriptor. Unlinking the socket frees the path for a later
  // device in the same directory.
  ~StandInDevice() {
    const char b = 1;
    EXPECT_EQ(::write(stop_[1], &b, 1), 1);
    thread_.join();
    ::close(fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
    ::unlink(path_.c_str());
  }
  // Returns a copy under the lock, because serve() appends from its own thread.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      // A failed poll, for example one interrupted by a signal, is simply tried again.
      if (::poll(fds, 2, -1) < 0) continue;
      // Stop is checked first: once the pipe is readable the thread returns, even if a client is
      // also waiting.
      if (fds[1].revents != 0) return;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string request;
      char buf[512];
      for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) request.append(buf, n);
      std::string reply;
      {
        std::lock_guard<std::mutex> g(mu_);
        requests_.push_back(request);
        // The request count less one picks the reply, capped at the last entry. With {A, B} the
        // first request gets A, and the second and every later one get B.
        reply = replies_[std::min(requests_.size(), replies_.size()) - 1];
      }
      EXPECT_EQ(::write(c, reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
      ::close(c);
    }
  }

  std::vector<std::string> replies_;
  std::string path_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

// attempts bounds the connection tries. With the 5 ms pause, the default of 100 gives up after
// about half a second of waiting, and 2000 after about ten seconds.
ApplyOptions fast_options(const std::string& dir, int attempts = 100) {
  ApplyOptions o;
  o.socket_dir = dir;
  o.attempts = attempts;
  o.pause = std::chrono::milliseconds(5);
  o.resolver = [](const std::string&,
                  uint16_t) -> tl::expected<std::vector<SocketAddr>, std::string> {
    return tl::make_unexpected(std::string("no names in this test"));
  };
  return o;
}

TEST(Setconf, SendsTheWholeConfigurationAsOneTransaction) {
  SetconfDir dir;
  StandInDevice device(dir.path(), "zqa0", {"errno=0\n\n"});
  const auto done = run_setconf({"zqa0", apply_fixture("full.conf")}, fast_options(dir.path()));
  ASSERT_TRUE(done.has_value()) << done.error();
  // A single element equal to the golden request shows that the whole file went over one
  // connection as one request.
  EXPECT_THAT(device.requests(), ::testing::ElementsAre(read_file(apply_fixture("full.request"))));
}

TEST(Setconf, FileErrorsComeBeforeAnyContact) {
  SetconfDir dir;
  StandInDevice device(dir.path(), "zqa1", {"errno=0\n\n"});
  const std::string missing = dir.path() + "/missing.conf";
  // A FIFO nobody writes to would block a plain open for good; a file past the cap is refused
  // from its size without being read.
  const std::string fifo = dir.path() + "/fifo.conf";
  // A FIFO is made here with mode 0600, so the test can check that setconf refuses it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = dir.path() + "/big.conf";
  { std::ofstream(big) << "[Interface]\n"; }
  // The file is extended to 17 << 20 bytes, one MiB over the cap, by resize_file without the test
  // writing the content.
  std::filesystem::resize_file(big, size_t{17} << 20);
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {apply_fixture("bad_line.conf"),
       "parsing " + apply_fixture("bad_line.conf") +
           ": line 5: dns is not implemented yet; remove it or use PostUp"},
      {missing, "reading " + missing + ": No such file or directory"},
      {dir.path(), "reading " + dir.path() + ": not a regular file"},
      {fifo, "reading " + fifo + ": not a regular file"},
      {"/dev/zero", "reading /dev/zero: not a regular file"},
      {big, "reading " + big + ": larger than 16 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto done = run_setconf({"zqa1", c.path}, fast_options(dir.path()));
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), c.error);
  }
  EXPECT_TRUE(device.requests().empty());
}

TEST(Setconf, ConfigFileCapIsInclusive) {
  SetconfDir dir;
  const std::string path = dir.path() + "/edge.conf";
  { std::ofstream(path) << ""; }
  // Exactly kConfigFileCap bytes are read in full, and one byte more is refused, so a file of the
  // cap's own size is allowed.
  std::filesystem::resize_file(path, kConfigFileCap);
  const auto at_cap = read_config_text(path);
  ASSERT_TRUE(at_cap.has_value()) << at_cap.error();
  EXPECT_EQ(at_cap->size(), kConfigFileCap);
  std::filesystem::resize_file(path, kConfigFileCap + 1);
  EXPECT_EQ(read_config_text(path).error(), "reading " + path + ": larger than 16 MiB");
}

TEST(Setconf, DeviceAnswerEndsItAtOnce) {
  const struct {
    std::string reply;
    std::string error;
  } cases[] = {
      {"errno=22\n\n", "configuring zqa2 over UAPI failed: uapi returned errno=22"},
      {"errno=71\n\n", "configuring zqa2 over UAPI failed: uapi returned errno=71"},
      {"errno=5\n\n", "configuring zqa2 over UAPI failed: uapi returned errno=5"},
      {"\n", "configuring zqa2 over UAPI failed: missing errno in uapi response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    SetconfDir dir;
    // A fresh directory and device for each case. The second scripted reply is errno=0, so a retry
    // would have succeeded; the error together with a single recorded request shows that no retry
    // was made.
    StandInDevice device(dir.path(), "zqa2", {c.reply, "errno=0\n\n"});
    const auto done = run_setconf({"zqa2", apply_fixture("full.conf")}, fast_options(dir.path()));
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), c.error);
    // Sending the same lines again cannot change the answer, so it was sent once.
    EXPECT_EQ(device.requests().size(), 1u);
  }
}

TEST(Setconf, DeviceNotRunningFailsAfterTheRetries) {
  SetconfDir dir;
  // No socket ever appears here; after 3 attempts, the error of the last connect, ENOENT, is what
  // comes back.
  const auto done = run_setconf({"zqa3", apply_fixture("full.conf")}, fast_options(dir.path(), 3));
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(),
            "configuring zqa3 over UAPI failed: uapi I/O error: No such file or directory");
}

// The starter spins on go, then waits 50 ms before creating the socket, so the first attempts find
// nothing and only the retries can succeed. device is written by the starter and read only after
// the join.
TEST(Setconf, SocketThatAppearsLaterGetsTheConfiguration) {
  SetconfDir dir;
  std::unique_ptr<StandInDevice> device;
  std::atomic<bool> go{false};
  std::thread starter([&] {
    while (!go.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    device = std::make_unique<StandInDevice>(dir.path(), "zqa4",
                                             std::vector<std::string>{"errno=0\n\n"});
  });
  go = true;
  // Up to ten seconds of attempts: the socket comes well before.
  const auto done =
      run_setconf({"zqa4", apply_fixture("full.conf")}, fast_options(dir.path(), 2000));
  starter.join();
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(device->requests().size(), 1u);
}

TEST(Set, SendsTheArgumentsUnchangedAndInOrder) {
  SetconfDir dir;
  // The first run_set gets errno=0 and the second gets errno=22, following the scripted order.
  StandInDevice device(dir.path(), "zqa5", {"errno=0\n\n", "errno=22\n\n"});
  // These go through as typed: a signed, zero-padded port, a key that is not hex and an empty
  // value. This shows that run_set does not check the values.
  const std::vector<std::string> pairs = {"listen_port=+0051820", "public_key=zz",
                                          "allowed_ip=10.0.0.1/24", "x="};
  ASSERT_TRUE(run_set({"zqa5", pairs}, dir.path()).has_value());
  const auto refused = run_set({"zqa5", {"bogus_key=1"}}, dir.path());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "setting zqa5: uapi returned errno=22");
  EXPECT_THAT(device.requests(),
              ::testing::ElementsAre(
                  "set=1\nlisten_port=+0051820\npublic_key=zz\nallowed_ip=10.0.0.1/24\nx=\n\n",
                  "set=1\nbogus_key=1\n\n"));
}

// Each case here is refused before any connection is made, which the empty request list after the
// loop confirms.
TEST(Set, RefusesBeforeSending) {
  SetconfDir dir;
  StandInDevice device(dir.path(), "zqa6", {"errno=0\n\n"});
  const struct {
    SetCommand command;
    std::string error;
  } cases[] = {
      // An embedded empty line would end the transaction and drop what follows.
      {{"zqa6", {"fwmark=1\n\nprivate_key=00"}}, "setting zqa6: an argument holds a line break"},
      {{"zqa6", {"fwmark=1", "a=b\rc"}}, "setting zqa6: an argument holds a line break"},
      {{"../zqa6", {"fwmark=1"}}, "setting ../zqa6: invalid interface name"},
  };
  for (const auto& c : cases) {
    const auto done = run_set(c.command, dir.path());
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), c.error);
  }
  EXPECT_TRUE(device.requests().empty());
  const auto missing = run_set({"zqa7", {"fwmark=1"}}, dir.path());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "setting zqa7: uapi I/O error: No such file or directory");
}

}  // namespace
}  // namespace zq::cli
