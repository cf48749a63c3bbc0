/*
 * Exercises the device handle's lifecycle, each test inside a forked child in a fresh network
 * namespace that returns "" on success or a message naming what went wrong. A test builds a
 * DeviceConfig, creates the handle with device_handle_new, then drives it from outside: through
 * the UAPI socket or an inherited stream, by unlinking the socket file, by SIGTERM, by changing
 * the interface MTU, or by calling device_handle_close. Workers are joined with a bounded wait,
 * and the captured log is searched for the start, stop and close lines.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "base/log.h"
#include "device/device_handle.h"
#include "device/netns/netns_util.h"
#include "device/record/device.h"
#include "support/log_capture.h"

namespace zq::device {
namespace {

using namespace std::chrono_literals;
using testing::in_fresh_netns;

// Runs inside the forked child only: the log goes to a temporary file read back on demand.
using ChildLog = zq::testing::LogCapture;

// Only the mkdtemp directory is created here; the returned path names a "run" entry inside it, so
// DirCleanup can remove the whole temporary tree through the parent. If mkdtemp fails the result
// is "", which DirCleanup skips.
std::string temp_socket_dir() {
  char tmpl[] = "/tmp/zq-devhandle-XXXXXX";
  const char* made = ::mkdtemp(tmpl);
  return made ? std::string(made) + "/run" : std::string();
}

// Joins every worker of the handle, waiting at most `bound`.
// A worker that never ends leaves the joining thread behind; the child then exits anyway.
bool workers_end_within(DeviceHandle& h, std::chrono::milliseconds bound) {
  // The promise is shared so the detached thread can still set it after this function has returned
  // on a timeout.
  auto done = std::make_shared<std::promise<void>>();
  auto joined = done->get_future();
  std::thread([&h, done] {
    h.join();
    done->set_value();
  }).detach();
  return joined.wait_for(bound) == std::future_status::ready;
}

// Returns the reply, or one of three fixed strings when the socket, the connect or the wait fails.
// It reads until the device closes the connection, so a device that answered but kept the stream
// open would still give "no answer within 3 s".
std::string uapi_request(const std::string& path, const std::string& request) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "socket failed";
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return "connect failed";
  }
  // A device that no longer answers must not hold the test forever.
  const timeval wait{.tv_sec = 3, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[256];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
  // A timeout shows as recv failing with EAGAIN or EWOULDBLOCK under SO_RCVTIMEO. An orderly close
  // gives 0, which keeps whatever reply was gathered.
  const bool timed_out = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  ::close(fd);
  return timed_out ? "no answer within 3 s" : reply;
}

// Cleans the temporary directory whatever the child's outcome.
struct DirCleanup {
  std::string dir;
  // Strips the last path component, so "/tmp/zq-devhandle-abc123/run" removes
  // "/tmp/zq-devhandle-abc123".
  ~DirCleanup() {
    if (!dir.empty()) std::system(("rm -rf '" + dir.substr(0, dir.rfind('/')) + "'").c_str());
  }
};

TEST(DeviceHandleNetns, StartsServesAndStopsWhenTheSocketFileGoes) {
  ZQ_REQUIRE_ROOT();
  in_fresh_netns([]() -> std::string {
    ChildLog log;
    DirCleanup cleanup{temp_socket_dir()};
    DeviceConfig cfg;
    cfg.threads = 2;
    cfg.socket_dir = cleanup.dir;
    auto h = device_handle_new("zqdh0", cfg);
    if (!h) return "device_handle_new: " + h.error().debug();
    const std::string path = cleanup.dir + "/zqdh0.sock";

    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "no socket file at " + path;
    if (!S_ISSOCK(st.st_mode)) return "not a socket";
    // Only the permission bits are compared; any group or other access fails the check.
    if ((st.st_mode & 0777) != 0600) return "socket mode is not 0600";
    if (device_listen_port(*h->device()) == 0) return "no listen port";

    std::string logs = log.text();
    if (logs.find("Device started") == std::string::npos) return "no start line: " + logs;
    if (logs.find("threads=2") == std::string::npos ||
        logs.find("iface=zqdh0") == std::string::npos)
      return "start line lacks its fields: " + logs;

    std::string reply = uapi_request(path, "get=1\n\n");
    if (reply != "errno=0\n\n") return "get reply: " + reply;
    reply = uapi_request(path, "bogus\n\n");
    // An unknown request must get errno=5 rather than a dropped connection.
    if (reply != "errno=5\n\n") return "unknown request reply: " + reply;

    // The monitor reads the interface MTU again.
    if (std::system("ip link set zqdh0 mtu 1400") != 0) return "could not set the MTU";
    // Polls up to 60 times at 50 ms, giving the monitor about 3 s to see the new MTU.
    bool seen = false;
    for (int i = 0; i < 60 && !seen; ++i) {
      seen = h->device()->mtu->load() == 1400;
      if (!seen) std::this_thread::sleep_for(50ms);
    }
    if (!seen) return "MTU change not picked up";

    // Removing the socket file is enough on its own to stop the workers, before any close.
    if (::unlink(path.c_str()) != 0) return "unlink failed";
    if (!workers_end_within(*h, 1500ms)) return "workers still running after the socket went";

    device_handle_close(*h);
    // The second close on the same handle must be harmless.
    device_handle_close(*h);
    logs = log.text();
    if (logs.find("Device closing") == std::string::npos) return "no closing line";
    if (logs.find("Device closed") == std::string::npos) return "no closed line";
    return "";
  });
}

TEST(DeviceHandleNetns, SigtermStopsEveryWorker) {
  ZQ_REQUIRE_ROOT();
  in_fresh_netns([]() -> std::string {
    ChildLog log;
    DirCleanup cleanup{temp_socket_dir()};
    DeviceConfig cfg;
    cfg.threads = 3;
    cfg.socket_dir = cleanup.dir;
    auto h = device_handle_new("zqdh1", cfg);
    if (!h) return "device_handle_new: " + h.error().debug();
    // One worker thread per configured thread is expected.
    if (h->threads().size() != 3) return "expected three workers";
    // Creation blocked SIGTERM in this thread and the workers: it arrives on the signal event.
    if (::kill(::getpid(), SIGTERM) != 0) return "kill failed";
    if (!workers_end_within(*h, 5000ms)) return "workers still running after SIGTERM";
    std::string logs = log.text();
    // Each worker, numbered 0 to 2, must log its own stopped line. One line for the whole device
    // is not enough.
    for (int n = 0; n < 3; ++n)
      if (logs.find("Routine: event worker " + std::to_string(n) + " - stopped") ==
          std::string::npos)
        return "worker " + std::to_string(n) + " did not stop: " + logs;

    // No worker accepts any more: a client is refused at once rather than left waiting, also
    // while the socket file is still there.
    const std::string path = cleanup.dir + "/zqdh1.sock";
    if (::access(path.c_str(), F_OK) != 0) return "socket file went before close";
    // The file still exists, but nothing accepts any more, so connect fails at once instead of
    // hanging until the timeout.
    const std::string late = uapi_request(path, "get=1\n\n");
    if (late != "connect failed") return "a get after the stop: " + late;
    device_handle_close(*h);
    // Close, not the stop, is what removes the socket file.
    if (::access(path.c_str(), F_OK) == 0) return "close left the socket file";
    return "";
  });
}

TEST(DeviceHandleNetns, CloseStopsWorkersAndClosingTwiceIsHarmless) {
  ZQ_REQUIRE_ROOT();
  in_fresh_netns([]() -> std::string {
    ChildLog log;
    DirCleanup cleanup{temp_socket_dir()};
    DeviceConfig cfg;
    cfg.threads = 1;
    cfg.socket_dir = cleanup.dir;
    auto h = device_handle_new("zqdh2", cfg);
    if (!h) return "device_handle_new: " + h.error().debug();
    const uint16_t port = device_listen_port(*h->device());
    device_handle_close(*h);
    if (!workers_end_within(*h, 5000ms)) return "workers still running after close";
    // Closing the handle again and then closing the device directly must both be harmless after
    // the workers have ended.
    device_handle_close(*h);
    device_close(*h->device());
    // The device stays in place after close.
    if (device_listen_port(*h->device()) != port) return "listen port changed by close";
    if (::access((cleanup.dir + "/zqdh2.sock").c_str(), F_OK) == 0) return "socket file left";
    std::string logs = log.text();
    if (logs.find("Device closing") == std::string::npos) return "no closing line";
    if (logs.find("Device closed") == std::string::npos) return "no closed line";
    return "";  // dropping the handle closes once more, harmlessly
  });
}

TEST(DeviceHandleNetns, InheritedStreamIsServedAndItsHangUpStopsTheDevice) {
  ZQ_REQUIRE_ROOT();
  in_fresh_netns([]() -> std::string {
    ChildLog log;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return "socketpair";
    DeviceConfig cfg;
    cfg.threads = 2;
    // With an inherited stream and no socket_dir, the device serves requests on fds[0], and no
    // socket file is involved.
    cfg.api_fd = fds[0];
    auto h = device_handle_new("zqdh3", cfg);
    if (!h) return "device_handle_new: " + h.error().debug();
    // Both requests are sent in one write, and each one ends at its own blank line. "GET=1" is not
    // recognised, so it gets errno=5.
    const std::string requests = "get=1\nGET=1\n";
    if (::send(fds[1], requests.data(), requests.size(), 0) !=
        static_cast<ssize_t>(requests.size()))
      return "send";
    std::string reply;
    char buf[64];
    // The two expected replies are 9 bytes each, so 18 bytes means both have arrived, even if they
    // come in separate reads.
    while (reply.size() < 18) {
      ssize_t n = ::recv(fds[1], buf, sizeof buf, 0);
      if (n <= 0) return "stream closed early: " + reply;
      reply.append(buf, static_cast<size_t>(n));
    }
    if (reply != "errno=0\n\nerrno=5\n\n") return "replies: " + reply;
    ::close(fds[1]);
    if (!workers_end_within(*h, 5000ms)) return "workers still running after the hang-up";
    return "";
  });
}

TEST(DeviceHandleNetns, PreparedHandlersReceiveWhatArrives) {
  ZQ_REQUIRE_ROOT();
  in_fresh_netns([]() -> std::string {
    ChildLog log;
    DirCleanup cleanup{temp_socket_dir()};
    auto received = std::make_shared<std::atomic<int>>(0);
    DeviceConfig cfg;
    cfg.threads = 2;
    cfg.socket_dir = cleanup.dir;
    // The prepare hook runs before the workers start and replaces the UDP read handler with one
    // that only counts datagrams. The shared counter outlives both lambdas.
    cfg.prepare = [received](Device& d) -> tl::expected<void, DeviceError> {
      d.datapath.udp_read = [received](WorkerContext& ctx, UdpReader& r) {
        // MSG_DONTWAIT drains everything queued without blocking the worker, then returns control
        // to the loop.
        while (::recv(r.fd.get(), ctx.receive_buffer.data(), ctx.receive_buffer.size(),
                      MSG_DONTWAIT) > 0)
          received->fetch_add(1);
        return LoopAction::Continue;
      };
      return {};
    };
    auto h = device_handle_new("zqdh4", cfg);
    if (!h) return "device_handle_new: " + h.error().debug();
    const uint16_t port = device_listen_port(*h->device());
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Sends up to 50 one-byte datagrams 20 ms apart, about 1 s in all, and stops as soon as one is
    // counted.
    for (int i = 0; i < 50 && received->load() == 0; ++i) {
      ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      std::this_thread::sleep_for(20ms);
    }
    ::close(fd);
    if (received->load() == 0) return "the prepared handler saw no datagram";
    return "";
  });
}

TEST(DeviceHandleNetns, FailedPreparationLeavesNothingBehind) {
  ZQ_REQUIRE_ROOT();
  in_fresh_netns([]() -> std::string {
    ChildLog log;
    DirCleanup cleanup{temp_socket_dir()};
    DeviceConfig cfg;
    cfg.socket_dir = cleanup.dir;
    cfg.prepare = [](Device&) -> tl::expected<void, DeviceError> {
      // The error kind and errno are arbitrary; the test only checks that the same kind comes back
      // out of device_handle_new.
      return tl::unexpected(DeviceError::os(DeviceError::Kind::Timer, EMFILE));
    };
    auto h = device_handle_new("zqdh5", cfg);
    if (h) return "creation succeeded";
    if (h.error().kind() != DeviceError::Kind::Timer) return "other error: " + h.error().debug();
    // A failed preparation must leave no socket file and no start line in the log.
    if (::access((cleanup.dir + "/zqdh5.sock").c_str(), F_OK) == 0) return "socket file left";
    if (log.text().find("Device started") != std::string::npos) return "logged a start";
    return "";
  });
}

}  // namespace
}  // namespace zq::device
