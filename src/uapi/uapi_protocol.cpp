#include "uapi/uapi_protocol.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "base/secret.h"

namespace zq::uapi {
namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline, std::chrono::milliseconds cap) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min(left, cap).count());
}

// Waits until fd is ready for `events`; false on time-out or error.
bool wait_ready(int fd, short events, Clock::time_point deadline, std::chrono::milliseconds cap) {
  for (;;) {
    int ms = remaining_ms(deadline, cap);
    if (ms <= 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    // Hang-up and errors still let recv report what is left or what went wrong.
    return true;
  }
}

void write_all(int fd, std::string_view text, const RequestLimits& limits) {
  const auto deadline = Clock::now() + limits.total_time;
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      text.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_ready(fd, POLLOUT, deadline, limits.read_wait)) return;
      continue;
    }
    return;  // the client went away; the reply is dropped, what was done stays
  }
}

}  // namespace

RequestReader::~RequestReader() {
  // A "set" carries private and preshared keys.
  secure_wipe(buffer_.data(), buffer_.size());
}

bool RequestReader::feed(std::string_view bytes) {
  if (done_) return true;
  if (buffer_.size() + bytes.size() > limits_.max_request_bytes) return fail();
  buffer_.append(bytes);
  while (!done_) {
    size_t nl = buffer_.find('\n', scan_);
    if (nl == std::string::npos) {
      if (buffer_.size() - line_start_ > limits_.max_line_bytes) return fail();
      scan_ = buffer_.size();
      break;
    }
    if (nl - line_start_ > limits_.max_line_bytes) return fail();
    take_line(std::string_view(buffer_).substr(line_start_, nl - line_start_));
    line_start_ = scan_ = nl + 1;
  }
  return done_;
}

void RequestReader::finish() {
  if (done_) return;
  take_line(std::string_view(buffer_).substr(line_start_), /*at_end=*/true);
  if (!done_) {
    // A "set" that ran to the end of input without its empty line is whole.
    done_ = true;
    request_.end = ReadEnd::Complete;
  }
}

void RequestReader::broken() {
  if (!done_) fail();
}

bool RequestReader::fail() {
  done_ = true;
  request_.end = ReadEnd::Failed;
  request_.lines.clear();
  return true;
}

void RequestReader::take_line(std::string_view line, bool at_end) {
  if (!have_first_) {
    have_first_ = true;
    if (line == "get=1") {
      request_.kind = RequestKind::Get;
      request_.end = ReadEnd::Complete;
      done_ = true;
    } else if (line == "set=1") {
      request_.kind = RequestKind::Set;
    } else {
      request_.kind = RequestKind::Unknown;
      request_.end = ReadEnd::Unknown;
      done_ = true;
    }
    return;
  }
  if (line.empty()) {
    // The empty line ends a "set"; at the end of input an empty remainder is no line at all.
    done_ = true;
    request_.end = ReadEnd::Complete;
    return;
  }
  request_.lines.emplace_back(line);
  if (at_end) {
    done_ = true;
    request_.end = ReadEnd::Complete;
  }
}

Request parse_request(std::string_view bytes, bool at_end_of_input, const RequestLimits& limits) {
  RequestReader reader(limits);
  if (!reader.feed(bytes)) {
    if (at_end_of_input)
      reader.finish();
    else
      reader.broken();
  }
  return reader.take();
}

std::string answer_request(const Request& request, RequestHandlers& handlers) {
  std::string out;
  uint32_t err = kErrnoIo;
  if (request.end == ReadEnd::Complete && request.kind == RequestKind::Get) {
    handlers.write_get(out);
    err = kErrnoOk;
  } else if (request.end == ReadEnd::Complete && request.kind == RequestKind::Set) {
    err = handlers.apply_set(request.lines);
  }
  out += fmt::format("errno={}\n\n", err);
  return out;
}

Request read_request(int fd, const RequestLimits& limits, bool exact) {
  RequestReader scanner(limits);
  const auto deadline = Clock::now() + limits.total_time;
  char chunk[8192];
  const size_t want = exact ? 1 : sizeof chunk;
  for (;;) {
    ssize_t n = ::recv(fd, chunk, want, MSG_DONTWAIT);
    if (n > 0) {
      if (scanner.feed(std::string_view(chunk, static_cast<size_t>(n)))) break;
      continue;
    }
    if (n == 0) {
      scanner.finish();
      break;
    }
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) &&
        wait_ready(fd, POLLIN, deadline, limits.read_wait))
      continue;
    scanner.broken();
    break;
  }
  return scanner.take();
}

void serve_connection(int fd, RequestHandlers& handlers, const RequestLimits& limits) {
  Request request = read_request(fd, limits);
  std::string reply = answer_request(request, handlers);
  write_all(fd, reply, limits);
  // A "get" reply carries the private key.
  secure_wipe(reply.data(), reply.size());
  ::shutdown(fd, SHUT_WR);
  // Input left unread at close makes the kernel reset the connection, which can cost the client
  // the reply it has not read yet; take what is already here (bounded) and stop.
  char sink[4096];
  size_t drained = 0;
  while (drained < limits.max_drain_bytes) {
    ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
}

bool serve_stream_request(int fd, RequestHandlers& handlers, const RequestLimits& limits) {
  Request request = read_request(fd, limits, /*exact=*/true);
  if (request.end == ReadEnd::Failed) return false;
  if (request.kind == RequestKind::Get) {
    // The empty line that ends a "get" is part of it, not the start of the next request.
    char c = 0;
    if (::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) == 1 && c == '\n')
      (void)::recv(fd, &c, 1, MSG_DONTWAIT);
  }
  std::string reply = answer_request(request, handlers);
  write_all(fd, reply, limits);
  secure_wipe(reply.data(), reply.size());
  return true;
}

}  // namespace zq::uapi
