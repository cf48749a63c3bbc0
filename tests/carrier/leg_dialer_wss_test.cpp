// "wss://" legs on loopback against the Python WebSocket peer serving TLS with a certificate it
// makes at start, trusted through its key's pin.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/encoding.h"
#include "carrier/leg_dialer.h"
#include "carrier/ws_peer.h"
#include "support/openssl_cli.h"
#include "support/run_helpers.h"
#include "wire/cert_verifier.h"

namespace zq::carrier {
namespace {

using zq::test_support::Child;
using zq::test_support::eventually;
using zq::testing::connect_first;

// Starts the Python WebSocket peer over TLS in a scratch directory. It then reads the peer's
// listening port and key pin from its log, so each test gets a fresh peer, certificate and record
// file.
class WssPeer {
 public:
  explicit WssPeer(const std::string& mode) {
    log_ = dir_.file("peer.log");
    // Port "0" lets the peer pick a free port, reported later in its log. dir_.file("") passes the
    // scratch directory itself for the TLS files, and --mode picks how the peer answers.
    child_ = std::make_unique<Child>(
        std::vector<std::string>{
            "/usr/bin/python3", std::string(ZQ_SOURCE_DIR) + "/tests/wire/scripts/ws_peer.py",
            "127.0.0.1", "0", "--tls", dir_.file(""), "--record", record_path(), "--mode", mode},
        log_);
    // The port and pin are parsed from the log just below, so this waits up to 20 s for the peer
    // to print its port line. If it never does, the expectation fails and shows the log.
    EXPECT_TRUE(eventually([&] { return child_->log().find("port ") != std::string::npos; },
                           std::chrono::seconds(20)))
        << child_->log();
    const std::string log = child_->log();
    // std::stoi reads the digits after "port " and stops at the first non-digit.
    port_ = static_cast<uint16_t>(std::stoi(log.substr(log.find("port ") + 5)));
    // The pin is taken as the 64 hex characters after "pin ", which must decode to exactly 32
    // bytes.
    const auto pin = hex_decode(log.substr(log.find("pin ") + 4, 64));
    EXPECT_TRUE(pin && pin->size() == 32);
    // The pin is copied only when it decoded; otherwise the failed expectation above already marks
    // the test.
    if (pin) std::copy(pin->begin(), pin->end(), pin_.begin());
  }

  SocketAddr addr() const { return SocketAddr(*IpAddress::parse("127.0.0.1"), port_); }
  uint16_t port() const { return port_; }
  const wire::Pin32& pin() const { return pin_; }
  std::string record_path() const { return dir_.file("record.jsonl"); }
  // Returns the whole record file as text. When the peer wrote nothing, this is the empty string,
  // which the certificate-rejection case relies on.
  std::string record() const {
    std::ifstream in(record_path());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  zq::testing::ScratchDir dir_;
  std::string log_;
  std::unique_ptr<Child> child_;
  uint16_t port_ = 0;
  wire::Pin32 pin_{};
};

// The client accepts a server certificate by this pin alone, through the PinVerifier.
wire::SharedTlsClientConfig pinned(const wire::Pin32& pin) {
  auto config = std::make_shared<wire::TlsClientConfig>();
  config->verifier = std::make_shared<wire::PinVerifier>(pin);
  return config;
}

DialResult dial_wss(const WssPeer& peer, const wire::Pin32& pin, Millis wait = kLegUpgradeTimeout) {
  auto p = std::make_shared<ShimParams>();
  // The host "carrier.test" is never resolved, because the candidates give the address. The name
  // still goes into SNI and the Host header, and the query stays while the fragment is dropped.
  p->url = "wss://carrier.test:" + std::to_string(peer.port()) + "/leg?x#f";
  p->candidates = {peer.addr()};
  p->connector = connect_first;
  p->tls = pinned(pin);
  // The authorization value is a secret, so the failure cases can check that it never shows in an
  // error message.
  p->extra_header = ExtraHeader{"authorization", SecretText("tick3t k3y")};
  RecentLegAddrs table;
  return dial_leg(DialRequest{p, p->candidates, {}, 1}, table, wait);
}

TEST(WssLeg, OpensWithSniAndCarriesDatagrams) {
  WssPeer peer("echo");
  auto r = dial_wss(peer, peer.pin());
  ASSERT_TRUE(r.leg) << r.leg.error().source.to_string();
  const std::vector<uint8_t> datagram(1'400, 0x5A);
  EXPECT_EQ(r.leg->stream->send_binary(datagram), StreamStatus::ok());
  // With a 100 ms read timeout, next_event keeps returning NoEvent statuses. The loop below skips
  // those until the echoed frame or some other event arrives.
  r.leg->stream->set_read_timeout(Millis(100));
  StreamEvent e;
  ASSERT_TRUE(eventually([&] {
    e = r.leg->stream->next_event();
    return e.tag != StreamEvent::Tag::Status || e.status.tag != StreamStatus::Tag::NoEvent;
  }));
  EXPECT_EQ(e.tag, StreamEvent::Tag::Data);
  EXPECT_EQ(e.data, datagram);
  const std::string record = peer.record();
  // The peer's record shows what went over the wire: TLS 1.3, SNI from the URL host, a request
  // line without the "#f" fragment, and a Host header that carries the port.
  EXPECT_NE(record.find(R"("tls_version": "TLSv1.3")"), std::string::npos) << record;
  EXPECT_NE(record.find(R"("sni": "carrier.test")"), std::string::npos) << record;
  EXPECT_NE(record.find(R"("request_line": "GET /leg?x HTTP/1.1")"), std::string::npos) << record;
  EXPECT_NE(record.find(R"(["Host", "carrier.test:)" + std::to_string(peer.port()) + "\"]"),
            std::string::npos)
      << record;
}

TEST(WssLeg, Failures) {
  {
    WssPeer peer("echo");
    wire::Pin32 other = peer.pin();
    // Flipping one bit of the pin must make the certificate check fail in the TLS phase. The empty
    // record shows the peer never got a request.
    other[0] ^= 1;
    auto r = dial_wss(peer, other);
    ASSERT_FALSE(r.leg);
    EXPECT_EQ(r.leg.error().phase, OpenPhase::Tls);
    EXPECT_EQ(r.leg.error().source,
              (IoError{IoErrorKind::Other, "carrier TLS: certificate rejected"}));
    EXPECT_EQ(peer.record(), "");
  }
  {
    WssPeer peer("status:403");
    auto r = dial_wss(peer, peer.pin());
    ASSERT_FALSE(r.leg);
    EXPECT_EQ(r.leg.error().phase, OpenPhase::Upgrade);
    EXPECT_EQ(r.leg.error().source,
              (IoError{IoErrorKind::Other, "carrier ws upgrade: http status 403"}));
    // The 403 error message must not carry the authorization value.
    EXPECT_EQ(r.leg.error().source.message.find("k3y"), std::string::npos);
  }
  {
    WssPeer peer("silent");
    // The silent peer never completes the handshake, so a 300 ms wait ends in the TLS phase with
    // TimedOut.
    auto r = dial_wss(peer, peer.pin(), Millis(300));
    ASSERT_FALSE(r.leg);
    EXPECT_EQ(r.leg.error().phase, OpenPhase::Tls);
    EXPECT_EQ(r.leg.error().source, (IoError{IoErrorKind::TimedOut, "carrier TLS: TimedOut"}));
  }
}

}  // namespace
}  // namespace zq::carrier
