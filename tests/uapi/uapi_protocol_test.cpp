/*
 * Tests the UAPI request framing and the per-connection server loop, first on raw bytes, then
 * through a socket pair. parse_request splits the bytes into a kind, an end state and the set
 * lines. serve_connection reads one request, runs it against a RequestHandlers object and writes
 * the reply. FakeDevice handles requests by running the real set parser and transaction over two
 * settings. Each test can therefore check the reply text together with which settings changed and
 * how often each handler ran.
 */
#include "uapi/uapi_protocol.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "uapi/set_request.h"

namespace zq::uapi {
namespace {

// Each case feeds whole bytes to parse_request once. A get completes at its first line even
// without the empty line or more input. A set needs either the empty line or the end of input, so
// "set broken off" with at_end false is Failed. Any deviation from lowercase "get=1" or "set=1"
// (capitals, "=2", "\r") gives Unknown.
TEST(UapiProtocol, ParseRequestFraming) {
  struct Case {
    std::string name;
    std::string bytes;
    // Whether the bytes given are all that will ever arrive, as when the client has shut down its
    // sending side.
    bool at_end;
    RequestKind kind;
    ReadEnd end;
    // Only the set lines after "set=1" up to the empty line are kept, so most cases leave this
    // empty.
    std::vector<std::string> lines = {};
  };
  const Case cases[] = {
      {"get", "get=1\n\n", true, RequestKind::Get, ReadEnd::Complete},
      {"get without its empty line", "get=1\n", false, RequestKind::Get, ReadEnd::Complete},
      {"get without any newline at end", "get=1", true, RequestKind::Get, ReadEnd::Complete},
      {"capitals", "GET=1\n\n", true, RequestKind::Unknown, ReadEnd::Unknown},
      {"other digit", "get=2\n\n", true, RequestKind::Unknown, ReadEnd::Unknown},
      {"carriage return", "get=1\r\n\r\n", true, RequestKind::Unknown, ReadEnd::Unknown},
      {"empty line", "\n", true, RequestKind::Unknown, ReadEnd::Unknown},
      {"nothing at all", "", true, RequestKind::Unknown, ReadEnd::Unknown},
      {"set with lines",
       "set=1\nfwmark=1\nlisten_port=2\n\n",
       true,
       RequestKind::Set,
       ReadEnd::Complete,
       {"fwmark=1", "listen_port=2"}},
      {"set ends at the empty line",
       "set=1\nfwmark=1\n\nignored=1\n",
       false,
       RequestKind::Set,
       ReadEnd::Complete,
       {"fwmark=1"}},
      {"set at end of input",
       "set=1\nfwmark=1\n",
       true,
       RequestKind::Set,
       ReadEnd::Complete,
       {"fwmark=1"}},
      {"set last line without newline",
       "set=1\nlisten_port=51820",
       true,
       RequestKind::Set,
       ReadEnd::Complete,
       {"listen_port=51820"}},
      {"set alone", "set=1\n\n", true, RequestKind::Set, ReadEnd::Complete},
      {"set without newline", "set=1", true, RequestKind::Set, ReadEnd::Complete},
      {"set broken off", "set=1\nfwmark=1\n", false, RequestKind::Set, ReadEnd::Failed},
      {"line without '=' is still a line",
       "set=1\nbogus\n\n",
       true,
       RequestKind::Set,
       ReadEnd::Complete,
       {"bogus"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Default RequestLimits are used here so that no case below runs into a cap.
    Request r = parse_request(c.bytes, c.at_end, RequestLimits{});
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.end, c.end);
    EXPECT_EQ(r.lines, c.lines);
  }
}

// With a 16-byte line cap and a 64-byte request cap, a 16-byte line passes and 17 fails, with or
// without its newline. The last case has five 12-byte lines, each under the line cap, but
// "set=1\n" (6) plus 5×13 plus the closing "\n" makes 72 bytes, over 64.
TEST(UapiProtocol, ParseRequestBounds) {
  RequestLimits limits;
  limits.max_line_bytes = 16;
  limits.max_request_bytes = 64;
  struct Case {
    std::string name;
    std::string bytes;
    ReadEnd end;
  };
  const Case cases[] = {
      {"line at the cap", "set=1\n" + std::string(16, 'x') + "\n\n", ReadEnd::Complete},
      {"line past the cap", "set=1\n" + std::string(17, 'x') + "\n\n", ReadEnd::Failed},
      {"unterminated line past the cap", "set=1\n" + std::string(40, 'x'), ReadEnd::Failed},
      {"request past the cap without its end",
       "set=1\n" + std::string(10, 'a') + "=1\n" + std::string(10, 'b') + "=1\n" +
           std::string(10, 'c') + "=1\n" + std::string(10, 'd') + "=1\n" + std::string(10, 'e') +
           "=1\n\n",
       ReadEnd::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // at_end is true for every case, so a Failed end here comes from a cap, not from missing
    // input.
    EXPECT_EQ(parse_request(c.bytes, true, limits).end, c.end);
  }
}

// A stand-in device with two settings and the real "set" parser in front of it.
class FakeDevice : public RequestHandlers, public SetTarget {
 public:
  // Stays empty until an operation sets it, so a test can tell "never applied" apart from "applied
  // as 0".
  std::optional<uint32_t> fwmark;
  std::optional<uint16_t> listen_port;
  // Count handler calls, so a test can show a request that never reached the device.
  int get_calls = 0;
  int set_calls = 0;

  // The dump always ends in "mtu=1420"; listen_port is written only once it has been set.
  void write_get(std::string& out) override {
    ++get_calls;
    if (listen_port) out += "listen_port=" + std::to_string(*listen_port) + "\n";
    out += "mtu=1420\n";
  }
  // Each line goes through the real parse_set_lines and run_set_transaction. The "errno" replies
  // in the tests therefore come from that code, not from this fake.
  uint32_t apply_set(const std::vector<std::string>& lines) override {
    ++set_calls;
    return run_set_transaction(parse_set_lines(lines), *this);
  }
  // Any operation that is neither Fwmark nor ListenPort is accepted and ignored, with a 0 answer.
  uint32_t apply(const SetOperation& operation) override {
    if (auto* f = std::get_if<op::Fwmark>(&operation)) fwmark = f->mark;
    if (auto* l = std::get_if<op::ListenPort>(&operation)) {
      if (l->port == 1) return 98;  // stands for a port another socket holds
      listen_port = l->port;
    }
    return 0;
  }
};

// One connection over a socket pair: the client side writes `request` (and closes its sending
// side when asked), the server side is served, and the whole reply is returned.
std::string exchange(FakeDevice& device, const std::string& request, bool close_sending,
                     const RequestLimits& limits = {}) {
  // The whole request is written before serving starts, and serve_connection runs on this thread.
  // The request therefore has to fit in the socket buffer, or the write would block forever.
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  if (!request.empty()) {
    EXPECT_EQ(::write(sv[0], request.data(), request.size()), static_cast<ssize_t>(request.size()));
  }
  // Without this shutdown, the server only learns the request has ended from the empty line or
  // from its read limits.
  if (close_sending) ::shutdown(sv[0], SHUT_WR);
  serve_connection(sv[1], device, limits);
  ::close(sv[1]);
  std::string reply;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(sv[0], buf, sizeof buf);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(sv[0]);
  return reply;
}

// Each case uses a fresh FakeDevice. The reply is the dump (for get) followed by "errno=N" and an
// empty line. The settings show that a set stops at its first failing line: lines before it stay
// applied and lines after it are skipped. For example, in "failed rebind", the 98 from
// listen_port=1 leaves fwmark unset.
TEST(UapiProtocol, ServesOneRequestPerConnection) {
  struct Case {
    std::string name;
    std::string request;
    bool close_sending;
    std::string reply;
    std::optional<uint32_t> fwmark = {};
    std::optional<uint16_t> listen_port = {};
  };
  const Case cases[] = {
      {"get", "get=1\n\n", true, "mtu=1420\nerrno=0\n\n"},
      {"get without a trailing newline", "get=1", true, "mtu=1420\nerrno=0\n\n"},
      {"get answered while the client keeps its side open", "get=1\n", false,
       "mtu=1420\nerrno=0\n\n"},
      {"capital GET", "GET=1\n\n", true, "errno=5\n\n"},
      {"empty line", "\n", true, "errno=5\n\n"},
      {"set then empty line changes nothing", "set=1\n\n", true, "errno=0\n\n"},
      {"set applied", "set=1\nfwmark=7\nlisten_port=51820\n\n", true, "errno=0\n\n", 7, 51820},
      {"bad value keeps the lines before it", "set=1\nfwmark=7\nlisten_port=x\nfwmark=9\n\n", true,
       "errno=22\n\n", 7},
      {"line without '='", "set=1\nfwmark=7\nbogus\nlisten_port=2\n\n", true, "errno=71\n\n", 7},
      {"failed rebind", "set=1\nlisten_port=1\nfwmark=3\n\n", true, "errno=98\n\n"},
      {"last line without newline", "set=1\nlisten_port=51820", true, "errno=0\n\n", {}, 51820},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDevice device;
    EXPECT_EQ(exchange(device, c.request, c.close_sending), c.reply);
    EXPECT_EQ(device.fwmark, c.fwmark);
    EXPECT_EQ(device.listen_port, c.listen_port);
  }
}

// An empty connection must not reach either handler.
TEST(UapiProtocol, ConnectionClosedWithoutDataChangesNothing) {
  FakeDevice device;
  exchange(device, "", true);
  EXPECT_EQ(device.get_calls, 0);
  EXPECT_EQ(device.set_calls, 0);
}

TEST(UapiProtocol, UnfinishedSetIsRefusedWithoutApplyingAnything) {
  RequestLimits limits;
  // Short waits keep the case whose client keeps its side open from stalling the test. The server
  // gives up after 50 ms without data or 200 ms in total.
  limits.read_wait = std::chrono::milliseconds(50);
  limits.total_time = std::chrono::milliseconds(200);
  struct Case {
    std::string name;
    std::string request;
    bool close_sending;
    RequestLimits limits;
  };
  // "set=1\nfwmark=7\nroam=" plus 40 bytes is well past 32. With an 8-byte line cap, "fwmark=7"
  // fits exactly but "roam=abcdefgh" (13 bytes) does not.
  RequestLimits small = limits;
  small.max_request_bytes = 32;
  RequestLimits short_lines = limits;
  short_lines.max_line_bytes = 8;
  const Case cases[] = {
      {"client stops sending mid-set", "set=1\nfwmark=7\n", false, limits},
      {"request past its size cap", "set=1\nfwmark=7\nroam=" + std::string(40, 'x') + "\n\n", true,
       small},
      {"line past its cap", "set=1\nfwmark=7\nroam=abcdefgh\n\n", true, short_lines},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDevice device;
    // A request that was not complete gets errno 5, and apply_set is never called. This holds even
    // though "fwmark=7" was read whole before the failure.
    EXPECT_EQ(exchange(device, c.request, c.close_sending, c.limits), "errno=5\n\n");
    EXPECT_EQ(device.set_calls, 0);
    EXPECT_FALSE(device.fwmark);
  }
}

// The end state alone decides whether the lines run: the same lines give errno 5 when Failed and
// apply when Complete.
TEST(UapiProtocol, AnswerRequestOnlyRunsCompleteRequests) {
  FakeDevice device;
  Request r;
  r.kind = RequestKind::Set;
  r.end = ReadEnd::Failed;
  r.lines = {"fwmark=1"};
  EXPECT_EQ(answer_request(r, device), "errno=5\n\n");
  r.end = ReadEnd::Complete;
  EXPECT_EQ(answer_request(r, device), "errno=0\n\n");
  EXPECT_EQ(device.fwmark, std::optional<uint32_t>(1));
}

}  // namespace
}  // namespace zq::uapi
