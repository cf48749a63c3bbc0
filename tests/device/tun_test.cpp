/*
 * Unit tests for opening TUN queues: parsing a name as a descriptor number, attaching an interface
 * with or without the vnet header, falling back when offload setup is refused, adopting inherited
 * descriptors, non-blocking mode, MTU lookup and clamping, and DeviceError text. Kernel requests
 * go through a TunOps table whose functions here record each request as a string and keep static
 * state. Every test that uses that state calls reset first and compares the whole recorded call
 * list. A queue built on a recorded descriptor number goes through release before it is destroyed.
 */
#include "device/io/tun.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace zq::device {
namespace {

// A kernel stand-in: records the requests; a descriptor can be attached once (a second
// TUNSETIFF on it fails with EEXIST, as the kernel answers).
struct FakeKernel {
  // Each request in arrival order as text, such as "setiff 100 zq0 0x5101"; the tests compare this
  // list as a whole.
  static inline std::vector<std::string> calls;
  // Descriptor numbers opened and not yet closed, and those with a successful TUNSETIFF; close_fd
  // removes a number from both sets.
  static inline std::set<int> attached, open;
  // Numbers start at 100 and rise by one per successful open, so a reopen after a refused offload
  // gets 101.
  static inline int next_fd = 100;
  static inline bool refuse_offload = false;
  // When set, open_dev fails before recording a call or taking a number.
  static inline bool refuse_open = false;
  static inline int getif_flags = -1;  // -1: TUNGETIFF fails
  // Returned for every environment lookup; null reads as an unset variable.
  static inline const char* env = nullptr;

  // The members are static inline, so they outlive a single test; without this reset, calls and
  // descriptor numbers would carry over between tests.
  static void reset() {
    calls.clear();
    attached.clear();
    open.clear();
    next_fd = 100;
    refuse_offload = refuse_open = false;
    getif_flags = -1;
    env = nullptr;
  }
  static int open_dev() {
    if (refuse_open) return -ENOENT;
    calls.push_back("open " + std::to_string(next_fd));
    open.insert(next_fd);
    return next_fd++;
  }
  // Failures are returned as negated errno values; any request code not handled below answers
  // -ENOTTY.
  static int ioctl_req(int fd, unsigned long req, void* arg) {
    if (req == TUNSETIFF) {
      auto* r = static_cast<ifreq*>(arg);
      char buf[64];
      // Flags are narrowed to 16 bits before printing, so a negative short still prints as its
      // unsigned bit pattern.
      std::snprintf(buf, sizeof buf, "setiff %d %s 0x%x", fd, r->ifr_name,
                    static_cast<unsigned>(static_cast<uint16_t>(r->ifr_flags)));
      calls.push_back(buf);
      // The request is recorded before it is refused, so a duplicate attach still appears in
      // calls.
      if (attached.count(fd)) return -EEXIST;
      attached.insert(fd);
      return 0;
    }
    if (req == TUNSETOFFLOAD) {
      calls.push_back("offload " + std::to_string(fd) + " " +
                      std::to_string(reinterpret_cast<unsigned long>(arg)));
      return refuse_offload ? -EINVAL : 0;
    }
    if (req == TUNGETIFF) {
      calls.push_back("getiff " + std::to_string(fd));
      if (getif_flags < 0) return -EBADFD;
      static_cast<ifreq*>(arg)->ifr_flags = static_cast<short>(getif_flags);
      return 0;
    }
    return -ENOTTY;
  }
  static void close_fd(int fd) {
    calls.push_back("close " + std::to_string(fd));
    open.erase(fd);
    attached.erase(fd);
  }
  static const char* getenv_fn(const char*) { return env; }
  static TunOps ops() { return TunOps{open_dev, ioctl_req, close_fd, getenv_fn}; }
};

// The queue would close the fake descriptor number for real: take it back first.
void release(std::shared_ptr<TunQueue>& q) {
  // A null queue is skipped, so a queue already cleared by a failed call passes through
  // harmlessly.
  if (q) (void)q->fd.release();
  q.reset();
}

// Only a whole decimal int with an optional sign is accepted; trailing letters, leading space, a
// hex prefix, a lone sign, empty text and anything outside the int range give nullopt. For
// example, -2147483648 fits but 2147483648 does not.
TEST(Tun, DescriptorNames) {
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"7", 7},
      {"+7", 7},
      {"-7", -7},
      {"7a", std::nullopt},
      {"99999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"2147483647", 2147483647},
      {"2147483648", std::nullopt},
      {"-2147483648", INT32_MIN},
      {"wg0", std::nullopt},
      {"0x7", std::nullopt},
      {" 7", std::nullopt},
  };
  for (auto [name, want] : cases) EXPECT_EQ(descriptor_name(name), want) << "'" << name << "'";
}

// With no worker setting, only the exact text "0" turns the header off; "00", "false", empty and
// unset all request it, and only the header case is followed by TUNSETOFFLOAD.
TEST(Tun, HeaderIsAskedForUnlessTheSwitchIsExactlyZero) {
  struct Case {
    const char* env;
    bool header;
  };
  const Case cases[] = {{nullptr, true}, {"1", true}, {"00", true},
                        {"false", true}, {"", true},  {"0", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "unset");
    FakeKernel::reset();
    FakeKernel::env = c.env;
    // nullopt means there is no main-queue setting to copy, so the environment switch decides.
    auto q = open_tun_queue("zq0", std::nullopt, FakeKernel::ops());
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ((*q)->vnet_hdr, c.header);
    std::vector<std::string> want =
        c.header ? std::vector<std::string>{"open 100", "setiff 100 zq0 0x5101", "offload 100 7"}
                 : std::vector<std::string>{"open 100", "setiff 100 zq0 0x1101"};
    EXPECT_EQ(FakeKernel::calls, want);
    release(*q);
  }
}

// Offload is refused after attaching with the header, so descriptor 100 is closed and a new
// descriptor 101 is attached without it; a second TUNSETIFF on 100 would have met EEXIST here.
TEST(Tun, RefusedOffloadReopensWithoutTheHeader) {
  FakeKernel::reset();
  FakeKernel::refuse_offload = true;
  auto q = open_tun_queue("zq0", std::nullopt, FakeKernel::ops());
  ASSERT_TRUE(q.has_value()) << q.error().debug();
  EXPECT_FALSE((*q)->vnet_hdr);
  EXPECT_EQ((*q)->fd.get(), 101);
  const std::vector<std::string> want = {"open 100",      "setiff 100 zq0 0x5101",
                                         "offload 100 7", "close 100",
                                         "open 101",      "setiff 101 zq0 0x1101"};
  EXPECT_EQ(FakeKernel::calls, want);
  // Only the retry's descriptor stays open, so the first one was not leaked.
  EXPECT_EQ(FakeKernel::open, std::set<int>{101});
  release(*q);
}

// Passing the main queue's setting makes the queue attach with exactly that setting and ignore the
// environment. If offload is then refused, opening fails with an IOCtl error instead of retrying
// without the header, and no descriptor stays open.
TEST(Tun, WorkerQueueCopiesTheMainQueueSetting) {
  struct Case {
    const char* env;
    bool main_header;
    bool refuse_offload;
    bool ok;
    const char* attach;
  };
  const Case cases[] = {
      {"0", true, false, true, "setiff 100 zq0 0x5101"},  // the switch does not decide for a worker
      {nullptr, false, false, true, "setiff 100 zq0 0x1101"},
      {nullptr, true, true, false, "setiff 100 zq0 0x5101"},  // never flips the interface's setting
  };
  for (const auto& c : cases) {
    FakeKernel::reset();
    FakeKernel::env = c.env;
    FakeKernel::refuse_offload = c.refuse_offload;
    auto q = open_tun_queue("zq0", c.main_header, FakeKernel::ops());
    ASSERT_EQ(q.has_value(), c.ok);
    // Index 1 is the first attach, right after "open 100".
    EXPECT_EQ(FakeKernel::calls[1], c.attach);
    if (q) {
      EXPECT_EQ((*q)->vnet_hdr, c.main_header);
      release(*q);
    } else {
      EXPECT_EQ(q.error().kind(), DeviceError::Kind::IOCtl);
      EXPECT_TRUE(FakeKernel::open.empty());
      for (const auto& call : FakeKernel::calls) EXPECT_NE(call, "setiff 100 zq0 0x1101");
    }
  }
}

TEST(Tun, NamesAndFailures) {
  FakeKernel::reset();
  // Fifteen characters plus the terminator fill the 16-byte interface name field.
  auto ok = open_tun_queue("abcdefghijklmno", std::nullopt, FakeKernel::ops());  // 15 bytes
  ASSERT_TRUE(ok.has_value());
  release(*ok);
  auto too_long = open_tun_queue("abcdefghijklmnop", std::nullopt, FakeKernel::ops());
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().kind(), DeviceError::Kind::InvalidTunnelName);
  EXPECT_EQ(too_long.error().display(), "Invalid tunnel name");
  FakeKernel::reset();
  FakeKernel::refuse_open = true;
  auto no_dev = open_tun_queue("zq0", std::nullopt, FakeKernel::ops());
  ASSERT_FALSE(no_dev.has_value());
  // A failed open of the device is reported as a Socket error.
  EXPECT_EQ(no_dev.error().kind(), DeviceError::Kind::Socket);
}

// A name that parses as a descriptor number is adopted without open or attach: only TUNGETIFF is
// issued. The header is on only when the returned flags include IFF_VNET_HDR, and a failing
// TUNGETIFF counts as no header.
TEST(Tun, InheritedDescriptorIsAdoptedAsIs) {
  struct Case {
    int getif_flags;
    bool header;
  };
  const Case cases[] = {{IFF_TUN | IFF_NO_PI | IFF_VNET_HDR, true}, {IFF_TUN, false}, {-1, false}};
  for (const auto& c : cases) {
    FakeKernel::reset();
    FakeKernel::getif_flags = c.getif_flags;
    auto q = open_tun_queue("+7", std::nullopt, FakeKernel::ops());
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ((*q)->fd.get(), 7);
    EXPECT_EQ((*q)->vnet_hdr, c.header);
    EXPECT_EQ(FakeKernel::calls, std::vector<std::string>{"getiff 7"});
    release(*q);
  }
  // For a descriptor name, tun_mtu returns 1500 here.
  EXPECT_EQ(tun_mtu("7").value(), 1500u);
  // "-7" is adopted, then fails at non-blocking mode.
  FakeKernel::reset();
  auto neg = open_tun_queue("-7", std::nullopt, FakeKernel::ops());
  ASSERT_TRUE(neg.has_value());
  // "-7" passes parsing, but fcntl fails on the negative number; the failure also empties the
  // shared pointer, which release then skips.
  auto nb = set_nonblocking(*neg);
  ASSERT_FALSE(nb.has_value());
  EXPECT_EQ(nb.error().kind(), DeviceError::Kind::FCntl);
  EXPECT_EQ(*neg, nullptr);
}

TEST(Tun, NonblockingOnARealDescriptor) {
  // A real descriptor is used so the O_NONBLOCK flag can be read back with fcntl.
  int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto q = std::make_shared<TunQueue>(std::to_string(fd), fd, false);
  ASSERT_TRUE(set_nonblocking(q).has_value());
  EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
}

TEST(Tun, MtuOfALinkAndOfNoLink) {
  auto lo = tun_mtu("lo");
  ASSERT_TRUE(lo.has_value());
  EXPECT_GT(*lo, 0u);
  // A link name that does not exist fails at the ioctl, not at socket creation.
  auto none = tun_mtu("zq-no-such0");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), DeviceError::Kind::IOCtl);
}

// The ceiling is 9216 without the header and 65535 with it. A larger value is cut to the ceiling
// and flagged; for example, 9217 becomes 9216 without the header but passes untouched with it.
TEST(Tun, MtuIsClampedToWhatOneReadHolds) {
  struct Case {
    uint64_t mtu;
    bool header;
    uint64_t want;
    bool clamped;
  };
  const Case cases[] = {{9'216, false, 9'216, false}, {9'217, false, 9'216, true},
                        {1'420, false, 1'420, false}, {65'535, true, 65'535, false},
                        {65'536, true, 65'535, true}, {9'217, true, 9'217, false}};
  for (const auto& c : cases) {
    auto r = clamp_tun_mtu(c.mtu, c.header);
    EXPECT_EQ(r.mtu, c.want) << c.mtu;
    EXPECT_EQ(r.clamped, c.clamped) << c.mtu;
  }
}

// debug prints the kind name with its payload, and an os payload carries code, kind and strerror
// text (EADDRINUSE gives 98 and AddrInUse); display prints a readable prefix plus the message.
TEST(DeviceError, DebugAndDisplayForms) {
  using K = DeviceError::Kind;
  struct Case {
    DeviceError e;
    const char* debug;
    const char* display;
  };
  const Case cases[] = {
      {DeviceError::os(K::IoError, EADDRINUSE),
       "IoError(Os { code: 98, kind: AddrInUse, message: \"Address already in use\" })",
       "i/o error: Address already in use (os error 98)"},
      {DeviceError::text(K::GetSockName, "listener has no socket address"),
       "GetSockName(\"listener has no socket address\")", "listener has no socket address"},
      {DeviceError::plain(K::InvalidTunnelName), "InvalidTunnelName", "Invalid tunnel name"},
      {DeviceError::os(K::ApiSocket, EACCES),
       "ApiSocket(Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" })",
       "API socket error: Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.debug(), c.debug);
    EXPECT_EQ(c.e.display(), c.display);
  }
}

}  // namespace
}  // namespace zq::device
