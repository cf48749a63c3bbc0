/*
 * Tests how EngineTransport's exchange turns the engine's handling of one queued request into its
 * result: an answer comes back as the response, a reason code comes back as the error, and a
 * driver shut down mid-call ends it with CpInternal. Each test starts the fixture's driver and
 * builds a transport on its handle. Where a hook is set, it answers every request the engine
 * queues.
 */
#include "engine_host/engine_transport.h"

#include <gtest/gtest.h>

#include <future>

#include "driver_test_util.h"
#include "engine_host/driver_internal.h"
#include "service/api_route.h"

namespace zq::engine_host {
namespace {

using testing::answer_requests;
using testing::DriverFixture;
using testing::eventually;

class EngineTransportTest : public DriverFixture {};

// A request to the api host, which the engine queues rather than refusing at once.
const service::ApiRequest kRequest{"GET",
                                   std::string(service::service_host(service::HostRole::Api).host),
                                   "/v1/access/edges",
                                   {},
                                   {}};

TEST_F(EngineTransportTest, AnAnswerComesBackAsTheResponse) {
  start();
  set_hook(answer_requests(service::ApiResponse{201, {{"etag", "x"}}, "body"}));
  EngineTransport transport(*handle);
  // The hook answers at once, so the deadline only has to lie ahead of kNow for the call to return
  // the hook's 201.
  auto r = transport.exchange(kRequest, kNow + 5000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->header("etag"), "x");
  EXPECT_EQ(r->body, "body");
  // The request reached the engine with its deadline.
  std::lock_guard<std::mutex> lock(mu);
  // The fixture records the engine's inputs under mu. The front one is checked here as the Request
  // this exchange queued.
  auto* in = std::get_if<engine::input::Request>(&inputs.front());
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->deadline, kNow + 5000);
  EXPECT_EQ(in->request.path, "/v1/access/edges");
}

TEST_F(EngineTransportTest, AFailureComesBackAsItsReasonCode) {
  start();
  set_hook(answer_requests(tl::unexpected(service::ReasonCode::CpUnreachable)));
  EngineTransport transport(*handle);
  auto r = transport.exchange(kRequest, kNow + 5000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), service::ReasonCode::CpUnreachable);
}

TEST_F(EngineTransportTest, ADriverShutDownUnderTheCallGivesCpInternal) {
  start();
  EngineTransport transport(*handle);
  // A deadline ahead, so that only the shut-down can end the call.
  auto call =
      std::async(std::launch::async, [&] { return transport.exchange(kRequest, kNow + 60'000); });
  // Waits until exchange has registered a reply waiter, so the shut-down lands while the call is
  // blocked. Otherwise it could come before the request was queued.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(driver().mu);
    return !DriverInternals::state(driver()).reply_waiters.empty();
  }));
  shutdown_driver(*handle);
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), service::ReasonCode::CpInternal);
}

}  // namespace
}  // namespace zq::engine_host
