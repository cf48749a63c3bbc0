/*
 * These tests run ctl_command end to end against a Unix socket that StandIn serves from its own
 * thread, so each test sees both what the command printed and what reached the agent.
 * CtlCommandTest makes a private temp directory holding a socket directory and a shadow file. run
 * feeds input through in-memory streams and returns the exit status and both outputs. The cases
 * cover usage errors, local refusals before any connection, size limits on standard input and on
 * the reply, the normal form of printed replies, socket directories owned by another user or
 * reached through a symlink, and the rpcd bridge that allows signout depending on root's shadow
 * entry.
 */
#include "agent/ctl_command.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/ctl_client.h"
#include "files_util.h"
#include "support/mem_streams.h"

namespace zq::agent {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

using zq::test::MemStreams;

// A stand-in agent: answers each connection with fixed bytes and keeps the lines it read.
class StandIn {
 public:
  // Binds and listens before the thread starts, so the socket file exists once the constructor
  // returns and an early client waits in the backlog. strncpy keeps the last byte of the zeroed
  // sun_path as the terminator.
  StandIn(const std::string& path, std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    thread_ = std::thread([this] { serve(); });
  }
  // serve checks stop_ every 20 ms, so join waits about one poll interval plus any connection
  // still being served.
  ~StandIn() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  // Returns a copy taken under the lock, because serve appends from its own thread.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }
  int connections() const { return connections_.load(); }

 private:
  // Each connection has one line read up to the first newline, which is not kept; read also stops
  // at end of stream. The whole reply is then sent and the connection closed. MSG_NOSIGNAL stops a
  // client that has already hung up from raising SIGPIPE in the test process.
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The short timeout lets the loop notice stop_ without needing a wakeup.
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++connections_;
      std::string got;
      char ch;
      while (::read(c, &ch, 1) == 1 && ch != '\n') got += ch;
      {
        std::lock_guard<std::mutex> g(mu_);
        lines_.push_back(got);
      }
      size_t off = 0;
      while (off < reply_.size()) {
        ssize_t n = ::send(c, reply_.data() + off, reply_.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }
  int fd_ = -1;
  std::string reply_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<std::string> lines_;
};

constexpr const char* kOkReply = "{\"ok\":true,\"data\":{\"state\":\"connected\"}}\n";
// Used to check that the account is refused in argv and accepted from standard input.
const std::string kAccount = "0123 4567 89ab cdef 0123 4567 89ab cdef";

class CtlCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the X characters in place, so the template must be a writable array.
    char tmpl[] = "/tmp/zq-ctlc-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    places_.socket_dir = base_ + "/quorvelle";
    places_.shadow = base_ + "/shadow";
    fs::create_directory(places_.socket_dir);
    // root starts with a nonempty password field, so rpcd signout is allowed until a test rewrites
    // the file.
    test::put(places_.shadow, "root:$6$salt$hash:19000:0:99999:7:::\ndaemon:*:19000::::::\n");
  }
  void TearDown() override { fs::remove_all(base_); }

  struct Run {
    int status;
    std::string out, err;
  };
  // places_ points every path into the temp directory, so the command never touches the real
  // system paths.
  Run run(const Args& args, const std::string& input = "") {
    MemStreams s(input);
    const int status = ctl_command(args, s.io, places_);
    return {status, s.out(), s.err()};
  }
  // quor0 is the interface used when --iface is absent, as the status case below shows.
  std::string sock(const std::string& iface = "quor0") {
    return ctl_socket_path(iface, places_.socket_dir);
  }

  std::string base_;
  CtlPlaces places_;
};

// Each list is rejected before connecting: no verb, an extra third argument, --iface with a value
// but no verb, and an extra argument after --iface.
TEST_F(CtlCommandTest, UsageErrors) {
  StandIn agent(sock(), kOkReply);
  for (const Args& args : {Args{}, Args{"status", "{}", "x"}, Args{"--iface", "wg7"},
                           Args{"--iface", "wg7", "status", "{}", "x"}}) {
    const Run r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zq: " + std::string(kCtlUsage) + "\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(agent.connections(), 0);
  // The usage text ends with the line about "-" and exactly one line feed is printed after it.
  EXPECT_EQ(std::count(kCtlUsage.begin(), kCtlUsage.end(), '\n'), 7);
  EXPECT_TRUE(kCtlUsage.ends_with("`-` reads the JSON from standard input"));
}

TEST_F(CtlCommandTest, RequestsSentAndRepliesPrinted) {
  struct Case {
    const char* name;
    Args args;
    std::string input;
    const char* iface;
    const char* sent;  // "" : nothing reaches the agent
    int status;
    std::string out;
  };
  const std::string ok_out = "{\"ok\":true,\"data\":{\"state\":\"connected\"}}\n";
  const std::string preview = "{\"account\":\"" + kAccount + "\"}";
  // Rows with no sent line are refused locally. --iface alone is taken as an unknown verb, and
  // pause with 6 seconds fails while 600 passes. link_preview and link_commit refuse the account
  // in argv. More than 4096 bytes of input is too_large even when it ends in a cut UTF-8 sequence,
  // so size is checked before decoding.
  const Case cases[] = {
      {"status", {"status"}, "", "quor0", R"({"cmd":"status"})", 0, ok_out},
      {"--iface alone is the verb",
       {"--iface"},
       "",
       "quor0",
       "",
       1,
       "{\"ok\":false,\"error\":\"unknown_cmd\"}\n"},
      {"--iface wg7", {"--iface", "wg7", "status"}, "", "wg7", R"({"cmd":"status"})", 0, ok_out},
      {"pause",
       {"pause", R"({"secs":600})"},
       "",
       "quor0",
       R"({"cmd":"pause","secs":600})",
       0,
       ok_out},
      {"local check",
       {"pause", R"({"secs":6})"},
       "",
       "quor0",
       "",
       1,
       "{\"ok\":false,\"error\":\"bad_pause\"}\n"},
      {"account on the command line",
       {"link_preview", preview},
       "",
       "quor0",
       "",
       1,
       "{\"ok\":false,\"error\":\"secret_in_argv\"}\n"},
      {"commit on the command line",
       {"link_commit", preview},
       "",
       "quor0",
       "",
       1,
       "{\"ok\":false,\"error\":\"secret_in_argv\"}\n"},
      {"account on standard input",
       {"link_preview", "-"},
       preview,
       "quor0",
       R"({"cmd":"link_preview","account":"0123 4567 89ab cdef 0123 4567 89ab cdef"})",
       0,
       ok_out},
      {"4097 bytes on standard input",
       {"status", "-"},
       std::string(4095, ' ') + "{}",
       "quor0",
       "",
       1,
       "{\"ok\":false,\"error\":\"too_large\"}\n"},
      {"4097 bytes ending in a cut character",
       {"status", "-"},
       std::string(4096, ' ') + "\xc3",
       "quor0",
       "",
       1,
       "{\"ok\":false,\"error\":\"too_large\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn agent(sock(c.iface), kOkReply);
    const Run r = run(c.args, c.input);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    // *c.sent tests the first character, so an empty string picks the branch that expects no
    // connection.
    if (*c.sent) {
      EXPECT_EQ(agent.lines(), std::vector<std::string>{c.sent});
    } else {
      EXPECT_EQ(agent.connections(), 0);
    }
    // The StandIn destructor only closes the descriptor, so the socket file is removed before the
    // next row binds the same path.
    fs::remove(sock(c.iface));
  }
}

// Invalid UTF-8 on standard input goes to stderr with status 1 instead of a JSON reply. The rpcd
// form with a bad byte also fails with 1 and connects to nothing.
TEST_F(CtlCommandTest, StandardInputThatDoesNotRead) {
  StandIn agent(sock(), kOkReply);
  const Run r = run({"status", "-"}, "{\"x\":\"\xff\"}");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zq: reading standard input: stream did not contain valid UTF-8\n");
  EXPECT_EQ(r.out, "");
  const Run rpcd = run({"rpcd", "status"}, "\xff");
  EXPECT_EQ(rpcd.status, 1);
  EXPECT_EQ(agent.connections(), 0);
}

// A reply must be one JSON object with a boolean ok, an optional text error, no repeated key and
// no trailing text; anything else prints no_reply. Accepted replies are printed with ok first,
// data keys sorted, and unknown keys and a null error dropped. Status is 1 whenever ok is false.
TEST_F(CtlCommandTest, RepliesReadStrictlyAndPrintedInNormalForm) {
  struct Case {
    const char* name;
    std::string reply;
    int status;
    std::string out;
  };
  const std::string no_reply = "{\"ok\":false,\"error\":\"no_reply\"}\n";
  const Case cases[] = {
      {"keys in another order",
       R"({"data":{"b":1,"a":2},"ok":true})"
       "\n",
       0,
       R"({"ok":true,"data":{"a":2,"b":1}})"
       "\n"},
      {"null error, absent data",
       R"({"ok":false,"error":null,"x":1})"
       "\n",
       1,
       R"({"ok":false})"
       "\n"},
      {"error word",
       R"({"ok":false,"error":"busy"})"
       "\n",
       1,
       R"({"ok":false,"error":"busy"})"
       "\n"},
      {"last line without newline", R"({"ok":true})", 0,
       R"({"ok":true})"
       "\n"},
      {"empty", "", 1, no_reply},
      {"empty line", "\n", 1, no_reply},
      {"repeated key",
       R"({"ok":true,"ok":false})"
       "\n",
       1, no_reply},
      {"no ok",
       R"({"data":1})"
       "\n",
       1, no_reply},
      {"ok not boolean",
       R"({"ok":1})"
       "\n",
       1, no_reply},
      {"error not text",
       R"({"ok":false,"error":5})"
       "\n",
       1, no_reply},
      {"text after the object",
       R"({"ok":true} x)"
       "\n",
       1, no_reply},
      {"not UTF-8", "{\"ok\":true,\"data\":\"\xff\"}\n", 1, no_reply},
      {"65537 bytes without a newline",
       R"({"ok":true,"data":")" + std::string(65537 - 22, 'a') + "\"}", 1, no_reply},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn agent(sock(), c.reply);
    const Run r = run({"status"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    fs::remove(sock());
  }
}

// Without a socket file the command prints not_running with status 1. The chown to 1000 and back
// requires the test to run as root.
TEST_F(CtlCommandTest, NotRunning) {
  const std::string not_running = "{\"ok\":false,\"error\":\"not_running\"}\n";
  Run r = run({"status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, not_running);

  // A directory of another user, or a symlink to a directory, is not trusted: nothing is sent.
  {
    StandIn agent(sock(), kOkReply);
    ASSERT_EQ(::chown(places_.socket_dir.c_str(), 1000, 1000), 0);
    r = run({"status"});
    EXPECT_EQ(r.out, not_running);
    EXPECT_EQ(agent.connections(), 0);
    ASSERT_EQ(::chown(places_.socket_dir.c_str(), 0, 0), 0);
  }
  // Removed so that the symlink case binds a fresh socket at the real path.
  fs::remove(sock());
  const std::string real = places_.socket_dir;
  places_.socket_dir = base_ + "/link";
  fs::create_directory_symlink(real, places_.socket_dir);
  {
    StandIn agent(ctl_socket_path("quor0", real), kOkReply);
    r = run({"status"});
    EXPECT_EQ(r.out, not_running);
    EXPECT_EQ(agent.connections(), 0);
  }
}

// Through rpcd the exit status is 0 and failures appear only in the reply. status passes whatever
// the input. signout is allowed only when the first line named exactly root has a nonempty
// password field; a missing file, an empty field or only a roots line gives no_root_password.
TEST_F(CtlCommandTest, RpcdBridge) {
  const std::string no_root = "{\"ok\":false,\"error\":\"no_root_password\"}\n";
  const std::string ok_out = "{\"ok\":true,\"data\":{\"state\":\"connected\"}}\n";
  // Status is sent whatever the input form, and whatever /etc/shadow holds.
  for (const std::string input : {"{}", "", R"({"ubus_rpc_session":"abc"})"}) {
    SCOPED_TRACE(input);
    StandIn agent(sock(), kOkReply);
    const Run r = run({"rpcd", "status"}, input);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, ok_out);
    EXPECT_EQ(agent.lines(), std::vector<std::string>{R"({"cmd":"status"})"});
    fs::remove(sock());
  }
  struct Case {
    const char* name;
    std::optional<std::string> shadow;  // none: unreadable
    bool allowed;
  };
  const Case cases[] = {
      {"root has a password", "root:$6$x$y:19000::::::\n", true},
      {"root's password is empty", "root::19000::::::\n", false},
      {"no root line", "daemon:*:19000::::::\nroots:$6$x:1::::::\n", false},
      {"root line later", "daemon:*:1::::::\nroot:$6$x$y:1::::::\n", true},
      {"the first root line counts", "root::1::::::\nroot:$6$x:1::::::\n", false},
      {"unreadable", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing before writing lets the unreadable row leave no file at all.
    fs::remove(places_.shadow);
    if (c.shadow) test::put(places_.shadow, *c.shadow);
    StandIn agent(sock(), kOkReply);
    Run r = run({"rpcd", "signout"}, "{}");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.allowed ? ok_out : no_root);
    r = run({"rpcd", "status"}, "{}");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, ok_out);
    fs::remove(sock());
  }
  // Failures inside the reply still exit 0.
  const Run r = run({"rpcd", "statu"}, "{}");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"ok\":false,\"error\":\"unknown_cmd\"}\n");
  // No StandIn is listening here, and no input is given, yet rpcd still prints not_running inside
  // the reply.
  EXPECT_EQ(run({"rpcd", "status"}).out, "{\"ok\":false,\"error\":\"not_running\"}\n");
}

}  // namespace
}  // namespace zq::agent
