// Fixtures of the TLS tests: certificates made fresh by tls_certs.py, TLS servers run as child
// processes on loopback (openssl s_server, NSS selfserv, small Python servers), and a pump that
// drives a TlsSession over a real TCP connection.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "wire/der.h"
#include "wire/tls_session.h"

extern char** environ;

namespace zq::wire::testing {

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One directory of fresh certificates per test process, removed at exit.
class Certs {
 public:
  static const Certs& get() {
    static const Certs c;
    return c;
  }
  std::string path(const std::string& file) const { return dir_ + "/" + file; }
  std::vector<uint8_t> der(const std::string& stem) const { return read_file(path(stem + ".der")); }
  Pin32 pin(const std::string& stem) const { return crypto::sha256(*certificate_spki(der(stem))); }

 private:
  Certs() {
    char tmpl[] = "/tmp/zq-tls-certs-XXXXXX";
    dir_ = mkdtemp(tmpl);
    const std::string cmd =
        "/usr/bin/python3 " + std::string(ZQ_SOURCE_DIR) + "/tests/wire/tls_certs.py " + dir_;
    if (std::system(cmd.c_str()) != 0) std::abort();
  }
  ~Certs() { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

// A child process, killed and reaped when the value goes.
class Child {
 public:
  explicit Child(std::vector<std::string> argv, bool quiet = true) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (quiet) {
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// A loopback port free a moment ago, and never one this process was given before: nothing holds
// a port between this call and the server that binds it, so two ports asked for one after the
// other (a DNS server and the proxy in front of it) would now and then be the same number.
inline uint16_t free_port() {
  static std::mutex mutex;
  static std::set<uint16_t> given;
  while (true) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    const uint16_t port = ntohs(sa.sin_port);
    // 0 when no socket could be had: the server's own bind then says why, rather than a loop.
    if (port == 0) return 0;
    const std::lock_guard lock(mutex);
    if (given.insert(port).second) return port;
  }
}

// A connected TCP socket to 127.0.0.1:port, retried while the server starts (up to 5 s).
inline int connect_loopback(uint16_t port) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

inline void wait_listening(uint16_t port) {
  int fd = connect_loopback(port);
  if (fd >= 0) ::close(fd);
}

inline bool send_all(int fd, const std::vector<uint8_t>& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

// Drives the session over the socket until `done` says so, the session fails, the peer closes,
// or 5 s pass. Returns false on a timeout.
template <typename Done>
bool pump(TlsSession& s, int fd, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::vector<uint8_t> buf(65536);
  while (std::chrono::steady_clock::now() < deadline) {
    if (s.has_output() && !send_all(fd, s.take_output())) return true;
    if (done() || s.failure()) return true;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) {
      s.feed_eof();
      return true;
    }
    (void)s.feed(std::span<const uint8_t>(buf.data(), size_t(n)));
  }
  return false;
}

// A handshake over a fresh connection: the session's result (done, or its failure).
struct Outcome {
  std::unique_ptr<TlsSession> session;
  bool done = false;
  std::optional<TlsFailure> failure;
};

inline Outcome handshake(SharedTlsClientConfig config, std::optional<std::string> name,
                         uint16_t port) {
  Outcome o;
  auto created = TlsSession::create(std::move(config), std::move(name));
  if (!created) {
    o.failure = created.error();
    return o;
  }
  o.session = std::move(*created);
  int fd = connect_loopback(port);
  if (fd < 0) return o;
  pump(*o.session, fd, [&] { return o.session->handshake_done(); });
  // Let the last flight (client Finished) reach the server before the socket closes.
  if (o.session->has_output()) send_all(fd, o.session->take_output());
  ::close(fd);
  o.done = o.session->handshake_done();
  o.failure = o.session->failure();
  return o;
}

// openssl s_server on loopback with the given certificate stem, plus extra options.
inline std::vector<std::string> s_server_args(uint16_t port, const std::string& stem,
                                              std::vector<std::string> extra = {}) {
  const Certs& c = Certs::get();
  std::vector<std::string> a{"openssl", "s_server",
                             "-accept", "127.0.0.1:" + std::to_string(port),
                             "-cert",   c.path(stem + ".pem"),
                             "-key",    c.path(stem + ".key"),
                             "-quiet"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

}  // namespace zq::wire::testing
