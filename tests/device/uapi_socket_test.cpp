#include "device/io/uapi_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "device/runtime/worker_loop.h"

namespace zq::device {
namespace {

namespace fs = std::filesystem;

// A private base directory per test; the socket directory is made inside it.
class UapiSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zq-uapi-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    ::chmod(base_.c_str(), 0755);  // other users may walk through it in the credential tests
    dir_ = base_ + "/quorvelle";
  }
  void TearDown() override { fs::remove_all(base_); }

  std::string base_, dir_;
};

int connect_to(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int err = errno;
    ::close(s);
    errno = err;
    return -1;
  }
  return s;
}

TEST_F(UapiSocketTest, SocketAndDirectoryModes) {
  // The umask is the process's: put it back for the tests that run after this one.
  const mode_t old_umask = ::umask(022);
  auto l = UapiListener::open("zq0", dir_);
  ::umask(old_umask);
  ASSERT_TRUE(l.has_value()) << l.error().debug();
  EXPECT_EQ((*l)->path(), dir_ + "/zq0.sock");
  struct stat st {};
  ASSERT_EQ(::lstat(dir_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  ASSERT_EQ(::lstat((*l)->path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  (*l)->remove_file();
  EXPECT_FALSE(fs::exists((*l)->path()));
  (*l)->remove_file();  // twice is harmless
  EXPECT_EQ(uapi_socket_path("wg0"), "/var/run/quorvelle/wg0.sock");
  // The control socket shares the directory under its own suffix.
  auto ctl = UapiListener::open("zq0", dir_, ".ctl");
  ASSERT_TRUE(ctl.has_value()) << ctl.error().debug();
  EXPECT_EQ((*ctl)->path(), dir_ + "/zq0.ctl");
  EXPECT_EQ(check_socket_directory(base_ + "/missing", ::geteuid()).error(), ENOENT);
  EXPECT_FALSE(fs::exists(base_ + "/missing"));
}

TEST_F(UapiSocketTest, DirectoryRefusals) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir, const std::string& base)> make;
    int err;  // 0: accepted
  };
  const Case cases[] = {
      {"missing: created", [](auto&, auto&) {}, 0},
      {"ours with loose mode: tightened",
       [](auto& d, auto&) {
         ::mkdir(d.c_str(), 0777);
         ::chmod(d.c_str(), 0777);
       },
       0},
      {"symlink to a directory",
       [](auto& d, auto& b) {
         fs::create_directory(b + "/real");
         fs::create_directory_symlink(b + "/real", d);
       },
       ELOOP},
      {"dangling symlink",
       [](auto& d, auto& b) { fs::create_directory_symlink(b + "/nowhere", d); }, ELOOP},
      {"regular file", [](auto& d, auto&) { ::close(::creat(d.c_str(), 0644)); }, ENOTDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::remove_all(base_ + "/real");
    c.make(dir_, base_);
    auto r = prepare_uapi_directory(dir_);
    if (c.err == 0) {
      ASSERT_TRUE(r.has_value()) << std::strerror(r.error());
      struct stat st {};
      ::lstat(dir_.c_str(), &st);
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      EXPECT_TRUE(check_socket_directory(dir_, ::geteuid()).has_value());
      EXPECT_EQ(check_socket_directory(dir_, ::geteuid() + 1).error(), EPERM);
    } else {
      // The client's read-only check refuses the same directories, and creates nothing.
      auto checked = check_socket_directory(dir_, ::geteuid());
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), c.err);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.err);
      auto l = UapiListener::open("zq0", dir_);
      ASSERT_FALSE(l.has_value());
      EXPECT_EQ(l.error().kind(), DeviceError::Kind::ApiSocket);
      EXPECT_FALSE(fs::exists(base_ + "/real/zq0.sock"));
    }
  }
}

TEST_F(UapiSocketTest, ForeignOwnedDirectoryIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the directory away";
  ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
  ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
  auto r = prepare_uapi_directory(dir_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), EPERM);
  EXPECT_FALSE(UapiListener::open("zq0", dir_).has_value());
}

TEST_F(UapiSocketTest, StaleFileIsReplacedLiveSocketIsInUse) {
  ASSERT_TRUE(prepare_uapi_directory(dir_).has_value());
  const std::string path = uapi_socket_path("zq0", dir_);
  // Stale: a socket file nobody listens on any more, and a plain file.
  for (bool plain_file : {false, true}) {
    if (plain_file) {
      ::close(::creat(path.c_str(), 0600));
    } else {
      auto gone = UapiListener::open("zq0", dir_);
      ASSERT_TRUE(gone.has_value());
      gone->reset();  // closed without removing the file
      ASSERT_TRUE(fs::exists(path));
    }
    auto l = UapiListener::open("zq0", dir_);
    ASSERT_TRUE(l.has_value()) << l.error().debug();
    int c = connect_to(path);
    EXPECT_GE(c, 0);
    ::close(c);
  }
  // Live: a second tunnel with the same name must not take over.
  auto live = UapiListener::open("zq0", dir_);
  ASSERT_TRUE(live.has_value());
  auto second = UapiListener::open("zq0", dir_);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().os_error(), EADDRINUSE);
  int c = connect_to(path);
  ASSERT_GE(c, 0) << "the live socket was removed";
  auto accepted = accept_uapi_connection((*live)->fd());
  EXPECT_TRUE(accepted.has_value());
  ::close(c);
}

TEST_F(UapiSocketTest, RemoveFileLeavesAnotherTunnelsSocket) {
  auto first = UapiListener::open("zq0", dir_);
  ASSERT_TRUE(first.has_value());
  ::unlink((*first)->path().c_str());
  auto second = UapiListener::open("zq0", dir_);
  ASSERT_TRUE(second.has_value());
  (*first)->remove_file();
  EXPECT_TRUE(fs::exists((*second)->path()));
  (*second)->remove_file();
  EXPECT_FALSE(fs::exists((*second)->path()));
}

TEST_F(UapiSocketTest, AcceptedConnectionsGetTimeouts) {
  auto l = UapiListener::open("zq0", dir_);
  ASSERT_TRUE(l.has_value());
  int c = connect_to((*l)->path());
  ASSERT_GE(c, 0);
  auto a = accept_uapi_connection((*l)->fd());
  ASSERT_TRUE(a.has_value()) << std::strerror(a.error());
  for (int opt : {SO_RCVTIMEO, SO_SNDTIMEO}) {
    timeval tv{};
    socklen_t len = sizeof tv;
    ::getsockopt(a->get(), SOL_SOCKET, opt, &tv, &len);
    EXPECT_EQ(tv.tv_sec, 2);
  }
  ::close(c);
  // Nothing waiting: the non-blocking listener answers at once.
  auto none = accept_uapi_connection((*l)->fd());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), EAGAIN);
}

// In a child that has become another user: connect (when the mode lets it) and report.
int child_as_nobody(const std::string& path) {
  if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 10;
  int c = connect_to(path);
  if (c < 0) return errno == EACCES ? 20 : 11;
  char buf[16];
  // The server may have hung up already: a plain write would end the child with SIGPIPE.
  ssize_t w = ::send(c, "get=1\n\n", 7, MSG_NOSIGNAL);
  (void)w;
  ssize_t n = ::read(c, buf, sizeof buf);  // the server hangs up without a reply
  return n <= 0 ? 0 : 12;
}

TEST_F(UapiSocketTest, NonRootPeerIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  auto l = UapiListener::open("zq0", dir_);
  ASSERT_TRUE(l.has_value());
  // The directory is 0700 after the set-up; open it to the other user so that only the socket's
  // own mode and the credential check stand in the way.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const std::string path = (*l)->path();
  struct Case {
    mode_t mode;
    int child_exit;  // 20: connect refused by the file mode; 0: connected, then hung up on
  };
  for (const Case c : {Case{0600, 20}, Case{0666, 0}}) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(child_as_nobody(path));
    if (c.child_exit == 0) {
      // Wait for the connection, then refuse it on its credentials.
      tl::expected<UniqueFd, int> a = tl::unexpected(EAGAIN);
      while (!a && a.error() == EAGAIN) {
        a = accept_uapi_connection((*l)->fd());
        if (!a && a.error() == EAGAIN) ::usleep(1000);
      }
      ASSERT_FALSE(a.has_value());
      EXPECT_EQ(a.error(), EPERM);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.child_exit);
  }
}

TEST(UapiConnection, LinesAndCaps) {
  struct Case {
    const char* name;
    std::string sent;
    std::vector<UapiConnection::Read> want;
  };
  using R = UapiConnection::Read;
  const Case cases[] = {
      {"request", "set=1\nlisten_port=51820\n\n", {R::Line, R::Line, R::Line, R::End}},
      {"last line without newline", "get=1", {R::Line, R::End}},
      {"over-long line", std::string(UapiConnection::kMaxLine + 10, 'a') + "\n", {R::TooLong}},
      {"endless line", std::string(UapiConnection::kMaxLine + 10, 'a'), {R::TooLong}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    std::thread writer([&] {
      size_t off = 0;
      while (off < c.sent.size()) {
        ssize_t n = ::write(sv[1], c.sent.data() + off, c.sent.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::shutdown(sv[1], SHUT_WR);
    });
    UapiConnection conn(sv[0]);
    std::vector<R> got;
    for (;;) {
      auto r = conn.read_line();
      got.push_back(r.status);
      if (r.status != R::Line) break;
    }
    // Unblock the writer if the reader stopped early.
    ::shutdown(sv[0], SHUT_RDWR);
    writer.join();
    ::close(sv[1]);
    EXPECT_EQ(got, c.want);
  }
}

TEST(UapiConnection, ReplyIsWrittenWhole) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  {
    UapiConnection conn(sv[0]);
    ASSERT_TRUE(conn.write("errno=0\n\n"));
    ASSERT_TRUE(conn.flush());
  }
  char buf[32] = {};
  EXPECT_EQ(::read(sv[1], buf, sizeof buf), 9);
  EXPECT_STREQ(buf, "errno=0\n\n");
  ::close(sv[1]);
}

TEST_F(UapiSocketTest, MonitorEndsTheDeviceWhenTheFileIsGoneAndClampsTheMtu) {
  auto l = UapiListener::open("zq0", dir_);
  ASSERT_TRUE(l.has_value());
  struct Case {
    bool vnet;
    uint64_t want;
  };
  // Loopback's MTU (65,536) is above both limits.
  for (const Case c : {Case{false, 9'216}, Case{true, 65'535}}) {
    auto mtu = std::make_shared<std::atomic<uint64_t>>(1500);
    int exits = 0;
    auto h = make_uapi_monitor((*l)->path(), "lo", c.vnet, mtu, [&] { ++exits; });
    WorkerContext ctx;
    EXPECT_EQ(h(ctx), LoopAction::Continue);
    EXPECT_EQ(mtu->load(), c.want);
    EXPECT_EQ(exits, 0);
  }
  auto mtu = std::make_shared<std::atomic<uint64_t>>(1500);
  int exits = 0;
  auto h = make_uapi_monitor((*l)->path(), "lo", false, mtu, [&] { ++exits; });
  ::unlink((*l)->path().c_str());
  WorkerContext ctx;
  EXPECT_EQ(h(ctx), LoopAction::Exit);
  EXPECT_EQ(exits, 1);
}

}  // namespace
}  // namespace zq::device

namespace zq::device {
namespace {

// The socket served by workers: a client gets its reply, and deleting the socket file ends
// every worker (the monitor runs once a second). Runs in a child, since the signal events
// block SIGINT and SIGTERM for the process.
int serve_and_delete(const std::string& dir) {
  ::alarm(30);
  EventQueues queues;
  queues.shared = create_queue_record().value();
  queues.per_worker.push_back(create_queue_record().value());
  GatedLock lock;
  UapiServeConfig cfg;
  cfg.iface = "zq0";
  cfg.dir = dir;
  cfg.make_listener_handler = [](int listen_fd) -> EventHandler {
    return [listen_fd](WorkerContext&) {
      auto fd = accept_uapi_connection(listen_fd);
      if (!fd) return LoopAction::Continue;
      UapiConnection conn(fd->release());
      auto line = conn.read_line();
      conn.write(line.text == "get=1" ? "errno=0\n\n" : "errno=5\n\n");
      conn.flush();
      return LoopAction::Continue;
    };
  };
  auto served = serve_uapi_socket(queues, cfg);
  if (!served) return 10;
  std::vector<WorkerThread> threads;
  for (unsigned n = 0; n < 2; ++n) {
    WorkerLoopConfig w;
    w.worker = n;
    w.queues = &queues;
    w.lock = &lock;
    threads.push_back(spawn_worker_thread(n, [w] { worker_event_loop(w, kernel_io()); }));
  }
  const std::string path = (*served)->path();
  for (const char* request : {"get=1\n", "nonsense\n"}) {
    int c = connect_to(path);
    if (c < 0) return 11;
    ssize_t w = ::write(c, request, std::strlen(request));
    (void)w;
    char buf[32] = {};
    ssize_t n = ::read(c, buf, sizeof buf - 1);
    ::close(c);
    const char* want = std::strcmp(request, "get=1\n") == 0 ? "errno=0\n\n" : "errno=5\n\n";
    if (n <= 0 || std::strcmp(buf, want) != 0) return 12;
  }
  ::unlink(path.c_str());
  for (auto& t : threads) t.join();
  return 0;
}

TEST_F(UapiSocketTest, ServedSocketAnswersAndItsRemovalStopsEveryWorker) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(serve_and_delete(dir_));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace zq::device
