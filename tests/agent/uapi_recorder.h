// A stand-in for a device's UAPI socket: it records every request and answers a get with a
// canned dump and a set with a chosen errno line (0 unless told), so agent code that talks UAPI
// is tested without a device.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zq::agent::test {

// Construction binds and listens on `<dir>/<iface>.sock` and starts one thread that takes
// connections one at a time until destruction. requests() and sets() read what that thread
// recorded under the mutex, so a test may call them while it still runs.
class UapiRecorder {
 public:
  UapiRecorder(const std::string& dir, const std::string& iface, std::string dump,
               std::string set_reply = "errno=0\n\n")
      : path_(dir + "/" + iface + ".sock"),
        dump_(std::move(dump)),
        set_reply_(std::move(set_reply)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    ::unlink(path_.c_str());
    // The unlink just above removes a socket file left at the path, because bind fails on an
    // existing one. On any failure fd_ becomes -1 and no thread starts, which ok() reports.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~UapiRecorder() {
    // Shutting the listening socket down makes the blocked accept in serve() return an error, so
    // the thread ends and the join can finish. The descriptor is closed only after the join, so
    // the thread never sees a closed descriptor.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool ok() const { return fd_ >= 0; }
  // Returns a copy taken under the lock, so the caller's vector does not change as later requests
  // arrive.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  // Keeps the recorded requests that begin with "set=1", in arrival order.
  std::vector<std::string> sets() {
    std::vector<std::string> out;
    for (const auto& r : requests())
      if (r.starts_with("set=1")) out.push_back(r);
    return out;
  }

 private:
  void serve() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // A request ends at the first blank line. If the peer closes or the read fails first, the
      // partial text is still recorded and answered.
      while (req.find("\n\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(req);
      }
      // A request beginning with "get=1" gets the canned dump followed by a success terminator.
      // Anything else gets set_reply_, including a partial or unknown request.
      const std::string reply = req.starts_with("get=1") ? dump_ + "errno=0\n\n" : set_reply_;
      (void)!::write(c, reply.data(), reply.size());
      ::close(c);
    }
  }

  std::string path_;
  std::string dump_;
  std::string set_reply_;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

}  // namespace zq::agent::test
