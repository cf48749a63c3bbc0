/*
 * Exercises the UAPI client against a Unix-socket server run on a thread. Each test makes a
 * temporary directory and starts a OneShotServer that binds "<iface>.sock" there and answers one
 * connection. The test then calls uapi_get, uapi_set or uapi_transact and checks both the parsed
 * result and the exact request bytes the server read. The helpers read_request, write_all and
 * answer build the server's behaviour, and request() joins the server thread, so it is read only
 * after the client call has returned. Further tests cover parse_errno directly, interface-name
 * checks, the default socket directory and the ".sock" filtering of list_interfaces.
 */
#include "uapi/client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace zq::uapi {
namespace {

namespace fs = std::filesystem;

// Gives every test a fresh, separately named temporary directory to hold its socket.
class TempDir : public test_support::TempDir {
 public:
  TempDir() : test_support::TempDir("zq-uapi-client") {}
};

// A stand-in device: listens on "<dir>/<iface>.sock", takes one connection, lets `serve` read and
// answer on it, then closes. The request bytes it read are kept for the test to look at.
class OneShotServer {
 public:
  OneShotServer(const std::string& dir, const std::string& iface,
                std::function<void(int fd, std::string& got)> serve) {
    // SOCK_CLOEXEC keeps the listening socket out of any child process the test might start.
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string p = dir + "/" + iface + ".sock";
    // snprintf cuts a path longer than sun_path short instead of writing past the buffer.
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", p.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    thread_ = std::thread([this, serve] {
      const int c = ::accept(fd_, nullptr, nullptr);
      // A failed accept, as happens after the destructor's shutdown, ends the thread without
      // calling serve.
      if (c < 0) return;
      serve(c, got_);
      ::close(c);
    });
  }
  ~OneShotServer() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes an accept that never got a client
    // Joining before close means the thread no longer touches fd_ or got_ once the socket is gone.
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  // Valid once the client call has returned (the server closes before the client sees EOF).
  const std::string& request() {
    // The join is what makes got_ safe to read here; a second call finds the thread already joined
    // and just returns the text.
    if (thread_.joinable()) thread_.join();
    return got_;
  }

 private:
  int fd_ = -1;
  std::thread thread_;
  std::string got_;
};

// Reads until the request's closing empty line (or end of input).
void read_request(int fd, std::string& got) {
  char buf[4096];
  // A UAPI request ends with an empty line, so reading stops once the buffer ends in "\n\n"; fewer
  // than two bytes cannot end that way.
  while (got.size() < 2 || got.compare(got.size() - 2, 2, "\n\n") != 0) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // On EOF or a read error the partial request is kept, so a truncated request shows up in the
    // test's comparison.
    if (n <= 0) return;
    got.append(buf, static_cast<size_t>(n));
  }
}

void write_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    // MSG_NOSIGNAL makes a send to a client that has gone away fail with an error instead of
    // raising SIGPIPE and ending the test process; the loop resumes after partial sends.
    const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Builds the usual serve callback: read the whole request, then send the fixed reply, which is
// captured by value so it outlives the caller's string.
std::function<void(int, std::string&)> answer(std::string reply) {
  return [reply](int fd, std::string& got) {
    read_request(fd, got);
    write_all(fd, reply);
  };
}

TEST(UapiClient, GetSendsTheRequestAndParsesTheReply) {
  TempDir dir;
  OneShotServer server(dir.path(), "wg0",
                       answer("listen_port=51820\npublic_key=" + std::string(64, 'a') +
                              "\nrx_bytes=5\nerrno=0\n\n"));
  auto d = uapi_get(dir.path(), "wg0");
  ASSERT_TRUE(d) << d.error().to_string();
  EXPECT_EQ(d->listen_port, 51820);
  ASSERT_EQ(d->peers.size(), 1u);
  EXPECT_EQ(d->peers[0].rx_bytes, 5u);
  EXPECT_EQ(server.request(), "get=1\n\n");
}

TEST(UapiClient, SetRequests) {
  struct Case {
    std::vector<std::string> lines;
    std::string reply;
    std::string request;
    std::string error;  // empty: success
  };
  // Each case gives the lines for uapi_set, the server's reply, the exact request expected and the
  // error text expected; lines go between "set=1" and the closing empty line, and an empty list
  // still sends both.
  const std::vector<Case> cases = {
      {{}, "errno=0\n\n", "set=1\n\n", ""},
      {{"listen_port=1", "fwmark=0"}, "errno=0\n\n", "set=1\nlisten_port=1\nfwmark=0\n\n", ""},
      {{"listen_port=x"}, "errno=22\n\n", "set=1\nlisten_port=x\n\n", "uapi returned errno=22"},
      {{"x"}, "", "set=1\nx\n\n", "missing errno in uapi response"},
      {{"x"}, "errno=zz\n\n", "set=1\nx\n\n", "invalid errno value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // A fresh directory and server per case, because each OneShotServer accepts only one
    // connection.
    TempDir dir;
    OneShotServer server(dir.path(), "wg0", answer(c.reply));
    auto r = uapi_set(dir.path(), "wg0", c.lines);
    EXPECT_EQ(server.request(), c.request);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().to_string();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

// The device refuses a long request after its first line and closes with the rest unread: the
// client's write breaks, yet the answer the device wrote is what the caller sees.
TEST(UapiClient, EarlyRefusalShowsTheDevicesErrno) {
  TempDir dir;
  // Reads one byte at a time so nothing past the first newline is taken, then answers while the
  // client may still be writing.
  OneShotServer server(dir.path(), "wg0", [](int fd, std::string& got) {
    char c;
    while (::read(fd, &c, 1) == 1) {
      got.push_back(c);
      if (c == '\n') break;
    }
    write_all(fd, "errno=22\n\n");
  });
  // 200000 lines of 22 bytes each come to about 4.4 MB, far more than a socket buffer typically
  // holds, so the client is still writing when the server closes.
  std::vector<std::string> lines(200'000, "allowed_ip=10.0.0.0/8");
  auto r = uapi_set(dir.path(), "wg0", lines);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "uapi returned errno=22");
  EXPECT_EQ(server.request(), "set=1\n");
}

TEST(UapiClient, ConnectionClosedWithoutAnswerIsAnError) {
  TempDir dir;
  // The server closes at once, without reading or replying.
  OneShotServer server(dir.path(), "wg0", [](int, std::string&) {});
  std::vector<std::string> lines(200'000, "allowed_ip=10.0.0.0/8");
  auto r = uapi_set(dir.path(), "wg0", lines);
  ASSERT_FALSE(r);
  // Either the read sees a reset with nothing before it, or an empty reply: never success.
  const std::string text = r.error().to_string();
  EXPECT_TRUE(text.starts_with("uapi I/O error: ") || text == "missing errno in uapi response")
      << text;
}

TEST(UapiClient, ReplyThatIsNotUtf8) {
  TempDir dir;
  // Bytes 0xff and 0xfe never occur in valid UTF-8, so the reply is rejected as an Io error even
  // though an errno=0 line follows.
  OneShotServer server(dir.path(), "wg0", answer("dial_memory=\xff\xfe\nerrno=0\n\n"));
  auto r = uapi_transact(dir.path(), "wg0", "get=1\n\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), UapiError::Kind::Io);
  EXPECT_EQ(r.error().to_string(), "uapi I/O error: stream did not contain valid UTF-8");
}

TEST(UapiClient, NamesAndPaths) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string error;
  };
  // Empty names, names with a slash and names with an embedded NUL count as invalid; a valid name
  // with no socket gives ENOENT, and 200 characters push the path past sun_path, giving
  // ENAMETOOLONG, while 40 still fit.
  const std::vector<Case> cases = {
      {"", "invalid interface name"},
      {"a/b", "invalid interface name"},
      {"../wg0", "invalid interface name"},
      {std::string("wg\0x", 4), "invalid interface name"},
      {"wg0", "uapi I/O error: No such file or directory"},
      {std::string(40, 'w'), "uapi I/O error: No such file or directory"},
      {std::string(200, 'w'), "uapi I/O error: File name too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = uapi_transact(dir.path(), c.name, "get=1\n\n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  EXPECT_EQ(uapi_socket_dir(), "/var/run/quorvelle");
}

TEST(UapiClient, ParseErrno) {
  struct Case {
    std::string reply;
    std::string error;  // empty: success
  };
  // The first line that starts exactly with "errno=" decides; a trailing CR and a final newline
  // are both optional; an optional sign may lead the digits; spaces and non-digits are rejected;
  // the value must fit in a signed 32-bit int, so 2147483647 passes and 2147483648 fails.
  const std::vector<Case> cases = {
      {"errno=0\n\n", ""},
      {"errno=0\nerrno=22\n", ""},  // the first decides
      {"x=1\r\nerrno=0\r\n", ""},
      {"errno=+0\n", ""},
      {"errno=22\n", "uapi returned errno=22"},
      {"errno=-3\n", "uapi returned errno=-3"},
      {"errno=2147483647", "uapi returned errno=2147483647"},
      {"errno=\n", "invalid errno value"},
      {"errno=abc\n", "invalid errno value"},
      {"errno= 1\n", "invalid errno value"},
      {"errno=2147483648\n", "invalid errno value"},
      {"errno=99999999999\n", "invalid errno value"},
      {"", "missing errno in uapi response"},
      {"errno\n", "missing errno in uapi response"},
      {"listen_port=1\n\n", "missing errno in uapi response"},
      {"xerrno=0\n", "missing errno in uapi response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    auto r = parse_errno(c.reply);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().to_string();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

TEST(UapiClient, ListInterfaces) {
  TempDir dir;
  // Plain files are enough here: names ending in ".sock" with a non-empty stem are listed and
  // sorted, while ".sock", "sock" and "wg2.sock.bak" are skipped.
  for (const char* name :
       {"wg1.sock", "wg0.sock", "notes.txt", ".sock", "a.b.sock", "sock", "wg2.sock.bak"})
    std::ofstream(dir.path() + "/" + name) << "x";
  auto names = list_interfaces(dir.path());
  ASSERT_TRUE(names) << names.error();
  EXPECT_EQ(*names, (std::vector<std::string>{"a.b", "wg0", "wg1"}));

  // A directory that does not exist gives an empty list, not an error.
  auto missing = list_interfaces(dir.path() + "/nowhere");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());

  auto not_dir = list_interfaces(dir.path() + "/notes.txt");
  ASSERT_FALSE(not_dir);
  // A path that names a regular file fails with the strerror text for ENOTDIR.
  EXPECT_EQ(not_dir.error(), "Not a directory");
}

}  // namespace
}  // namespace zq::uapi
