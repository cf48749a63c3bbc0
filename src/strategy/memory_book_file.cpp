/*
 * Loads and saves the memory book as one whole file. The read opens the path, refuses anything
 * that is not a regular file, gathers the text in 16 KiB chunks up to kMaxBookFile and hands it to
 * load_book. The write refuses a book from a newer program, renders it with book_to_text and
 * passes the bytes to write_file_exclusive with mode 0600.
 */
#include "strategy/memory_book_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file_write.h"

namespace zq::strategy {
namespace {

std::string error_text(std::string_view step, const std::string& path, int err) {
  return fmt::format("{} {}: {}", step, path, std::strerror(err));
}

}  // namespace

tl::expected<MemoryBook, std::string> read_memory_book_file(const std::string& path) {
  // O_NONBLOCK stops the open from waiting when a FIFO sits at the path; the fstat check below
  // then turns it away as EINVAL.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return MemoryBook{};
    return tl::unexpected(error_text("open", path, errno));
  }
  struct stat st {};
  // err takes the first problem found: the fstat errno, then EISDIR for a directory, then EINVAL
  // for any other non-regular file, otherwise 0.
  int err = ::fstat(fd, &st) != 0  ? errno
            : S_ISDIR(st.st_mode)  ? EISDIR
            : !S_ISREG(st.st_mode) ? EINVAL
                                   : 0;
  if (err != 0) {
    ::close(fd);
    return tl::unexpected(error_text("read", path, err));
  }
  std::string text;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return tl::unexpected(error_text("read", path, err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // The cap is tested after each append, so at most kMaxBookFile plus one 16 KiB chunk is held
    // before the read gives up.
    if (text.size() > kMaxBookFile) {
      ::close(fd);
      return MemoryBook{};
    }
  }
  ::close(fd);
  return load_book(text);
}

tl::expected<void, std::string> write_memory_book_file(const std::string& path,
                                                       const MemoryBook& book) {
  if (book.version > 1) {
    return tl::unexpected(
        fmt::format("write {}: the book has version {}, written by a newer program; left as it is",
                    path, book.version));
  }
  std::string text = book_to_text(book);
  return write_file_exclusive(path, {reinterpret_cast<const uint8_t*>(text.data()), text.size()},
                              0600, true);
}

}  // namespace zq::strategy
