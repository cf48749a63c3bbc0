// Clients of the one-thread local socket server (base/local_server.h) in tests: a request of one
// line, and the client's side of sending and reading.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <string_view>

#include "base/local_server.h"

namespace zq::test_support {

// A request of one line: whole once a newline came, or when the client ended its side.
class OneLine : public LocalRequest {
 public:
  bool feed(std::string_view bytes) override {
    const size_t nl = bytes.find('\n');
    line.append(bytes.substr(0, nl));
    whole = nl != std::string_view::npos;
    return whole;
  }
  void end(bool at_end) override { whole = at_end; }
  std::string line;
  bool whole = false;
};

inline void send_text(int fd, std::string_view text) {
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Everything until the server closes (or `wait` passes with nothing new: then "<open>" is
// appended, so a test sees that the connection was still held).
inline std::string read_reply(int fd, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return out + "<open>";
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace zq::test_support
