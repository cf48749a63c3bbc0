// The UAPI listening socket of a running tunnel: "<dir>/<iface>.sock" (dir by default
// "/var/run/quorvelle"), its directory, its life cycle and the checks on each connection.
//
// The directory belongs to the daemon's user (root) with mode 0700 (it also holds the agent's
// control sockets, which carry account numbers): a symlink, something that
// is not a directory or a directory of another owner is refused. The socket has mode 0600 and
// every accepted connection must come from root or the daemon's own user (SO_PEERCRED) and is
// then read and answered on the device's UAPI thread (io/uapi_clients.h), within time-outs and
// size caps. A socket at the
// path that still answers belongs to a running tunnel and is never removed ("in use"); only a
// stale file is.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "base/unique_fd.h"
#include "device/runtime/device_error.h"
#include "device/runtime/event_poll.h"

namespace zq::device {

inline constexpr const char* kUapiSocketDir = "/var/run/quorvelle";

inline constexpr std::string_view kUapiSocketSuffix = ".sock";

// "<dir>/<iface><suffix>".
std::string socket_file_path(std::string_view iface, std::string_view dir, std::string_view suffix);
std::string uapi_socket_path(std::string_view iface, std::string_view dir = kUapiSocketDir);

// The read-only half of the directory check, for clients before they connect: errors are ELOOP
// (a symlink), ENOTDIR (not a directory), EPERM (not owned by `owner`) or the open error.
tl::expected<void, int> check_socket_directory(const std::string& dir, uid_t owner);

// Creates the directory (mode 0700, not recursive) or checks the one there as above, owned by
// the daemon's user. A directory of ours with another mode is set back to 0700; `restrict_failed`
// tells that step's failure from the others.
struct SocketDirError {
  int err = 0;
  bool restrict_failed = false;
};
tl::expected<void, SocketDirError> prepare_socket_directory(const std::string& dir);
tl::expected<void, int> prepare_uapi_directory(const std::string& dir);

// The connected peer's user id (SO_PEERCRED); none when it cannot be read.
std::optional<uid_t> peer_uid(int fd);

class UapiListener {
 public:
  // Prepares the directory, clears a stale file, binds, sets mode 0600 and listens. Every
  // failure is ApiSocket with the OS error (EADDRINUSE: another tunnel serves this socket).
  // `suffix` names the socket file: ".sock" for a tunnel, ".ctl" for the agent's control socket.
  static tl::expected<std::unique_ptr<UapiListener>, DeviceError> open(
      std::string_view iface, const std::string& dir = kUapiSocketDir,
      std::string_view suffix = kUapiSocketSuffix);
  ~UapiListener();
  UapiListener(const UapiListener&) = delete;
  UapiListener& operator=(const UapiListener&) = delete;

  int fd() const { return fd_.get(); }
  // Hands the listening descriptor over (to the registration that serves it).
  int release_fd();
  const std::string& path() const { return path_; }
  // Removes the socket file when it is still the one this listener made (a later tunnel's
  // socket at the same path stays). Safe to call more than once.
  void remove_file();

 private:
  UapiListener() = default;
  UniqueFd fd_;
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// Accepts one connection (an interrupted accept is retried). Error: the errno; EPERM when the
// peer's user is neither root nor `allowed_uid`, EAFNOSUPPORT when it is not a Unix-domain
// peer (both closed at once). The connection is blocking with 2 s time-outs each way.
tl::expected<UniqueFd, int> accept_uapi_connection(int listen_fd, uid_t allowed_uid);
tl::expected<UniqueFd, int> accept_uapi_connection(int listen_fd);  // the daemon's own user

// One UAPI connection: an 8 KiB buffered reader and writer with caps on what a client may send.
class UapiConnection {
 public:
  static constexpr size_t kMaxLine = 64 * 1024;
  static constexpr size_t kMaxRequest = 16 * 1024 * 1024;

  enum class Read { Line, End, TooLong, Failed };
  struct LineResult {
    Read status = Read::End;
    std::string text;      // without the newline
    bool newline = false;  // the line ended with "\n" (a last line at end of stream may not)
  };

  explicit UapiConnection(int fd) : fd_(fd) {}
  ~UapiConnection();
  UapiConnection(const UapiConnection&) = delete;
  UapiConnection& operator=(const UapiConnection&) = delete;
  int fd() const { return fd_.get(); }

  LineResult read_line();
  bool write(std::string_view data);
  bool flush();

 private:
  UniqueFd fd_;
  std::string in_;
  size_t in_pos_ = 0;
  size_t total_read_ = 0;
  std::string out_;
};

// The once-a-second monitor registered with the socket: when the socket file is gone it
// triggers every exit notification and answers Exit; otherwise it reads the interface MTU
// again, clamped to what one read holds (logged once while it stays above).
EventHandler make_uapi_monitor(std::string socket_path, std::string iface, bool vnet_hdr,
                               std::shared_ptr<std::atomic<uint64_t>> mtu,
                               std::function<void()> trigger_exit_all);

struct WorkerContext;
class EventQueues;

// What serving the UAPI socket registers on the shared queue, in this order: the listening
// socket (one-shot, re-armed; the registration owns the descriptor) with the handler the
// factory makes for it, the one-second monitor, and SIGINT then SIGTERM as events that answer
// Exit. Returns the socket path for the device's cleanup list.
struct UapiServeConfig {
  std::string iface;
  std::string dir = kUapiSocketDir;
  bool vnet_hdr = false;
  std::shared_ptr<std::atomic<uint64_t>> mtu;
  std::function<EventHandler(int listen_fd)> make_listener_handler;
  bool register_signals = true;
};
tl::expected<std::unique_ptr<UapiListener>, DeviceError> serve_uapi_socket(
    EventQueues& queues, const UapiServeConfig& config);

}  // namespace zq::device
