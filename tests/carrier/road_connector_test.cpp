// The road's connector (its pause rule, the closed flag, the background attempt racing the
// sliced ones), the cdn resolver's fallback to the last good addresses, and the ready notifier.
#include "carrier/road_connector.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "carrier/socket_text.h"
#include "support/routeless_netns.h"
#include "support/thread_look.h"

namespace zq::carrier {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

using zq::testing::sa;

// An unconnected TCP socket that the hooks return as their successful result, so no real
// connection is needed.
UniqueFd a_socket() { return UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

// Traced from the table: each kind's pause, less the time the attempt took, floored at zero and
// capped at the time left. PermissionDenied pauses 50 ms, HostUnreachable after 10 ms pauses 40,
// NetworkDown after 80 ms pauses 0, ConnectionReset after 100 ms pauses 400 like
// ConnectionRefused's 500, and ConnectionRefused with 120 ms left pauses only 120.
TEST(ConnectPause, ByKindLessTheAttemptNeverPastTheDeadline) {
  using K = IoErrorKind;
  struct Case {
    K kind;
    int took, left, pause;
  };
  const std::vector<Case> cases = {
      {K::PermissionDenied, 0, 10000, 50},   {K::HostUnreachable, 10, 10000, 40},
      {K::NetworkUnreachable, 0, 10000, 50}, {K::AddrNotAvailable, 0, 10000, 50},
      {K::NetworkDown, 80, 10000, 0},        {K::ConnectionRefused, 0, 10000, 500},
      {K::TimedOut, 500, 10000, 0},          {K::ConnectionReset, 100, 10000, 400},
      {K::ConnectionRefused, 0, 120, 120},   {K::Other, 0, 0, 0},
  };
  for (const auto& c : cases) {
    // The kind's name and the time taken label a failing row, since ConnectionRefused appears in
    // two rows.
    SCOPED_TRACE(std::string(io_error_kind_name(c.kind)) + " " + std::to_string(c.took));
    EXPECT_EQ(connect_pause(c.kind, milliseconds(c.took), milliseconds(c.left)),
              milliseconds(c.pause));
  }
}

// Counters bumped from whichever thread calls the hook; full_calls counts only the calls given the
// whole time-out.
struct HookLog {
  std::atomic<int> calls{0};
  std::atomic<int> full_calls{0};
};

TEST(RoadConnector, AClosedRoadNeverCallsTheHook) {
  auto log = std::make_shared<HookLog>();
  // The flag is set before the call, so the connector fails with Interrupted without ever reaching
  // the hook.
  auto closed = std::make_shared<std::atomic<bool>>(true);
  RoadConnector c(
      [log](const std::vector<SocketAddr>&, milliseconds) -> tl::expected<UniqueFd, IoError> {
        ++log->calls;
        return a_socket();
      },
      closed);
  auto r = c({sa("127.0.0.1:1")}, 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (IoError{IoErrorKind::Interrupted, "road closed"}));
  EXPECT_EQ(log->calls.load(), 0);
}

TEST(RoadConnector, EveryCandidateRefusingRetriesUntilTheDeadlineWithTheLastError) {
  auto log = std::make_shared<HookLog>();
  RoadConnector c(
      [log](const std::vector<SocketAddr>&, milliseconds t) -> tl::expected<UniqueFd, IoError> {
        ++log->calls;
        // Only the background attempt receives the caller's full 1200 ms, and each sliced attempt
        // gets less, which is how the two kinds of call are told apart.
        if (t == 1200ms) ++log->full_calls;
        return tl::make_unexpected(IoError{IoErrorKind::ConnectionRefused, "refused"});
      },
      std::make_shared<std::atomic<bool>>(false));
  // Both candidates refuse, and the error returned is the hook's last one.
  auto r = c({sa("127.0.0.1:1"), sa("127.0.0.1:2")}, 1200ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::ConnectionRefused);
  EXPECT_GT(log->calls.load() - log->full_calls.load(), 1) << "sliced attempts";
  EXPECT_EQ(log->full_calls.load(), 1) << "one background attempt with the whole time-out";
}

// With no route at all the connect fails at once; the connector keeps trying at the short pause
// (far more often than the 500 ms pause would allow) and ends on the network's own answer.
TEST(RoadConnector, WithoutARouteItReturnsNetworkUnreachable) {
  std::string failure;
  // The lambda runs inside a namespace with no routes and returns an empty string on success or a
  // description of what went wrong, which comes back in failure.
  const bool ran = zq::testing::in_routeless_netns(
      [] {
        std::atomic<int> calls{0};
        RoadConnector c(
            [&calls](const std::vector<SocketAddr>& to,
                     milliseconds) -> tl::expected<UniqueFd, IoError> {
              ++calls;
              // Each call opens a fresh socket and connects only to the first candidate; the error
              // kind comes from errno.
              UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
              if (::connect(fd.get(), to.front().raw(), to.front().length()) != 0)
                return tl::make_unexpected(IoError::from_errno(errno, "connect"));
              return fd;
            },
            std::make_shared<std::atomic<bool>>(false));
        auto r = c({sa("192.0.2.1:443")}, 1s);
        if (r) return std::string("connected");
        if (r.error().kind != IoErrorKind::NetworkUnreachable) return r.error().to_string();
        // Six attempts within the 1 s deadline is the lowest count this test accepts.
        if (calls.load() < 6) return "only " + std::to_string(calls.load()) + " attempts";
        return std::string();
      },
      failure);
  // ran is false when the namespace could not be entered, and the test is then skipped rather than
  // failed.
  if (!ran) GTEST_SKIP() << "no network namespace";
  EXPECT_EQ(failure, "");
}

TEST(RoadConnector, TheBackgroundAttemptWinsOnItsStackAndName) {
  zq::testing::ThreadLook look;
  std::mutex mu;
  RoadConnector c(
      [&](const std::vector<SocketAddr>&, milliseconds t) -> tl::expected<UniqueFd, IoError> {
        // Every slice gets less than the 5 s time-out and fails with TimedOut, so only the
        // background attempt, given the whole 5 s, can succeed.
        if (t < 5s) return tl::make_unexpected(IoError{IoErrorKind::TimedOut, "slice"});
        {
          // The lock orders this write on the background thread against the read after the
          // connector returns.
          std::lock_guard g(mu);
          look = zq::testing::current_thread_look();
        }
        std::this_thread::sleep_for(50ms);
        return a_socket();
      },
      std::make_shared<std::atomic<bool>>(false));
  auto r = c({sa("127.0.0.1:1")}, 5s);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_GE(r->get(), 0);
  std::lock_guard g(mu);
  // The winning attempt ran on its own named thread with a kSynStackBytes stack.
  zq::testing::expect_thread(look, "quor-qlink-syn", kSynStackBytes);
}

TEST(RoadConnector, AFailedSpawnMakesOneDirectAttemptWithTheWholeTimeout) {
  std::vector<milliseconds> calls;
  RoadConnector c(
      [&](const std::vector<SocketAddr>&, milliseconds t) -> tl::expected<UniqueFd, IoError> {
        calls.push_back(t);
        return tl::make_unexpected(IoError{IoErrorKind::HostUnreachable, "no route"});
      },
      std::make_shared<std::atomic<bool>>(false),
      [](std::string, size_t, std::function<void()>) {
        return tl::expected<NamedThread, IoError>(tl::unexpect,
                                                  IoError{IoErrorKind::WouldBlock, "no threads"});
      });
  auto r = c({sa("127.0.0.1:1")}, 3s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::HostUnreachable);
  // With no thread there are no slices: a single call gets the full 3 s, and its HostUnreachable
  // is returned unchanged.
  EXPECT_EQ(calls, std::vector<milliseconds>{3s});
}

TEST(CdnResolver, FallsBackToTheLastGoodAddressesOfItsHostAndPort) {
  // One cache is shared by every resolver below; the 8443 cases show that entries are kept apart
  // by port.
  auto cache = std::make_shared<CdnAddressCache>();
  std::vector<tl::expected<std::vector<SocketAddr>, IoError>> answers;
  answers.push_back(std::vector<SocketAddr>{sa("192.0.2.1:443"), sa("192.0.2.2:443")});
  answers.push_back(tl::unexpected(IoError{IoErrorKind::TimedOut, "slow"}));
  answers.push_back(std::vector<SocketAddr>{});
  answers.push_back(std::vector<SocketAddr>{sa("192.0.2.3:443")});
  size_t next = 0;
  ResolveHook hook = [&](const std::string& host, uint16_t port) {
    EXPECT_EQ(host, "cdn.example");
    EXPECT_EQ(port, 443);
    // at throws if the resolver asks more than four times; each call takes the next answer in
    // order.
    return answers.at(next++);
  };
  CdnResolver r(hook, cache, "cdn.example", 443);
  const std::vector<SocketAddr> first = {sa("192.0.2.1:443"), sa("192.0.2.2:443")};
  EXPECT_EQ(r(), first);
  // The TimedOut answer falls back to the two cached addresses.
  EXPECT_EQ(r(), first) << "the name stopped resolving";
  EXPECT_EQ(r(), first) << "an empty answer";
  EXPECT_EQ(r(), std::vector<SocketAddr>{sa("192.0.2.3:443")}) << "a new answer replaces it";

  // Another port of the same host has nothing cached: the hook's failure, or NotFound.
  ResolveHook failing = [](const std::string&, uint16_t) {
    return tl::expected<std::vector<SocketAddr>, IoError>(tl::unexpect,
                                                          IoError{IoErrorKind::TimedOut, "slow"});
  };
  // Port 8443 uses the same cache but has no entry in it, so the hook's TimedOut comes through
  // unchanged.
  auto f = CdnResolver(failing, cache, "cdn.example", 8443)();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind, IoErrorKind::TimedOut);
  ResolveHook empty = [](const std::string&, uint16_t) {
    return tl::expected<std::vector<SocketAddr>, IoError>(std::vector<SocketAddr>{});
  };
  auto e = CdnResolver(empty, cache, "cdn.example", 8443)();
  ASSERT_FALSE(e);
  // An empty answer with nothing cached becomes NotFound rather than an empty list.
  EXPECT_EQ(e.error().kind, IoErrorKind::NotFound);
}

TEST(ReadyNotifier, PostsRoadReadyForItsRoad) {
  CommandChannel ch = CommandChannel::make();
  // Road id 5. Each call posts one RoadReady, so two calls leave two commands in the channel and
  // neither is merged.
  ReadyNotifier ready(ch.sender, 5);
  ready();
  ready();
  for (int i = 0; i < 2; ++i) {
    auto got = ch.receiver.try_recv();
    ASSERT_EQ(got.status, RecvStatus::Command);
    ASSERT_TRUE(std::holds_alternative<RoadReady>(*got.command));
    EXPECT_EQ(std::get<RoadReady>(*got.command).road_id, 5u);
  }
}

}  // namespace
}  // namespace zq::carrier
