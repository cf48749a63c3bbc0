// The stream thread over a scripted socket: how read errors end a stream.
#include "engine_host/net_thread.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "engine_host/driver_internal.h"
#include "engine_host/driver_test_util.h"
#include "service/api_route.h"

namespace zq::engine_host {
namespace {

using engine::FailureCode;

// A socket that takes every write and fails every read with one error.
class FailingReads final : public ConnectorStream {
 public:
  // The stored error is returned from every read, so the stream's first read fails with it.
  explicit FailingReads(int error) : error_(error) {}
  tl::expected<size_t, int> read(std::span<uint8_t>, int) override {
    return tl::unexpected(error_);
  }
  tl::expected<void, IoError> write_all(std::span<const uint8_t>) override { return {}; }

 private:
  int error_;
};

// Every target gets a connection over FailingReads at a fixed address, so each stream ends at its
// first read.
class FailingReadConnector final : public testing::FakeConnector {
 public:
  ConnectResult connect(const ConnectTarget&, int64_t, const std::atomic<bool>&) override {
    return Connected{std::make_shared<FailingReads>(error), *SocketAddr::parse("198.18.0.9:443")};
  }
  int error = 0;
};

class NetThreadReads : public testing::DriverFixture {};

// Each row sets the read error, runs one stream to its end and checks the closing reported for it.
// ECONNREFUSED maps to Reset and the other errors to Closed.
TEST_F(NetThreadReads, ReadErrorsEndTheStreamWithTheirCodes) {
  auto failing = std::make_shared<FailingReadConnector>();
  connector = failing;
  start();
  const struct {
    int error;
    FailureCode code;
  } rows[] = {
      {ECONNREFUSED, FailureCode::Reset},
      {ECONNRESET, FailureCode::Closed},
      {EPIPE, FailureCode::Closed},
      {EHOSTUNREACH, FailureCode::Closed},
  };
  // Pre-incremented below, so the rows use ids 101 to 104 and each closing can be matched to its
  // own stream.
  uint64_t id = 100;
  for (const auto& row : rows) {
    // Tags any failure inside this iteration with the row's errno value.
    SCOPED_TRACE(row.error);
    failing->error = row.error;
    auto shared = std::make_shared<StreamShared>();
    {
      std::lock_guard<std::mutex> lock(driver().mu);
      // The stream's shared state is registered under the driver's lock before the thread runs,
      // under the same id StreamWork carries.
      DriverInternals::state(driver()).streams[++id] = shared;
    }
    // Runs on the test thread, and closings() is read right after it returns.
    run_net_thread(StreamWork{{"GET", "ws.test", "/healthz", {}, {}},
                              std::nullopt,
                              engine::PlanDirect{"ws.test", false},
                              MonoTime::now() + std::chrono::seconds(10),
                              id,
                              false,
                              service::route::kHealth,
                              handle->driver,
                              shared});
    const auto ends = closings();
    ASSERT_FALSE(ends.empty());
    // Only the last closing is checked, and it must carry this row's id and code.
    EXPECT_EQ(ends.back(), std::make_pair(id, row.code));
  }
}

}  // namespace
}  // namespace zq::engine_host
