// The connector over real loopback sockets: the checks before any dial, the socket it hands
// out, and the stream's reads and bounded writes.
#include "engine_host/connector.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <thread>
#include <vector>

#include "base/clock.h"
#include "engine_host/dns_lanes_shared.h"

namespace zq::engine_host {
namespace {

using engine::FailureCode;

// Monotonic milliseconds, on the same scale as the deadlines handed to connect.
int64_t mono_ms() { return MonoTime::now().ns / 1'000'000; }

// A loopback listener on a port of the kernel's choosing.
struct Listener {
  UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  uint16_t port = 0;
  Listener() {
    // Port 0 lets the kernel pick a free port, which is read back into port once listen succeeds.
    const SocketAddr any(*IpAddress::parse("127.0.0.1"), 0);
    EXPECT_EQ(::bind(fd.get(), any.raw(), any.length()), 0);
    EXPECT_EQ(::listen(fd.get(), 8), 0);
    port = SocketAddr::local_of(fd.get())->port();
  }
  // True when a connection is waiting to be accepted within wait_ms.
  bool pending(int wait_ms) {
    pollfd p{fd.get(), POLLIN, 0};
    return ::poll(&p, 1, wait_ms) == 1;
  }
  UniqueFd accept() { return UniqueFd(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC)); }
};

struct ConnectorTest : ::testing::Test {
  // The resolver state has empty lane settings and a clock that always returns the same value;
  // only literal addresses are dialled here.
  HostConnector connector{std::make_shared<ResolverState>(
      new_dns_lanes(engine::LaneSettings{}), [] { return int64_t{1'800'000'000'000}; })};
  // The cancel flag is handed to every connect; each case sets it before calling.
  std::atomic<bool> cancel{false};
};

TEST_F(ConnectorTest, RefusesBeforeTouchingTheNetwork) {
  struct Case {
    int64_t deadline_offset;
    bool cancelled;
    FailureCode code;
  };
  // The deadline is checked first: a passed deadline with the flag set is still 1.
  const Case cases[] = {{-1, false, FailureCode::DeadlinePassed},
                        {0, false, FailureCode::DeadlinePassed},
                        {-5, true, FailureCode::DeadlinePassed},
                        {10'000, true, FailureCode::ClosedByEngine}};
  Listener server;
  for (const Case& c : cases) {
    cancel = c.cancelled;
    const auto r =
        connector.connect({"127.0.0.1", server.port}, mono_ms() + c.deadline_offset, cancel);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.code) << c.deadline_offset;
  }
  // Nothing reached the listener, not even a SYN's worth of accept queue.
  EXPECT_FALSE(server.pending(200));
}

TEST_F(ConnectorTest, LiteralIsDialledWithStreamOptions) {
  Listener server;
  const auto r = connector.connect({"127.0.0.1", server.port}, mono_ms() + 5'000, cancel);
  ASSERT_TRUE(r) << static_cast<int>(r.error());
  // The peer is reported as the exact literal and port that were asked for.
  EXPECT_EQ(r->peer.to_string(), "127.0.0.1:" + std::to_string(server.port));
  auto* stream = dynamic_cast<TcpConnectorStream*>(r->stream.get());
  ASSERT_NE(stream, nullptr);
  int nodelay = 0;
  int user_timeout = 0;
  socklen_t len = sizeof(int);
  // len is reset before each getsockopt because the call overwrites it with the size it wrote.
  ASSERT_EQ(::getsockopt(stream->fd(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  len = sizeof(int);
  ASSERT_EQ(::getsockopt(stream->fd(), IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, &len), 0);
  EXPECT_NE(nodelay, 0);
  // The stream is expected to have Nagle's algorithm off and a TCP user timeout of 20'000 ms.
  EXPECT_EQ(user_timeout, 20'000);
  EXPECT_TRUE(server.accept().valid());
}

TEST_F(ConnectorTest, RefusedLiteralIsAFailureCode) {
  // The listener is closed at the end of this scope, so its port is left with nothing listening
  // and the dial is refused.
  uint16_t port = 0;
  {
    Listener gone;
    port = gone.port;
  }
  const auto r = connector.connect({"127.0.0.1", port}, mono_ms() + 3'000, cancel);
  ASSERT_FALSE(r);
  // A refusal must be reported as something other than a passed deadline, even though the deadline
  // is 3 s away.
  EXPECT_NE(r.error(), FailureCode::DeadlinePassed);
}

// A connected pair: the stream under test and the raw peer.
struct Pair {
  std::unique_ptr<TcpConnectorStream> stream;
  UniqueFd peer;
};
// A blocking connect to a listening loopback socket completes from the backlog before accept is
// called.
Pair connected_pair(int64_t budget_ms) {
  Listener server;
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const SocketAddr at(*IpAddress::parse("127.0.0.1"), server.port);
  EXPECT_EQ(::connect(client.get(), at.raw(), at.length()), 0);
  return {std::make_unique<TcpConnectorStream>(std::move(client), budget_ms), server.accept()};
}

// Socket time-outs read back in whole kernel ticks (at most 10 ms at 100 Hz).
constexpr int64_t kTick = 10;

int64_t timeout_of(int fd, int option) {
  timeval tv{};
  socklen_t len = sizeof tv;
  EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, option, &tv, &len), 0);
  // Whole seconds and microseconds become milliseconds; sub-millisecond remainders are dropped.
  return tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

TEST(ConnectorStream, ReadsTimeOutAtLeastOneMillisecondAndSeeTheEnd) {
  Pair p = connected_pair(kWriteBudgetMs);
  std::vector<uint8_t> buf(16);
  // Zero, negative and 1 ms timeouts must each leave a receive timeout between one millisecond and
  // one tick; nothing has been sent yet, so each read times out with EAGAIN or EWOULDBLOCK.
  for (int timeout : {0, -3, 1}) {
    const auto r = p.stream->read(buf, timeout);
    ASSERT_FALSE(r) << timeout;
    EXPECT_TRUE(r.error() == EAGAIN || r.error() == EWOULDBLOCK);
    // Zero would block for ever; the kernel rounds 1 ms up to its tick.
    EXPECT_GT(timeout_of(p.stream->fd(), SO_RCVTIMEO), 0);
    EXPECT_LE(timeout_of(p.stream->fd(), SO_RCVTIMEO), kTick);
  }
  ASSERT_EQ(::send(p.peer.get(), "hello", 5, 0), 5);
  const auto got = p.stream->read(buf, 1'000);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(*got)), "hello");
  // The read with a 1'000 ms timeout sets SO_RCVTIMEO to that value, within one tick.
  EXPECT_NEAR(timeout_of(p.stream->fd(), SO_RCVTIMEO), 1'000, kTick);
  // Closing the peer makes the next read succeed with zero bytes, which marks the end of the
  // stream.
  p.peer.reset();
  const auto end = p.stream->read(buf, 1'000);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
}

TEST(ConnectorStream, WriteAllDeliversEveryByte) {
  Pair p = connected_pair(kWriteBudgetMs);
  // A 4 MiB pattern that varies with each byte's position, so any lost, repeated or reordered
  // bytes show up in the comparison.
  std::vector<uint8_t> data(4 << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
  std::vector<uint8_t> received;
  // The reader drains the peer at the same time so write_all never stalls; it stops at end of
  // stream or on error.
  std::thread reader([&] {
    std::vector<uint8_t> buf(65536);
    while (true) {
      const ssize_t n = ::recv(p.peer.get(), buf.data(), buf.size(), 0);
      if (n <= 0) break;
      received.insert(received.end(), buf.begin(), buf.begin() + n);
    }
  });
  const auto r = p.stream->write_all(data);
  EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
  // With the full write budget, the send timeout is capped at kSendTimeoutCapMs.
  EXPECT_NEAR(timeout_of(p.stream->fd(), SO_SNDTIMEO), kSendTimeoutCapMs, kTick);
  ::shutdown(p.stream->fd(), SHUT_WR);
  reader.join();
  EXPECT_EQ(received, data);
}

TEST(ConnectorStream, StalledPeerExhaustsTheBudget) {
  Pair p = connected_pair(300);  // the peer never reads
  // 64 MiB far exceeds what the loopback buffers hold, so with the peer never reading, writes
  // stall until the 300 ms budget is spent.
  std::vector<uint8_t> data(64 << 20, 0x5a);
  const auto r = p.stream->write_all(data);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::TimedOut);
  // Afterwards the send timeout is left at 250 ms, below the 300 ms budget.
  EXPECT_NEAR(timeout_of(p.stream->fd(), SO_SNDTIMEO), 250, kTick);
}

TEST(ConnectorStream, ResetPeerIsAnErrorNotARetry) {
  Pair p = connected_pair(kWriteBudgetMs);
  // Linger on with a zero timeout makes closing the peer send a reset instead of a normal close.
  const linger abortive{1, 0};
  ::setsockopt(p.peer.get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  p.peer.reset();
  std::vector<uint8_t> data(1 << 20, 1);
  auto r = p.stream->write_all(data);
  // The first write may fit into the socket buffers before the reset arrives, so a second write is
  // made to see it.
  if (r) r = p.stream->write_all(data);  // the reset may land after the first write
  ASSERT_FALSE(r);
  // A reset must come back as its own error, not as a timeout that would be retried.
  EXPECT_NE(r.error().kind, IoErrorKind::TimedOut);
}

}  // namespace
}  // namespace zq::engine_host
