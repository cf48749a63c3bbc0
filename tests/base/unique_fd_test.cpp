/*
 * Tests for UniqueFd, which owns one descriptor. The descriptor is closed when the owner is
 * destroyed. A move hands it over and leaves the old owner invalid. release gives it up without
 * closing it. reset closes the old descriptor and leaves errno as it was. close returns the error
 * number. Real pipe descriptors are probed with fcntl to see whether they are still open. The last
 * test checks the text os_error_text gives for errno values.
 */
#include "base/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.h"

namespace zq {
namespace {

// F_GETFD fails on a descriptor that is not open, so a negative result counts as closed.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    r = p[0];
    w = p[1];
  }
};

TEST(UniqueFd, ClosesWhenItsOwnerGoesAway) {
  Pipe p;
  {
    UniqueFd a(p.r);
    UniqueFd b(p.w);
    EXPECT_TRUE(a.valid());
    EXPECT_EQ(a.get(), p.r);
  }
  EXPECT_FALSE(is_open(p.r));
  EXPECT_FALSE(is_open(p.w));
}

TEST(UniqueFd, MoveHandsOwnershipOverAndClosesOnce) {
  Pipe p;
  UniqueFd a(p.r);
  UniqueFd b(std::move(a));
  EXPECT_FALSE(a.valid());
  EXPECT_EQ(b.get(), p.r);
  UniqueFd c(p.w);
  c = std::move(b);  // the write end is closed, the read end moves in
  EXPECT_FALSE(is_open(p.w));
  EXPECT_TRUE(is_open(p.r));
  UniqueFd& same = c;
  c = std::move(same);  // moving onto itself keeps the descriptor
  EXPECT_TRUE(is_open(p.r));
  c.reset();
  EXPECT_FALSE(is_open(p.r));
  EXPECT_FALSE(c.valid());
}

TEST(UniqueFd, ReleaseLeavesTheDescriptorOpen) {
  Pipe p;
  int fd;
  {
    UniqueFd a(p.r);
    fd = a.release();
    // After release the object converts to false, and leaving the scope must not close fd.
    EXPECT_FALSE(a);
  }
  EXPECT_EQ(fd, p.r);
  EXPECT_TRUE(is_open(fd));
  ::close(fd);
  ::close(p.w);
}

TEST(UniqueFd, ResetKeepsErrnoOfTheFailedCall) {
  Pipe p;
  UniqueFd a(p.r);
  // errno is set first so the test can show that reset, which closes p.r, does not overwrite it.
  errno = ENOENT;
  a.reset(p.w);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(is_open(p.r));
  EXPECT_EQ(a.close(), 0);
  EXPECT_FALSE(is_open(p.w));
  EXPECT_EQ(a.close(), 0);  // nothing held: nothing to report
}

TEST(UniqueFd, CloseReportsTheError) {
  UniqueFd a(1 << 20);  // never an open descriptor
  // close returns the errno of the failed close and still leaves the object empty.
  EXPECT_EQ(a.close(), EBADF);
  EXPECT_FALSE(a.valid());
}

TEST(OsErrorText, NamesTheError) {
  struct Case {
    int err;
    const char* text;
  };
  // The expected strings are the system's error texts, including the form it uses for an unknown
  // number such as 99999.
  for (const Case& c :
       {Case{ENOENT, "No such file or directory"}, Case{EACCES, "Permission denied"},
        Case{0, "Success"}, Case{99999, "Unknown error 99999"}})
    EXPECT_EQ(os_error_text(c.err), c.text) << c.err;
}

}  // namespace
}  // namespace zq
