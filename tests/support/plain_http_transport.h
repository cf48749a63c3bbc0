// A plain-HTTP stand-in for the service transport, for tests only: HTTP/1.1 over TCP to the
// address its host table gives for each service host; no DNS, no TLS, no redirects followed.
// It builds the request as the engine's connection will (the path on the request line, "Host"
// from the host name, the caller's headers in their order minus their own "host" and
// "content-length", then "content-length" when the body is not empty or the method is POST or
// PUT) and holds an answer to the same limits: one attempt gets the lesser of the route's
// timeout (when bounded) and the time left to the deadline, a header block above 16 KiB or a
// body above the route's cap is a failure, and a host missing from the table is refused before
// anything is sent. Every failure is cp.unreachable (cp.payload_too_large for a request body
// above the cap, which is not sent either).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "service/api_route.h"
#include "service/transport.h"

namespace zq::testing {

class PlainHttpTransport final : public service::ServiceTransport {
 public:
  struct Address {
    std::string ip;  // IPv4 or IPv6 literal
    uint16_t port = 443;
  };
  using HostTable = std::map<std::string, Address, std::less<>>;

  static constexpr size_t kMaxHeaderBlock = 16 * 1024;

  explicit PlainHttpTransport(HostTable hosts) : hosts_(std::move(hosts)) {}

  // Every service host at one address, as the fake control plane serves all seven roles.
  static HostTable all_service_hosts_at(const Address& a) {
    HostTable t;
    for (const service::ServiceHost& h : service::service_hosts())
      t.emplace(std::string(h.host), a);
    return t;
  }

  tl::expected<service::ApiResponse, service::ReasonCode> exchange(
      const service::ApiRequest& req, int64_t deadline_unix_ms) override {
    using service::ReasonCode;
    const auto where = hosts_.find(req.host);
    if (where == hosts_.end()) return tl::unexpected(ReasonCode::CpUnreachable);
    const Limits lim = limits_for(req);
    if (req.body.size() > lim.body_cap) return tl::unexpected(ReasonCode::CpPayloadTooLarge);

    const int64_t left = deadline_unix_ms - WallTime::now().unix_ms();
    if (left <= 0) return tl::unexpected(ReasonCode::CpUnreachable);
    const int64_t attempt = lim.bounded ? std::min<int64_t>(left, lim.timeout_ms) : left;
    const BootTime end = BootTime::now() + std::chrono::milliseconds(attempt);

    Fd fd(connect_to(where->second, end));
    if (fd.fd < 0) return tl::unexpected(ReasonCode::CpUnreachable);
    if (!send_all(fd.fd, request_text(req), end)) return tl::unexpected(ReasonCode::CpUnreachable);
    auto answer = read_answer(fd.fd, req, lim.body_cap, end);
    if (!answer) return tl::unexpected(ReasonCode::CpUnreachable);
    return *std::move(answer);
  }

  // The bytes sent for a request; public so that tests can look at the framing.
  static std::string request_text(const service::ApiRequest& req) {
    std::string out = req.method + " " + req.path + " HTTP/1.1\r\nHost: " + req.host + "\r\n";
    for (const auto& [name, value] : req.headers) {
      const std::string lower = lower_case(name);
      if (lower == "host" || lower == "content-length") continue;
      out += name + ": " + value + "\r\n";
    }
    if (!req.body.empty() || req.method == "POST" || req.method == "PUT")
      out += "content-length: " + std::to_string(req.body.size()) + "\r\n";
    out += "\r\n";
    out += req.body;
    return out;
  }

 private:
  struct Limits {
    bool bounded = true;
    int64_t timeout_ms = 6000;
    uint32_t body_cap = 65'536;
  };
  struct Fd {
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
    int fd;
  };

  static Limits limits_for(const service::ApiRequest& req) {
    const uint8_t index = service::route_for_request(req.host, req.method, req.path);
    const auto route = service::api_route(index);
    if (!route) return Limits{};  // in the table but not a service host: the table's defaults
    return Limits{route->bounded, route->timeout_ms, route->body_cap};
  }

  static std::string lower_case(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  }

  static int remaining_ms(BootTime end) {
    const int64_t ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - BootTime::now()).count();
    return ms <= 0 ? 0 : static_cast<int>(std::min<int64_t>(ms, 1 << 30));
  }

  static bool wait_for(int fd, short events, BootTime end) {
    for (;;) {
      const int ms = remaining_ms(end);
      if (ms == 0) return false;
      pollfd p{fd, events, 0};
      const int n = ::poll(&p, 1, ms);
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
    }
  }

  static int connect_to(const Address& a, BootTime end) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    int family = AF_INET;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (::inet_pton(AF_INET, a.ip.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(a.port);
      len = sizeof *v4;
    } else if (::inet_pton(AF_INET6, a.ip.c_str(), &v6->sin6_addr) == 1) {
      family = AF_INET6;
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(a.port);
      len = sizeof *v6;
    } else {
      return -1;
    }
    const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      int err = errno;
      if (err == EINPROGRESS && wait_for(fd, POLLOUT, end)) {
        socklen_t el = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
      } else if (err == EINPROGRESS) {
        err = ETIMEDOUT;
      }
      if (err != 0) {
        ::close(fd);
        return -1;
      }
    }
    return fd;
  }

  static bool send_all(int fd, std::string_view data, BootTime end) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (!wait_for(fd, POLLOUT, end)) return false;
      } else {
        return false;
      }
    }
    return true;
  }

  // Appends what arrives to `buf`; 0 at the peer's end, -1 on an error or the time running out.
  static ssize_t receive(int fd, std::string& buf, BootTime end) {
    char chunk[8192];
    for (;;) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n >= 0) {
        buf.append(chunk, static_cast<size_t>(n));
        return n;
      }
      if (errno != EAGAIN && errno != EINTR) return -1;
      if (!wait_for(fd, POLLIN, end)) return -1;
    }
  }

  static std::optional<uint64_t> parse_decimal(std::string_view s) {
    uint64_t v = 0;
    if (s.empty()) return std::nullopt;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return v;
  }

  static std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  }

  static std::optional<service::ApiResponse> read_answer(int fd, const service::ApiRequest& req,
                                                         uint32_t body_cap, BootTime end) {
    std::string buf;
    size_t head_end;
    for (;;) {
      head_end = buf.find("\r\n\r\n");
      if (head_end != std::string::npos) break;
      if (buf.size() > kMaxHeaderBlock) return std::nullopt;
      if (receive(fd, buf, end) <= 0) return std::nullopt;
    }
    if (head_end + 4 > kMaxHeaderBlock) return std::nullopt;

    service::ApiResponse res;
    std::string_view head(buf.data(), head_end);
    size_t eol = head.find("\r\n");
    const std::string_view status_line = head.substr(0, eol);
    // "HTTP/1.x NNN reason"
    if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12 || status_line[8] != ' ')
      return std::nullopt;
    const auto status = parse_decimal(status_line.substr(9, 3));
    if (!status || *status < 100 || *status > 999) return std::nullopt;
    res.status = static_cast<uint16_t>(*status);

    std::optional<uint64_t> length;
    bool chunked = false;
    head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
    while (!head.empty()) {
      eol = head.find("\r\n");
      const std::string_view line = head.substr(0, eol);
      head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) return std::nullopt;
      std::string name = lower_case(line.substr(0, colon));
      std::string value(trim(line.substr(colon + 1)));
      if (name == "content-length") {
        const auto n = parse_decimal(value);
        if (!n || (length && *length != *n)) return std::nullopt;
        length = n;
      }
      if (name == "transfer-encoding") chunked = true;
      res.headers.emplace_back(std::move(name), std::move(value));
    }
    if (chunked) return std::nullopt;  // the service's answers carry a length

    std::string body = buf.substr(head_end + 4);
    const bool no_body =
        req.method == "HEAD" || res.status == 204 || res.status == 304 || res.status < 200;
    if (no_body) return res;
    if (length) {
      if (*length > body_cap) return std::nullopt;
      while (body.size() < *length)
        if (receive(fd, body, end) <= 0) return std::nullopt;
      if (body.size() > *length) body.resize(*length);
    } else {
      for (;;) {
        if (body.size() > body_cap) return std::nullopt;
        const ssize_t n = receive(fd, body, end);
        if (n == 0) break;
        if (n < 0) return std::nullopt;
      }
    }
    res.body = std::move(body);
    return res;
  }

  HostTable hosts_;
};

}  // namespace zq::testing
