// The wire connection's three layouts against independent servers, in a network namespace of
// the test's own with its servers on 198.18.0.0/24 and certificates made at run time:
//  - direct: nginx terminates TLS and passes a WebSocket upgrade to a python3-websockets server;
//  - proxy: stunnel4 (TLS) in front of tinyproxy to an `openssl s_server` target (TLS inside
//    TLS, the target's name checked through the proxy), and tinyproxy with BasicAuth (407);
//  - relay: websockify (wss), then stunnel4 pinned by key, then tinyproxy, then the target.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "support/run_helpers.h"
#include "wire/der.h"
#include "wire/tls_config.h"
#include "wire/wire_conn.h"

namespace zq::wire {
namespace {

using zq::test_support::Child;
using zq::test_support::eventually;
using zq::test_support::sh;

constexpr const char* kWs = "198.18.0.1";       // nginx, and the WebSocket server behind it
constexpr const char* kStunnel = "198.18.0.2";  // stunnel4 in front of tinyproxy
constexpr const char* kProxy = "198.18.0.3";    // tinyproxy
constexpr const char* kTarget = "198.18.0.4";   // openssl s_server
constexpr const char* kRelay = "198.18.0.5";    // websockify

std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

bool port_open(const char* ip, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip, &sa.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

class WireNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
    // The servers' addresses sit on the namespace's own loopback: nothing leaves it.
    ASSERT_EQ(sh("ip link set lo up && "
                 "for i in 1 2 3 4 5; do ip addr add 198.18.0.$i/32 dev lo || exit 1; done")
                  .status,
              0);
    char tmpl[] = "/tmp/zq-wire-netns-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(
        sh(std::string(ZQ_SOURCE_DIR) + "/tests/wire/scripts/make_wire_certs.sh " + dir_).status,
        0);
    auto anchors = std::make_shared<DerAnchors>(DerAnchors{file_bytes(path("ca.der"))});
    roots_ = tls_config(TlsTrust{RootStore{anchors}})->client;
  }

  void TearDown() override {
    children_.clear();  // stops every server before the namespace goes with the process
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string path(const std::string& f) const { return dir_ + "/" + f; }

  void start(const std::vector<std::string>& argv, const std::string& name, const char* ip,
             int port) {
    children_.push_back(std::make_unique<Child>(argv, path(name + ".log")));
    ASSERT_TRUE(eventually([&] { return port_open(ip, port); }, std::chrono::seconds(10)))
        << name << " did not listen: " << children_.back()->log();
  }

  void start_ws_server_behind_nginx() {
    start({"/usr/bin/python3", std::string(ZQ_SOURCE_DIR) + "/tests/wire/scripts/ws_peer.py", kWs,
           "8080"},
          "ws_peer", kWs, 8080);
    write_text(
        path("nginx.conf"),
        "daemon off;\nuser root;\npid " + path("nginx.pid") + ";\nerror_log " + path("nginx.err") +
            ";\nevents {}\nhttp {\n  access_log off;\n" + "  client_body_temp_path " + dir_ +
            ";\n  proxy_temp_path " + dir_ + ";\n" + "  server {\n    listen " + kWs +
            ":443 ssl;\n" + "    ssl_protocols TLSv1.2 TLSv1.3;\n" + "    ssl_certificate " +
            path("ws.test.pem") + ";\n" + "    ssl_certificate_key " + path("ws.test.key") + ";\n" +
            "    location / {\n      proxy_pass http://" + kWs + ":8080;\n" +
            "      proxy_http_version 1.1;\n" + "      proxy_set_header Upgrade $http_upgrade;\n" +
            "      proxy_set_header Connection \"upgrade\";\n    }\n  }\n}\n");
    start({"/usr/sbin/nginx", "-c", path("nginx.conf"), "-p", dir_}, "nginx", kWs, 443);
  }

  void start_tinyproxy(int port, bool basic_auth) {
    const std::string conf = path("tinyproxy" + std::to_string(port) + ".conf");
    write_text(conf, "Port " + std::to_string(port) + "\nListen " + kProxy +
                         "\nTimeout 30\nAllow 198.18.0.0/24\nConnectPort 8443\nLogLevel Info\n" +
                         (basic_auth ? "BasicAuth zq secret\n" : ""));
    start({"/usr/bin/tinyproxy", "-d", "-c", conf}, "tinyproxy" + std::to_string(port), kProxy,
          port);
  }

  void start_target() {
    start({"/usr/bin/openssl", "s_server", "-accept", std::string(kTarget) + ":8443", "-cert",
           path("target.test.pem"), "-key", path("target.test.key"), "-rev", "-quiet"},
          "target", kTarget, 8443);
  }

  // stunnel4 (TLS with the proxy.test key) in front of tinyproxy on `proxy_port`.
  void start_stunnel(int proxy_port) {
    write_text(path("stunnel.conf"),
               "foreground = yes\npid =\n[proxy]\naccept = " + std::string(kStunnel) +
                   ":443\nconnect = " + kProxy + ":" + std::to_string(proxy_port) + "\ncert = " +
                   path("proxy.test.pem") + "\nkey = " + path("proxy.test.key") + "\n");
    start({"/usr/bin/stunnel4", path("stunnel.conf")}, "stunnel", kStunnel, 443);
  }

  int connect_to(const char* ip, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip, &sa.sin_addr);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    fds_.push_back(fd);
    return fd;
  }

  // Moves bytes between the connection and its socket until `done` or the bound runs out.
  template <typename Done>
  bool pump(WireConn& c, int fd, Done done, std::chrono::seconds bound = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      const auto out = wire_take_output(c);
      size_t at = 0;
      while (at < out.size()) {
        const ssize_t n = ::send(fd, out.data() + at, out.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return done();
        at += static_cast<size_t>(n);
      }
      if (done()) return true;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) == 1) {
        auto got = recv_wire_conn(c, fd);
        if (!got || *got == 0) return done();
      }
    }
    return done();
  }

  std::vector<ConnEvent> events(WireConn& c) {
    std::vector<ConnEvent> out;
    while (auto e = wire_next_event(c)) out.push_back(std::move(*e));
    return out;
  }

  SharedTlsClientConfig pinned_proxy_config() {
    const auto spki = certificate_spki(file_bytes(path("proxy.test.der")));
    EXPECT_TRUE(spki);
    return client_tls_config(TlsOptions{PinChoice{crypto::sha256(*spki), std::string()}, {}},
                             false);
  }

  WireDial proxy_dial() {
    WireDial d;
    d.connect_target = std::string(kTarget) + ":8443";
    d.first_name = "proxy.test";
    d.target_name = "target.test";
    d.dial_address = kStunnel;
    return d;
  }

  std::string dir_;
  SharedTlsClientConfig roots_;
  std::vector<std::unique_ptr<Child>> children_;
  std::vector<int> fds_;

 public:
  ~WireNetns() override {
    for (int fd : fds_) ::close(fd);
  }
};

std::string text_of(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

TEST_F(WireNetns, DirectWebSocketThroughNginx) {
  start_ws_server_behind_nginx();
  WireDial d;
  d.upgrade = WsUpgrade{"/leg", "ws.test", {}};
  d.first_name = "ws.test";
  d.dial_address = kWs;
  auto c = wire_dial(d, WireConfigs{roots_, nullptr, nullptr}, 2048);
  ASSERT_TRUE(c);
  const int fd = connect_to(kWs, 443);
  std::vector<ConnEvent> seen;
  const auto got = [&](ConnEvent::Tag tag) {
    for (auto& e : events(*c)) seen.push_back(std::move(e));
    for (const auto& e : seen) {
      if (e.tag == tag || e.tag == ConnEvent::Tag::Failed) return true;
    }
    return false;
  };
  ASSERT_TRUE(pump(*c, fd, [&] { return got(ConnEvent::Tag::Opened); }));
  ASSERT_EQ(seen.at(0).tag, ConnEvent::Tag::Opened)
      << "code " << int(seen.at(0).error.code) << " detail " << seen.at(0).error.detail << " "
      << (c->tls_error ? c->tls_error->to_string() : "no TLS error");
  seen.clear();
  std::vector<uint8_t> msg(1400);
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i);
  ASSERT_TRUE(wire_send_message(*c, msg));
  ASSERT_TRUE(pump(*c, fd, [&] { return got(ConnEvent::Tag::Binary); }));
  ASSERT_EQ(seen.at(0).tag, ConnEvent::Tag::Binary);
  EXPECT_EQ(seen.at(0).data, msg);
}

TEST_F(WireNetns, ProxyTlsInsideTlsToTheTarget) {
  start_target();
  start_tinyproxy(8888, false);
  start_stunnel(8888);
  auto c = wire_dial(proxy_dial(), WireConfigs{roots_, nullptr, roots_}, 0);
  ASSERT_TRUE(c);
  const int fd = connect_to(kStunnel, 443);
  ASSERT_TRUE(pump(*c, fd, [&] { return wire_ready(*c) || c->failed; })) << children_.back()->log();
  ASSERT_TRUE(wire_ready(*c)) << (c->tls_error ? c->tls_error->to_string() : "no TLS error");
  ASSERT_TRUE(wire_send(*c, std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o', '\n'}));
  std::string got;
  ASSERT_TRUE(pump(*c, fd, [&] {
    got += text_of(wire_take_received(*c));
    return got.find('\n') != std::string::npos;
  }));
  EXPECT_EQ(got, "olleh\n");
  EXPECT_TRUE(events(*c).empty());
}

TEST_F(WireNetns, TargetNameIsCheckedThroughTheProxy) {
  start_target();
  start_tinyproxy(8888, false);
  start_stunnel(8888);
  WireDial d = proxy_dial();
  d.target_name = "other.test";  // the target's certificate is for target.test only
  auto c = wire_dial(d, WireConfigs{roots_, nullptr, roots_}, 0);
  ASSERT_TRUE(c);
  const int fd = connect_to(kStunnel, 443);
  ASSERT_TRUE(pump(*c, fd, [&] { return c->failed; }));
  const auto ev = events(*c);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].error.code, WsCode::Tls);
  ASSERT_TRUE(c->tls_error);
  EXPECT_EQ(c->tls_error->kind, TlsFailureKind::CertificateRejected) << c->tls_error->to_string();
  EXPECT_NE(c->inner, nullptr);  // the failure is the target's session, past the proxy
}

TEST_F(WireNetns, ProxyAskingForCredentialsFailsWithProxyCode) {
  start_target();
  start_tinyproxy(8889, true);
  start_stunnel(8889);
  auto c = wire_dial(proxy_dial(), WireConfigs{roots_, nullptr, roots_}, 0);
  ASSERT_TRUE(c);
  const int fd = connect_to(kStunnel, 443);
  ASSERT_TRUE(pump(*c, fd, [&] { return c->failed; }));
  const auto ev = events(*c);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].error, (WsError{WsCode::Proxy, 0}));
  EXPECT_FALSE(c->tls_error);
}

TEST_F(WireNetns, RelayThroughWebsockifyToPinnedProxyAndTarget) {
  start_target();
  start_tinyproxy(8888, false);
  start_stunnel(8888);
  start({"/usr/bin/websockify", "--cert", path("relay.test.pem"), "--key", path("relay.test.key"),
         "--ssl-only", std::string(kRelay) + ":443", std::string(kStunnel) + ":443"},
        "websockify", kRelay, 443);
  WireDial d = proxy_dial();
  d.upgrade = WsUpgrade{"/", "relay.test", {}};
  d.flags = WireDial::kRelayAllowed;
  d.first_name = "relay.test";
  d.relay_inner_name = "proxy.test";
  d.dial_address = kRelay;
  auto c = wire_dial(d, WireConfigs{roots_, pinned_proxy_config(), roots_}, 0);
  ASSERT_TRUE(c);
  const int fd = connect_to(kRelay, 443);
  ASSERT_TRUE(pump(*c, fd, [&] { return wire_ready(*c) || c->failed; })) << children_.back()->log();
  ASSERT_TRUE(wire_ready(*c)) << (c->tls_error ? c->tls_error->to_string() : "no TLS error")
                              << children_.back()->log();
  ASSERT_TRUE(wire_send(*c, std::vector<uint8_t>{'r', 'e', 'l', 'a', 'y', '\n'}));
  std::string got;
  ASSERT_TRUE(pump(*c, fd, [&] {
    got += text_of(wire_take_received(*c));
    return got.find('\n') != std::string::npos;
  }));
  EXPECT_EQ(got, "yaler\n");
}

}  // namespace
}  // namespace zq::wire
