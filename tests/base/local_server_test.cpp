#include "base/local_server.h"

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

namespace zq {
namespace {

using namespace std::chrono_literals;

// A request of one line that counts the replies written whole.
class Line final : public test_support::OneLine {
 public:
  void sent(bool ok) override {
    if (delivered_to != nullptr && ok) ++*delivered_to;
  }
  std::atomic<int>* delivered_to = nullptr;
};

using test_support::read_reply;
using test_support::send_text;

// A client whose peer key is the first byte it sends (peeked at by `admit`, never consumed).
UniqueFd client_of(LocalServer& server, LocalServer::ServiceId id, char peer,
                   std::string_view rest = "") {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  const std::string bytes = std::string(1, peer) + std::string(rest);
  EXPECT_EQ(::send(sv[0], bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
  server.add(id, UniqueFd(sv[1]));
  return UniqueFd(sv[0]);
}

LocalAdmission peer_by_first_byte(int fd) {
  char c = 0;
  if (::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) != 1) return LocalAdmission::close();
  if (c == 'x') return LocalAdmission::answer("refused\n");
  if (c == 'z') return LocalAdmission::close();
  return LocalAdmission::serve(std::string(1, c));
}

class LocalServerTest : public ::testing::Test {
 protected:
  LocalService service() {
    LocalService s;
    s.admit = [](int fd, const sockaddr_storage&) { return peer_by_first_byte(fd); };
    s.begin = [] { return std::make_unique<Line>(); };
    s.answer = [](LocalRequest& r) {
      auto& line = static_cast<Line&>(r);
      return LocalAnswer::now(line.whole ? "got " + line.line + "\n" : "broken\n");
    };
    s.limits.read_wait = 5s;
    s.limits.total_time = 10s;
    return s;
  }
  void wait_open(size_t n) {
    for (int i = 0; i < 1000 && server.open_connections() != n; ++i)
      std::this_thread::sleep_for(5ms);
    ASSERT_EQ(server.open_connections(), n);
  }
  LocalServer server{"zq-local-test", "zq::test"};
};

// At accept: a refused connection gets its text unread, or is closed; past its share a peer's
// next connection is closed while another peer's is served, and a freed slot is its again.
TEST_F(LocalServerTest, AdmissionAndTheShareOfAPeer) {
  LocalService s = service();
  s.max_per_peer = 2;
  const auto id = server.add_service(std::move(s));
  ASSERT_TRUE(server.start());
  EXPECT_EQ(read_reply(client_of(server, id, 'x').get()), "refused\n");
  EXPECT_EQ(read_reply(client_of(server, id, 'z').get()), "");

  std::vector<UniqueFd> held;
  held.push_back(client_of(server, id, 'a'));
  held.push_back(client_of(server, id, 'a'));
  wait_open(2);
  EXPECT_EQ(read_reply(client_of(server, id, 'a', "third\n").get()), "");
  EXPECT_EQ(read_reply(client_of(server, id, 'b', "other\n").get()), "got bother\n");
  send_text(held[0].get(), "first\n");
  EXPECT_EQ(read_reply(held[0].get()), "got afirst\n");
  wait_open(1);
  EXPECT_EQ(read_reply(client_of(server, id, 'a', "again\n").get()), "got aagain\n");
}

// When every slot is taken, a service with a refusal text answers the newcomer with it unread;
// one without gives way from the peer that holds the most, so the newcomer is served.
TEST_F(LocalServerTest, WhenFull) {
  LocalService refusing = service();
  refusing.max_clients = 2;
  refusing.refuse_when_full = "busy\n";
  LocalService yielding = service();
  yielding.max_clients = 3;
  const auto busy_id = server.add_service(std::move(refusing));
  const auto yield_id = server.add_service(std::move(yielding));
  ASSERT_TRUE(server.start());

  std::vector<UniqueFd> held;
  held.push_back(client_of(server, busy_id, 'a'));
  held.push_back(client_of(server, busy_id, 'b'));
  wait_open(2);
  EXPECT_EQ(read_reply(client_of(server, busy_id, 'c', "late\n").get()), "busy\n");

  UniqueFd lone = client_of(server, yield_id, 'q');
  UniqueFd crowd1 = client_of(server, yield_id, 'p');
  UniqueFd crowd2 = client_of(server, yield_id, 'p');
  wait_open(5);
  EXPECT_EQ(read_reply(client_of(server, yield_id, 'r', "new\n").get()), "got rnew\n");
  // The crowd's oldest gave way; the lone peer keeps its slot.
  EXPECT_EQ(read_reply(crowd1.get(), 1s), "");
  send_text(lone.get(), "kept\n");
  EXPECT_EQ(read_reply(lone.get()), "got qkept\n");
  EXPECT_EQ(read_reply(crowd2.get(), 200ms), "<open>");
}

// An answer that is not ready holds no thread: other connections are served meanwhile; it is
// asked again when poked, or at the time it named; the request hears that its reply went out.
TEST_F(LocalServerTest, AnswersThatComeLater) {
  std::atomic<bool> ready{false};
  std::atomic<int> timed_asks{0};
  std::atomic<int> delivered{0};
  LocalService s = service();
  s.begin = [&] {
    auto line = std::make_unique<Line>();
    line->delivered_to = &delivered;
    return line;
  };
  s.answer = [&](LocalRequest& r) {
    auto& line = static_cast<Line&>(r);
    if (line.line == "wwait" && !ready) return LocalAnswer::later(LocalAnswer::Clock::now() + 1h);
    if (line.line == "ttimed" && ++timed_asks < 3)
      return LocalAnswer::later(LocalAnswer::Clock::now() + 20ms);
    return LocalAnswer::now("done " + line.line + "\n");
  };
  const auto id = server.add_service(std::move(s));
  ASSERT_TRUE(server.start());

  UniqueFd waiting = client_of(server, id, 'w', "wait\n");
  EXPECT_EQ(read_reply(client_of(server, id, 'o', "other\n").get()), "done oother\n");
  EXPECT_EQ(read_reply(client_of(server, id, 't', "timed\n").get()), "done ttimed\n");
  EXPECT_EQ(timed_asks.load(), 3);
  EXPECT_EQ(read_reply(waiting.get(), 100ms), "<open>");
  ready = true;
  server.poke();
  EXPECT_EQ(read_reply(waiting.get()), "done wwait\n");
  for (int i = 0; i < 1000 && delivered.load() != 3; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(delivered.load(), 3);
}

}  // namespace
}  // namespace zq
