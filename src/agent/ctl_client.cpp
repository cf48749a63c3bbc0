/*
 * Sends one control request over the Unix socket and reads back one reply. ctl_client writes the
 * request and checks that the socket directory is root's before it connects. It then sets 30 s
 * send and receive timeouts, sends the line and its newline until every byte is written, and reads
 * up to the first newline with read_reply_line. parse_ctl_reply then turns that line strictly into
 * a Reply.
 */
#include "agent/ctl_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/encoding.h"
#include "base/unique_fd.h"

namespace zq::agent {

namespace {

constexpr uid_t kRootUid = 0;
// A daemon that stops answering ends the exchange within this bound: a stalled read gives
// "no_reply", and a stalled send gives "not_running".
constexpr int kTimeoutS = 30;

tl::unexpected<std::string> fail(const char* word) {
  return tl::make_unexpected(std::string(word));
}

// Up to the first "\n" (not included), at most kCtlMaxReply bytes. None: a read failed or the
// cap was reached without a newline.
std::optional<std::string> read_reply_line(int fd) {
  std::string got;
  char buf[8192];
  while (got.size() < kCtlMaxReply) {
    // Never reads past the cap: with 60000 bytes held, at most 5536 more are asked for.
    const size_t want = std::min(sizeof buf, kCtlMaxReply - got.size());
    ssize_t n;
    do {
      n = ::read(fd, buf, want);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::nullopt;
    // End of stream before a newline answers what was read; an empty result then fails in
    // parse_ctl_reply as "no_reply".
    if (n == 0) return got;
    const std::string_view chunk(buf, static_cast<size_t>(n));
    const size_t nl = chunk.find('\n');
    if (nl != std::string_view::npos) {
      got.append(chunk.substr(0, nl));
      return got;
    }
    got.append(chunk);
  }
  return std::nullopt;
}

}  // namespace

tl::expected<Reply, std::string> parse_ctl_reply(std::string_view line) {
  if (line.empty() || !is_valid_utf8(line)) return fail("no_reply");
  // Duplicate keys are refused, so a reply cannot carry two different "ok" values.
  auto j = json::parse(line, json::ParseOptions{.refuse_duplicates = true});
  if (!j || !j->is_object()) return fail("no_reply");
  Reply reply;
  auto ok = j->find("ok");
  if (ok == j->end() || !ok->is_boolean()) return fail("no_reply");
  reply.ok = ok->get<bool>();
  // A null "error" counts as absent, and an absent "data" leaves the reply's data null.
  if (auto e = j->find("error"); e != j->end() && !e->is_null()) {
    if (!e->is_string()) return fail("no_reply");
    reply.error = e->get<std::string>();
  }
  if (auto d = j->find("data"); d != j->end()) reply.data = std::move(*d);
  return reply;
}

tl::expected<Reply, std::string> ctl_client(std::string_view iface, const Request& request,
                                            const std::string& dir) {
  auto line = write_ctl_request(request);
  if (!line) return fail("internal");
  if (!device::check_socket_directory(dir, kRootUid)) return fail("not_running");
  const std::string path = ctl_socket_path(iface, dir);
  sockaddr_un sa{};
  // sun_path needs room for a terminating NUL, so a path that would fill it is refused; `sa` was
  // zeroed, which puts the NUL after the copy.
  if (path.size() >= sizeof sa.sun_path) return fail("not_running");
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    return fail("not_running");
  timeval tv{kTimeoutS, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  *line += "\n";
  size_t off = 0;
  while (off < line->size()) {
    // MSG_NOSIGNAL turns a closed peer into an error rather than SIGPIPE; a partial send resumes
    // at `off`, and an interrupted one is retried.
    ssize_t n = ::send(fd.get(), line->data() + off, line->size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("not_running");
    off += static_cast<size_t>(n);
  }
  auto reply_line = read_reply_line(fd.get());
  if (!reply_line) return fail("no_reply");
  return parse_ctl_reply(*reply_line);
}

}  // namespace zq::agent
