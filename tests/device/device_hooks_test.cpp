#include "device/record/device_hooks.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "base/unique_fd.h"
#include "device/peers/endpoint.h"
#include "device/runtime/device_io.h"
#include "device/runtime/worker_loop.h"
#include "support/loopback.h"

namespace zq::device {
namespace {

// A flow socket's datagrams reach a handler either way: the installed one, or (a device made
// without the data path) a stand-in that empties the socket, so that its level-triggered
// registration does not wake the worker again and again.
TEST(DeviceHooks, FlowSocketHandlerIsTheInstalledOneElseAStandInThatEmptiesTheSocket) {
  for (const bool installed : {false, true}) {
    SCOPED_TRACE(installed ? "installed" : "stand-in");
    uint16_t port = 0;
    const int rx = zq::testing::udp_loopback(port);
    ASSERT_GE(rx, 0);
    uint16_t from = 0;
    const int tx = zq::testing::udp_loopback(from);
    ASSERT_GE(tx, 0);
    const SocketAddr to = SocketAddr::v4(IpAddress::v4_from_host(0x7F000001), port);
    const uint8_t byte = 7;
    for (int i = 0; i < 150; ++i) ASSERT_EQ(::sendto(tx, &byte, 1, 0, to.raw(), to.length()), 1);

    auto state = std::make_shared<PinnedHandlerState>();
    state->socket = std::make_shared<PinnedSocket>(UniqueFd(rx), [](int) {});
    static int installed_calls = 0;
    installed_calls = 0;
    DeviceHooks hooks;
    if (installed) {
      hooks.pinned_read_handler = [](std::shared_ptr<PinnedHandlerState>) -> EventHandler {
        return [](WorkerContext&) {
          ++installed_calls;
          return LoopAction::Continue;
        };
      };
    }
    auto ctx = WorkerContext::allocate(false, kernel_io());
    EventHandler h = flow_read_handler(hooks, state);
    // At most 100 a wake: the second wake takes the rest.
    EXPECT_EQ(h(*ctx), LoopAction::Continue);
    EXPECT_EQ(h(*ctx), LoopAction::Continue);
    uint8_t left = 0;
    const ssize_t more = ::recv(state->socket->fd(), &left, 1, MSG_DONTWAIT);
    if (installed) {
      EXPECT_EQ(installed_calls, 2);
      EXPECT_EQ(more, 1) << "the installed handler reads, not the stand-in";
    } else {
      EXPECT_EQ(more, -1) << "the stand-in left datagrams behind";
    }
    ::close(tx);
  }
}

}  // namespace
}  // namespace zq::device
