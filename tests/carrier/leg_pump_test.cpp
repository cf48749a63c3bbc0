// The leg pump on its own thread over a socket-pair stream whose server end the test plays.
#include "carrier/leg_pump.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <future>
#include <thread>

#include "carrier/stream_pair.h"
#include "support/run_helpers.h"
#include "wire/ws_test_util.h"

namespace zq::carrier {
namespace {

namespace wt = zq::wire::test;
using namespace std::chrono_literals;
using zq::test_support::eventually;

struct PumpRun {
  UniqueFd far;
  std::shared_ptr<LegChannel> channel = std::make_shared<LegChannel>();
  std::shared_ptr<LegStats> stats = std::make_shared<LegStats>();
  std::shared_ptr<SharedTunnelAddr> tunnel = std::make_shared<SharedTunnelAddr>();
  UniqueFd udp;
  std::future<std::optional<std::string>> ended;

  void queue(size_t n) {
    ASSERT_TRUE(channel->push({std::vector<uint8_t>(n, static_cast<uint8_t>(n)), 0}));
    stats->queued_bytes += n;
  }
  void start(StreamPair pair) {
    far = std::move(pair.far);
    udp.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    LegPumpIo io{std::move(pair.stream),          channel, stats, udp.get(), false, tunnel,
                 std::chrono::steady_clock::now()};
    ended = std::async(std::launch::async,
                       [io = std::move(io)]() mutable { return run_leg_pump(std::move(io)); });
  }
  bool running() { return ended.wait_for(0ms) == std::future_status::timeout; }
  std::optional<std::string> stop() {
    stats->stop->store(true);
    return ended.get();
  }
  void server_sends(const std::vector<uint8_t>& frame) {
    ASSERT_EQ(::send(far.get(), frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()));
  }
};

// Reads client frames from the server end until `n` have come.
std::vector<wt::ClientFrame> read_frames(int fd, size_t n) {
  std::vector<uint8_t> wire;
  std::vector<wt::ClientFrame> out;
  uint8_t buf[4096];
  while (out.size() < n) {
    const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got <= 0) break;
    wire.insert(wire.end(), buf, buf + got);
    for (auto f = wt::take_client_frame(wire); f.ok; f = wt::take_client_frame(wire))
      out.push_back(f);
  }
  return out;
}

TEST(LegPump, SendsShortestFirstAndEndsSilentOnStop) {
  PumpRun run;
  for (size_t n : {1'400, 148, 32}) run.queue(n);
  run.start(open_stream_pair());
  const auto frames = read_frames(run.far.get(), 3);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].payload.size(), 32u);
  EXPECT_EQ(frames[1].payload.size(), 148u);
  EXPECT_EQ(frames[2].payload.size(), 1'400u);
  EXPECT_EQ(frames[2].opcode, wire::ws_opcode::kBinary);
  EXPECT_TRUE(eventually([&] { return run.stats->queued_bytes.load() == 0; }));
  EXPECT_TRUE(run.running());
  EXPECT_EQ(run.stop(), "carrier silent");
  EXPECT_TRUE(run.stats->closed.load());
}

TEST(LegPump, FullStreamDropsButStillShrinksTheQueue) {
  PumpRun run;
  for (size_t n : {100, 200, 300}) run.queue(n);
  run.start(open_stream_pair(true, std::vector<uint8_t>(kLegWriteLimit + 1)));
  EXPECT_TRUE(eventually([&] { return run.stats->queued_bytes.load() == 0; }));
  EXPECT_TRUE(run.running());
  EXPECT_EQ(run.stop(), "carrier silent");
}

TEST(LegPump, PingRequestsAndServerClose) {
  PumpRun run;
  run.start(open_stream_pair());
  run.stats->ping_wanted = true;
  const auto frames = read_frames(run.far.get(), 1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].opcode, wire::ws_opcode::kPing);
  EXPECT_FALSE(run.stats->ping_wanted.load());
  run.server_sends(wt::server_frame(wire::ws_opcode::kClose, ""));
  EXPECT_EQ(run.ended.get(), "carrier closed");
  EXPECT_TRUE(run.stats->closed.load());
}

TEST(LegPump, SilentServerLeavesThePumpReading) {
  PumpRun run;
  run.start(open_stream_pair());
  std::this_thread::sleep_for(1'500ms);  // past the busy second: the quiet read time-out
  EXPECT_TRUE(run.running());
  EXPECT_EQ(run.stop(), "carrier silent");
}

TEST(LegPump, EndOfStreamEndsThePump) {
  PumpRun run;
  run.start(open_stream_pair());
  run.far.reset();
  EXPECT_EQ(run.ended.get(), "UnexpectedEof");
  EXPECT_TRUE(run.stats->closed.load());
}

TEST(LegPump, DroppedChannelEndsQuietly) {
  PumpRun run;
  run.channel->drop();
  run.start(open_stream_pair());
  EXPECT_EQ(run.ended.get(), std::nullopt);
  EXPECT_FALSE(run.stats->closed.load());
}

TEST(LegPump, MessagesGoToTheTunnelAddressAndCountAsHeard) {
  PumpRun run;
  run.stats->unanswered_since = 5;
  run.start(open_stream_pair());
  // No tunnel address yet: dropped, but heard.
  run.server_sends(wt::server_frame(wire::ws_opcode::kBinary, "lost"));
  EXPECT_TRUE(eventually([&] { return run.stats->last_heard.load() != kNoTime; }));
  EXPECT_EQ(run.stats->unanswered_since.load(), kNoTime);

  UniqueFd tunnel(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const SocketAddr bind_to = *SocketAddr::parse("127.0.0.1:0");
  ASSERT_EQ(::bind(tunnel.get(), bind_to.raw(), bind_to.length()), 0);
  {
    std::lock_guard lock(run.tunnel->mu);
    run.tunnel->addr = SocketAddr::local_of(tunnel.get());
  }
  run.server_sends(wt::server_frame(wire::ws_opcode::kBinary, "datagram"));
  timeval tv{2, 0};
  ::setsockopt(tunnel.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[64];
  const ssize_t n = ::recv(tunnel.get(), buf, sizeof buf, 0);
  ASSERT_EQ(n, 8);
  EXPECT_EQ(std::string(buf, 8), "datagram");
  EXPECT_EQ(run.stop(), "carrier silent");
}

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// The pump waits on the wake descriptor beside its leg: readable exactly while something waits
// for it, so a pump that finds it readable always has work, and one that finds it quiet sleeps.
TEST(LegChannel, TheWakeIsReadableWhileDatagramsWaitOrOnceDropped) {
  LegChannel channel;
  ASSERT_GE(channel.wake_fd(), 0);
  EXPECT_FALSE(readable(channel.wake_fd()));
  ASSERT_TRUE(channel.push({{1}, 0}));
  ASSERT_TRUE(channel.push({{2}, 0}));
  EXPECT_TRUE(readable(channel.wake_fd()));
  EXPECT_EQ(channel.take_all().first.size(), 2u);
  EXPECT_FALSE(readable(channel.wake_fd()));
  ASSERT_TRUE(channel.push({{3}, 0}));
  EXPECT_TRUE(readable(channel.wake_fd()));
  EXPECT_EQ(channel.take_all().first.size(), 1u);
  channel.drop();
  EXPECT_TRUE(channel.take_all().second);
  EXPECT_TRUE(readable(channel.wake_fd()));  // stays so: the pump ends on it
}

// A datagram queued while the pump sits in a read goes out then, not when the read times out:
// here the read would last an hour.
TEST(LegPump, AQueuedDatagramEndsTheReadItWaitsBehind) {
  StreamPair pair = open_stream_pair();
  LegChannel channel;
  pair.stream->set_wake_fd(channel.wake_fd());
  pair.stream->set_read_timeout(std::chrono::hours(1));
  auto event = std::async(std::launch::async, [&] { return pair.stream->next_event(); });
  ASSERT_EQ(event.wait_for(50ms), std::future_status::timeout);
  ASSERT_TRUE(channel.push({{7}, 0}));
  if (event.wait_for(10s) != std::future_status::ready) {
    pair.far.reset();  // ends the read, so a failing run does not wait out the hour
    FAIL() << "the queued datagram did not end the read";
  }
  const StreamEvent e = event.get();
  EXPECT_EQ(e.tag, StreamEvent::Tag::Status);
  EXPECT_EQ(e.status.tag, StreamStatus::Tag::NoEvent);
  // What the leg brings still comes first when both are ready.
  const auto frame = wt::server_frame(wire::ws_opcode::kBinary, "x");
  ASSERT_EQ(::send(pair.far.get(), frame.data(), frame.size(), 0),
            static_cast<ssize_t>(frame.size()));
  EXPECT_EQ(pair.stream->next_event().tag, StreamEvent::Tag::Data);
}

}  // namespace
}  // namespace zq::carrier
