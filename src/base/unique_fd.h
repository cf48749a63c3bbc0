// An owned file descriptor: closed exactly once, when its owner goes away or is reset. Moving
// hands ownership over; a released descriptor is the caller's to close.
#pragma once

#include <utility>

namespace zq {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held (if any) and takes `fd`. errno is kept as it was, so a caller
  // may clean up between a failed call and reading its errno.
  void reset(int fd = -1);
  // Closes now and reports close's own result (0, or the errno): for files whose last write
  // error only close may tell.
  int close();

 private:
  int fd_ = -1;
};

// Closes a descriptor kept in a plain field that several parts read and write by number (the
// device's listener table, a TUN queue, a pinned socket slot); -1 is none. errno is kept.
void close_fd(int fd);

}  // namespace zq
