// The client against an independent server (python3-websockets) on loopback, through a plain
// carrier leg connection: the upgrade, binary messages both ways, a server ping and a server
// close.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/run_helpers.h"
#include "wire/leg_conn.h"
#include "wire/ws_client.h"
#include "wire/ws_test_util.h"

namespace zq::wire {
namespace {

using namespace zq::wire::test;
using zq::test_support::Child;
using zq::test_support::eventually;

constexpr size_t kLegMax = 2048;

class WsLive : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = "/tmp/zq-ws-peer-" + std::to_string(::getpid()) + ".log";
    peer_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/python3",
                                 std::string(ZQ_SOURCE_DIR) + "/tests/wire/scripts/ws_peer.py",
                                 "127.0.0.1", "0"},
        log_);
    ASSERT_TRUE(eventually([&] { return peer_->log().find("port ") != std::string::npos; },
                           std::chrono::seconds(10)))
        << peer_->log();
    const std::string log = peer_->log();
    const int port = std::stoi(log.substr(log.find("port ") + 5));

    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

    auto start = WsClient::create({"/leg", "127.0.0.1:" + std::to_string(port), {}}, kLegMax);
    ASSERT_TRUE(start);
    write_all(start->request);
    conn_.emplace(LegConn{PlainLeg{std::move(start->client), {}, {}}});
    const ConnEvent opened = next();
    ASSERT_EQ(opened.tag, ConnEvent::Tag::Opened);
  }

  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
    peer_.reset();
    ::unlink(log_.c_str());
  }

  PlainLeg& plain() { return std::get<PlainLeg>(conn_->leg); }

  void write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  void flush() {
    const auto out = plain().client.take_output();
    write_all({reinterpret_cast<const char*>(out.data()), out.size()});
  }

  // The next event of the leg, reading from the socket as needed; a closed stream gives a
  // Failed event with the detail 0xFFFF so a test sees it.
  ConnEvent next(int quiet_ms = 5000) {
    for (int rounds = 0; rounds < 100; ++rounds) {
      if (auto e = leg_next_event(*conn_)) {
        flush();
        return *e;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, quiet_ms) != 1) break;
      uint8_t buf[4096];
      auto got = recv_ws_conn(*conn_, fd_, buf);
      if (!got || *got == 0) {
        eof_ = true;
        break;
      }
      flush();
    }
    return ConnEvent::failed({WsCode::Closed, 0xFFFF});
  }

  std::string log_;
  std::unique_ptr<Child> peer_;
  int fd_ = -1;
  std::optional<LegConn> conn_;
  bool eof_ = false;
};

TEST_F(WsLive, BinaryMessagesPassBothWays) {
  for (size_t size : {size_t{1}, size_t{125}, size_t{126}, size_t{1400}, kLegMax}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> msg(size);
    for (size_t i = 0; i < size; ++i) msg[i] = static_cast<uint8_t>(i * 7 + size);
    ASSERT_TRUE(plain().client.send_binary(msg));
    flush();
    const ConnEvent e = next();
    ASSERT_EQ(e.tag, ConnEvent::Tag::Binary);
    EXPECT_EQ(e.data, msg);
  }
}

TEST_F(WsLive, ServerPingIsAnsweredWithItsPayload) {
  ASSERT_TRUE(plain().client.send_binary(bytes("cmd:ping:beat-42")));
  flush();
  EXPECT_EQ(next().tag, ConnEvent::Tag::Heartbeat);
  const ConnEvent e = next();
  ASSERT_EQ(e.tag, ConnEvent::Tag::Binary);
  EXPECT_EQ(text(e.data), "pong-ok:beat-42");
}

TEST_F(WsLive, ServerCloseIsEchoedAndEndsTheLeg) {
  ASSERT_TRUE(plain().client.send_binary(bytes("cmd:close")));
  flush();
  EXPECT_EQ(next().tag, ConnEvent::Tag::CloseReceived);
  EXPECT_TRUE(plain().client.is_closed());
  // The server saw our echo (1000, not the 1006 of a missing one) and ended the stream.
  const ConnEvent end = next();
  EXPECT_EQ(end.error.detail, 0xFFFF);
  EXPECT_TRUE(eof_);
  ::close(fd_);  // the server waits for our side of the TCP close
  fd_ = -1;
  ASSERT_TRUE(eventually([&] { return peer_->log().find("closed ") != std::string::npos; },
                         std::chrono::seconds(10)));
  EXPECT_NE(peer_->log().find("closed 1000"), std::string::npos) << peer_->log();
  EXPECT_EQ(plain().client.send_binary(bytes("x")).error().code, WsCode::Closed);
}

TEST_F(WsLive, LegFailsOnceAndIgnoresWhatFollows) {
  // The echo of a 2,049-byte message is past the leg's limit: refused from its header.
  std::vector<uint8_t> big(kLegMax + 1, 'x');
  ASSERT_TRUE(plain().client.send_binary(big));
  flush();
  const ConnEvent e = next();
  ASSERT_EQ(e.tag, ConnEvent::Tag::Failed);
  EXPECT_EQ(e.error.code, WsCode::TooLarge);
  ASSERT_TRUE(plain().error);
  // Later input changes nothing: no second failure, no events.
  ASSERT_TRUE(plain().client.send_binary(bytes("after")));
  flush();
  const ConnEvent after = next(500);
  EXPECT_EQ(after.error.detail, 0xFFFF) << "a second event after the failure";
  EXPECT_EQ(plain().error->code, WsCode::TooLarge);
}

}  // namespace
}  // namespace zq::wire
