// Stand-in devices: one UAPI socket "<dir>/<iface>.sock" per entry, each answering every "get"
// with its canned reply, until the object goes away. Free of the test framework, so that the
// benchmarks serve their replies with it too.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zq::test_support {

// One background thread serves every listener, one connection at a time: it accepts, reads until a
// blank line or end of input, records the request, sends the canned reply and closes. A client
// that neither sends "\n\n" nor hangs up holds up every other socket.
class StandInSockets {
 public:
  StandInSockets(const std::string& dir, const std::map<std::string, std::string>& replies) {
    // The pipe is the stop signal: the destructor writes one byte to stop_[1], which wakes the
    // poll in loop() through stop_[0].
    ok_ = ::pipe(stop_) == 0;
    for (const auto& [iface, reply] : replies) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      // snprintf cuts the path to fit sun_path (108 bytes on Linux) rather than overflowing it.
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s/%s.sock", dir.c_str(), iface.c_str());
      // Once any step has failed, ok_ stays false. Short-circuiting skips bind and listen for a
      // bad fd. The listener is still pushed, so listeners_[i - 1] keeps matching poll slot i, and
      // poll ignores a negative fd.
      ok_ = ok_ && fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::listen(fd, 8) == 0;
      listeners_.push_back({fd, reply});
    }
    // The thread starts only after listeners_ is complete, because loop() reads listeners_ without
    // a lock and it never changes afterwards.
    thread_ = std::thread([this] { loop(); });
  }
  StandInSockets(const StandInSockets&) = delete;
  StandInSockets& operator=(const StandInSockets&) = delete;
  // The thread is joined before the listening fds are closed, so loop() never polls a closed
  // descriptor.
  ~StandInSockets() {
    (void)::write(stop_[1], "x", 1);
    thread_.join();
    for (auto& l : listeners_)
      if (l.fd >= 0) ::close(l.fd);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  // Every socket bound and listening.
  bool ok() const { return ok_; }
  // Every request read so far, in order of arrival.
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  struct Listener {
    int fd;
    std::string reply;
  };
  // The pollfd list is rebuilt on each pass: slot 0 is the stop pipe and slot i is listeners_[i -
  // 1]. The loop exits on a poll error or a stop byte.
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
        {
          std::lock_guard<std::mutex> lock(mu_);
          requests_.push_back(got);
        }
        const std::string& reply = listeners_[i - 1].reply;
        size_t off = 0;
        while (off < reply.size()) {
          // MSG_NOSIGNAL makes a client that already hung up give an error instead of SIGPIPE,
          // which would end the whole test process.
          const ssize_t n = ::send(c, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
          if (n <= 0) break;
          off += static_cast<size_t>(n);
        }
        ::close(c);
      }
    }
  }
  bool ok_ = false;
  int stop_[2] = {-1, -1};
  std::vector<Listener> listeners_;
  // Mutable so that the const requests() can lock it while loop() appends.
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace zq::test_support
