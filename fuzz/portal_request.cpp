// zq-fuzz: agent
// A request to the status page as a byte stream through serve_status_page, from a LAN peer: the
// reader must neither crash nor hang, and whatever it answers is one whole HTTP/1.1 answer with a
// status code the server uses.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "agent/portal.h"

namespace {

// The state folder, made once per process and removed at its exit (a plain array outlives every
// destructor).
char g_portal_dir[64];

zq::agent::PortalContext& context() {
  static zq::agent::PortalContext* ctx = [] {
    auto* c = new zq::agent::PortalContext;
    c->status = std::make_shared<zq::agent::StatusRecord>();
    std::snprintf(g_portal_dir, sizeof g_portal_dir, "/tmp/zq-fuzz-portal-XXXXXX");
    if (::mkdtemp(g_portal_dir)) {
      c->state_dir = g_portal_dir;
      std::atexit([] { std::filesystem::remove_all(g_portal_dir); });
    } else {
      c->state_dir = "/nonexistent";
    }
    c->status->facts.rows = {{"fra", "Frankfurt", "DE", "free", true}};
    c->status->facts.page_url = "http://192.168.88.1:8080/";
    c->read_wait = std::chrono::milliseconds(200);
    c->request_deadline = std::chrono::milliseconds(500);
    return c;
  }();
  return *ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;  // more than a socket pair holds without a reader
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  int big = 1 << 20;
  ::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  ::setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  if (size > 0 && ::send(sv[1], data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) {
    ::close(sv[0]);
    ::close(sv[1]);
    return 0;
  }
  ::shutdown(sv[1], SHUT_WR);
  (void)zq::agent::serve_status_page(sv[0], *zq::IpAddress::parse("192.168.88.2"), context());
  ::close(sv[0]);
  std::string answer;
  char buf[16384];
  ssize_t n;
  while ((n = ::recv(sv[1], buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  ::close(sv[1]);
  if (answer.empty()) return 0;
  if (answer.compare(0, 9, "HTTP/1.1 ") != 0 || answer.size() < 13 || answer[12] != ' ')
    std::abort();
  int code = std::atoi(answer.substr(9, 3).c_str());
  switch (code) {
    case 200:
    case 400:
    case 403:
    case 404:
    case 409:
    case 413:
    case 415:
    case 421:
    case 500:
      break;
    default:
      std::abort();
  }
  size_t head_end = answer.find("\r\n\r\n");
  if (head_end == std::string::npos) std::abort();
  size_t cl = answer.find("Content-Length: ");
  if (cl == std::string::npos || cl > head_end) std::abort();
  if (std::strtoull(answer.c_str() + cl + 16, nullptr, 10) != answer.size() - head_end - 4)
    std::abort();
  return 0;
}
