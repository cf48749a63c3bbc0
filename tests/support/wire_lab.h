// The black-box lab of the wire connection and the engine connections: a network namespace of
// the test process's own with its servers on 198.18.0.0/24, a hosts file naming them, and
// certificates made at run time under a test CA:
//  - nginx on kWs (ws.test, and front.test beside it) in front of a python3-websockets server;
//  - stunnel4 (proxy.test) on kStunnel in front of tinyproxy on kProxy;
//  - an `openssl s_server` target (target.test) on kTarget;
//  - websockify (relay.test, wss) on kRelay.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/run_helpers.h"
#include "wire/tls_config.h"

namespace zq::test_support {

class WireLab {
 public:
  static constexpr const char* kWs = "198.18.0.1";       // nginx, and the WebSocket server behind
  static constexpr const char* kStunnel = "198.18.0.2";  // stunnel4 in front of tinyproxy
  static constexpr const char* kProxy = "198.18.0.3";    // tinyproxy
  static constexpr const char* kTarget = "198.18.0.4";   // openssl s_server
  static constexpr const char* kRelay = "198.18.0.5";    // websockify

  static std::vector<uint8_t> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
  }
  static bool port_open(const char* ip, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip, &sa.sin_addr);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
  }

  // Enters fresh network and mount namespaces and makes the certificates. Fatal failures
  // show through HasFatalFailure.
  void enter() {
    ASSERT_EQ(::unshare(CLONE_NEWNET | CLONE_NEWNS), 0);
    // The servers' addresses sit on the namespace's own loopback: nothing leaves it.
    ASSERT_EQ(sh("ip link set lo up && "
                 "for i in 1 2 3 4 5; do ip addr add 198.18.0.$i/32 dev lo || exit 1; done")
                  .status,
              0);
    char tmpl[] = "/tmp/zq-wire-lab-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Proxies resolve the lab's names through a hosts file seen only in this mount namespace.
    write_text(path("hosts"), std::string("127.0.0.1 localhost\n") + kWs + " ws.test front.test\n" +
                                  kStunnel + " proxy.test\n" + kTarget + " target.test\n" + kRelay +
                                  " relay.test\n");
    ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(::mount(path("hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(
        sh(std::string(ZQ_SOURCE_DIR) + "/tests/wire/scripts/make_wire_certs.sh " + dir_).status,
        0);
    anchors_ = std::make_shared<wire::DerAnchors>(wire::DerAnchors{file_bytes(path("ca.der"))});
    roots_ = wire::tls_config(wire::TlsTrust{wire::RootStore{anchors_}})->client;
  }

  // Stops every server; the namespaces go with the process.
  void leave() {
    children_.clear();
    if (!dir_.empty()) ::umount2("/etc/hosts", MNT_DETACH);  // the next lab mounts its own
    for (int fd : fds_) ::close(fd);
    fds_.clear();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    dir_.clear();
  }

  std::string path(const std::string& f) const { return dir_ + "/" + f; }

  void start(const std::vector<std::string>& argv, const std::string& name, const char* ip,
             int port) {
    children_.push_back(std::make_unique<Child>(argv, path(name + ".log")));
    ASSERT_TRUE(eventually([&] { return port_open(ip, port); }, std::chrono::seconds(10)))
        << name << " did not listen: " << children_.back()->log();
  }

  // nginx for ws.test passing every other path to the WebSocket server; `locations` adds
  // location blocks to ws.test, and `servers` whole server blocks.
  void start_ws_server_behind_nginx(const std::string& locations = "",
                                    const std::string& servers = "") {
    start({"/usr/bin/python3", std::string(ZQ_SOURCE_DIR) + "/tests/wire/scripts/ws_peer.py", kWs,
           "8080"},
          "ws_peer", kWs, 8080);
    write_text(
        path("nginx.conf"),
        "daemon off;\nuser root;\npid " + path("nginx.pid") + ";\nerror_log " + path("nginx.err") +
            ";\nevents {}\nhttp {\n  access_log off;\n" + "  client_body_temp_path " + dir_ +
            ";\n  proxy_temp_path " + dir_ + ";\n" + "  server {\n    listen " + kWs +
            ":443 ssl;\n    server_name ws.test;\n" + "    ssl_protocols TLSv1.2 TLSv1.3;\n" +
            "    ssl_certificate " + path("ws.test.pem") + ";\n" + "    ssl_certificate_key " +
            path("ws.test.key") + ";\n" + locations + "    location / {\n      proxy_pass http://" +
            kWs + ":8080;\n" + "      proxy_http_version 1.1;\n" +
            "      proxy_set_header Upgrade $http_upgrade;\n" +
            "      proxy_set_header Connection \"upgrade\";\n    }\n  }\n" + servers + "}\n");
    start({"/usr/sbin/nginx", "-c", path("nginx.conf"), "-p", dir_}, "nginx", kWs, 443);
  }

  void start_tinyproxy(int port, bool basic_auth, const std::string& connect_ports = "8443") {
    const std::string conf = path("tinyproxy" + std::to_string(port) + ".conf");
    std::string ports;
    for (size_t at = 0; at < connect_ports.size();) {
      const size_t comma = connect_ports.find(',', at);
      ports += "ConnectPort " + connect_ports.substr(at, comma - at) + "\n";
      at = comma == std::string::npos ? connect_ports.size() : comma + 1;
    }
    write_text(conf, "Port " + std::to_string(port) + "\nListen " + kProxy +
                         "\nTimeout 30\nAllow 198.18.0.0/24\n" + ports + "LogLevel Info\n" +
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

  // websockify (wss, relay.test) in front of stunnel4.
  void start_websockify() {
    start({"/usr/bin/websockify", "--cert", path("relay.test.pem"), "--key", path("relay.test.key"),
           "--ssl-only", std::string(kRelay) + ":443", std::string(kStunnel) + ":443"},
          "websockify", kRelay, 443);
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

  // The proxy's key pin in standard base64, as `openssl pkey` and `openssl dgst` give it.
  std::string proxy_pin() const {
    auto r = sh("openssl pkey -in " + path("proxy.test.key") +
                " -pubout -outform DER | openssl dgst -sha256 -binary | base64");
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  std::string dir_;
  std::shared_ptr<wire::DerAnchors> anchors_;
  wire::SharedTlsClientConfig roots_;
  std::vector<std::unique_ptr<Child>> children_;
  std::vector<int> fds_;
};

}  // namespace zq::test_support
