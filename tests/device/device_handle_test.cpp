/*
 * Exercises the device handle's control surface against one device built per test: the minimal
 * UAPI service's replies over fresh and inherited stream sockets, the listen port before binding,
 * publishing a shared chain config, spreading the road flag to peers, snapshotting one peer, and
 * closing twice. The fixture shares one device and one worker context bound to it. Each test sets
 * up keys and peers on that device through the handle functions before checking the records they
 * change.
 */
#include "device/device_handle.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "base/log.h"
#include "crypto/crypto.h"
#include "device/peer_snapshot.h"
#include "device/peer_table.h"
#include "device/record/device.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/peer_road_sets.h"

namespace zq::device {
namespace {

using zq::testing::private_key;
using zq::testing::public_key;

// Collects bytes until recv returns 0 or fails, so it only returns once the far end has closed or
// shut down its write side.
std::string read_all(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Members are initialized in declaration order, so owner exists before ctx's lambda stores its
// pointer; reordering them would leave ctx->device dangling.
class DeviceHandleUnit : public ::testing::Test {
 protected:
  std::shared_ptr<Device> owner = std::make_shared<Device>("zqunit0", DeviceConfig{});
  Device& d = *owner;
  std::unique_ptr<WorkerContext> ctx = [this] {
    auto c = WorkerContext::allocate(false, kernel_io());
    c->device = owner.get();
    return c;
  }();
};

TEST_F(DeviceHandleUnit, MinimalServiceAnswersOnlyGet) {
  struct Case {
    std::string request;
    bool close_after;  // the client ends its side right after the request
    std::string reply;
  };
  // Only an exact "get=1" ended by a blank line or by the end of the stream gets errno=0; upper
  // case, CRLF, another value, a lone newline, a set request or an empty stream all get errno=5.
  const Case cases[] = {
      {"get=1\n\n", false, "errno=0\n\n"},
      {"get=1", true, "errno=0\n\n"},
      {"GET=1\n\n", false, "errno=5\n\n"},
      {"get=1\r\n\n", false, "errno=5\n\n"},
      {"get=2\n\n", false, "errno=5\n\n"},
      {"\n", false, "errno=5\n\n"},
      {"set=1\nlisten_port=1\n\n", false, "errno=5\n\n"},
      {"", true, "errno=5\n\n"},
  };
  // Each connection added to clients is read through one request from begin_request and answered
  // once against the fixture's device.
  auto service = minimal_uapi_service();
  // Served as the device serves its socket: on the UAPI thread, one connection each.
  UapiClients clients([&] { return service->begin_request(); },
                      [&](UapiRequest& r) { return service->answer(d, r); });
  ASSERT_TRUE(clients.start());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ASSERT_EQ(::send(fds[1], c.request.data(), c.request.size(), 0),
              static_cast<ssize_t>(c.request.size()));
    // Shutting the write side marks end of stream, which is what lets an unterminated "get=1"
    // count as complete and an empty request be answered at all.
    if (c.close_after) ::shutdown(fds[1], SHUT_WR);
    clients.add(UniqueFd(fds[0]));
    // One reply per connection: the read ends only because the service side closes after
    // answering.
    EXPECT_EQ(read_all(fds[1]), c.reply);
    ::close(fds[1]);
  }
}

TEST_F(DeviceHandleUnit, MinimalServiceOnAnInheritedStream) {
  auto service = minimal_uapi_service();
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const std::string requests = "get=1\nbogus\n";
  ASSERT_EQ(::send(fds[1], requests.data(), requests.size(), 0),
            static_cast<ssize_t>(requests.size()));
  ::shutdown(fds[1], SHUT_WR);
  // One request per event; the stream stays open between them, and its end is answered too.
  EXPECT_EQ(service->serve_stream(d, *ctx, fds[0]), LoopAction::Continue);
  // The second call answers "bogus", the third answers the stream's end.
  EXPECT_EQ(service->serve_stream(d, *ctx, fds[0]), LoopAction::Continue);
  EXPECT_EQ(service->serve_stream(d, *ctx, fds[0]), LoopAction::Continue);
  ::shutdown(fds[0], SHUT_WR);
  // The device end is shut here so read_all stops after the three replies: get=1, then bogus, then
  // end of stream.
  EXPECT_EQ(read_all(fds[1]), "errno=0\n\nerrno=5\n\nerrno=5\n\n");
  ::close(fds[0]);
  ::close(fds[1]);
  // A read failure stops the device.
  EXPECT_EQ(service->serve_stream(d, *ctx, -1), LoopAction::Exit);
}

TEST_F(DeviceHandleUnit, ListenPortBeforeAnyBindIsZero) { EXPECT_EQ(device_listen_port(d), 0); }

TEST_F(DeviceHandleUnit, SharedConfigPublishesTheChain) {
  ChainHop entry;
  entry.public_key.fill(1);
  entry.role = ChainHop::Entry;
  ChainHop exit;
  exit.public_key.fill(3);
  exit.role = ChainHop::Exit;
  // Entry and exit hops get distinct keys so the two positions are told apart; the local chain's
  // id must match chain_id of the hops stored in the shared config.
  replace_shared_config(d, {entry, exit});
  auto chain = *d.chains.local.load();
  ASSERT_TRUE(chain.has_value());
  EXPECT_EQ(chain->id, chain_id(d.chains.shared_config.load()->hops));
  ASSERT_EQ(chain->hops.size(), 2u);
  EXPECT_EQ(chain->hops[1].role_code, 3);
  // An empty hop list clears the local chain and leaves the chain table empty.
  replace_shared_config(d, {});
  EXPECT_FALSE(d.chains.local.load()->has_value());
  EXPECT_TRUE(d.chains.table.load()->empty());
}

TEST_F(DeviceHandleUnit, RoadFlagReachesSessionPeersWithRoadsOnly) {
  ASSERT_TRUE(set_identity_key(d, Identity::Session, private_key(1), BootTime::now()));
  ASSERT_TRUE(set_identity_key(d, Identity::Mesh, private_key(2), BootTime::now()));
  set_road_flag_all_peers(d, true, kernel_io());  // no peers: nothing happens

  // Seed 11 is a session peer left without a road set, so the flag must skip peers that have none.
  for (auto [seed, mesh] : {std::pair{10, false}, std::pair{11, false}, std::pair{12, true}}) {
    PeerSection s;
    s.public_key = public_key(static_cast<uint8_t>(seed));
    s.mesh = mesh;
    ASSERT_EQ(update_peer(d, s, BootTime::now(), WallTime::now()), kPeerOk);
  }
  auto session = find_peer(d, Identity::Session, public_key(10));
  auto mesh = find_peer(d, Identity::Mesh, public_key(12));
  session->roads = testing::quiet_road_set({testing::udp4_road(1)});
  mesh->roads = testing::quiet_road_set({testing::udp4_road(2)});
  // Only the session peer's road set takes strict liveness; the mesh peer's set keeps its flag
  // off.
  set_road_flag_all_peers(d, true, kernel_io());
  EXPECT_TRUE(session->roads->strict_liveness);
  EXPECT_FALSE(mesh->roads->strict_liveness);
  // The flag comes with a sync: the peer has no session, which the set now knows.
  EXPECT_FALSE(session->roads->usable_session);
  EXPECT_TRUE(mesh->roads->usable_session);
  set_road_flag_all_peers(d, false, kernel_io());
  EXPECT_FALSE(session->roads->strict_liveness);
}

TEST_F(DeviceHandleUnit, PeerSnapshotReadsOnePeer) {
  ASSERT_TRUE(set_identity_key(d, Identity::Session, private_key(1), BootTime::now()));
  PeerSection s;
  s.public_key = public_key(20);
  s.relay_endpoint = *SocketAddr::parse("198.51.100.1:443");
  s.allowed_ips = {*IpPrefix::parse("10.1.2.3/8"), *IpPrefix::parse("2001:db8::/32")};
  s.persistent_keepalive = 25;
  ASSERT_EQ(update_peer(d, s, BootTime::now(), WallTime::now()), kPeerOk);
  auto p = find_peer(d, Identity::Session, s.public_key);
  // snapshot_peer reads the peer's fields, so the peer lock is held across the call.
  std::lock_guard g(p->lock);
  PeerSnapshot info = snapshot_peer(*p, BootTime::now());
  EXPECT_EQ(info.public_key, s.public_key);
  EXPECT_FALSE(info.endpoint.has_value());
  EXPECT_EQ(info.effective_endpoint, s.relay_endpoint);  // only a relay: datagrams go there
  ASSERT_EQ(info.allowed_ips.size(), 2u);
  EXPECT_EQ(info.allowed_ips[0].addr.v6, false);
  EXPECT_EQ(info.allowed_ips[0].len, 8);
  EXPECT_EQ(info.allowed_ips[0].addr.bytes[0], 10);
  EXPECT_EQ(info.allowed_ips[0].addr.bytes[1], 0);  // stored masked
  EXPECT_EQ(info.allowed_ips[1].addr.v6, true);
  EXPECT_FALSE(info.handshake_age.has_value());
  EXPECT_EQ(info.persistent_keepalive, 25);
}

TEST_F(DeviceHandleUnit, ClosingTwiceIsHarmless) {
  // The capture counts log lines, so a second close that logged again would show as a count of 2.
  zq::testing::LogCapture capture;
  device_close(d);
  device_close(d);
  const std::string logs = capture.text();
  auto count = [&](const std::string& what) { return capture.count(what); };
  EXPECT_EQ(count("Device closing"), 1u) << logs;
  EXPECT_EQ(count("Device closed"), 1u) << logs;
  // The device stays usable after close.
  EXPECT_EQ(device_listen_port(d), 0);
}

}  // namespace
}  // namespace zq::device
