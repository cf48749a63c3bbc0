#include "agent/state_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>

#include "base/file_read.h"
#include "base/file_write.h"
#include "base/os_error.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace zq::agent {
namespace {

std::mutex& state_files_mutex() {
  static std::mutex mu;
  return mu;
}

std::string state_file_path(const std::string& dir, const char* name) { return dir + "/" + name; }

// Whether the regular file behind `fd` holds exactly `bytes`.
bool holds_exactly(int fd, std::string_view bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (static_cast<uint64_t>(st.st_size) != bytes.size()) return false;
  char buf[4096];
  size_t done = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return done == bytes.size();
    const auto got = static_cast<size_t>(n);
    if (got > bytes.size() - done || std::memcmp(buf, bytes.data() + done, got) != 0) return false;
    done += got;
  }
}

// The trimmed, non-empty content of "desired-location", or none. A link planted at its place is
// unusable like an unreadable file: its target (any file root may read) is never shown.
std::optional<std::string> stored_desired_location(const std::string& dir) {
  auto text = read_file_if_exists(state_file_path(dir, kDesiredLocationFile),
                                  /*follow_link=*/false);
  if (!text || !text->has_value()) return std::nullopt;
  const std::string_view trimmed = trim(**text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

StateFilesLock::StateFilesLock() : lock_(state_files_mutex()) {}

tl::expected<void, std::string> write_file_atomic(const std::string& path, std::string_view bytes) {
  return write_state_file(
      path, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0600);
}

bool file_holds_exactly(const std::string& path, std::string_view bytes) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  return fd && holds_exactly(fd.get(), bytes);
}

tl::expected<bool, std::string> write_if_changed(const std::string& path, std::string_view bytes) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd && holds_exactly(fd.get(), bytes)) {
    // Same bytes: nothing to wear the flash with, but the file must still be private.
    (void)::fchmod(fd.get(), 0600);
    return false;
  }
  auto wrote = write_file_atomic(path, bytes);
  if (!wrote) return tl::unexpected(wrote.error());
  return true;
}

std::string desired_location(const cli::UpCommand& options, const std::string& dir) {
  if (options.location) return *options.location;
  return stored_desired_location(dir).value_or(std::string(kSmartLocation));
}

bool read_desired_location(const std::optional<std::string>& location_option,
                           const std::string& dir) {
  if (location_option) return true;
  const auto stored = stored_desired_location(dir);
  return stored && *stored != kSmartLocation;
}

tl::expected<void, std::string> set_remote_location_off(const StateFilesLock& /*held*/,
                                                        const std::string& dir, bool allow) {
  const std::string path = state_file_path(dir, kRemoteLocationOffFile);
  if (!allow) return write_file_atomic(path, "off\n");
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return tl::unexpected("remove " + path + ": " + os_error_text(errno));
  return {};
}

bool remote_location_allowed(bool remote_location_option, const std::string& dir) {
  if (!remote_location_option) return false;
  struct stat st {};
  if (::lstat(state_file_path(dir, kRemoteLocationOffFile).c_str(), &st) == 0) return false;
  // Only a marker known to be absent allows it; one that cannot be looked at may be there.
  return errno == ENOENT || errno == ENOTDIR;
}

void route_hints_off(const std::string& dir, bool manual, bool auto_routing,
                     const SubmitRouteHints& submit) {
  if (!manual && !auto_routing) return;
  const std::string path = state_file_path(dir, kRouteHintsOffFile);
  if (manual) {
    // An empty marker; no link is followed, so a planted one cannot truncate another file.
    (void)UniqueFd(::open(
        path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666));
  } else {
    (void)::unlink(path.c_str());
  }
  if (submit) submit(!manual);
}

}  // namespace zq::agent
