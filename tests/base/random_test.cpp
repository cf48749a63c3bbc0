/*
 * Tests entropy filling through detail::fill_random_from and try_fill_random_from with a scripted
 * source. fake_getrandom and fake_device share g_script and one running counter, so a buffer
 * filled with no gap or overlap reads 0, 1, 2, whatever mix of partial calls and device fallback
 * produced it. The fill must retry EINTR and short reads, and on ENOSYS switch to the device while
 * keeping the bytes already written. Any other failure ends the process in fill_random, while
 * try_fill reports false with errno set; the last tests use the real system source.
 */
#include "base/random.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace zq {
namespace {

// A played kernel: getrandom hands out a running byte count, so a buffer filled correctly
// reads 0, 1, 2, ... whatever the calls were cut into; its behaviour per call comes from a script.
struct Script {
  std::vector<long> steps;  // > 0: most bytes to give; 0: give none; < 0: fail with -errno
  size_t next = 0;
  uint8_t counter = 0;
  int device_errno = 0;  // the random device fails with this when non-zero
  bool device_used = false;
};
Script g_script;

long fake_getrandom(void* buf, size_t len, unsigned) {
  // Past the script's end a call gives up to 1 << 20 bytes, so an empty script fills any buffer
  // here in one call.
  long step = g_script.next < g_script.steps.size() ? g_script.steps[g_script.next++] : 1 << 20;
  if (step < 0) {
    errno = static_cast<int>(-step);
    return -1;
  }
  size_t n = std::min(len, static_cast<size_t>(step));
  auto* p = static_cast<uint8_t*>(buf);
  for (size_t i = 0; i < n; ++i) p[i] = g_script.counter++;
  return static_cast<long>(n);
}

bool fake_device(std::span<uint8_t> out) {
  g_script.device_used = true;
  if (g_script.device_errno != 0) {
    errno = g_script.device_errno;
    return false;
  }
  for (auto& b : out) b = g_script.counter++;
  return true;
}

// The fill functions take their source as a parameter, so the fakes replace the kernel call
// without touching the real path.
constexpr detail::RandomSource kFake{&fake_getrandom, &fake_device};

TEST(Random, FillsTheWholeBufferThroughInterruptionsAndShortReads) {
  struct Case {
    const char* name;
    std::vector<long> steps;
    bool device;
  };
  // In the last case getrandom gives 13 bytes, then ENOSYS; the device must continue at byte 13,
  // which the shared counter checks.
  const Case cases[] = {
      {"one call", {}, false},
      {"short reads", {3, 1, 7, 2, 5}, false},
      {"interrupted", {-EINTR, 10, -EINTR, -EINTR, 4}, false},
      {"no getrandom", {-ENOSYS}, true},
      {"no getrandom after a short read", {13, -ENOSYS}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_script = Script{c.steps};
    // 0xee is 238, an index no 100-byte buffer reaches, so any byte left unwritten fails the
    // check.
    std::vector<uint8_t> buf(100, 0xee);
    detail::fill_random_from(kFake, buf);
    for (size_t i = 0; i < buf.size(); ++i) ASSERT_EQ(buf[i], static_cast<uint8_t>(i)) << i;
    EXPECT_EQ(g_script.device_used, c.device);
  }
}

TEST(RandomDeathTest, RefusalEndsTheProcess) {
  struct Case {
    const char* name;
    std::vector<long> steps;
    int device_errno;
    const char* message;
  };
  const Case cases[] = {
      {"getrandom fails", {-EIO}, 0, "the OS refused to supply entropy.*errno 5"},
      {"getrandom fails after a short read", {8, -EFAULT}, 0, "the OS refused to supply entropy"},
      {"no getrandom and no device",
       {-ENOSYS},
       ENOENT,
       "the OS refused to supply entropy.*errno 2"},
  };
  // In threadsafe style the child re-runs the test binary, so g_script is set inside the dying
  // statement, where the child will see it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(
        {
          g_script = Script{c.steps};
          g_script.device_errno = c.device_errno;
          std::vector<uint8_t> buf(32);
          detail::fill_random_from(kFake, buf);
        },
        c.message);
  }
}

TEST(Random, TryFillReportsARefusalWithItsErrno) {
  struct Case {
    const char* name;
    std::vector<long> steps;
    int device_errno;
    bool filled;
    int err;
  };
  // A zero-byte return is not retried forever; it counts as a failure reported as EIO.
  const Case cases[] = {
      {"short reads", {3, -EINTR, 7}, 0, true, 0},
      {"no getrandom, the device serves", {5, -ENOSYS}, 0, true, 0},
      {"getrandom fails", {-EIO}, 0, false, EIO},
      {"getrandom fails after a short read", {8, -EFAULT}, 0, false, EFAULT},
      {"getrandom gives nothing", {0}, 0, false, EIO},
      {"no getrandom and no device", {-ENOSYS}, ENOENT, false, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_script = Script{c.steps};
    g_script.device_errno = c.device_errno;
    std::vector<uint8_t> buf(64, 0xee);
    errno = 0;
    EXPECT_EQ(detail::try_fill_random_from(kFake, buf), c.filled);
    if (c.filled) {
      for (size_t i = 0; i < buf.size(); ++i) ASSERT_EQ(buf[i], static_cast<uint8_t>(i)) << i;
    } else {
      EXPECT_EQ(errno, c.err);
    }
  }
  // 32 random bytes all staying zero is treated as a failure, which a working source makes
  // vanishingly unlikely.
  std::vector<uint8_t> a(32, 0);
  EXPECT_TRUE(try_fill_random(a));
  EXPECT_NE(std::vector<uint8_t>(32, 0), a);
}

TEST(Random, SystemSourceGivesDistinctValues) {
  std::vector<uint8_t> a(32), b(32);
  fill_random(a);
  fill_random(b);
  EXPECT_NE(a, b);
  EXPECT_NE(std::vector<uint8_t>(32, 0), a);
  fill_random({});  // an empty buffer needs no call at all
  EXPECT_NE(random_u64(), random_u64());
}

}  // namespace
}  // namespace zq
