/*
 * Sets up and guards the UAPI Unix socket of one interface. The directory is checked, or created,
 * as a 0700 directory owned by the effective user. A stale file at the socket path is cleared, and
 * the new socket is bound with mode 0600 while its device and inode are recorded. Accepted peers
 * are checked by credential. UapiConnection reads lines under per-line and per-request caps and
 * buffers its writes. serve_uapi_socket hands the listening descriptor to a one-shot registration
 * on the shared queue and adds a one-second monitor and optional signal exits. If a later step
 * fails, it undoes those registrations and removes the socket file.
 */
#include "device/io/uapi_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "base/log.h"
#include "base/unique_fd.h"
#include "device/io/tun.h"
#include "device/log_targets.h"
#include "device/runtime/worker_loop.h"

namespace zq::device {

namespace {

// sun_path must also hold the terminating zero, so a path of sizeof sun_path bytes or more is
// refused; the memset supplies that zero after the copied bytes.
bool fill_sockaddr(const std::string& path, sockaddr_un& sa) {
  if (path.size() >= sizeof sa.sun_path) return false;
  std::memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  return true;
}

// Whether a server answers at the path.
bool socket_is_live(const std::string& path) {
  sockaddr_un sa;
  if (!fill_sockaddr(path, sa)) return false;
  // The connect does not block; success or a pending connect counts as live, while any other
  // error, such as a socket file no server listens on, counts as stale.
  UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s) return false;
  int rc = ::connect(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  int err = errno;
  // EAGAIN: the server's backlog is full, but it is there.
  return rc == 0 || err == EAGAIN || err == EINPROGRESS;
}

}  // namespace

std::string socket_file_path(std::string_view iface, std::string_view dir,
                             std::string_view suffix) {
  std::string p(dir);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  p += "/";
  p += iface;
  p += suffix;
  return p;
}

std::string uapi_socket_path(std::string_view iface, std::string_view dir) {
  return socket_file_path(iface, dir, kUapiSocketSuffix);
}

namespace {

// Opens the directory without following a link and checks its owner.
tl::expected<UniqueFd, int> open_socket_directory(const std::string& dir, uid_t owner,
                                                  bool create) {
  // O_NOFOLLOW makes the open fail on a symlink instead of entering its target, and the owner is
  // then read from the open descriptor, so the directory checked is the one held open.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // Only a missing path is created, and only when create is set; EEXIST from a concurrent creator
  // is accepted, and the retried open gets the same checks as an existing directory.
  if (!fd && errno == ENOENT && create) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return tl::unexpected(errno);
    fd.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!fd) {
    int err = errno;
    // O_NOFOLLOW on a symlink reports ELOOP; O_DIRECTORY on anything else ENOTDIR.
    if (err == ELOOP || err == ENOTDIR) {
      // Either error may come back for a link, so lstat settles it: a symlink is always reported
      // as ELOOP, and anything else keeps the open's own error.
      struct stat st {};
      if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) err = ELOOP;
    }
    return tl::unexpected(err);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return tl::unexpected(errno);
  // Any owner other than `owner` is refused, root included unless `owner` is root.
  if (st.st_uid != owner) return tl::unexpected(EPERM);
  return fd;
}

}  // namespace

tl::expected<void, int> check_socket_directory(const std::string& dir, uid_t owner) {
  // create is false, so a missing directory comes back as ENOENT and nothing is made.
  auto fd = open_socket_directory(dir, owner, false);
  if (!fd) return tl::unexpected(fd.error());
  return {};
}

tl::expected<void, SocketDirError> prepare_socket_directory(const std::string& dir) {
  // The owner is the effective uid, so a daemon running as root needs a root-owned directory.
  auto fd = open_socket_directory(dir, ::geteuid(), true);
  if (!fd) return tl::unexpected(SocketDirError{fd.error(), false});
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return tl::unexpected(SocketDirError{errno, false});
  // All twelve permission bits are compared, so 01700 or 0755 is set back to 0700; only a failure
  // of this fchmod sets restrict_failed.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd->get(), 0700) != 0)
    return tl::unexpected(SocketDirError{errno, true});
  return {};
}

tl::expected<void, int> prepare_uapi_directory(const std::string& dir) {
  auto r = prepare_socket_directory(dir);
  // Keeps only the errno and drops restrict_failed.
  if (!r) return tl::unexpected(r.error().err);
  return {};
}

std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // A failed or short read of the credentials yields nothing, and the accept path refuses such a
  // peer.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
    return std::nullopt;
  return cred.uid;
}

tl::expected<std::unique_ptr<UapiListener>, DeviceError> UapiListener::open(
    std::string_view iface, const std::string& dir, std::string_view suffix) {
  auto fail = [](int err) {
    return tl::unexpected(DeviceError::os(DeviceError::Kind::ApiSocket, err));
  };
  if (auto d = prepare_uapi_directory(dir); !d) {
    // The reasons match the errors open_socket_directory produces; any other errno, such as one
    // from mkdir or fstat, is reported as "it cannot be created".
    const char* why = d.error() == ELOOP     ? "it is a symlink"
                      : d.error() == ENOTDIR ? "it is not a directory"
                      : d.error() == EPERM   ? "it belongs to another user"
                                             : "it cannot be created";
    ZQ_LOG(Warn, kNoiseLog, "UAPI: socket directory refused", {"dir", dir}, {"reason", why});
    return fail(d.error());
  }
  std::unique_ptr<UapiListener> l(new UapiListener());
  l->path_ = socket_file_path(iface, dir, suffix);
  sockaddr_un sa;
  // The length is checked before anything on disk changes, so a name too long for sun_path fails
  // with ENAMETOOLONG and no file is unlinked.
  if (!fill_sockaddr(l->path_, sa)) return fail(ENAMETOOLONG);

  struct stat st {};
  // lstat does not follow links, so a symlink, a regular file or a dead socket at the path is
  // unlinked; a directory is refused with EISDIR, and only a socket that still accepts a connect
  // is kept.
  if (::lstat(l->path_.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return fail(EISDIR);
    if (S_ISSOCK(st.st_mode) && socket_is_live(l->path_)) {
      ZQ_LOG(Warn, kNoiseLog, "UAPI: socket in use by a running tunnel", {"path", l->path_});
      return fail(EADDRINUSE);
    }
    // Left behind by a tunnel that is gone.
    if (::unlink(l->path_.c_str()) != 0 && errno != ENOENT) return fail(errno);
  }

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(errno);
  // bind creates the socket file; from here on each failure unlinks it again.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return fail(errno);
  // The mode the umask gave lasts only until here; connections in between still meet the
  // peer-credential check.
  if (::chmod(l->path_.c_str(), 0600) != 0 || ::listen(fd.get(), SOMAXCONN) != 0 ||
      ::lstat(l->path_.c_str(), &st) != 0) {
    // errno is saved first because the unlink below may overwrite it.
    int err = errno;
    ::unlink(l->path_.c_str());
    return fail(err);
  }
  l->fd_ = std::move(fd);
  // Device and inode from the lstat after listen identify this file, so remove_file can tell it
  // apart from a later socket at the same path.
  l->dev_ = st.st_dev;
  l->ino_ = st.st_ino;
  return l;
}

UapiListener::~UapiListener() = default;

// The destructor no longer closes the descriptor; the caller owns it from here on.
int UapiListener::release_fd() { return fd_.release(); }

void UapiListener::remove_file() {
  if (path_.empty()) return;
  struct stat st {};
  // A file whose device or inode differs was made by someone else and stays; a missing file is
  // skipped.
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
    ::unlink(path_.c_str());
}

tl::expected<UniqueFd, int> accept_uapi_connection(int listen_fd) {
  return accept_uapi_connection(listen_fd, ::geteuid());
}

tl::expected<UniqueFd, int> accept_uapi_connection(int listen_fd, uid_t allowed_uid) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  UniqueFd fd;
  do {
    // len is reset on each try because accept4 overwrites it.
    len = sizeof peer;
    fd.reset(::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
  } while (!fd && errno == EINTR);
  if (!fd) return tl::unexpected(errno);
  // Only a Unix-domain peer carries the credentials SO_PEERCRED reads.
  if (peer.ss_family != AF_UNIX) return tl::unexpected(EAFNOSUPPORT);
  const std::optional<uid_t> uid = peer_uid(fd.get());
  // Root is always admitted in addition to allowed_uid; unreadable credentials are logged as uid
  // -1 and refused.
  if (!uid || (*uid != 0 && *uid != allowed_uid)) {
    ZQ_LOG(Warn, kNoiseLog,
           "UAPI: connection refused: the peer is neither root nor this daemon's user",
           {"uid", uid ? static_cast<int64_t>(*uid) : -1});
    return tl::unexpected(EPERM);
  }
  // accept4 was not given SOCK_NONBLOCK, so the connection blocks, and these 2-second limits bound
  // each read and send; a failure to set them is not checked.
  timeval tv{2, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

UapiConnection::~UapiConnection() = default;

// Returns the next complete line from in_, reading up to 8 KiB at a time until one is there. A
// read error or time-out gives Failed. At end of stream a remaining partial line is returned with
// newline false, and the next call then gives End.
UapiConnection::LineResult UapiConnection::read_line() {
  LineResult r;
  for (;;) {
    size_t nl = in_.find('\n', in_pos_);
    if (nl != std::string::npos) {
      // The cap excludes the newline: a line of exactly 65536 bytes passes and one of 65537 does
      // not.
      if (nl - in_pos_ > kMaxLine) {
        r.status = Read::TooLong;
        return r;
      }
      r.status = Read::Line;
      r.text.assign(in_, in_pos_, nl - in_pos_);
      r.newline = true;
      in_pos_ = nl + 1;
      return r;
    }
    // With no newline yet, more than kMaxLine buffered bytes means the line can no longer fit.
    if (in_.size() - in_pos_ > kMaxLine) {
      r.status = Read::TooLong;
      return r;
    }
    // total_read_ counts every byte read on this connection, so many short lines are stopped too
    // once 16 MiB have arrived; lines already buffered are still returned first.
    if (total_read_ >= kMaxRequest) {
      r.status = Read::TooLong;
      return r;
    }
    // Consumed text is dropped only before a read, so several lines taken from one buffer cost no
    // shifting between them.
    if (in_pos_ > 0) {
      in_.erase(0, in_pos_);
      in_pos_ = 0;
    }
    char buf[8192];
    ssize_t n;
    do {
      n = ::read(fd_.get(), buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      r.status = Read::Failed;  // includes the receive time-out
      return r;
    }
    if (n == 0) {
      if (in_.empty()) {
        r.status = Read::End;
        return r;
      }
      r.status = Read::Line;
      r.text = std::move(in_);
      in_.clear();
      return r;
    }
    total_read_ += static_cast<size_t>(n);
    in_.append(buf, static_cast<size_t>(n));
  }
}

bool UapiConnection::write(std::string_view data) {
  out_.append(data);
  // Data is only sent once 8192 or more bytes are waiting; a smaller reply stays in out_ until
  // flush.
  return out_.size() < 8192 || flush();
}

// Sends all of out_ with MSG_NOSIGNAL, so a closed peer gives an error instead of SIGPIPE. A
// failure or a zero-byte send discards the rest and returns false, and out_ is empty after every
// call.
bool UapiConnection::flush() {
  size_t off = 0;
  while (off < out_.size()) {
    ssize_t n = ::send(fd_.get(), out_.data() + off, out_.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      out_.clear();
      return false;
    }
    off += static_cast<size_t>(n);
  }
  out_.clear();
  return true;
}

EventHandler make_uapi_monitor(std::string socket_path, std::string iface, bool vnet_hdr,
                               std::shared_ptr<std::atomic<uint64_t>> mtu,
                               std::function<void()> trigger_exit_all) {
  return [path = std::move(socket_path), iface = std::move(iface), vnet_hdr, mtu = std::move(mtu),
          trigger = std::move(trigger_exit_all)](WorkerContext&) {
    struct stat st {};
    // Any stat failure, not only a missing file, triggers every exit and ends this loop.
    if (::stat(path.c_str(), &st) != 0) {
      if (trigger) trigger();
      return LoopAction::Exit;
    }
    auto read = tun_mtu(iface);
    // An unreadable MTU keeps the last stored value.
    if (!read) return LoopAction::Continue;
    auto c = clamp_tun_mtu(*read, vnet_hdr);
    if (c.clamped) {
      // The warning fires only while the stored value is not yet the clamped one, so a clamp that
      // stays the same is logged once.
      if (mtu->load() != c.mtu)
        ZQ_LOG(Error, kNoiseLog,
               "interface MTU exceeds what this build can read in one frame; clamping — packets "
               "above the clamp would otherwise be dropped",
               {"configured", *read}, {"usable", c.mtu});
    }
    mtu->store(c.mtu);
    return LoopAction::Continue;
  };
}

tl::expected<std::unique_ptr<UapiListener>, DeviceError> serve_uapi_socket(
    EventQueues& queues, const UapiServeConfig& config) {
  auto listener = UapiListener::open(config.iface, config.dir);
  if (!listener) return tl::unexpected(listener.error());
  EventPoll& shared = *queues.shared.poll;
  // From here the listener no longer closes the descriptor; the registration is meant to own it.
  const int fd = (*listener)->release_fd();
  auto reg = shared.register_owned(fd, RegistrationKind::OneShot, config.make_listener_handler(fd));
  int timer_fd = -1;
  // undo captures timer_fd by reference, so it clears the timer only once timer_fd has been set
  // below.
  auto undo = [&](const DeviceError& e) {
    shared.clear_if_registered(fd);
    if (timer_fd >= 0) shared.clear_if_registered(timer_fd);
    (*listener)->remove_file();
    return tl::unexpected(e);
  };
  if (!reg) {
    (*listener)->remove_file();
    return tl::unexpected(DeviceError::os(DeviceError::Kind::EventQueue, reg.error().os_error()));
  }
  // Without a caller's MTU cell, the monitor stores into one that only it holds.
  auto mtu = config.mtu ? config.mtu : std::make_shared<std::atomic<uint64_t>>(0);
  auto timer =
      shared.new_timer(make_uapi_monitor((*listener)->path(), config.iface, config.vnet_hdr, mtu,
                                         [&queues] { queues.trigger_exit_all(); }),
                       std::chrono::seconds(1));
  if (!timer) return undo(timer.error());
  timer_fd = *timer;
  if (config.register_signals) {
    for (int signo : {SIGINT, SIGTERM}) {
      auto r = shared.register_signal(signo, [](WorkerContext&) { return LoopAction::Exit; });
      // A failed signal registration undoes the listener and the timer.
      if (!r) return undo(r.error());
    }
  }
  // The returned listener holds no descriptor, but still the path, device and inode that
  // remove_file needs.
  return std::move(*listener);
}

}  // namespace zq::device
