// Carrier streams over a socket pair, already past their upgrade, for the stream and pump tests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <vector>

#include "carrier/carrier_stream.h"
#include "wire/ws_test_util.h"

namespace zq::carrier {

struct StreamPair {
  UniqueFd far;  // the server's end
  std::unique_ptr<CarrierStream> stream;
};

// An open plain leg whose server end is `far`. With `stalled`, the pair is filled first and
// every later write times out after 1 ms, so what is sent stays in the stream's unsent bytes.
inline StreamPair open_stream_pair(bool stalled = false, std::vector<uint8_t> unsent = {}) {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd near(sv[0]);
  if (stalled) {
    ::fcntl(near.get(), F_SETFL, O_NONBLOCK);
    std::vector<uint8_t> junk(65536);
    while (::send(near.get(), junk.data(), junk.size(), MSG_NOSIGNAL) > 0) {
    }
    ::fcntl(near.get(), F_SETFL, 0);
  }
  wire::test::CountingRandom rnd;
  auto start = wire::WsClient::create(wire::test::simple_upgrade(), 2'048, rnd.source());
  std::vector<wire::WsEvent> events;
  const std::string ok = wire::test::answer_101(wire::test::counting_key());
  EXPECT_TRUE(start->client.feed(wire::test::bytes(ok), events));
  (void)start->client.take_output();
  LegSocket socket(std::move(near));
  EXPECT_TRUE(socket.set_send_timeout(Millis(stalled ? 1 : 2'000)));
  auto stream = std::make_unique<CarrierStream>(
      wire::LegConn{wire::PlainLeg{std::move(start->client), {}, std::nullopt}}, std::move(socket),
      std::move(unsent));
  return {UniqueFd(sv[1]), std::move(stream)};
}

}  // namespace zq::carrier
