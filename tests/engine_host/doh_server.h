// The DNS-over-HTTPS server of the lane tests (doh_server.py) as a child process whose standard
// output a test reads line by line.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "wire/tls_test_util.h"

namespace zq::engine_host::testing {

using wire::testing::Certs;

// The server as a child whose standard output the test reads line by line.
class DohServer {
 public:
  explicit DohServer(uint16_t port) {
    // The certificates are made before the fork, so that both sides see the same ones.
    const std::string script = std::string(ZQ_SOURCE_DIR) + "/tests/engine_host/doh_server.py";
    const std::string cert = Certs::get().path("leaf.pem");
    const std::string key = Certs::get().path("leaf.key");
    const std::string p = std::to_string(port);
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::execl("/usr/bin/python3", "python3", script.c_str(), cert.c_str(), key.c_str(), p.c_str(),
              nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = ::fdopen(fds[0], "r");
  }
  ~DohServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_) ::fclose(out_);
  }
  // The next line the server printed ("" at its end).
  std::string line() {
    char buf[256];
    if (!out_ || !::fgets(buf, sizeof buf, out_)) return "";
    std::string s(buf);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

}  // namespace zq::engine_host::testing
