// Dialing "ws://" legs on loopback against a small scripted WebSocket server, and the stream's
// operations over a socket pair.
#include "carrier/carrier_stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "carrier/leg_dialer.h"
#include "carrier/stream_pair.h"
#include "support/log_capture.h"
#include "wire/ws_test_util.h"

namespace zq::carrier {
namespace {

using namespace zq::wire;
namespace wt = zq::wire::test;
using wt::answer_101;
using wt::server_frame;

// A loopback TCP server that takes one upgrade request and answers as told.
class ScriptedServer {
 public:
  // Open answers with a 101. OpenWithData sends a binary "early" frame in the same write as the
  // 101. Status answers with an HTTP error. Silent reads the request and never answers. Close
  // shuts the connection after reading the request.
  enum class Mode { Open, OpenWithData, Status, Silent, Close };

  // sin_port is left at 0 so the kernel picks a free port; local_of then reads back the bound
  // address, and the dereference requires that to succeed.
  explicit ScriptedServer(Mode mode, const char* ip = "127.0.0.1", int status = 403)
      : mode_(mode), status_(status) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &sa.sin_addr);
    const int one = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(listener_.get(), 8), 0);
    addr_ = *SocketAddr::local_of(listener_.get());
    // The accept thread starts only after addr_ is set, so addr() is ready as soon as the
    // constructor returns.
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting down the listener makes the blocked accept4 in serve fail, which ends that loop. Once
  // thread_ is joined no handler can be added. Shutting down each accepted connection then lets
  // every handler's recv loop return, so the joins below finish.
  ~ScriptedServer() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
    {
      std::lock_guard lock(mu_);
      for (const auto& c : conns_) ::shutdown(c->get(), SHUT_RDWR);
    }
    for (auto& t : handlers_) t.join();
  }
  SocketAddr addr() const { return addr_; }
  // Returns a copy taken under the lock, because handler threads write request_.
  std::string request() {
    std::lock_guard lock(mu_);
    return request_;
  }
  // Tests check for 0 to show that a dial failed before it connected.
  int accepted() const { return accepted_; }

 private:
  void serve() {
    for (;;) {
      // A shared_ptr lets both conns_, for the shutdown in the destructor, and the handler lambda
      // hold the connection.
      auto conn =
          std::make_shared<UniqueFd>(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      // accept4 returns -1 once the listener is shut down; the UniqueFd is then invalid and serve
      // returns.
      if (!*conn) return;
      ++accepted_;
      std::lock_guard lock(mu_);
      conns_.push_back(conn);
      handlers_.emplace_back([this, conn] { handle(conn->get()); });
    }
  }

  void handle(int fd) {
    std::string req;
    char buf[4096];
    // Reads until the blank line that ends the HTTP head; if the peer closes first, the handler
    // returns without answering.
    while (req.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      req.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard lock(mu_);
      request_ = req;
    }
    std::string answer;
    if (mode_ == Mode::Open || mode_ == Mode::OpenWithData) {
      // 19 is the length of "Sec-WebSocket-Key: ", so at points at the first character of the key.
      const size_t at = req.find("Sec-WebSocket-Key: ") + 19;
      // The base64 key text is decoded and copied into a WsKey, and answer_101 builds the matching
      // accept answer from it.
      const auto key = *base64_decode(req.substr(at, req.find("\r\n", at) - at));
      WsKey k{};
      std::copy(key.begin(), key.end(), k.begin());
      answer = answer_101(k);
      if (mode_ == Mode::OpenWithData) {
        const auto frame = server_frame(ws_opcode::kBinary, "early");
        answer.append(frame.begin(), frame.end());
      }
    } else if (mode_ == Mode::Status) {
      // The reason phrase is "Forbidden" whatever status_ is; the tests look only at the number.
      answer = "HTTP/1.1 " + std::to_string(status_) + " Forbidden\r\nContent-Length: 0\r\n\r\n";
    } else if (mode_ == Mode::Close) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
    // Silent leaves answer empty, so nothing is sent, and the handler then just holds the
    // connection.
    if (!answer.empty()) ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    // Hold the connection until the test ends.
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  }

  Mode mode_;
  int status_;
  UniqueFd listener_;
  SocketAddr addr_;
  std::thread thread_;
  // mu_ guards request_, conns_ and handlers_ while serve and the handlers run beside the test
  // thread.
  std::mutex mu_;
  std::string request_;
  // Atomic because serve increments it on its own thread while the test reads it.
  std::atomic<int> accepted_{0};
  std::vector<std::shared_ptr<UniqueFd>> conns_;
  std::vector<std::thread> handlers_;
};

// Connects to the candidates in order.
tl::expected<UniqueFd, IoError> plain_connect(const std::vector<SocketAddr>& candidates, uint32_t) {
  // An empty candidate list returns this NotFound error.
  IoError last{IoErrorKind::NotFound, "no candidates"};
  for (const auto& c : candidates) {
    UniqueFd fd(::socket(c.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The first candidate that connects is returned. Each failure's errno replaces the one before,
    // so the error reported is the last one.
    if (::connect(fd.get(), c.raw(), c.length()) == 0) return fd;
    last = IoError::from_errno(errno, "connect");
  }
  return tl::unexpected(last);
}

// Builds params with the plain connector; tls, resolver and extra header keep their defaults.
std::shared_ptr<ShimParams> params(std::string url, std::vector<SocketAddr> candidates) {
  auto p = std::make_shared<ShimParams>();
  p->url = std::move(url);
  p->candidates = std::move(candidates);
  p->connector = plain_connect;
  return p;
}

// Dials with the params' own candidate list; seq defaults to 1 and the wait to kLegUpgradeTimeout.
DialResult dial(std::shared_ptr<ShimParams> p, RecentLegAddrs& table, uint32_t seq = 1,
                Millis wait = kLegUpgradeTimeout, std::optional<SocketAddr> avoid = {}) {
  return dial_leg(DialRequest{p, p->candidates, avoid, seq}, table, wait);
}

// Both the phase and the whole source error, kind and message, must match.
void expect_failure(const DialResult& r, OpenPhase phase, IoErrorKind kind, std::string text) {
  ASSERT_FALSE(r.leg);
  EXPECT_EQ(r.leg.error().phase, phase) << text;
  EXPECT_EQ(r.leg.error().source, (IoError{kind, text}));
}

// Each pairing is a mismatch: a ws URL with a TLS config, and a wss URL with a default-constructed
// one. accepted() == 0 shows the check comes before any connect.
TEST(DialLeg, SchemeMustMatchTheTlsConfiguration) {
  ScriptedServer server(ScriptedServer::Mode::Open);
  const auto tls = std::make_shared<const TlsClientConfig>();
  for (auto [url, config] :
       {std::pair{"ws://h/", tls}, std::pair{"wss://h/", SharedTlsClientConfig{}}}) {
    RecentLegAddrs table;
    auto p = params(url, {server.addr()});
    p->tls = config;
    expect_failure(dial(p, table), OpenPhase::Dial, IoErrorKind::InvalidInput,
                   "carrier shim: tls config does not match the url scheme");
  }
  EXPECT_EQ(server.accepted(), 0);
}

TEST(DialLeg, ChecksBeforeConnecting) {
  // Each case holds a URL, a header name, a header value and the expected error; an empty name
  // means no extra header is set.
  const std::vector<std::tuple<std::string, std::string, std::string, IoError>> cases = {
      {"ws:///p", "", "", {IoErrorKind::InvalidInput, "carrier url is not a ws url with a host"}},
      {"ws://h/", "bad name", "v", {IoErrorKind::InvalidInput, "bad extra header name"}},
      {"ws://h/", "x", "a\nb", {IoErrorKind::InvalidInput, "bad extra header value"}},
  };
  ScriptedServer server(ScriptedServer::Mode::Open);
  for (const auto& [url, name, value, want] : cases) {
    RecentLegAddrs table;
    auto p = params(url, {server.addr()});
    if (!name.empty()) p->extra_header = ExtraHeader{name, SecretText(value)};
    expect_failure(dial(p, table), OpenPhase::Dial, want.kind, want.message);
  }
  RecentLegAddrs table;
  // An empty candidate list fails in the Dial phase with NotFound.
  expect_failure(dial(params("ws://h/", {}), table), OpenPhase::Dial, IoErrorKind::NotFound,
                 "carrier shim: no dial candidates");
  // "bad_name!" is refused as a TLS server name, and the dial fails before it connects.
  auto p = params("wss://bad_name!/", {server.addr()});
  p->tls = std::make_shared<const TlsClientConfig>();
  expect_failure(dial(p, table), OpenPhase::Dial, IoErrorKind::InvalidInput,
                 "invalid TLS server name");
  EXPECT_EQ(server.accepted(), 0);
}

TEST(DialLeg, OpensAndSendsNoUserPartNorSecretInLogs) {
  ScriptedServer server(ScriptedServer::Mode::OpenWithData);
  RecentLegAddrs table;
  // The URL has a user part, a port, a query and a fragment. The request line keeps the path and
  // query, and Host keeps the host and port.
  auto p = params("ws://user:pw@h:80/leg?x#frag", {server.addr()});
  // The markers T0P and K3Y make any leak of the header value easy to find in the log.
  p->extra_header = ExtraHeader{"authorization", SecretText("ticket-T0P key-K3Y")};
  zq::testing::LogCapture log;
  auto r = dial(p, table);
  ASSERT_TRUE(r.leg) << r.leg.error().source.to_string();
  EXPECT_EQ(r.leg->peer, server.addr());
  EXPECT_TRUE(r.leg->control_fd);
  EXPECT_FALSE(r.leg->stop->load());
  const std::string req = server.request();
  EXPECT_TRUE(req.starts_with("GET /leg?x HTTP/1.1\r\n")) << req;
  EXPECT_NE(req.find("\r\nHost: h:80\r\n"), std::string::npos) << req;
  EXPECT_NE(req.find("\r\nauthorization: ticket-T0P key-K3Y\r\n"), std::string::npos) << req;
  EXPECT_EQ(req.find("user"), std::string::npos);
  EXPECT_EQ(req.find("pw@"), std::string::npos);
  // The binary message that came with the 101 is the first event.
  auto e = r.leg->stream->next_event();
  EXPECT_EQ(e.tag, StreamEvent::Tag::Data);
  EXPECT_EQ(std::string(e.data.begin(), e.data.end()), "early");
  // A redial logs its candidates but never the header.
  auto again = dial(p, table, 2);
  ASSERT_TRUE(again.leg);
  const std::string text = log.text();
  EXPECT_NE(text.find("carrier: dial resolved"), std::string::npos) << text;
  EXPECT_EQ(text.find("T0P"), std::string::npos);
  EXPECT_EQ(text.find("K3Y"), std::string::npos);
  EXPECT_EQ(text.find("pw"), std::string::npos);
  // debug_string shows the header name and hides its value.
  EXPECT_EQ(p->extra_header->debug_string(), "authorization: <redacted>");
}

TEST(DialLeg, UpgradeFailures) {
  {
    // A 403 answer fails in the Upgrade phase, and the error text carries only the status.
    ScriptedServer server(ScriptedServer::Mode::Status, "127.0.0.1", 403);
    RecentLegAddrs table;
    auto p = params("ws://h/", {server.addr()});
    p->extra_header = ExtraHeader{"authorization", SecretText("secret-ticket")};
    auto r = dial(p, table);
    expect_failure(r, OpenPhase::Upgrade, IoErrorKind::Other,
                   "carrier ws upgrade: http status 403");
  }
  {
    ScriptedServer server(ScriptedServer::Mode::Silent);
    RecentLegAddrs table;
    // A 300 ms wait keeps this case short; a server that never answers runs into it and gives
    // TimedOut.
    expect_failure(dial(params("ws://h/", {server.addr()}), table, 1, Millis(300)),
                   OpenPhase::Upgrade, IoErrorKind::Other, "carrier ws upgrade: io TimedOut");
  }
  {
    ScriptedServer server(ScriptedServer::Mode::Close);
    RecentLegAddrs table;
    // A server that closes after reading the request gives UnexpectedEof.
    expect_failure(dial(params("ws://h/", {server.addr()}), table), OpenPhase::Upgrade,
                   IoErrorKind::Other, "carrier ws upgrade: io UnexpectedEof");
  }
}

TEST(DialLeg, SilentServerTimesOutAfterEightSeconds) {
  ScriptedServer server(ScriptedServer::Mode::Silent);
  RecentLegAddrs table;
  // This dial uses the default kLegUpgradeTimeout, so the test runs for the whole upgrade wait.
  expect_failure(dial(params("ws://h/", {server.addr()}), table), OpenPhase::Upgrade,
                 IoErrorKind::Other, "carrier ws upgrade: io TimedOut");
}

TEST(DialLeg, RedialFallsBackOnRememberedAddressesAndTriesTheAvoidedOneLast) {
  ScriptedServer server(ScriptedServer::Mode::Open, "127.0.0.3");
  RecentLegAddrs table;
  // Nothing listens on 127.0.0.4 at the server's port: the connection is refused and the next
  // candidate is dialed.
  const SocketAddr refused(*IpAddress::parse("127.0.0.4"), server.addr().port());
  auto p = params("ws://h/", {refused, server.addr()});
  std::vector<std::vector<SocketAddr>> seen;
  // Records each candidate list handed to the connector, in the order of the calls.
  p->connector = [&](const std::vector<SocketAddr>& c, uint32_t t) {
    seen.push_back(c);
    return plain_connect(c, t);
  };
  // This resolver fails on every call, so the redials have to work from the candidate list and the
  // table.
  p->resolver = [] {
    return tl::expected<std::vector<SocketAddr>, IoError>(
        tl::unexpect, IoError{IoErrorKind::NotFound, "no such host"});
  };
  ASSERT_TRUE(dial(p, table).leg);
  auto r = dial(p, table, 2);
  ASSERT_TRUE(r.leg);
  EXPECT_EQ(r.leg->peer, server.addr());
  // The redial keeps the original order, with the refused address first.
  EXPECT_EQ(seen.back(), (std::vector<SocketAddr>{refused, server.addr()}));
  // The avoided address goes last.
  dial(p, table, 3, Millis(200), refused);
  EXPECT_EQ(seen.back(), (std::vector<SocketAddr>{server.addr(), refused}));
}

TEST(CarrierStream, SendBinaryQueuesUpToTheWriteLimitThenReportsFull) {
  auto leg = open_stream_pair(true, std::vector<uint8_t>(kLegWriteLimit));
  const std::vector<uint8_t> datagram(100, 7);
  EXPECT_EQ(leg.stream->send_binary(datagram), StreamStatus::ok());
  const size_t after = leg.stream->unsent_bytes();
  EXPECT_GT(after, kLegWriteLimit);
  // The first datagram is accepted even though it takes the unsent total past kLegWriteLimit; once
  // the total is over the limit, the next send is refused.
  EXPECT_EQ(leg.stream->send_binary(datagram).tag, StreamStatus::Tag::Full);
  EXPECT_EQ(leg.stream->send_ping().tag, StreamStatus::Tag::Full);
  // Refused sends and pings queue nothing, so the unsent count stays the same.
  EXPECT_EQ(leg.stream->unsent_bytes(), after);
}

TEST(CarrierStream, EventsOfTheFarSide) {
  int sv[2];
  // A Unix socket pair carries the leg; the test writes the server's side on sv[1].
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd far(sv[1]);
  wt::CountingRandom rnd;
  // CountingRandom gives a known key, so answer_101(counting_key()) matches the key in the
  // request.
  auto start = WsClient::create(wt::simple_upgrade(), kLegMaxMessage, rnd.source());
  // The client's upgrade request is given to the stream as its first bytes to send.
  CarrierStream stream(LegConn{PlainLeg{std::move(start->client), {}, std::nullopt}},
                       LegSocket(UniqueFd(sv[0])),
                       std::vector<uint8_t>(start->request.begin(), start->request.end()));
  // The 101 and three frames arrive in one write before the upgrade is awaited, so the frames that
  // follow the head must be kept for next_event.
  std::vector<uint8_t> in = wt::bytes(answer_101(wt::counting_key()));
  wt::append(in, server_frame(ws_opcode::kText, "hi"));
  wt::append(in, server_frame(ws_opcode::kPing, ""));
  wt::append(in, server_frame(ws_opcode::kBinary, "dgram"));
  ASSERT_EQ(::send(far.get(), in.data(), in.size(), 0), static_cast<ssize_t>(in.size()));
  ASSERT_TRUE(stream.await_upgrade(Millis(1000)));
  const auto close = server_frame(ws_opcode::kClose, "");
  ASSERT_EQ(::send(far.get(), close.data(), close.size(), 0), static_cast<ssize_t>(close.size()));
  // A 20 ms read timeout makes next_event report NoEvent soon after the input runs dry.
  stream.set_read_timeout(Millis(20));
  // A text frame comes out as Other, the ping as Heartbeat, the binary frame as Data and the close
  // as Closed.
  EXPECT_EQ(stream.next_event().tag, StreamEvent::Tag::Other);
  EXPECT_EQ(stream.next_event().tag, StreamEvent::Tag::Heartbeat);
  EXPECT_EQ(stream.next_event().data, wt::bytes("dgram"));
  EXPECT_EQ(stream.next_event().tag, StreamEvent::Tag::Closed);
  const auto quiet = stream.next_event();
  EXPECT_EQ(quiet.tag, StreamEvent::Tag::Status);
  EXPECT_EQ(quiet.status.tag, StreamStatus::Tag::NoEvent);
  // The far side saw the request, then the pong and the close echo.
  std::vector<uint8_t> out(8192);
  const ssize_t n = ::recv(far.get(), out.data(), out.size(), 0);
  ASSERT_GT(n, 0);
  out.resize(static_cast<size_t>(n));
  const std::string text(out.begin(), out.end());
  // The client frames start after the blank line that ends the request head.
  const size_t head = text.find("\r\n\r\n") + 4;
  std::vector<uint8_t> frames(out.begin() + static_cast<ptrdiff_t>(head), out.end());
  EXPECT_EQ(wt::take_client_frame(frames).opcode, ws_opcode::kPong);
  EXPECT_EQ(wt::take_client_frame(frames).opcode, ws_opcode::kClose);
  far.reset();
  // With the far end closed, the next read reaches end of input and reports UnexpectedEof.
  EXPECT_EQ(stream.next_event().status, StreamStatus::io(IoErrorKind::UnexpectedEof));
}

}  // namespace
}  // namespace zq::carrier
