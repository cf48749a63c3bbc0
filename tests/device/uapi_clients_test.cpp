/*
 * Tests UapiClients, which holds accepted control connections, reads each request through a
 * per-connection parser, and writes the reply a callback returns. The fixture's parser reads one
 * line; the answerer replies "got <line>", "broken" when the request never completed, or big_reply
 * for "big", and counts calls in answered. Tests drive it over Unix socketpairs: pieces arriving
 * over time, silent and trickling clients under the 1 s read wait and 2 s total limit, eviction
 * past kMaxClients, a client that never reads its reply, and stop.
 */
#include "device/io/uapi_clients.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/line_clients.h"

namespace zq::device {
namespace {

using namespace std::chrono_literals;

// A request of one line: answered "got <line>", or "broken" when it never became whole.
using OneLine = test_support::OneLine;
using test_support::read_reply;
using test_support::send_text;

// client stays with the test and server is handed to UapiClients, so a reply is read from client.
struct ClientPair {
  UniqueFd client;
  UniqueFd server;
  static ClientPair make() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    return {UniqueFd(sv[0]), UniqueFd(sv[1])};
  }
};

bool still_open(int fd) {
  pollfd p{fd, POLLIN, 0};
  // A zero-timeout poll returns 0 only when nothing is readable and the peer has not hung up,
  // since a hang-up is reported even unasked.
  return ::poll(&p, 1, 0) == 0;
}

class UapiClientsTest : public ::testing::Test {
 protected:
  // Short limits keep the time-out tests quick: read_wait bounds the gap between arrivals and
  // total_time bounds the whole request.
  UapiClientLimits limits = [] {
    UapiClientLimits l;
    l.read_wait = 1s;
    l.total_time = 2s;
    return l;
  }();
  // Incremented by the answer callback and polled by the test thread.
  std::atomic<int> answered{0};
  std::string big_reply;

  std::unique_ptr<UapiClients> make() {
    auto c = std::make_unique<UapiClients>([] { return std::make_unique<OneLine>(); },
                                           [this](UapiRequest& r) {
                                             ++answered;
                                             auto& one = static_cast<OneLine&>(r);
                                             // whole is false when input stopped before the
                                             // request ended.
                                             if (!one.whole) return std::string("broken\n");
                                             if (one.line == "big") return big_reply;
                                             return "got " + one.line + "\n";
                                           },
                                           limits);
    EXPECT_TRUE(c->start());
    return c;
  }
};

// Cases: a request ended by a blank line; the same line in three pieces 5 ms apart; a line ended
// only by the writer's shutdown; and shutdown with nothing sent, which is still answered as one
// empty line.
TEST_F(UapiClientsTest, RequestsAreAnsweredWhetherTheyArriveWholeOrInPieces) {
  auto clients = make();
  struct Case {
    std::vector<std::string> pieces;
    bool close_after;
    std::string reply;
  };
  const Case cases[] = {
      {{"get=1\n\n"}, false, "got get=1\n"},
      {{"ge", "t=", "1\n"}, false, "got get=1\n"},
      {{"no newline"}, true, "got no newline\n"},
      {{}, true, "got \n"},
  };
  for (const Case& c : cases) {
    ClientPair p = ClientPair::make();
    clients->add(std::move(p.server));
    for (const auto& piece : c.pieces) {
      send_text(p.client.get(), piece);
      std::this_thread::sleep_for(5ms);
    }
    // Half-closing marks the end of the request while keeping the read side open for the reply.
    if (c.close_after) ::shutdown(p.client.get(), SHUT_WR);
    EXPECT_EQ(read_reply(p.client.get()), c.reply);
  }
}

// Five clients send nothing and one sends a line without its newline; a quick client must still be
// answered at once, and each stalled one later gets "broken".
TEST_F(UapiClientsTest, SilentClientsDoNotHoldAnotherClientsAnswer) {
  auto clients = make();
  std::vector<ClientPair> silent;
  for (int i = 0; i < 5; ++i) {
    silent.push_back(ClientPair::make());
    clients->add(std::move(silent.back().server));
  }
  ClientPair half = ClientPair::make();
  clients->add(std::move(half.server));
  send_text(half.client.get(), "set=1");  // and then nothing

  ClientPair quick = ClientPair::make();
  clients->add(std::move(quick.server));
  send_text(quick.client.get(), "get=1\n");
  EXPECT_EQ(read_reply(quick.client.get()), "got get=1\n");
  // Answered while every silent client is still held, not after their time-outs.
  for (auto& s : silent) EXPECT_TRUE(still_open(s.client.get()));
  EXPECT_TRUE(still_open(half.client.get()));

  // Then each is closed once its wait is over, answered as a broken request.
  for (auto& s : silent) EXPECT_EQ(read_reply(s.client.get()), "broken\n");
  EXPECT_EQ(read_reply(half.client.get()), "broken\n");
}

TEST_F(UapiClientsTest, TricklingClientIsCutOffAtTheTotalTime) {
  auto clients = make();
  ClientPair p = ClientPair::make();
  clients->add(std::move(p.server));
  // One byte every 50 ms keeps inside the 1 s read wait for 4 s; the 2 s total ends it.
  std::atomic<int> sent{0};
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (int i = 0; i < 80 && !stop; ++i) {
      if (::send(p.client.get(), "x", 1, MSG_NOSIGNAL) != 1) break;
      ++sent;
      std::this_thread::sleep_for(50ms);
    }
  });
  const std::string reply = read_reply(p.client.get());
  const int sent_by_then = sent.load();
  stop = true;
  trickle.join();
  EXPECT_EQ(reply, "broken\n");
  // Fewer than 80 bytes were sent, so the reply came before the trickle's 4 s ended, cut off by
  // the total time.
  EXPECT_LT(sent_by_then, 80);
}

// kMaxClients + 3 crowd clients plus the new one are four over the limit, so the four oldest are
// closed to make room.
TEST_F(UapiClientsTest, ACrowdOfClientsGivesWayToANewOne) {
  auto clients = make();
  std::vector<ClientPair> crowd;
  for (size_t i = 0; i < UapiClients::kMaxClients + 3; ++i) {
    crowd.push_back(ClientPair::make());
    clients->add(std::move(crowd.back().server));
  }
  ClientPair p = ClientPair::make();
  clients->add(std::move(p.server));
  send_text(p.client.get(), "get=1\n");
  EXPECT_EQ(read_reply(p.client.get()), "got get=1\n");
  // The four oldest made room (closed without an answer); the rest are still held.
  for (size_t i = 0; i < crowd.size(); ++i) {
    SCOPED_TRACE(i);
    // A zero wait on a closed connection returns empty text, since nothing was written to it.
    if (i < 4)
      EXPECT_EQ(read_reply(crowd[i].client.get(), 0ms), "");
    else
      EXPECT_TRUE(still_open(crowd[i].client.get()));
  }
}

TEST_F(UapiClientsTest, AClientThatDoesNotReadItsReplyIsClosedAndHoldsNobody) {
  // An 8 MiB reply is more than the socket buffers hold, so writing to a client that never reads
  // stays unfinished.
  big_reply.assign(8u << 20, 'r');
  auto clients = make();
  ClientPair stuck = ClientPair::make();
  clients->add(std::move(stuck.server));
  send_text(stuck.client.get(), "big\n");
  while (answered.load() < 1) std::this_thread::sleep_for(1ms);

  ClientPair quick = ClientPair::make();
  clients->add(std::move(quick.server));
  send_text(quick.client.get(), "get=1\n");
  EXPECT_EQ(read_reply(quick.client.get()), "got get=1\n");

  // Reading now finds what the socket buffered, then the close: never the whole reply.
  std::this_thread::sleep_for(limits.read_wait + 200ms);
  const std::string got = read_reply(stuck.client.get());
  EXPECT_LT(got.size(), big_reply.size());
  EXPECT_EQ(got.find("<open>"), std::string::npos);
}

// After stop, held connections close without a reply, later additions are closed at once, and the
// callback never runs.
TEST_F(UapiClientsTest, StopClosesEveryClientAndLaterOnesAtOnce) {
  auto clients = make();
  ClientPair held = ClientPair::make();
  clients->add(std::move(held.server));
  clients->stop();
  EXPECT_EQ(read_reply(held.client.get(), 1s), "");
  ClientPair late = ClientPair::make();
  clients->add(std::move(late.server));
  EXPECT_EQ(read_reply(late.client.get(), 1s), "");
  EXPECT_EQ(answered.load(), 0);
}

}  // namespace
}  // namespace zq::device
