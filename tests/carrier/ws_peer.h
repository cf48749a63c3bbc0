// Carrier tests' rig: tests/wire/scripts/ws_peer.py as the leg server, a UDP socket on
// 127.0.0.1 as the device, and a plain TCP connector.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "base/encoding.h"
#include "base/io_error.h"
#include "base/socket_address.h"
#include "base/unique_fd.h"
#include "support/openssl_cli.h"
#include "support/run_helpers.h"

namespace zq::testing {

using namespace std::chrono_literals;
using zq::test_support::Child;
using zq::test_support::eventually;

// tests/wire/scripts/ws_peer.py on 127.0.0.1: the echo server (over TLS with a certificate of
// its own, read back as its key's pin, and with a record of every upgrade request), or its "raw"
// mode steered through a control file, which prints what happens to each connection ("conn 1
// up", ...).
class WsPeer {
 public:
  struct Options {
    std::string mode = "echo";
    bool tls = false;
    uint16_t port = 0;                  // 0: the kernel chooses
    std::vector<std::string> commands;  // in the control file before the peer starts
  };

  explicit WsPeer(const Options& o) {
    for (const auto& c : o.commands) command(c);
    std::vector<std::string> argv = {
        "/usr/bin/python3", std::string(ZQ_SOURCE_DIR) + "/tests/wire/scripts/ws_peer.py",
        "127.0.0.1",        std::to_string(o.port),
        "--control",        control_,
        "--mode",           o.mode};
    if (o.tls)
      argv.insert(argv.end(), {"--tls", dir_.file(""), "--record", dir_.file("record.jsonl")});
    child_ = std::make_unique<Child>(argv, dir_.file("peer.log"));
    EXPECT_TRUE(eventually([&] { return child_->log().find("port ") != std::string::npos; }, 20s))
        << child_->log();
    const std::string text = child_->log();
    port_ = static_cast<uint16_t>(std::stoi(text.substr(text.find("port ") + 5)));
    if (o.tls) {
      const auto pin = hex_decode(text.substr(text.find("pin ") + 4, 64));
      EXPECT_TRUE(pin && pin->size() == 32) << text;
      if (pin) pin_ = *pin;
    }
  }
  WsPeer() : WsPeer(Options{}) {}
  static Options raw(std::vector<std::string> commands = {}) {
    return Options{"raw", false, 0, std::move(commands)};
  }

  // The SHA-256 of the certificate's key (TLS only).
  const std::vector<uint8_t>& pin() const { return pin_; }
  // One JSON line per upgrade request (TLS only).
  std::string record() const {
    std::ifstream in(dir_.file("record.jsonl"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  SocketAddr addr() const { return SocketAddr(*IpAddress::parse("127.0.0.1"), port_); }
  // "hold 2", "release 1", "mute 1", "unmute 1", "close 1".
  void command(const std::string& line) { std::ofstream(control_, std::ios::app) << line << "\n"; }
  std::string log() const { return child_->log(); }
  size_t count(const std::string& line) const {
    const std::string t = log();
    size_t n = 0;
    for (size_t at = t.find(line + "\n"); at != std::string::npos; at = t.find(line + "\n", at + 1))
      if (at == 0 || t[at - 1] == '\n') ++n;
    return n;
  }
  bool saw(const std::string& line) const { return count(line) > 0; }
  bool wait_for(const std::string& line, std::chrono::seconds bound = 10s) const {
    return eventually([&] { return saw(line); }, bound);
  }
  // Where a line first appears in the log, npos when it does not.
  size_t at(const std::string& line) const { return log().find(line + "\n"); }

 private:
  zq::testing::ScratchDir dir_;
  std::string control_ = dir_.file("control");
  std::unique_ptr<Child> child_;
  uint16_t port_ = 0;
  std::vector<uint8_t> pin_;
};

inline tl::expected<UniqueFd, IoError> connect_first(const std::vector<SocketAddr>& candidates,
                                                     uint32_t) {
  UniqueFd fd(::socket(candidates.front().family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(fd.get(), candidates.front().raw(), candidates.front().length()) != 0)
    return tl::unexpected(IoError::from_errno(errno, "connect"));
  return fd;
}

// The device's end of a shim: a UDP socket on 127.0.0.1.
struct LoopbackDevice {
  LoopbackDevice() {
    fd = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const SocketAddr any = *SocketAddr::parse("127.0.0.1:0");
    EXPECT_EQ(::bind(fd.get(), any.raw(), any.length()), 0);
    addr = *SocketAddr::local_of(fd.get());
  }
  void send(const SocketAddr& to, size_t n, uint8_t fill) {
    std::vector<uint8_t> d(n, fill);
    EXPECT_EQ(::sendto(fd.get(), d.data(), d.size(), 0, to.raw(), to.length()),
              static_cast<ssize_t>(n));
  }
  // Every datagram that arrives within `wait`, or the first `most` of them.
  std::vector<std::vector<uint8_t>> receive(std::chrono::milliseconds wait,
                                            size_t most = SIZE_MAX) {
    std::vector<std::vector<uint8_t>> got;
    std::vector<uint8_t> buf(65536);
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || got.size() >= most) return got;
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
      const ssize_t r = ::recv(fd.get(), buf.data(), buf.size(), 0);
      if (r > 0) got.emplace_back(buf.begin(), buf.begin() + r);
    }
  }
  UniqueFd fd;
  SocketAddr addr;
};

}  // namespace zq::testing
