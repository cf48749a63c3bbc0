#include "device/data_path.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "device/device.h"
#include "device/process_counters.h"
#include "device/udp_receive_path.h"

namespace zq::device {
namespace {

// recvmmsg failing with a chosen errno, recvmsg delivering one datagram (or failing), and a
// clock the test moves.
class FakeRecv : public RecvSys {
 public:
  int mmsg_errno = ENOSYS;
  int msg_errno = 0;
  int64_t now = 1000;
  int mmsg_calls = 0, msg_calls = 0;
  int recvmmsg(int, mmsghdr* msgs, unsigned) override {
    ++mmsg_calls;
    if (mmsg_errno) return -mmsg_errno;
    msgs[0].msg_len = 40;
    return 1;
  }
  ssize_t recvmsg(int, msghdr*) override {
    ++msg_calls;
    return msg_errno ? -msg_errno : 40;
  }
  int64_t now_seconds() override { return now; }
};

// The order of these steps matters: the fallback is process-wide.
TEST(DeviceReceiveBatch, RecvmmsgFallbackLastsSixtySeconds) {
  std::vector<uint8_t> buffer(1 << 20);
  ReceiveArena arena;
  init_receive_arena(arena, buffer);
  FakeRecv sys;

  // EPERM while recvmsg fails too: the error comes back and the fallback stays off.
  sys.mmsg_errno = EPERM;
  sys.msg_errno = ENOTSOCK;
  auto r = receive_batch(-1, arena, 16, sys);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ENOTSOCK);
  sys.mmsg_errno = 0;
  sys.msg_errno = 0;
  EXPECT_EQ(receive_batch(-1, arena, 16, sys).value_or(99), 1u);
  EXPECT_EQ(sys.mmsg_calls, 2);

  // ENOSYS: one recvmsg now, counted once, and recvmsg alone for 60 s.
  const uint64_t disabled = process_counters().batch_io_disabled.load();
  sys.mmsg_errno = ENOSYS;
  EXPECT_EQ(receive_batch(-1, arena, 16, sys).value_or(99), 1u);
  sys.mmsg_errno = 0;
  const int mmsg_before = sys.mmsg_calls;
  sys.now += 59;
  EXPECT_EQ(receive_batch(-1, arena, 16, sys).value_or(99), 1u);
  EXPECT_EQ(sys.mmsg_calls, mmsg_before);
  EXPECT_EQ(process_counters().batch_io_disabled.load() - disabled, 1u);
  sys.now += 1;
  EXPECT_EQ(receive_batch(-1, arena, 16, sys).value_or(99), 1u);
  EXPECT_EQ(sys.mmsg_calls, mmsg_before + 1);
}

// Oversized datagrams are marked whatever the kernel delivered.
TEST(DeviceReceiveBatch, RealSocketMarksOversizedDatagrams) {
  int rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(rx, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::vector<size_t> sizes = {32, 9216, 9217, 1400};
  for (size_t n : sizes) {
    std::vector<uint8_t> d(n, 0x55);
    ASSERT_EQ(::sendto(tx, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa),
              static_cast<ssize_t>(n));
  }
  std::vector<uint8_t> buffer(1 << 20);
  ReceiveArena arena;
  init_receive_arena(arena, buffer);
  auto got = receive_batch(rx, arena, 16);
  ASSERT_TRUE(got);
  ASSERT_EQ(*got, sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(sizes[i]);
    EXPECT_EQ(arena.slots[i].length, sizes[i]);
    EXPECT_EQ(arena.slots[i].oversized, sizes[i] > 9216);
    ASSERT_TRUE(arena.slots[i].source);
  }
  EXPECT_EQ(receive_batch(rx, arena, 16).value_or(99), 0u) << "nothing more waits";
  ::close(rx);
  ::close(tx);
}

// Installing the data path gives the device its read handlers.
TEST(DeviceDataPathInstall, HandlersAreInstalled) {
  auto d = std::make_shared<Device>("zqinst0", DeviceConfig{});
  ASSERT_FALSE(d->udp_read);
  ASSERT_FALSE(d->tun_read);
  ASSERT_TRUE(install_data_path(*d));
  EXPECT_TRUE(d->udp_read);
  EXPECT_TRUE(d->tun_read);
}

}  // namespace
}  // namespace zq::device
