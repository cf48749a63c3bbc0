// Shared by the show and diag tests: temporary directories, whole-file helpers, and stand-in
// devices whose UAPI sockets answer every "get" with a canned reply.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zq::test_support {

namespace fs = std::filesystem;

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "zq-test") {
    std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string sub(const std::string& name) const {
    fs::create_directories(path_ + "/" + name);
    return path_ + "/" + name;
  }

 private:
  std::string path_;
};

// Stand-in devices: one UAPI socket "<dir>/<iface>.sock" per entry, each answering every "get"
// with its canned reply, until the object goes away.
class StandInDevices {
 public:
  StandInDevices(const std::string& dir, const std::map<std::string, std::string>& replies) {
    EXPECT_EQ(::pipe(stop_), 0);
    for (const auto& [iface, reply] : replies) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s/%s.sock", dir.c_str(), iface.c_str());
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      EXPECT_EQ(::listen(fd, 8), 0);
      listeners_.push_back({fd, reply});
    }
    thread_ = std::thread([this] { loop(); });
  }
  ~StandInDevices() {
    (void)::write(stop_[1], "x", 1);
    thread_.join();
    for (auto& l : listeners_) ::close(l.fd);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

 private:
  struct Listener {
    int fd;
    std::string reply;
  };
  void loop() {
    for (;;) {
      std::vector<pollfd> fds{{stop_[0], POLLIN, 0}};
      for (auto& l : listeners_) fds.push_back({l.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) return;
      if (fds[0].revents) return;
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        const int c = ::accept(fds[i].fd, nullptr, nullptr);
        if (c < 0) continue;
        std::string got;
        char buf[512];
        while (got.find("\n\n") == std::string::npos) {
          const ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          got.append(buf, static_cast<size_t>(n));
        }
        const std::string& reply = listeners_[i - 1].reply;
        (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    }
  }
  int stop_[2] = {-1, -1};
  std::vector<Listener> listeners_;
  std::thread thread_;
};

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace zq::test_support
