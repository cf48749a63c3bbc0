#include "base/file_write.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/clock.h"
#include "base/os_error.h"
#include "base/unique_fd.h"

namespace zq {
namespace {

using Result = tl::expected<void, std::string>;

tl::unexpected<std::string> fail(std::string_view step, const std::string& path, int err) {
  return tl::unexpected(fmt::format("{} {}: {}", step, path, os_error_text(err)));
}

struct PathParts {
  std::string dir;   // "." when the path names no directory
  std::string name;  // last component
};

tl::expected<PathParts, std::string> split_path(const std::string& path) {
  if (path.empty()) return tl::unexpected(std::string("empty file path"));
  size_t slash = path.rfind('/');
  PathParts parts;
  if (slash == std::string::npos) {
    parts.dir = ".";
    parts.name = path;
  } else {
    parts.dir = slash == 0 ? "/" : path.substr(0, slash);
    parts.name = path.substr(slash + 1);
  }
  if (parts.name.empty() || parts.name == "." || parts.name == "..")
    return tl::unexpected(fmt::format("not a file path: {}", path));
  return parts;
}

bool write_all(int fd, std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

Result sync_dir(const std::string& dir) {
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail("open directory", dir, errno);
  if (::fsync(fd.get()) != 0) return fail("sync directory", dir, errno);
  return {};
}

// Fills the opened temporary, moves it over the target and syncs as asked. On any failure the
// temporary is removed: a half-written file must never be left for a later start to trip on.
Result finish(UniqueFd fd, const std::string& tmp, const std::string& path, const std::string& dir,
              std::span<const uint8_t> data, unsigned mode, bool sync) {
  auto abandon = [&](std::string_view step, const std::string& what, int err) {
    fd.reset();
    ::unlink(tmp.c_str());
    return fail(step, what, err);
  };
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return abandon("stat", tmp, errno);
  if (!S_ISREG(st.st_mode)) return abandon("open", tmp, EINVAL);
  // The creation mode passes through the umask and a leftover temporary keeps its old mode; the
  // file must end up with exactly the mode asked for (key files are 0600).
  if (::fchmod(fd.get(), static_cast<mode_t>(mode & 07777)) != 0)
    return abandon("chmod", tmp, errno);
  if (!write_all(fd.get(), data)) return abandon("write", tmp, errno);
  if (sync && ::fsync(fd.get()) != 0) return abandon("sync", tmp, errno);
  if (const int err = fd.close(); err != 0) return abandon("close", tmp, err);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return abandon("rename", tmp, errno);
  if (sync) return sync_dir(dir);
  return {};
}

}  // namespace

Result write_state_file(const std::string& path, std::span<const uint8_t> data, unsigned mode) {
  auto parts = split_path(path);
  if (!parts) return tl::unexpected(parts.error());
  std::string tmp = (parts->dir == "/" ? "/" : parts->dir + "/") + "." + parts->name + ".tmp";
  // Non-blocking so that a FIFO left at the temporary's name fails instead of hanging us.
  UniqueFd fd(::open(tmp.c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                     static_cast<mode_t>(mode & 07777)));
  if (!fd) return fail("open", tmp, errno);
  return finish(std::move(fd), tmp, path, parts->dir, data, mode, true);
}

Result write_file_exclusive(const std::string& path, std::span<const uint8_t> data, unsigned mode,
                            bool sync) {
  ExclusiveWrite options;
  options.mode = mode;
  options.sync = sync;
  return write_file_exclusive(path, data, options);
}

Result write_file_exclusive(const std::string& path, std::span<const uint8_t> data,
                            const ExclusiveWrite& options) {
  auto parts = split_path(path);
  if (!parts) return tl::unexpected(parts.error());
  const std::string tmp = options.temporary.empty() ? path + ".tmp" : options.temporary;
  struct stat st {};
  if (::lstat(tmp.c_str(), &st) == 0) {
    // A leftover of an interrupted write. Only a regular file or a symlink (removed, never
    // followed) is ours to clear; anything else is not a temporary we could have made.
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return fail("remove stale", tmp, EEXIST);
    const bool stale = !options.stale_after_secs ||
                       st.st_mtim.tv_sec < WallTime::now().sec - *options.stale_after_secs;
    if (stale && ::unlink(tmp.c_str()) != 0 && errno != ENOENT)
      return fail("remove stale", tmp, errno);
  } else if (errno != ENOENT) {
    return fail("stat", tmp, errno);
  }
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                     static_cast<mode_t>(options.mode & 07777)));
  if (!fd) return fail("create", tmp, errno);
  return finish(std::move(fd), tmp, path, parts->dir, data, options.mode, options.sync);
}

}  // namespace zq
